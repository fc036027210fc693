#!/usr/bin/env bash
# The listing page against nginx's autoindex, in the same run, on 127.0.0.1.
#
# Builds brimlet in Release in its own build directory, fills drop
# directories of 10,000, 100,000 and 1,000,000 empty files with names of
# mixed lengths and characters, and serves each with brimlet (GET /files) and
# with Debian's nginx (autoindex, configured here in a temporary directory,
# run in the foreground as our own child), both at once. REPEAT rounds, the
# servers taking turns within each: the time to the last byte of one full
# listing (curl) and the server's peak RSS above its idle RSS (VmHWM, reset
# before each listing; nginx's summed over master and workers). Reports the
# medians and their ratios; for sizes up to WRK_MAX files also the requests
# per second of a bounded wrk run with 8 connections.
#
# Run it under `taskset -c 0,1` to pin servers and clients to two CPUs.
#
# Environment: LISTING_SIZES (default "10000 100000 1000000"), REPEAT (rounds,
# default 5), WRK_SECONDS (default 5), WRK_MAX (default 100000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl nginx wrk

sizes=${LISTING_SIZES:-"10000 100000 1000000"}
wrkSeconds=${WRK_SECONDS:-5}
repeat=${REPEAT:-5}
wrkMax=${WRK_MAX:-100000}

binary=$(buildTarget "" listing-bench brimlet)

work=$(mktemp -d "${TMPDIR:-/tmp}/listing-bench-XXXXXX")
chmod 755 "$work" # nginx's workers run as nobody and read the drop directories
trap 'stopChildren; rm -rf "$work"' EXIT


rps() { # url
    wrk -t 4 -c 8 -d "${wrkSeconds}s" --timeout 30s "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

startBrimlet() { # dropDir port
    mkdir -p "$work/home"
    env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$1" HOST=127.0.0.1 PORT="$2" AUTH_TOKEN=bench \
        "$binary" 2>>"$work/brimlet.log" &
    children+=($!)
    serverPid=$!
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
    serverPid=$!
}

# The processes of a server: the pid and, for nginx, its workers.
procsOf() { echo "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); }
kibOf() { # pid key: the key of /proc/PID/status in KiB, summed over the server's processes
    local p sum=0 k
    for p in $(procsOf "$1"); do
        k=$(awk -v key="$2:" '$1 == key { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
        sum=$((sum + ${k:-0}))
    done
    echo "$sum"
}
hwmReset() { local p; for p in $(procsOf "$1"); do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done; }

# One full listing: "seconds bytes peak-above-idle-MiB".
listOnce() { # url pid idleKiB
    hwmReset "$2"
    local got
    got=$(curl -s -f -o /dev/null -w '%{time_total} %{size_download}' "$1")
    echo "$got $(awk -v h="$(kibOf "$2" VmHWM)" -v i="$3" 'BEGIN { printf "%.1f", (h - i) / 1024 }')"
}

printf 'cores: %s; rounds: %s\n' "$(nproc)" "$repeat"
printf '%-8s %-8s %12s %16s %16s %12s\n' files server "page bytes" "last byte (ms)" "peak-idle (MiB)" "req/s (c=8)"
summary=()
for n in $sizes; do
    drop="$work/drop-$n"
    fill "$drop" "$n"

    bport=$(freePort)
    startBrimlet "$drop" "$bport"
    bpid=$serverPid
    burl="http://127.0.0.1:$bport/files"
    waitUp "http://127.0.0.1:$bport/"
    nport=$(freePort)
    startNginx "$drop" "$nport"
    npid=$serverPid
    nurl="http://127.0.0.1:$nport/files/"
    waitUp "http://127.0.0.1:$nport/" # any answer will do
    sleep 0.2 # nginx's workers up
    bidle=$(kibOf "$bpid" VmRSS)
    nidle=$(kibOf "$npid" VmRSS)

    bt=() nt=() bm=() nm=()
    for _ in $(seq "$repeat"); do
        read -r t bbytes m < <(listOnce "$burl" "$bpid" "$bidle")
        bt+=("$t") bm+=("$m")
        read -r t nbytes m < <(listOnce "$nurl" "$npid" "$nidle")
        nt+=("$t") nm+=("$m")
    done
    btime=$(printf '%s\n' "${bt[@]}" | median) ntime=$(printf '%s\n' "${nt[@]}" | median)
    bmem=$(printf '%s\n' "${bm[@]}" | median) nmem=$(printf '%s\n' "${nm[@]}" | median)
    brps=- nrps=-
    if [ "$n" -le "$wrkMax" ]; then
        brps=$(rps "$burl")
        nrps=$(rps "$nurl")
    fi
    stopChildren

    printf '%-8s %-8s %12s %16.0f %16s %12s\n' "$n" brimlet "$bbytes" "$(awk -v t="$btime" 'BEGIN { print t * 1000 }')" "$bmem" "$brps"
    printf '%-8s %-8s %12s %16.0f %16s %12s\n' "$n" nginx "$nbytes" "$(awk -v t="$ntime" 'BEGIN { print t * 1000 }')" "$nmem" "$nrps"
    summary+=("$(awk -v n="$n" -v bt="$btime" -v nt="$ntime" -v bm="$bmem" -v nm="$nmem" -v r="$repeat" -v bmin="$(printf '%s\n' "${bt[@]}" | sort -g | head -1)" -v bmax="$(printf '%s\n' "${bt[@]}" | sort -g | tail -1)" -v nmin="$(printf '%s\n' "${nt[@]}" | sort -g | head -1)" -v nmax="$(printf '%s\n' "${nt[@]}" | sort -g | tail -1)" 'BEGIN {
        printf "%s files: last byte brimlet %.3f s (%.3f-%.3f), nginx %.3f s (%.3f-%.3f), brimlet/nginx %.2f; peak RSS above idle brimlet %s MiB, nginx %s MiB (medians of %d)", n, bt, bmin, bmax, nt, nmin, nmax, bt / nt, bm, nm, r
    }')")
    rm -rf "$drop"
done
printf '%s\n' "${summary[@]}"
