#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#
#   bash tests/fuzz/run.sh [SECONDS] [TARGET...]     (default: 20 s, every target)
#   bash tests/fuzz/run.sh --coverage [TARGET...]    line coverage of the corpora
#
# Each target starts from its seeds in tests/fuzz/corpus/TARGET and keeps what
# it finds in BUILD/corpus/TARGET, so a later run goes on from there. A
# failing input is left in BUILD/artifacts/ and the run fails; replay it with
#   BUILD/TARGET_fuzz BUILD/artifacts/TARGET-crash-...
# Settings from the environment: FUZZ_BUILD (build directory, default
# build-fuzz), FUZZ_JOBS (targets run at once, default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"

coverage=0
if [ "${1:-}" = "--coverage" ]; then
    coverage=1
    shift
fi
seconds=20
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    seconds=$1
    shift
fi
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
cores=$(nproc)

all=()
for f in tests/fuzz/*_fuzz.cpp; do
    t=$(basename "$f" .cpp)
    all+=("${t%_fuzz}")
done
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

configure() {
    local dir=$1
    shift
    mkdir -p "$dir"
    cmake -S tests/fuzz -B "$dir" -DCMAKE_CXX_COMPILER=clang++-14 "$@" >/dev/null
    cmake --build "$dir" -j"$cores" >"$dir/build.log" 2>&1 || {
        tail -50 "$dir/build.log"
        echo "fuzz build failed" >&2
        exit 1
    }
}

if [ $coverage -eq 1 ]; then
    # Replays each target's corpus in a build with source-based coverage and
    # reports the lines reached in the code the target is about.
    configure "$build-cov" -DBRIMLET_FUZZ_COVERAGE=ON
    declare -A sources=(
        [request]="src/web/http/server.cpp src/web/http/response.cpp src/web/http/router.cpp src/listing.cpp src/upload.cpp src/download.cpp src/web/serve/fileserver.cpp src/web/serve/multipart.cpp src/web/codec/multipart.cpp"
        [paths]="src/web/base/paths.cpp src/web/http/router.cpp"
        [query]="src/web/codec/query.cpp src/web/codec/escape.cpp"
        [token]="src/token.cpp"
        [httpdate]="src/web/codec/httpdate.cpp"
        [ranges]="src/web/codec/ranges.cpp"
        [mediatype]="src/web/codec/mediatype.cpp"
        [multipart]="src/web/serve/multipart.cpp src/web/codec/multipart.cpp src/web/codec/quotedprintable.cpp src/web/codec/bytesearch.cpp src/web/serve/tempfile.cpp"
        [multipart_scanner]="src/web/codec/multipart.cpp src/web/codec/bytesearch.cpp"
    )
    for t in "${targets[@]}"; do
        dir="$build/corpus/$t"
        [ -d "$dir" ] || dir="tests/fuzz/corpus/$t"
        rm -f "$build-cov/$t".prof*
        LLVM_PROFILE_FILE="$build-cov/$t.profraw" "$build-cov/${t}_fuzz" -runs=0 -close_fd_mask=3 "$dir" >/dev/null 2>&1 || true
        llvm-profdata-14 merge -sparse "$build-cov/$t.profraw" -o "$build-cov/$t.profdata"
        files=()
        for s in ${sources[$t]:-}; do files+=("$PWD/$s"); done
        echo "== $t ($(ls "$dir" | wc -l) inputs in $dir)"
        llvm-cov-14 report "$build-cov/${t}_fuzz" -instr-profile="$build-cov/$t.profdata" "${files[@]}" |
            awk 'NR > 2 && !/^-/ { printf "   %-40s lines %s of %s missed (%s covered), branches %s covered\n", $1, $9, $8, $10, $13 }'
    done
    exit 0
fi

configure "$build"

# The stand-in <expected> against the real one: one program, both compilers.
"$build/expected_conformance" >/dev/null
g++ -std=c++23 -Wall -Wextra -Werror tests/fuzz/expected_conformance.cpp -o "$build/expected_conformance_gcc"
"$build/expected_conformance_gcc" >/dev/null

mkdir -p "$build/artifacts" "$build/logs"
runTarget() {
    local t=$1
    local work="$build/corpus/$t"
    mkdir -p "$work"
    local flags=(-max_total_time="$seconds" -max_len=16384 -timeout=30 -rss_limit_mb=2048
                 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-")
    # The server and the token store log as they work; their lines would
    # bury the fuzzer's own. libFuzzer keeps its output and the sanitizers'.
    flags+=(-close_fd_mask=2)
    [ -f "tests/fuzz/$t.dict" ] && flags+=(-dict="tests/fuzz/$t.dict")
    "$build/${t}_fuzz" "${flags[@]}" "$work" "tests/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
}

pids=()
names=()
for t in "${targets[@]}"; do
    if [ ! -x "$build/${t}_fuzz" ]; then
        echo "no fuzz target $t (have: ${all[*]})" >&2
        exit 2
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
    runTarget "$t" &
    pids+=($!)
    names+=("$t")
done

failed=0
for i in "${!pids[@]}"; do
    t=${names[$i]}
    log="$build/logs/$t.log"
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        done=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
        cov=$(sed -E 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+)\/.*/\1 edges, \2 features, \3 inputs kept/' <<<"$done")
        printf 'fuzz %-10s ok: %s runs in %ss, %s\n' "$t" "${runs:-?}" "$seconds" "$cov"
    else
        failed=1
        echo "fuzz $t FAILED; the end of $log:"
        grep -v '^    #[0-9]' "$log" | tail -30
        ls -1 "$build/artifacts/$t-"* 2>/dev/null | sed 's/^/  failing input: /'
    fi
done
exit $failed
