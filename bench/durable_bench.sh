#!/usr/bin/env bash
# What durable replies cost, in one run on 127.0.0.1: the server as built
# (each file fdatasynced, the drop directory fsynced, before the reply) and
# the same server built without the syncs (bench/CMakeLists.txt,
# brimlet-unsynced), beside the machine's own limit:
#   - the limit: fsync_limit.c, 64 threads creating 1,000 files of 64 KiB,
#     each written and fdatasynced, its entry then made durable by a
#     directory sync shared among the threads that wait at once;
#   - 1,000 uploads of 64 KiB: wrk, 64 connections, prebuilt one-file forms
#     under a name each (upload.lua): uploads per second;
#   - one 1 GiB upload with curl -F: MB/s.
# Each figure is the median of ROUNDS runs (default 3), the servers taking
# turns. Targets: synced small uploads >= 0.8 x the limit; synced 1 GiB >=
# 0.7 x unsynced; both synced figures above 120 MB/s, what a 1 Gbit/s LAN
# delivers. The drop and temporary directories are on the file system of
# ${TMPDIR:-/tmp}; with --ram on an ext4 in a RAM-backed loop device (a file
# in /dev/shm, made and removed here), where every flush costs the same and
# the server's own overhead shows.
#
#   bench/durable_bench.sh [--out FILE] [--ram]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl wrk libbenchmark-dev

out= ram=
while [ $# -gt 0 ]; do
    case $1 in
    --out) out=$2; shift 2 ;;
    --ram) ram=1; shift ;;
    *) echo "usage: bench/durable_bench.sh [--out FILE] [--ram]" >&2; exit 2 ;;
    esac
done
rounds=${ROUNDS:-3}
count=1000
bigMiB=${BIG_MIB:-1024}
cores=$(nproc)
threads=$((cores < 8 ? cores : 8))

synced=$(buildTarget "" durable-bench brimlet -DBRIMLET_BENCH=ON)
unsynced=$(buildTarget "" durable-bench brimlet-unsynced -DBRIMLET_BENCH=ON)

work=$(mktemp -d "${TMPDIR:-/tmp}/durable-bench-XXXXXX")
image= mounted=
cleanup() {
    stopChildren
    [ -n "$mounted" ] && umount "$mounted"
    [ -n "$image" ] && rm -f "$image"
    rm -rf "$work"
}
trap cleanup EXIT
if [ -n "$ram" ]; then
    # 1 GiB upload, its temporary file and the small uploads: 4 GiB is room enough.
    image=$(mktemp /dev/shm/durable-bench-XXXXXX.img)
    truncate -s 4G "$image"
    mkfs.ext4 -q -F "$image"
    mkdir "$work/ram"
    mount -o loop "$image" "$work/ram"
    mounted="$work/ram"
    base="$work/ram"
else
    base="$work"
fi
cc -O2 -pthread -o "$work/fsync_limit" "$root/bench/fsync_limit.c"
truncate -s "${bigMiB}M" "$work/big.bin" # sparse: read at once, no room taken (outside the RAM disk)

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

port=
serve() { # binary: starts it on a fresh drop directory
    rm -rf "$base/drop" "$base/tmp"
    mkdir -p "$base/drop" "$base/tmp" "$work/home"
    port=$(freePort)
    env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$base/drop" TMPDIR="$base/tmp" HOST=127.0.0.1 PORT="$port" \
        AUTH_TOKEN=bench "$1" 2>>"$work/server.log" &
    children+=($!)
    waitUp "http://127.0.0.1:$port/"
}

limit() {
    rm -rf "$base/limit" && mkdir -p "$base/limit"
    sync
    "$work/fsync_limit" "$base/limit" "$count" 64 65536 dirsync
}

