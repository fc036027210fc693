#!/usr/bin/env bash
# Peak resident memory (VmHWM) of the server while it receives one 4 GiB
# upload from curl over 127.0.0.1. File content beyond 32 MiB goes through a
# temporary file, so the peak should stay under 48 MiB: the allowance plus the
# server itself.
#
#   bench/upload_memory.sh [path/to/brimlet] [size-in-MiB]
#
# Needs about twice the upload size free on the disk of $TMPDIR (else /tmp):
# the temporary file and the stored copy. Everything is removed at the end.
set -euo pipefail

bin=${1:-build/brimlet}
mib=${2:-4096}
limit_kib=$((48 * 1024))
[ -x "$bin" ] || { echo "no server binary at $bin (build first, or pass its path)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-mem-XXXXXX")
pid=
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/home" "$work/drops" "$work/tmp"
# A sparse source: it reads fast and takes no room.
truncate -s "${mib}M" "$work/source.bin"

port=
for _ in $(seq 50); do
    p=$((20000 + RANDOM % 12000)) # below the ephemeral range that clients use
    if ! ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; then port=$p; break; fi
done
[ -n "$port" ] || { echo "no free port found" >&2; exit 2; }

HOME="$work/home" DROP_DIR="$work/drops" TMPDIR="$work/tmp" HOST=127.0.0.1 PORT="$port" AUTH_TOKEN=bench \
    "$bin" 2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
done
kill -0 "$pid" 2>/dev/null || { echo "the server did not start:" >&2; cat "$work/server.log" >&2; exit 2; }

hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }
before=$(hwm)
start=$(date +%s.%N)
reply=$(curl -sS --max-time 1200 -H "X-Auth: bench" -F "file=@$work/source.bin" "http://127.0.0.1:$port/upload")
end=$(date +%s.%N)
after=$(hwm)
stored=$(stat -c %s "$work/drops/source.bin" 2>/dev/null || echo 0)

echo "reply: $reply"
echo "stored: $stored bytes of $((mib * 1048576))"
echo "peak RSS (VmHWM) before the upload: $((before / 1024)) MiB ($before KiB)"
echo "peak RSS (VmHWM) after a ${mib} MiB upload: $((after / 1024)) MiB ($after KiB); limit $((limit_kib / 1024)) MiB"
awk -v s="$start" -v e="$end" -v m="$mib" 'BEGIN { printf "upload took %.1f s (%.0f MiB/s)\n", e - s, m / (e - s) }'

[ "$stored" -eq $((mib * 1048576)) ] || { echo "FAIL: the stored file is not whole" >&2; exit 1; }
[ "$after" -lt "$limit_kib" ] || { echo "FAIL: peak RSS over the limit" >&2; exit 1; }
echo "OK"
