#!/usr/bin/env bash
# HTTPS against nginx, in the same run, on 127.0.0.1, with the same
# certificate and key (ECDSA P-256) and the same cipher suite: TLS 1.3 with
# AES-128-GCM only, set for every process of the run (servers and clients)
# through an OpenSSL configuration file of the run's own (OPENSSL_CONF).
#
# Builds brimlet in Release in its own build directory and serves the same
# files with brimlet over HTTPS, with brimlet over plain HTTP and with
# Debian's nginx over HTTPS (configured in a temporary directory, run in the
# foreground as our own child, stopped by its pid):
#   - handshakes per second: wrk with "Connection: close" on the health check
#     (brimlet's "/", nginx `return 200 "ok"`), 64 connections, so that every
#     request makes a new connection and a full handshake;
#   - the 4 KiB file under wrk with 64 keep-alive connections: requests per
#     second;
#   - a 1 GiB file fetched whole with curl to /dev/null: the median MB/s of
#     REPEAT runs per server, the servers taking turns; brimlet over plain
#     HTTP too, for the cost of encryption.
# The wrk cases run ROUNDS times per server, taking turns, and report the
# median. The third log line of brimlet's start says which send path its
# downloads took (kernel TLS or the buffer); it is printed with the figures.
#
# Environment: WRK_SECONDS (default 5), ROUNDS (default 3), REPEAT (default 5),
# BIG_MIB (default 1024).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl nginx wrk openssl

wrkSeconds=${WRK_SECONDS:-5}
repeat=${REPEAT:-5}
rounds=${ROUNDS:-3}
bigMiB=${BIG_MIB:-1024}
cores=$(nproc)
wrkThreads=$((cores < 4 ? cores : 4))

binary=$(buildTarget "" tls-bench brimlet)

work=$(mktemp -d "${TMPDIR:-/tmp}/tls-bench-XXXXXX")
chmod 755 "$work" # nginx's workers run as nobody and read the files
trap 'stopChildren; rm -rf "$work"' EXIT

cat >"$work/openssl.cnf" <<EOF
openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1.3
Ciphersuites = TLS_AES_128_GCM_SHA256
EOF
export OPENSSL_CONF="$work/openssl.cnf"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

