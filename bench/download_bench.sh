#!/usr/bin/env bash
# Downloads against nginx, in the same run, on 127.0.0.1.
#
# Builds brimlet in Release in its own build directory, and serves the same
# two files with brimlet (GET /download?name=...) and with Debian's nginx
# (sendfile on; configured here in a temporary directory, run in the
# foreground as our own child, stopped by its pid):
#   - a 1 GiB file fetched whole with curl to /dev/null: the median MB/s of
#     REPEAT runs per server, the servers taking turns;
#   - a 4 KiB file under wrk with 64 connections: requests per second;
#   - one 4 KiB range from the middle of the large file under wrk: requests
#     per second.
# The wrk cases run ROUNDS times per server, the servers taking turns, and
# report the median, so that a burst of other load on the machine weighs less.
# Then the ratio brimlet / nginx of each. The file is read once first so that
# both servers send from the page cache.
#
# Environment: WRK_SECONDS (default 5), ROUNDS (default 3), REPEAT (default 7),
# BIG_MIB (default 1024).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl nginx wrk

wrkSeconds=${WRK_SECONDS:-5}
repeat=${REPEAT:-7}
rounds=${ROUNDS:-3}
bigMiB=${BIG_MIB:-1024}
cores=$(nproc)
wrkThreads=$((cores < 4 ? cores : 4))

build="$root/build-download-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIMLET_TESTS=OFF >/dev/null
cmake --build "$build" -j"$cores" --target brimlet >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
chmod 755 "$work" # nginx's workers run as nobody and read the files
trap 'stopChildren; rm -rf "$work"' EXIT


mbps() { # url: MB/s of one whole download
    curl -s -f -o /dev/null -w '%{speed_download}\n' "$1" | awk '{ printf "%.1f\n", $1 / 1e6 }'
}

rps() { # url [header]
    local h=()
    [ $# -gt 1 ] && h=(-H "$2")
    wrk -t "$wrkThreads" -c 64 -d "${wrkSeconds}s" --timeout 30s "${h[@]}" "$1" |
        awk '/^Requests\/sec:/ { print $2 } /Non-2xx/ { print "wrk: " $0 > "/dev/stderr" }'
}

drop="$work/drop"
mkdir -p "$drop"
head -c "$((bigMiB << 20))" /dev/urandom >"$drop/big.bin"
head -c 4096 /dev/urandom >"$drop/small.bin"
chmod 644 "$drop"/*
cat "$drop/big.bin" >/dev/null

bport=$(freePort)
mkdir -p "$work/home"
env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$drop" HOST=127.0.0.1 PORT="$bport" AUTH_TOKEN=bench \
    "$build/brimlet" 2>>"$work/brimlet.log" &
children+=($!)

nport=$(freePort)
conf="$work/nginx"
mkdir -p "$conf"
cat >"$conf/nginx.conf" <<EOF
daemon off;
worker_processes auto;
user nobody nogroup;
pid $conf/nginx.pid;
error_log $conf/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 10000000;
    client_body_temp_path $conf/body;
    proxy_temp_path $conf/proxy;
    fastcgi_temp_path $conf/fastcgi;
    uwsgi_temp_path $conf/uwsgi;
    scgi_temp_path $conf/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$nport;
        location /files/ { alias $drop/; }
    }
}
EOF
nginx -p "$conf" -c "$conf/nginx.conf" -e "$conf/error.log" &
children+=($!)

b="http://127.0.0.1:$bport/download?name="
n="http://127.0.0.1:$nport/files/"
waitUp "${b}small.bin"
waitUp "${n}small.bin"
range="Range: bytes=$((bigMiB << 19))-$(((bigMiB << 19) + 4095))"
for u in "${b}small.bin" "${n}small.bin"; do
    [ "$(curl -s -f "$u" | cmp - "$drop/small.bin" && echo same)" = same ] || { echo "wrong body from $u" >&2; exit 1; }
done
for u in "${b}big.bin" "${n}big.bin"; do
    code=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "$range" "$u")
    [ "$code" = "206 4096" ] || { echo "range from $u gave $code" >&2; exit 1; }
done

# The large file: the servers take turns.
bruns=() nruns=()
for _ in $(seq "$repeat"); do
    bruns+=("$(mbps "${b}big.bin")")
    nruns+=("$(mbps "${n}big.bin")")
done
bbig=$(printf '%s\n' "${bruns[@]}" | median)
nbig=$(printf '%s\n' "${nruns[@]}" | median)

bs=() ns=() br=() nr=()
for _ in $(seq "$rounds"); do
    bs+=("$(rps "${b}small.bin")")
    ns+=("$(rps "${n}small.bin")")
    br+=("$(rps "${b}big.bin" "$range")")
    nr+=("$(rps "${n}big.bin" "$range")")
done
bsmall=$(printf '%s\n' "${bs[@]}" | median)
nsmall=$(printf '%s\n' "${ns[@]}" | median)
brange=$(printf '%s\n' "${br[@]}" | median)
nrange=$(printf '%s\n' "${nr[@]}" | median)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'cores: %s, wrk: %s threads, 64 connections, %ss\n' "$cores" "$wrkThreads" "$wrkSeconds"
printf '%-34s %12s %12s %8s\n' case brimlet nginx ratio
printf '%-34s %12s %12s %8s\n' "${bigMiB} MiB file, curl (MB/s, median)" "$bbig" "$nbig" "$(ratio "$bbig" "$nbig")"
printf '%-34s %12s %12s %8s\n' "4 KiB file, wrk (req/s, median)" "$bsmall" "$nsmall" "$(ratio "$bsmall" "$nsmall")"
printf '%-34s %12s %12s %8s\n' "one 4 KiB range, wrk (req/s, med.)" "$brange" "$nrange" "$(ratio "$brange" "$nrange")"
printf 'large-file runs (MB/s): brimlet %s; nginx %s\n' "${bruns[*]}" "${nruns[*]}"
printf '4 KiB runs (req/s): brimlet %s; nginx %s\n' "${bs[*]}" "${ns[*]}"
printf 'range runs (req/s): brimlet %s; nginx %s\n' "${br[*]}" "${nr[*]}"
