#!/usr/bin/env bash
# Whether a slow disk holds up the network, in one run on 127.0.0.1: brimlet,
# nginx as Debian ships it (sendfile on its workers) and nginx with
# `aio threads` (its pool reads the disk), each in turn on CPUs 0-1 with its
# reads from the disk capped at CAP_MBS MB/s (20, an SD card's pace) by a
# blkio cgroup (cgroup v1 blkio.throttle.read_bps_device, or v2 io.max) on the
# device that holds the files. Per round and server: 4 clients download 256
# MiB files that are not in the page cache (dropped with POSIX_FADV_DONTNEED
# before each round) for SECONDS seconds, and meanwhile a fresh client asks
# for GET / and for a 300-entry listing every 50 ms (5 s limit each). Reports
# per server the medians over ROUNDS rounds of the probes' max and p99, the
# probes missed, and the downloads' MB/s together. Targets (brimlet): max <
# 100 ms, none missed, downloads >= 0.9 x the cap.
#
#   bench/slowdisk_bench.sh [--out FILE]
#
# Environment: ROUNDS (3), SECONDS_EACH (15), CAP_MBS (20). Clients run on
# the CPUs from 2 on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl nginx python3 util-linux

out=
[ "${1:-}" = --out ] && out=$2
rounds=${ROUNDS:-3}
seconds=${SECONDS_EACH:-15}
capMBs=${CAP_MBS:-20}
cap=$((capMBs * 1000 * 1000))
cores=$(nproc)
[ "$cores" -ge 4 ] || { echo "needs 4 CPUs: the servers on 0-1, the clients on the others" >&2; exit 1; }
clients="2-$((cores - 1))"

binary=$(buildTarget "${BRIMLET:-}" bench brimlet)
work=$(mktemp -d "${TMPDIR:-/tmp}/slowdisk-bench-XXXXXX")
chmod 755 "$work" # nginx's workers run as nobody
group=
cleanup() {
    stopChildren
    if [ -n "$group" ] && [ -d "$group" ]; then
        # Anything left in the group goes back to the root group before it is removed.
        for p in $(cat "$group/cgroup.procs" 2>/dev/null); do echo "$p" >"$groupRoot/cgroup.procs" 2>/dev/null || true; done
        rmdir "$group" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The files: 4 of 256 MiB (written, so on the disk) and 296 small ones, one
# directory of 300 entries that brimlet and nginx both serve.
drop="$work/drop"
mkdir -p "$drop"
for i in 0 1 2 3; do
    head -c $((256 << 20)) /dev/urandom >"$drop/big$i.bin"
done
for i in $(seq 296); do echo "small $i" >"$drop/small$i.txt"; done
sync
chmod -R a+rX "$drop"

# The device behind the files, and a cgroup that caps reads from it.
devno=$(lsblk -ndo MAJ:MIN "$(df --output=source "$drop" | tail -1)" 2>/dev/null | tr -d ' ' || true)
if [ -z "$devno" ]; then
    d=$(stat -c %d "$drop/big0.bin")
    devno="$((d >> 8)):$((d & 255))"
fi
if [ -d /sys/fs/cgroup/blkio ] && [ -f /sys/fs/cgroup/blkio/blkio.throttle.read_bps_device ]; then
    groupRoot=/sys/fs/cgroup/blkio
    group="$groupRoot/slowdisk-bench-$$"
    mkdir "$group"
    echo "$devno $cap" >"$group/blkio.throttle.read_bps_device"
elif grep -qw io /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    groupRoot=/sys/fs/cgroup
    echo +io >"$groupRoot/cgroup.subtree_control" 2>/dev/null || true
    group="$groupRoot/slowdisk-bench-$$"
    mkdir "$group"
    echo "$devno rbps=$cap" >"$group/io.max"
else
    echo "no blkio or io cgroup controller here" >&2
    exit 1
fi

uncache() { # the big files out of the page cache
    python3 - "$drop"/big*.bin <<'EOF'
import os, sys
for p in sys.argv[1:]:
    fd = os.open(p, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
EOF
}

# Starts a command on CPUs 0-1 inside the capped group: the group is joined
# by a shell that then becomes the server.
startCapped() {
    sh -c 'echo $$ >"$0/cgroup.procs" && exec taskset -c 0,1 "$@"' "$group" "$@" &
    children+=($!)
}

port=
startServer() { # brimlet | nginx | nginx-aio
    port=$(freePort)
    case $1 in
    brimlet)
        mkdir -p "$work/home"
        startCapped env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$drop" HOST=127.0.0.1 PORT="$port" \
            AUTH_TOKEN=bench TMPDIR="$work" "$binary" 2>>"$work/brimlet.log"
        ;;
    nginx | nginx-aio)
        local conf="$work/$1"
        mkdir -p "$conf"
        nginxConf "$conf" 2 1024 "$port" "$drop" "$drop" "$work/put" >"$conf/nginx.conf"
        [ "$1" = nginx-aio ] && sed -i 's/^    sendfile on;/    sendfile on;\n    aio threads;/' "$conf/nginx.conf"
        startCapped nginx -p "$conf" -c "$conf/nginx.conf" -e "$conf/error.log"
        ;;
    esac
    waitUp "http://127.0.0.1:$port/"
}
urls() { # server: the download's URL prefix and the listing's URL
    case $1 in
    brimlet) echo "http://127.0.0.1:$port/download?name= http://127.0.0.1:$port/files" ;;
    *) echo "http://127.0.0.1:$port/files/ http://127.0.0.1:$port/lists/" ;;
    esac
}

