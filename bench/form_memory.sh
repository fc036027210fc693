#!/usr/bin/env bash
# Peak resident memory (VmHWM) of the server while CLIENTS (default 128)
# clients upload a file of MIB MiB (default 30) each at once over 127.0.0.1:
# every form may keep 32 MiB in memory, but all of them together keep no
# more than the process's bound for form content (an eighth of the memory,
# at least 64 MiB); the rest waits in temporary files. Target: the peak at
# most the bound + 64 MiB, and every stored file exact.
#
#   bench/form_memory.sh [path/to/brimlet]
#
# Needs about twice CLIENTS x MIB free on the disk of $TMPDIR (else /tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl

clients=${CLIENTS:-128}
mib=${MIB:-30}
bin=$(buildTarget "${1:-}" form-memory brimlet)

work=$(mktemp -d "${TMPDIR:-/tmp}/form-memory-XXXXXX")
trap 'stopChildren; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/drop" "$work/tmp"
head -c "$((mib << 20))" /dev/urandom >"$work/source.bin"
want=$(sha256sum <"$work/source.bin" | cut -d' ' -f1)

# The bound the server chooses, found the same way: the machine's memory, or
# its control group's limit where lower.
memory=$(($(getconf _PHYS_PAGES) * $(getconf PAGESIZE)))
while IFS= read -r line; do
    case $line in
    0::*) f=/sys/fs/cgroup${line#0::}/memory.max ;;
    *:memory:*) f=/sys/fs/cgroup/memory${line#*:memory:}/memory.limit_in_bytes ;;
    *) continue ;;
    esac
    if [ -r "$f" ] && grep -qx '[0-9]*' "$f" && [ "$(cat "$f")" -lt "$memory" ]; then memory=$(cat "$f"); fi
done </proc/self/cgroup
bound=$((memory / 8))
[ "$bound" -lt $((64 << 20)) ] && bound=$((64 << 20))
limit_kib=$(((bound >> 10) + 64 * 1024))

port=$(freePort)
env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$work/drop" TMPDIR="$work/tmp" HOST=127.0.0.1 PORT="$port" \
    AUTH_TOKEN=bench "$bin" 2>"$work/server.log" &
pid=$!
children+=($pid)
for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
done

hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }
before=$(hwm)
start=$(date +%s.%N)
# One curl each, all at once (curl's own --parallel sends one form only once).
seq "$clients" | xargs -P "$clients" -I{} curl -sS --max-time 600 -H "X-Auth: bench" \
    -F "file=@$work/source.bin;filename=f{}.bin" -o /dev/null -w '%{http_code}\n' \
    "http://127.0.0.1:$port/upload" >"$work/codes"
end=$(date +%s.%N)
after=$(hwm)

ok=$(grep -c '^200$' "$work/codes" || true)
exact=0
for f in "$work/drop"/*; do
    [ "$(sha256sum <"$f" | cut -d' ' -f1)" = "$want" ] && exact=$((exact + 1))
done
echo "uploads: $clients of $mib MiB at once; answered 200: $ok; stored files exact: $exact"
echo "bound for form content: $((bound >> 20)) MiB (machine: $((memory >> 20)) MiB)"
echo "peak RSS (VmHWM): before $((before / 1024)) MiB, after $((after / 1024)) MiB; limit $((limit_kib / 1024)) MiB (the bound + 64 MiB)"
awk -v s="$start" -v e="$end" -v n="$clients" -v m="$mib" 'BEGIN { printf "took %.1f s (%.0f MiB/s)\n", e - s, n * m / (e - s) }'
[ "$ok" -eq "$clients" ] && [ "$exact" -eq "$clients" ] || { echo "FAIL: not every file stored exact" >&2; exit 1; }
[ "$after" -le "$limit_kib" ] || { echo "FAIL: peak RSS over the limit" >&2; exit 1; }
echo "OK"