drop="$work/drop"
mkdir -p "$drop"
head -c "$((bigMiB << 20))" /dev/urandom >"$drop/big.bin"
head -c 4096 /dev/urandom >"$drop/small.bin"
chmod 644 "$drop"/*
cat "$drop/big.bin" >/dev/null

startBrimlet() { # port [TLS_CERT TLS_KEY]
    local tls=()
    [ $# -gt 1 ] && tls=(TLS_CERT="$2" TLS_KEY="$3")
    env -i PATH="$PATH" OPENSSL_CONF="$OPENSSL_CONF" HOME="$work/home" DROP_DIR="$drop" HOST=127.0.0.1 PORT="$1" \
        AUTH_TOKEN=bench "${tls[@]}" "$binary" 2>>"$work/brimlet-$1.log" &
    children+=($!)
}
mkdir -p "$work/home"
tport=$(freePort)
startBrimlet "$tport" "$work/cert.pem" "$work/key.pem"
pport=$(freePort)
startBrimlet "$pport"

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
$(nginxTempPaths "$conf")
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$nport ssl;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        ssl_protocols TLSv1.3;
        ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
        location = / { return 200 "ok"; }
        location /files/ { alias $drop/; }
    }
}
EOF
nginx -p "$conf" -c "$conf/nginx.conf" -e "$conf/error.log" &
children+=($!)

# curl trusts the run's certificate, also in lib.sh's waitUp.
export CURL_CA_BUNDLE="$work/cert.pem"
curlTls=(curl -s -f)
mbps() { # url: MB/s of one whole download
    "${curlTls[@]}" -o /dev/null -w '%{speed_download}\n' "$1" | awk '{ printf "%.1f\n", $1 / 1e6 }'
}
rps() { # url [header]
    local h=()
    [ $# -gt 1 ] && h=(-H "$2")
    wrk -t "$wrkThreads" -c 64 -d "${wrkSeconds}s" --timeout 30s "${h[@]}" "$1" |
        awk '/^Requests\/sec:/ { print $2 } /Non-2xx/ { print "wrk: " $0 > "/dev/stderr" }'
}

b="https://127.0.0.1:$tport"
p="http://127.0.0.1:$pport"
n="https://127.0.0.1:$nport"
waitUp "$b/"
waitUp "$p/"
waitUp "$n/"
for u in "$b/download?name=small.bin" "$n/files/small.bin"; do
    [ "$("${curlTls[@]}" "$u" | cmp - "$drop/small.bin" && echo same)" = same ] || { echo "wrong body from $u" >&2; exit 1; }
done
for u in "$b" "$n"; do
    suite=$(openssl s_client -connect "${u#https://}" -brief </dev/null 2>&1 | awk -F': ' '/Ciphersuite/ { print $2 }')
    [ "$suite" = TLS_AES_128_GCM_SHA256 ] || { echo "$u negotiated $suite" >&2; exit 1; }
done

bruns=() pruns=() nruns=()
for _ in $(seq "$repeat"); do
    bruns+=("$(mbps "$b/download?name=big.bin")")
    pruns+=("$(mbps "$p/download?name=big.bin")")
    nruns+=("$(mbps "$n/files/big.bin")")
done
medianOf() { printf '%s\n' "$@" | median; }
bbig=$(medianOf "${bruns[@]}")
pbig=$(medianOf "${pruns[@]}")
nbig=$(medianOf "${nruns[@]}")

bh=() nh=() bs=() ns=()
for _ in $(seq "$rounds"); do
    bh+=("$(rps "$b/" "Connection: close")")
    nh+=("$(rps "$n/" "Connection: close")")
    bs+=("$(rps "$b/download?name=small.bin")")
    ns+=("$(rps "$n/files/small.bin")")
done
bhand=$(medianOf "${bh[@]}")
nhand=$(medianOf "${nh[@]}")
bsmall=$(medianOf "${bs[@]}")
nsmall=$(medianOf "${ns[@]}")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'cores: %s, wrk: %s threads, 64 connections, %ss; TLS 1.3, TLS_AES_128_GCM_SHA256, ECDSA P-256\n' \
    "$cores" "$wrkThreads" "$wrkSeconds"
printf 'brimlet: %s\n' "$(sed -n 's/^[0-9/]* [0-9:]* \(tls: .*\)/\1/p' "$work/brimlet-$tport.log")"
printf '%-40s %12s %12s %8s\n' case brimlet nginx ratio
printf '%-40s %12s %12s %8s\n' "handshakes, wrk Connection: close (/s)" "$bhand" "$nhand" "$(ratio "$bhand" "$nhand")"
printf '%-40s %12s %12s %8s\n' "4 KiB file, wrk keep-alive (req/s)" "$bsmall" "$nsmall" "$(ratio "$bsmall" "$nsmall")"
printf '%-40s %12s %12s %8s\n' "${bigMiB} MiB file, curl (MB/s, median)" "$bbig" "$nbig" "$(ratio "$bbig" "$nbig")"
printf '%-40s %12s %12s %8s\n' "${bigMiB} MiB: brimlet https / plain http" "$bbig" "$pbig" "$(ratio "$bbig" "$pbig")"
printf 'large-file runs (MB/s): brimlet https %s; brimlet http %s; nginx %s\n' "${bruns[*]}" "${pruns[*]}" "${nruns[*]}"
printf 'handshake runs (/s): brimlet %s; nginx %s\n' "${bh[*]}" "${nh[*]}"
printf '4 KiB runs (req/s): brimlet %s; nginx %s\n' "${bs[*]}" "${ns[*]}"
