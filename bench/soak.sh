#!/usr/bin/env bash
# Soak: a bounded mix of uploads (small and large, many under one name),
# listings, ranged downloads and health checks from many clients at once,
# against a brimlet of its own on 127.0.0.1. Afterwards:
#   - every upload answered 200 is on disk under the name it was given, with
#     the bytes that were sent (sha256), and no two uploads share a file;
#   - every answer had the status its request calls for;
#   - the server's open descriptors and threads are back where they started,
#     and its memory within 64 MiB of it (what the allocator keeps for reuse).
#
#   bash bench/soak.sh [SECONDS] [CLIENTS]      (default: 60 s, 64 clients)
#
# BRIMLET names the binary (default: brimlet built in Release in build-soak/).
# Only 127.0.0.1 is ever contacted; the run ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. bench/lib.sh
seconds=${1:-60}
clients=${2:-64}
for tool in curl ss sha256sum; do
    command -v "$tool" >/dev/null || { echo "soak needs $tool" >&2; exit 2; }
done
bin=$(buildTarget "${BRIMLET:-}" soak brimlet)

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-soak-XXXXXX")
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/drops" "$work/tmp" "$work/src" "$work/out"
token=soak-token

env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$work/drops" TMPDIR="$work/tmp" HOST=127.0.0.1 PORT=0 \
    AUTH_TOKEN="$token" "$bin" 2>"$work/server.log" &
server=$!
port=""
for _ in $(seq 100); do
    port=$(ss -Hltnp 2>/dev/null | grep "pid=$server," | awk '{print $4}' | sed 's/.*://' | head -1)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "the server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
base="http://127.0.0.1:$port"

# The files to send: small ones of many sizes, and a few large ones.
for i in $(seq 0 15); do head -c $((RANDOM * 2 + i)) /dev/urandom >"$work/src/small$i"; done
for i in 0 1 2; do head -c $(((8 + i) << 20)) /dev/urandom >"$work/src/large$i"; done

status() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status" | awk '{print $1}'; }
fds() { ls "/proc/$1/fd" | wc -l; }
# The descriptor count once it stays the same for a moment.
settled() {
    local a b
    a=$(fds "$1")
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        sleep 0.1
        b=$(fds "$1")
        [ "$a" = "$b" ] && break
        a=$b
    done
    echo "$a"
}
curl -s "$base/" >/dev/null
sleep 0.2
fds0=$(fds "$server")
rss0=$(status "$server" VmRSS)
threads0=$(status "$server" Threads)

urlencode() {
    local s=$1 out="" c i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case $c in
        [a-zA-Z0-9.~_-]) out+=$c ;;
        " ") out+=+ ;;
        *) out+=$(printf '%%%02X' "'$c") ;;
        esac
    done
    printf '%s' "$out"
}

