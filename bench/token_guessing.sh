#!/usr/bin/env bash
# Token guessing against the server on 127.0.0.1, in one run:
#   - wrk with 64 connections from one address, each request with a wrong
#     token (guess_tokens.lua), for GUESS_SECONDS (default 30): the wrong
#     answers it gets per second after the first ten. Target: at most 1.
#   - a sender with the right token from the same address: 5,000 uploads of
#     4 KiB (upload.lua, 16 connections), once alone and once while the
#     guessing goes on. Target: the rate meanwhile about the same (>= 0.8 x).
#
#   bench/token_guessing.sh [path/to/brimlet]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl wrk

seconds=${GUESS_SECONDS:-30}
bin=$(buildTarget "${1:-}" token-guessing brimlet)
work=$(mktemp -d "${TMPDIR:-/tmp}/token-guessing-XXXXXX")
trap 'stopChildren; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/drop" "$work/tmp"
port=$(freePort)
env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$work/drop" TMPDIR="$work/tmp" HOST=127.0.0.1 PORT="$port" \
    AUTH_TOKEN=bench "$bin" 2>"$work/server.log" &
children+=($!)
for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
done
url="http://127.0.0.1:$port/upload"

right() { # uploads per second of the right sender
    wrk -t 4 -c 16 -d 60s --timeout 30s -s "$root/bench/upload.lua" "$url" -- form 4096 bench 5000 4 |
        awk '/^uploads per second:/ { print $4 }'
}

alone=$(right)
(cd "$root/bench" && wrk -t 4 -c 64 -d "${seconds}s" --timeout 120s -s guess_tokens.lua "$url" >"$work/guess.out") &
guesser=$!
sleep 3 # the first ten are answered by now, the slowing has started
meanwhile=$(right)
wait "$guesser"
answered=$(awk '/requests in/ { print $1 }' "$work/guess.out")
unauthorized=$(awk '/Non-2xx/ { print $5 }' "$work/guess.out")
logged=$(grep -c "upload: too many wrong tokens from 127.0.0.1; slowing down" "$work/server.log" || true)

awk -v n="$answered" -v u="${unauthorized:-0}" -v s="$seconds" -v a="$alone" -v m="$meanwhile" -v l="$logged" 'BEGIN {
    perSecond = (n - 10) / s
    t1 = perSecond <= 1.0; t2 = m >= 0.8 * a
    printf "guessing: 64 connections for %d s: %d answers (%d of them 401), %.2f a second after the first ten; target <= 1: %s\n", s, n, u, perSecond, t1 ? "met" : "NOT MET"
    printf "right token, 5,000 uploads of 4 KiB: alone %.0f/s, while guessing goes on %.0f/s, ratio %.2f; target >= 0.8: %s\n", a, m, m / a, t2 ? "met" : "NOT MET"
    printf "log lines \"slowing down\": %d\n", l
    exit !(t1 && t2)
}'