# One round: "max-ms p99-ms missed probes MB/s".
round() { # server
    local server=$1 prefix list
    read -r prefix list < <(urls "$server")
    uncache
    local dl=()
    for i in 0 1 2 3; do
        taskset -c "$clients" curl -s -o /dev/null --max-time "$seconds" -w '%{size_download}\n' \
            "${prefix}big$i.bin" >"$work/dl$i" 2>/dev/null &
        dl+=($!)
    done
    sleep 0.5 # the downloads are under way
    : >"$work/probes"
    local end=$((SECONDS + seconds - 2)) n=0
    while [ $SECONDS -lt $end ] && [ $n -lt 1000 ]; do
        for u in "http://127.0.0.1:$port/" "$list"; do
            taskset -c "$clients" curl -s -o /dev/null --max-time 5 -w '%{http_code} %{time_total}\n' "$u" \
                >>"$work/probes" 2>/dev/null || echo "000 5" >>"$work/probes"
        done
        n=$((n + 1))
        sleep 0.05
    done
    for p in "${dl[@]}"; do wait "$p" || true; done
    local bytes=0
    for i in 0 1 2 3; do bytes=$((bytes + $(cat "$work/dl$i" 2>/dev/null || echo 0))); done
    local missed total
    total=$(wc -l <"$work/probes")
    missed=$(awk '$1 != "200"' "$work/probes" | wc -l)
    awk '$1 == "200" { print $2 * 1000 }' "$work/probes" | sort -g |
        awk -v bytes="$bytes" -v s="$seconds" -v missed="$missed" -v total="$total" '{ t[++n] = $1 } END {
            k = int(n * 0.99); if (k < 1) k = 1
            printf "%.1f %.1f %d %d %.1f\n", n ? t[n] : 0, n ? t[k] : 0, missed, total, bytes / s / 1e6
        }'
}

servers=(brimlet nginx nginx-aio)
declare -A runs
for ((r = 0; r < rounds; r++)); do
    for s in "${servers[@]}"; do
        startServer "$s"
        runs[$s]+="$(round "$s");"
        stopChildren
    done
done

med() { # server field
    tr ';' '\n' <<<"${runs[$1]}" | grep . | awk -v f="$2" '{ print $f }' | median
}
report() {
    echo "## A slow disk ($(date -u +%Y-%m-%d), reads capped at $capMBs MB/s on $devno, servers on CPUs 0-1, load $(cut -d' ' -f1-3 /proc/loadavg))"
    echo
    echo "| server | probe max (ms) | probe p99 (ms) | missed / probes | downloads (MB/s) |"
    echo "|---|---|---|---|---|"
    for s in "${servers[@]}"; do
        printf '| %s | %s | %s | %s / %s | %s |\n' "$s" "$(med "$s" 1)" "$(med "$s" 2)" "$(med "$s" 3)" "$(med "$s" 4)" "$(med "$s" 5)"
    done
    echo
    echo "medians of $rounds rounds of $seconds s; per round (max p99 missed probes MB/s):"
    for s in "${servers[@]}"; do echo "- $s: ${runs[$s]}"; done
    awk -v m="$(med brimlet 1)" -v x="$(med brimlet 3)" -v d="$(med brimlet 5)" -v c="$capMBs" 'BEGIN {
        printf "\ntargets (brimlet): max < 100 ms: %s; none missed: %s; downloads >= 0.9 x %d MB/s: %s\n",
            (m < 100) ? "met" : "NOT MET", (x == 0) ? "met" : "NOT MET", c, (d >= 0.9 * c) ? "met" : "NOT MET"
    }'
}
report | tee ${out:+"$out"}
