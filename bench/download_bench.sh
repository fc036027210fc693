#!/usr/bin/env bash
# Downloads from the page cache against nginx, in the same run, on 127.0.0.1.
#
# Serves the same two files with brimlet (GET /download?name=...), with
# Debian's nginx (sendfile on) and with nginx with `aio threads` (its thread
# pool reads the disk and sends the file), each configured here in a
# temporary directory, run in the foreground as our own child and stopped by
# its pid; with BASELINE, also with a second brimlet binary (an earlier
# build, to compare with):
#   - a 1 GiB file fetched whole with curl to /dev/null: the median MB/s of
#     REPEAT runs per server, the servers taking turns;
#   - a 4 KiB file under wrk with 64 connections: requests per second;
#   - one 4 KiB range from the middle of the large file under wrk: requests
#     per second.
# The wrk cases run ROUNDS times per server, the servers taking turns, and
# report the median, so that a burst of other load on the machine weighs less.
# Then the ratio of brimlet to each of the others. The file is read once
# first so that every server sends from the page cache.
#
# Environment: WRK_SECONDS (default 5), ROUNDS (default 3), REPEAT (default 7),
# BIG_MIB (default 1024), BRIMLET (a binary to measure instead of building
# one in Release), BASELINE (another brimlet binary), PIN (CPUs for the
# servers, e.g. 0,1; the clients then run on the others).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl nginx wrk util-linux python3

