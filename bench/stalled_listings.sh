#!/usr/bin/env bash
# Another client's listing beside 1,300 stalled ones, ROUNDS times (default
# 3): hostile.py's listings probe (1,300 connections pipeline 20 listings of
# a 30,000-file directory each and never read, 1,000 uploads trickle at 1
# KiB/s, and a listing and a 2 MiB upload from another client are timed 10 s
# and 24 s in) with the servers on CPUs 0-1, against brimlet, nginx as
# Debian ships it and nginx with `aio threads`, one after another in each
# round. Reports each server's listing times (the first try is the one during
# the stall), their median and max, and GET / every 0.5 s meanwhile. Target
# (brimlet): every listing within 1 s.
#
#   bench/stalled_listings.sh [--out FILE]
#
# Environment: ROUNDS, BRIMLET (a binary to measure instead of building one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=
[ "${1:-}" = --out ] && out=$2
rounds=${ROUNDS:-3}
[ "$(nproc)" -ge 4 ] || { echo "needs 4 CPUs: the servers on 0-1, the clients on the others" >&2; exit 1; }

logs=$(mktemp -d "${TMPDIR:-/tmp}/stalled-listings-XXXXXX")
trap 'rm -rf "$logs"' EXIT
servers=(brimlet nginx nginx-aio)
for ((r = 0; r < rounds; r++)); do
    python3 "$root/bench/hostile.py" --server-cpus 0,1 --only "$(IFS=,; echo "${servers[*]}")" listings \
        >"$logs/round$r" 2>"$logs/round$r.err" || { cat "$logs/round$r.err" >&2; exit 1; }
done

# From each result line: "first-try second-try GET/-max" in ms.
# hostile.py prints each line twice (as it goes and in its summary): once each.
lines() { for f in "$logs"/round?; do grep -h "^| listings |" "$f" | awk '!seen[$0]++'; done; }
figures() { # server
    lines | grep "^| listings | $1 |" | sed -E 's/.*listing [0-9]+ in ([0-9.]+) s;.*listing [0-9]+ in ([0-9.]+) s;.*GET \/ every 0.5 s: max ([0-9]+) ms.*/\1 \2 \3/'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
{
    echo "## Another client's listing beside 1,300 stalled ones ($(date -u +%Y-%m-%d), servers on CPUs 0-1, load $(cut -d' ' -f1-3 /proc/loadavg))"
    echo
    echo "| server | listing during the stall (s), median | all listings (s), max | per round (10 s in, 24 s in) | GET / max (ms), median |"
    echo "|---|---|---|---|---|"
    for s in "${servers[@]}"; do
        f=$(figures "$s")
        printf '| %s | %s | %s | %s | %s |\n' "$s" "$(awk '{ print $1 }' <<<"$f" | median)" \
            "$(awk '{ print $1; print $2 }' <<<"$f" | sort -g | tail -1)" "$(awk '{ printf "%s%s, %s", (NR > 1) ? "; " : "", $1, $2 }' <<<"$f")" \
            "$(awk '{ print $3 }' <<<"$f" | median)"
    done
    echo
    echo "medians of $rounds rounds"
    worst=$(figures brimlet | awk '{ print $1; print $2 }' | sort -g | tail -1)
    awk -v w="$worst" 'BEGIN { printf "target (brimlet): every listing within 1 s: %s\n", (w < 1) ? "met" : "NOT MET" }'
    echo
    echo "hostile.py's lines:"
    echo
    lines | cut -d'|' -f3,4 | sed 's/^/-/'
} | tee ${out:+"$out"}
