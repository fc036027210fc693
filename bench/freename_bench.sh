#!/usr/bin/env bash
# One upload of a name that is taken against one of a free name, through the
# real server with curl, in a drop directory that holds snap.jpg and its
# numbered copies "snap (1).jpg" ... "snap (N).jpg", for growing N.
#
# Builds brimlet in Release in its own build directory. For each N the
# directory is filled up to N copies (by a small loop of exclusive creates)
# while no server runs, then brimlet starts on it and serves, one after
# another: a free name (warming up), the taken name snap.jpg once (the first
# search after the start, which reads the directory), then REPS pairs of a
# free name (a new one each time) and snap.jpg, taking turns. Each upload is
# 1 KiB; its time is curl's total. The figure is the median time of the taken
# name over the median time of the free name, in the same run.
#
# With BASE set to a git revision, that revision is built too (from `git
# archive`, in the work directory) and measured the same way on the same
# directories, for the figures before a change.
#
# Environment: FREENAME_SIZES (default "1000 10000 100000 1000000"), REPS
# (default 11), BASE, BENCH_TMP (where the drop directory goes; default
# $TMPDIR or /tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl python3

sizes=${FREENAME_SIZES:-"1000 10000 100000 1000000"}
reps=${REPS:-11}
base=${BASE:-}

binaries=("$(buildTarget "" freename-bench brimlet)")
labels=("brimlet $(git -C "$root" log -1 --format=%h)")

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/freename-bench-XXXXXX")
trap 'stopChildren; rm -rf "$work"' EXIT
if [ -n "$base" ]; then
    mkdir "$work/base-src"
    git -C "$root" archive "$base" | tar -x -C "$work/base-src"
    binaries+=("$(buildTarget -C "$work/base-src" "" "$work/base-build" brimlet)")
    labels+=("brimlet $(git -C "$root" log -1 --format=%h "$base") (before)")
fi

drop="$work/drop"
mkdir -p "$drop" "$work/home"
head -c 1024 /dev/urandom >"$work/payload"

copies() { # n: snap.jpg and its copies 1 to n, made where missing
    python3 - "$drop" "$1" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n + 1):
    name = "snap.jpg" if i == 0 else "snap (%d).jpg" % i
    try:
        os.close(os.open(os.path.join(d, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    except FileExistsError:
        pass
EOF
}

range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f–%.1f", lo * 1000, hi * 1000 }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'; }

upload() { # port name: the seconds of one upload
    curl -s -f -o /dev/null --max-time 300 -w '%{time_total}\n' -H 'X-Auth: bench' \
        -F "file=@$work/payload;filename=$2" "http://127.0.0.1:$1/upload"
}

printf '# Free names: an upload of a taken name against one of a free name\n\n'
printf -- '- date: %s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
printf -- '- command: `%s`\n' "${FREENAME_COMMAND:-bash bench/freename_bench.sh}"
printf -- '- nproc: %s; CPUs allowed: %s\n' "$(nproc)" "$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)"
printf -- '- drop directory on: %s\n' "$(df -T "$drop" | awk 'NR == 2 { print $2 }')"
printf -- '- uploads of 1 KiB with curl %s; %s pairs per size, free and taken names taking turns\n' \
    "$(curl --version | awk 'NR == 1 { print $2 }')" "$reps"
printf '\nEach time: median (min–max) in ms of curl'"'"'s total. "first taken" is the first upload of snap.jpg after the server started.\n\n'
printf '| copies | server | free name (ms) | first taken (ms) | taken (ms) | taken ÷ free | first taken ÷ free | target | verdict |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for n in $sizes; do
    copies "$n"
    target=$(awk -v n="$n" 'BEGIN { print (n >= 1000000 ? 3 : n >= 100000 ? 2 : 0) }')
    for b in "${!binaries[@]}"; do
        port=$(freePort)
        env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$drop" HOST=127.0.0.1 PORT="$port" AUTH_TOKEN=bench \
            "${binaries[$b]}" 2>>"$work/brimlet.log" &
        children+=($!)
        waitUp "http://127.0.0.1:$port/"
        upload "$port" "warm-$n-$b.jpg" >/dev/null
        first=$(upload "$port" snap.jpg)
        free=() taken=()
        for r in $(seq "$reps"); do
            free+=("$(upload "$port" "free-$n-$b-$r.jpg")")
            taken+=("$(upload "$port" snap.jpg)")
        done
        stopChildren
        fm=$(printf '%s\n' "${free[@]}" | median)
        tm=$(printf '%s\n' "${taken[@]}" | median)
        ratio=$(awk -v t="$tm" -v f="$fm" 'BEGIN { printf "%.2f", t / f }')
        firstRatio=$(awk -v t="$first" -v f="$fm" 'BEGIN { printf "%.2f", t / f }')
        if [ "$target" = 0 ]; then
            goal="–" verdict="–"
        else
            goal="≤ $target"
            verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t ? "**met**" : "**missed**") }')
        fi
        printf '| %s | %s | %s (%s) | %s | %s (%s) | %s | %s | %s | %s |\n' "$n" "${labels[$b]}" \
            "$(ms "$fm")" "$(printf '%s\n' "${free[@]}" | range)" "$(ms "$first")" \
            "$(ms "$tm")" "$(printf '%s\n' "${taken[@]}" | range)" "$ratio" "$firstRatio" "$goal" "$verdict"
    done
done