wrkSeconds=${WRK_SECONDS:-5}
repeat=${REPEAT:-7}
rounds=${ROUNDS:-3}
bigMiB=${BIG_MIB:-1024}
cores=$(nproc)
wrkThreads=$((cores < 4 ? cores : 4))
pin=${PIN:-}
serverPrefix=() clientPrefix=()
workers=auto
if [ -n "$pin" ]; then
    serverPrefix=(taskset -c "$pin")
    others=$(python3 -c 'import os, sys
pinned = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    pinned.update(range(int(a), int(b or a) + 1))
print(",".join(map(str, sorted(os.sched_getaffinity(0) - pinned))))' "$pin")
    clientPrefix=(taskset -c "$others")
    workers=$(taskset -c "$pin" nproc)
fi

binary=$(buildTarget "${BRIMLET:-}" download-bench brimlet)

work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
chmod 755 "$work" # nginx's workers run as nobody and read the files
trap 'stopChildren; rm -rf "$work"' EXIT

mbps() { # url: MB/s of one whole download
    "${clientPrefix[@]}" curl -s -f -o /dev/null -w '%{speed_download}\n' "$1" | awk '{ printf "%.1f\n", $1 / 1e6 }'
}

rps() { # url [header]
    local h=()
    [ $# -gt 1 ] && h=(-H "$2")
    "${clientPrefix[@]}" wrk -t "$wrkThreads" -c 64 -d "${wrkSeconds}s" --timeout 30s "${h[@]}" "$1" |
        awk '/^Requests\/sec:/ { print $2 } /Non-2xx/ { print "wrk: " $0 > "/dev/stderr" }'
}

drop="$work/drop"
mkdir -p "$drop"
head -c "$((bigMiB << 20))" /dev/urandom >"$drop/big.bin"
head -c 4096 /dev/urandom >"$drop/small.bin"
chmod 644 "$drop"/*
cat "$drop/big.bin" >/dev/null

# The servers by name, and the URL prefix of their files.
names=()
declare -A prefix
startBrimlet() { # name binary
    local port
    port=$(freePort)
    mkdir -p "$work/home-$1"
    env -i PATH="$PATH" HOME="$work/home-$1" DROP_DIR="$drop" HOST=127.0.0.1 PORT="$port" AUTH_TOKEN=bench \
        "${serverPrefix[@]}" "$2" 2>>"$work/$1.log" &
    children+=($!)
    names+=("$1")
    prefix[$1]="http://127.0.0.1:$port/download?name="
}
startNginx() { # name [aio]
    local port conf="$work/$1"
    port=$(freePort)
    mkdir -p "$conf"
    {
        echo "daemon off;"
        echo "worker_processes $workers;"
        echo "user nobody nogroup;"
        echo "pid $conf/nginx.pid;"
        echo "error_log $conf/error.log warn;"
        echo "events { worker_connections 4096; }"
        echo "http {"
        echo "    access_log off;"
        echo "    sendfile on;"
        [ -n "${2:-}" ] && echo "    aio threads;"
        echo "    keepalive_requests 10000000;"
        nginxTempPaths "$conf"
        echo "    default_type application/octet-stream;"
        echo "    server {"
        echo "        listen 127.0.0.1:$port;"
        echo "        location /files/ { alias $drop/; }"
        echo "    }"
        echo "}"
    } >"$conf/nginx.conf"
    "${serverPrefix[@]}" nginx -p "$conf" -c "$conf/nginx.conf" -e "$conf/error.log" &
    children+=($!)
    names+=("$1")
    prefix[$1]="http://127.0.0.1:$port/files/"
}
startBrimlet brimlet "$binary"
[ -n "${BASELINE:-}" ] && startBrimlet baseline "$BASELINE"
startNginx nginx
startNginx nginx-aio aio

range="Range: bytes=$((bigMiB << 19))-$(((bigMiB << 19) + 4095))"
for s in "${names[@]}"; do
    u=${prefix[$s]}
    waitUp "${u}small.bin"
    [ "$(curl -s -f "${u}small.bin" | cmp - "$drop/small.bin" && echo same)" = same ] || { echo "wrong body from $s" >&2; exit 1; }
    code=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "$range" "${u}big.bin")
    [ "$code" = "206 4096" ] || { echo "range from $s gave $code" >&2; exit 1; }
done

# The servers take turns in every repetition.
declare -A big small ranged
for _ in $(seq "$repeat"); do
    for s in "${names[@]}"; do big[$s]+="$(mbps "${prefix[$s]}big.bin") "; done
done
for _ in $(seq "$rounds"); do
    for s in "${names[@]}"; do
        small[$s]+="$(rps "${prefix[$s]}small.bin") "
        ranged[$s]+="$(rps "${prefix[$s]}big.bin" "$range") "
    done
done

med() { tr ' ' '\n' <<<"$1" | grep . | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { # label name-of-the-array
    local -n runs=$2
    local s
    printf '| %s |' "$1"
    for s in "${names[@]}"; do printf ' %s |' "$(med "${runs[$s]}")"; done
    for s in "${names[@]}"; do
        [ "$s" = brimlet ] || printf ' %s |' "$(ratio "$(med "${runs[brimlet]}")" "$(med "${runs[$s]}")")"
    done
    echo
}
printf 'cores: %s%s, wrk: %s threads, 64 connections, %ss, load %s\n\n' "$cores" "${pin:+, servers on CPUs $pin}" \
    "$wrkThreads" "$wrkSeconds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| case |'
for s in "${names[@]}"; do printf ' %s |' "$s"; done
for s in "${names[@]}"; do [ "$s" = brimlet ] || printf ' brimlet / %s |' "$s"; done
printf '\n|---|'
for s in "${names[@]}"; do printf -- '---|'; done
for s in "${names[@]}"; do [ "$s" = brimlet ] || printf -- '---|'; done
echo
row "${bigMiB} MiB file, curl (MB/s)" big
row "4 KiB file, wrk (req/s)" small
row "one 4 KiB range, wrk (req/s)" ranged
echo
echo "medians of $repeat (large file) and $rounds (wrk) runs, the servers taking turns"
for s in "${names[@]}"; do
    printf -- '- %s: large file %s; 4 KiB %s; range %s\n' "$s" "${big[$s]}" "${small[$s]}" "${ranged[$s]}"
done
