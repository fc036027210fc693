#!/usr/bin/env bash
# The listing page against nginx's autoindex, in the same run, on 127.0.0.1.
#
# Builds brimlet in Release in its own build directory, fills drop
# directories of 10,000 and 100,000 empty files with names of mixed lengths
# and characters, and serves each with brimlet (GET /files) and with Debian's
# nginx (autoindex, configured here in a temporary directory, run in the
# foreground as our own child). For each size it reports the median time of
# one full listing (curl) and the requests per second of a bounded wrk run
# with 8 connections, for both servers, and their ratio.
#
# Environment: LISTING_SIZES (default "10000 100000"), WRK_SECONDS (default 5),
# REPEAT (listings timed with curl per size and server, default 7).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl nginx wrk

sizes=${LISTING_SIZES:-"10000 100000"}
wrkSeconds=${WRK_SECONDS:-5}
repeat=${REPEAT:-7}

build="$root/build-listing-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIMLET_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target brimlet >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/listing-bench-XXXXXX")
chmod 755 "$work" # nginx's workers run as nobody and read the drop directories
trap 'stopChildren; rm -rf "$work"' EXIT


listTime() { # url: the median seconds of one full listing
    for _ in $(seq "$repeat"); do
        curl -s -f -o /dev/null -w '%{time_total}\n' "$1"
    done | median
}

rps() { # url
    wrk -t 4 -c 8 -d "${wrkSeconds}s" --timeout 30s "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

startBrimlet() { # dropDir port
    mkdir -p "$work/home"
    env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$1" HOST=127.0.0.1 PORT="$2" AUTH_TOKEN=bench \
        "$build/brimlet" 2>>"$work/brimlet.log" &
    children+=($!)
    brimletPid=$!
}

startNginx() { # dropDir port
    local conf="$work/nginx"
    mkdir -p "$conf"
    cat >"$conf/nginx.conf" <<EOF
daemon off;
worker_processes auto;
user nobody nogroup;
pid $conf/nginx.pid;
error_log $conf/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $conf/body;
    proxy_temp_path $conf/proxy;
    fastcgi_temp_path $conf/fastcgi;
    uwsgi_temp_path $conf/uwsgi;
    scgi_temp_path $conf/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$2;
        location /files/ {
            alias $1/;
            autoindex on;
        }
    }
}
EOF
    nginx -p "$conf" -c "$conf/nginx.conf" -e "$conf/error.log" &
    children+=($!)
}

printf 'cores: %s\n' "$(nproc)"
printf '%-8s %-8s %12s %14s %12s\n' files server "page bytes" "listing (ms)" "req/s (c=8)"
summary=()
for n in $sizes; do
    drop="$work/drop-$n"
    fill "$drop" "$n"

    bport=$(freePort)
    startBrimlet "$drop" "$bport"
    burl="http://127.0.0.1:$bport/files"
    waitUp "http://127.0.0.1:$bport/"
    bbytes=$(curl -s -f "$burl" | wc -c)
    btime=$(listTime "$burl")
    brps=$(rps "$burl")
    bmem=$(awk '/^VmHWM:/ { print $2 }' "/proc/$brimletPid/status")
    stopChildren

    nport=$(freePort)
    startNginx "$drop" "$nport"
    nurl="http://127.0.0.1:$nport/files/"
    waitUp "http://127.0.0.1:$nport/" # any answer will do; a large listing takes a while
    nbytes=$(curl -s -f "$nurl" | wc -c)
    ntime=$(listTime "$nurl")
    nrps=$(rps "$nurl")
    stopChildren

    printf '%-8s %-8s %12s %14.2f %12s\n' "$n" brimlet "$bbytes" "$(awk -v t="$btime" 'BEGIN { print t * 1000 }')" "$brps"
    printf '%-8s %-8s %12s %14.2f %12s\n' "$n" nginx "$nbytes" "$(awk -v t="$ntime" 'BEGIN { print t * 1000 }')" "$nrps"
    summary+=("$(awk -v n="$n" -v bt="$btime" -v nt="$ntime" -v br="$brps" -v nr="$nrps" -v m="$bmem" 'BEGIN {
        printf "%s files: listing time brimlet/nginx %.2f (below 1 is faster), req/s brimlet/nginx %.2f (above 1 is faster); brimlet peak RSS %d KiB", n, bt / nt, br / nr, m
    }')")
    rm -rf "$drop"
done
printf '%s\n' "${summary[@]}"