# wrk runs for its whole -d even when its threads are done: it is stopped
# with SIGINT once the uploads are in, and upload.lua reports the rate
# from the first request to the last answer.
small() { # binary: uploads per second
    serve "$1"
    sync
    wrk -t "$threads" -c 64 -d 300s --timeout 60s -s "$root/bench/upload.lua" "http://127.0.0.1:$port/upload" \
        -- form 65536 bench "$count" "$threads" >"$work/wrk.out" &
    local w=$!
    for _ in $(seq 3000); do
        [ "$(find "$base/drop" -type f | wc -l)" -ge "$count" ] && break
        sleep 0.1
    done
    sleep 1
    kill -INT "$w" 2>/dev/null || true
    wait "$w" || true
    grep -q "not 2xx" "$work/wrk.out" && ! grep -q ", 0 not 2xx" "$work/wrk.out" && { cat "$work/wrk.out" >&2; exit 1; }
    local stored
    stored=$(find "$base/drop" -type f -size 64k | wc -l)
    [ "$stored" -ge "$count" ] || { echo "only $stored files of 64 KiB stored" >&2; exit 1; }
    awk '/^uploads per second:/ { print $4 }' "$work/wrk.out"
    stopChildren
}

big() { # binary: MB/s of one 1 GiB upload
    serve "$1"
    sync
    local r
    r=$(curl -sS -f -o "$work/reply" -w '%{speed_upload}\n' -H "X-Auth: bench" -F "file=@$work/big.bin" \
        "http://127.0.0.1:$port/upload")
    [ "$(stat -c %s "$base/drop/big.bin")" -eq $((bigMiB << 20)) ] || { echo "big.bin not whole" >&2; exit 1; }
    awk '{ printf "%.1f\n", $1 / 1e6 }' <<<"$r"
    stopChildren
}

declare -A runs
for ((i = 0; i < rounds; i++)); do
    runs[limit]+="$(limit) "
    runs[small_synced]+="$(small "$synced") "
    runs[small_unsynced]+="$(small "$unsynced") "
    runs[big_synced]+="$(big "$synced") "
    runs[big_unsynced]+="$(big "$unsynced") "
done
med() { tr ' ' '\n' <<<"${runs[$1]}" | grep . | median; }
L=$(med limit) S=$(med small_synced) SU=$(med small_unsynced) B=$(med big_synced) BU=$(med big_unsynced)

report=$(awk -v L="$L" -v S="$S" -v SU="$SU" -v B="$B" -v BU="$BU" -v runs="${runs[*]:-}" -v r="$rounds" 'BEGIN {
    ok = 1
    t1 = S >= 0.8 * L; t2 = B >= 0.7 * BU; t3 = S * 65536 / 1e6 > 120 && B > 120
    ok = t1 && t2 && t3
    printf "| what | synced | unsynced | limit | ratio | target |\n|---|---|---|---|---|---|\n"
    printf "| 1,000 uploads of 64 KiB, 64 connections (uploads/s) | %.0f (%.0f MB/s) | %.0f | %.0f files/s | synced / limit %.2f | >= 0.8: %s |\n", S, S * 65536 / 1e6, SU, L, S / L, t1 ? "met" : "NOT MET"
    printf "| one 1 GiB upload (MB/s) | %.1f | %.1f | | synced / unsynced %.2f | >= 0.7: %s |\n", B, BU, B / BU, t2 ? "met" : "NOT MET"
    printf "| synced figures above a 1 Gbit/s LAN (120 MB/s) | %.0f and %.1f MB/s | | | | %s |\n", S * 65536 / 1e6, B, t3 ? "met" : "NOT MET"
    printf "\nmedians of %d rounds, the servers taking turns\n", r
    exit !ok
}') && status=0 || status=$?
{
    echo "## Durable replies ($(date -u +%Y-%m-%d), $(nproc) CPUs, $(df -T "$base" | awk 'NR == 2 { print $2 }') on $(df "$base" | awk 'NR == 2 { print $1 }')${ram:+ (a file in /dev/shm)}, load $(cut -d' ' -f1-3 /proc/loadavg))"
    echo
    echo "$report"
    echo
    echo "runs: limit ${runs[limit]}/ small synced ${runs[small_synced]}/ small unsynced ${runs[small_unsynced]}/ big synced ${runs[big_synced]}/ big unsynced ${runs[big_unsynced]}"
} | tee ${out:+"$out"}
exit $status
