#!/usr/bin/env bash
# The send page (SEND_PAGE=1) in headless Chromium against curl, in one run,
# over 127.0.0.1:
#   - one 2 GiB file through the page (XMLHttpRequest from the browser) and
#     the same file by `curl -F` to /upload, taking turns, REPS (3) each:
#     MiB/s from picking the file to "saved" (the reply, after the server's
#     syncs), and the page ÷ curl ratio of the medians (target >= 0.8);
#   - the same through the page and by curl to a sink on 127.0.0.1 (a small
#     Node.js server in send_page_bench.mjs that serves the page and reads
#     each upload to its end, storing nothing): what each client reaches on
#     its own, so the browser's share of the gap shows;
#   - the page under DevTools' "Slow 3G" throttling (puppeteer's preset:
#     2,000 ms latency, 400 kbit/s), REPS times: milliseconds from the start of
#     the navigation until the controls are shown (target <= 2,000), with the
#     first and last byte of the page.
#
#   bench/send_page_bench.sh [path/to/brimlet]
#
# Needs chromium, node and npm (installed with apt-get when missing, as
# root); puppeteer-core goes into build-bench/browser-driver (not committed).
# The source file is sparse; the temporary file and the stored copy need
# about 4 GiB on the disk of BENCH_TMP (else TMPDIR, else /tmp). Everything is
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bin=${1:-build/brimlet}
reps=${REPS:-3}
mib=${SEND_MIB:-2048}
puppeteer=puppeteer-core@24.43.1 # the last major for node 18 (Debian 12)
[ -x "$bin" ] || { echo "no server binary at $bin (build first, or pass its path)" >&2; exit 2; }
for p in chromium:chromium node:nodejs npm:npm curl:curl; do
    command -v "${p%%:*}" >/dev/null && continue
    [ "$(id -u)" -eq 0 ] || { echo "${p%%:*} is missing: sudo apt-get install ${p#*:}" >&2; exit 2; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${p#*:}" >/dev/null
done
driver=build-bench/browser-driver
if [ ! -e "$driver/node_modules/puppeteer-core/package.json" ]; then
    mkdir -p "$driver"
    [ -e "$driver/package.json" ] || echo '{"private": true}' >"$driver/package.json"
    npm install --prefix "$driver" --no-audit --no-fund --no-save --no-package-lock --loglevel=error "$puppeteer" >&2
fi
export NODE_MODULES=$PWD/$driver/node_modules
export CHROMIUM=${CHROMIUM:-$(command -v chromium)}

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/brimlet-sendpage-XXXXXX")
trap 'stopChildren; rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/drops" "$work/tmp"
truncate -s "${mib}M" "$work/video.mov"
port=$(freePort)
token=bench-token
HOME="$work/home" DROP_DIR="$work/drops" TMPDIR="$work/tmp" HOST=127.0.0.1 PORT="$port" AUTH_TOKEN=$token \
    SEND_PAGE=1 "$bin" 2>"$work/server.log" >/dev/null &
children+=($!)
waitUp "http://127.0.0.1:$port/"
url="http://127.0.0.1:$port/send#token=$token"
curl -sS -o "$work/page.html" "http://127.0.0.1:$port/send"
sinkPort=$(freePort)
node bench/send_page_bench.mjs sink "$sinkPort" "$work/page.html" &
children+=($!)
waitUp "http://127.0.0.1:$sinkPort/"
sinkUrl="http://127.0.0.1:$sinkPort/send#token=$token"

bytes=$((mib * 1048576))
check() { # what stored it
    local size
    size=$(stat -c %s "$work/drops/video.mov" 2>/dev/null || echo 0)
    [ "$size" -eq "$bytes" ] || { echo "$1 stored $size bytes of $bytes" >&2; exit 1; }
    rm -f "$work/drops/"*
}
pageRates=() curlRates=() pageSink=() curlSink=()
rate() { awk -v m="$mib" -v s="$1" 'BEGIN { printf "%.0f", m / s }'; }
for r in $(seq "$reps"); do
    out=$(node bench/send_page_bench.mjs upload "$url" "$work/video.mov")
    s=$(awk '$1 == "seconds" { print $2 }' <<<"$out")
    grep -q '^result saved video.mov$' <<<"$out" || { echo "the page did not store it: $out" >&2; exit 1; }
    check page
    pageRates+=("$(awk -v m="$mib" -v s="$s" 'BEGIN { printf "%.0f", m / s }')")
    s=$(curl -sS -o /dev/null -w '%{time_total}' -H "X-Auth: $token" -F "file=@$work/video.mov" "http://127.0.0.1:$port/upload")
    check curl
    curlRates+=("$(awk -v m="$mib" -v s="$s" 'BEGIN { printf "%.0f", m / s }')")
    out=$(node bench/send_page_bench.mjs upload "$sinkUrl" "$work/video.mov")
    pageSink+=("$(rate "$(awk '$1 == "seconds" { print $2 }' <<<"$out")")")
    curlSink+=("$(rate "$(curl -sS -o /dev/null -w '%{time_total}' -H "X-Auth: $token" -F "file=@$work/video.mov" "http://127.0.0.1:$sinkPort/upload")")")
    echo "round $r: page ${pageRates[-1]} MiB/s, curl ${curlRates[-1]} MiB/s; to the sink: page ${pageSink[-1]}, curl ${curlSink[-1]}" >&2
done
# The page under a throttling preset, REPS times: the medians of its usable,
# first-byte and last-byte times in usable_, first_, last_; the throttle's
# figures in throttle_, the page's size in pageBytes.
throttled() { # preset
    local r out u=() f=() l=()
    for r in $(seq "$reps"); do
        out=$(node bench/send_page_bench.mjs throttled "http://127.0.0.1:$port/send" "$1")
        u+=("$(awk '$1 == "usable-ms" { print $2 }' <<<"$out")")
        f+=("$(awk '$1 == "first-byte-ms" { print $2 }' <<<"$out")")
        l+=("$(awk '$1 == "last-byte-ms" { print $2 }' <<<"$out")")
        pageBytes=$(awk '$1 == "page-bytes" { print $2 }' <<<"$out")
        throttle_=$(sed -n 's/^throttle //p' <<<"$out")
    done
    usable_=("${u[@]}") first_=("${f[@]}") last_=("${l[@]}")
}
med() { printf '%s\n' "$@" | median; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s–%s", lo, hi }'; }
pm=$(med "${pageRates[@]}") cm=$(med "${curlRates[@]}")
ratio=$(awk -v p="$pm" -v c="$cm" 'BEGIN { printf "%.2f", p / c }')
psm=$(med "${pageSink[@]}") csm=$(med "${curlSink[@]}")
sinkRatio=$(awk -v p="$psm" -v c="$csm" 'BEGIN { printf "%.2f", p / c }')
verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN { ok = op == ">=" ? v >= t : v <= t; print ok ? "**met**" : "**missed**" }'; }

echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); brimlet $(git log -1 --format='%h %s' 2>/dev/null | cut -c1-60)"
echo "- nproc: $(nproc); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- $(chromium --version 2>/dev/null | head -1); node $(node --version); $puppeteer; $(curl --version | head -1 | cut -d' ' -f1-2)"
echo "- repetitions: $reps, page and curl taking turns; the file: $mib MiB, sparse"
echo
echo "| workload | unit | page | curl -F | ÷ curl | target | verdict |"
echo "|---|---|---|---|---|---|---|"
echo "| one $mib MiB file to /upload | MiB/s | $pm ($(range "${pageRates[@]}")) | $cm ($(range "${curlRates[@]}")) | $ratio | curl ≥ 0.8 | $(verdict "$ratio" 0.8 '>=') |"
echo "| the same to a sink that stores nothing (each client's own pace) | MiB/s | $psm ($(range "${pageSink[@]}")) | $csm ($(range "${curlSink[@]}")) | $sinkRatio | – | – |"
for preset in "Slow 3G" "Fast 3G"; do
    throttled "$preset"
    um=$(med "${usable_[@]}")
    if [ "$preset" = "Slow 3G" ]; then target="≤ 2000" v=$(verdict "$um" 2000 '<='); else target="–" v="–"; fi
    echo "| the page usable under $preset ($throttle_) | ms | $um ($(range "${usable_[@]}")) | – | – | $target | $v |"
    echo "| … its first byte | ms | $(med "${first_[@]}") ($(range "${first_[@]}")) | – | – | – | – |"
    echo "| … its last byte ($pageBytes bytes) | ms | $(med "${last_[@]}") ($(range "${last_[@]}")) | – | – | – | – |"
done