# One client: operations in a random order until the time is up. Each
# stored file goes into the client's manifest as "sha256 name"; each answer
# that is not the one expected goes into its error list.
client() {
    local id=$1 end=$2 n=0
    local manifest="$work/out/manifest.$id" errors="$work/out/errors.$id" counts="$work/out/counts.$id"
    local uploads=0 listings=0 downloads=0 checks=0 code
    : >"$manifest"
    : >"$errors"
    local stored=() sources=()
    while [ "$SECONDS" -lt "$end" ]; do
        n=$((n + 1))
        local op=$((RANDOM % 10))
        if [ $op -le 3 ]; then
            local src name
            if [ $op -eq 3 ]; then src="$work/src/large$((RANDOM % 3))"; else src="$work/src/small$((RANDOM % 16))"; fi
            if [ $((RANDOM % 2)) -eq 0 ]; then name="same.bin"; else name="c$id-$n.dat"; fi
            code=$(curl -s -o "$work/out/reply.$id" -w '%{http_code}' -H "X-Auth: $token" \
                -F "file=@$src;filename=$name" "$base/upload") || code=000
            uploads=$((uploads + 1))
            if [ "$code" != 200 ]; then
                echo "upload $name: $code $(head -c 200 "$work/out/reply.$id")" >>"$errors"
                continue
            fi
            local saved
            saved=$(sed -n 's/^{"saved":"\(.*\)"}$/\1/p' "$work/out/reply.$id")
            if [ -z "$saved" ]; then
                echo "upload $name: reply $(head -c 200 "$work/out/reply.$id")" >>"$errors"
                continue
            fi
            echo "$(sha256sum <"$src" | cut -d' ' -f1) $saved" >>"$manifest"
            stored+=("$saved")
            sources+=("$src")
        elif [ $op -le 5 ]; then
            code=$(curl -s -o "$work/out/page.$id" -w '%{http_code}' "$base/files") || code=000
            listings=$((listings + 1))
            if [ "$code" != 200 ] || [ "$(tail -c 19 "$work/out/page.$id")" != "</ul></body></html>" ]; then
                echo "listing: $code" >>"$errors"
            fi
        elif [ $op -le 7 ] && [ ${#stored[@]} -gt 0 ]; then
            local k=$((RANDOM % ${#stored[@]}))
            local src=${sources[$k]} size first len
            size=$(stat -c %s "$src")
            [ "$size" -eq 0 ] && continue
            first=$(((RANDOM * 32768 + RANDOM) % size))
            len=$((1 + (RANDOM * 32768 + RANDOM) % (size - first)))
            code=$(curl -s -o "$work/out/part.$id" -w '%{http_code}' -r "$first-$((first + len - 1))" \
                "$base/download?name=$(urlencode "${stored[$k]}")") || code=000
            downloads=$((downloads + 1))
            if [ "$code" != 206 ] && ! { [ "$code" = 200 ] && [ "$len" -eq "$size" ]; }; then
                echo "download ${stored[$k]} $first+$len: $code" >>"$errors"
            elif [ "$(stat -c %s "$work/out/part.$id")" -ne "$len" ] ||
                ! cmp -s -n "$len" -i "$first:0" "$src" "$work/out/part.$id"; then
                echo "download ${stored[$k]} $first+$len: other bytes" >>"$errors"
            fi
        else
            code=$(curl -s -o "$work/out/ok.$id" -w '%{http_code}' "$base/") || code=000
            checks=$((checks + 1))
            [ "$code" = 200 ] && [ "$(cat "$work/out/ok.$id")" = ok ] || echo "health: $code" >>"$errors"
        fi
    done
    echo "$uploads $listings $downloads $checks" >"$counts"
}

echo "soak: $clients clients for $seconds s against $base"
end=$((SECONDS + seconds))
peakRss=$rss0
peakThreads=$threads0
pids=()
for id in $(seq 1 "$clients"); do
    client "$id" "$end" &
    pids+=($!)
done
while [ "$SECONDS" -lt "$end" ]; do
    sleep 1
    r=$(status "$server" VmRSS)
    t=$(status "$server" Threads)
    [ "$r" -gt "$peakRss" ] && peakRss=$r
    [ "$t" -gt "$peakThreads" ] && peakThreads=$t
done
for p in "${pids[@]}"; do wait "$p"; done

failed=0
read -r uploads listings downloads checks < <(cat "$work"/out/counts.* | awk '{u+=$1; l+=$2; d+=$3; c+=$4} END {print u, l, d, c}')
stored=$(cat "$work"/out/manifest.* | wc -l)
errors=$(cat "$work"/out/errors.* | wc -l)
echo "requests: $uploads uploads ($stored stored), $listings listings, $downloads ranged downloads, $checks health checks"
if [ "$errors" -gt 0 ]; then
    failed=1
    echo "unexpected answers: $errors, the first ones:"
    cat "$work"/out/errors.* | head -20
fi
dups=$(cat "$work"/out/manifest.* | cut -d' ' -f2- | sort | uniq -d)
if [ -n "$dups" ]; then
    failed=1
    echo "names given to two uploads: $dups"
fi
bad=0
while read -r sum name; do
    if [ "$(sha256sum <"$work/drops/$name" | cut -d' ' -f1)" != "$sum" ]; then
        bad=$((bad + 1))
        echo "stored file differs: $name"
    fi
done < <(cat "$work"/out/manifest.*)
ondisk=$(ls "$work/drops" | wc -l)
[ "$bad" -gt 0 ] && failed=1
if [ "$ondisk" -ne "$stored" ]; then
    failed=1
    echo "files on disk: $ondisk, uploads answered: $stored"
fi
[ -z "$(ls -A "$work/tmp")" ] || { failed=1; echo "temporary files left: $(ls "$work/tmp")"; }

fdsEnd=$(settled "$server")
# The pool's threads end after 30 s without work (src/web/net/workpool.cpp):
# give them that and a little more.
for _ in $(seq 400); do
    [ "$(status "$server" Threads)" -le "$threads0" ] && break
    sleep 0.1
done
rssEnd=$(status "$server" VmRSS)
threadsEnd=$(status "$server" Threads)
echo "server: descriptors $fds0 -> $fdsEnd, threads $threads0 -> $threadsEnd (peak $peakThreads), RSS $rss0 kB -> $rssEnd kB (peak $peakRss kB)"
if [ "$fdsEnd" -gt "$fds0" ] || [ "$threadsEnd" -gt "$threads0" ]; then
    failed=1
    echo "descriptors or threads were not given back"
fi
# The allocator keeps some freed memory for reuse; a leak grows past this.
if [ "$rssEnd" -gt $((rss0 + 65536)) ]; then
    failed=1
    echo "memory was not given back: more than 64 MiB above the start"
fi
kill -0 "$server" 2>/dev/null || { failed=1; echo "the server died"; }
[ $failed -eq 0 ] && echo "soak: all checks passed" || echo "soak: FAILED"
exit $failed
