#!/usr/bin/env bash
# brimlet side by side with the servers its users would run instead, and with
# what this machine can do at all, in one run, on 127.0.0.1 only.
#
#   bench/compare.sh [--quick] [--no-pin] [--out FILE]
#
# Builds brimlet in Release in build-bench/, installs what is missing (apt-get,
# and busboy with npm into build-bench/node), then measures with the same
# files and the same clients:
#   limits   loopback TCP (iperf3, one stream); disk writes of the work
#            directory's file system (dd, with fdatasync and through the page
#            cache); memmem over 1 GiB beside our delimiter search and the
#            multipart reader (the measured tree's bench/boundary_scan.cpp,
#            built here);
#   peers    nginx (sendfile, autoindex, WebDAV PUT, `return 200`), a Node.js
#            server on busboy (bench/busboy_server.js), python3 -m http.server;
#            each configured here in the work directory, run in the
#            foreground as our own child and stopped by its pid;
#   loads    health check, a 4 KiB file and one 4 KiB range (wrk, 64
#            connections); a 1 GiB download (curl); listings of 10,000 and
#            100,000 files (curl); one 1 GiB upload (curl -F; curl -T for
#            nginx's PUT); 1,000 uploads of 64 KiB, 200 at a time (curl
#            --parallel), each under a name of its own, and once more all
#            under one name (brimlet alone); 64 KiB uploads from wrk on 64
#            keep-alive connections, each under a new name (a one-file form
#            for brimlet, a PUT for nginx: bench/upload.lua); 2,000 idle keep-alive
#            connections (bench/idle_conns.py); brimlet's peak RSS over a
#            4 GiB upload (bench/upload_memory.sh);
#   beside   every load: each server's peak RSS (VmHWM, reset through
#            clear_refs before each run) and CPU time (user + system from
#            /proc, per request, upload or GiB); under wrk, where perf runs,
#            the context switches of the server's threads per request; for
#            the 64 KiB uploads, the CPU share of the one curl process;
#   pinned   the wrk loads and the wrk uploads again with brimlet and nginx
#            (2 workers) on CPUs 0-1 and wrk on the others (skipped below 4
#            CPUs or with --no-pin).
# Every figure is the median with min and max over REPS repetitions, the
# servers taking turns within each. The result is one Markdown table on
# standard output, also written to FILE with --out.
#
# --quick: one repetition, 2 s wrk runs, a 1 GiB instead of a 4 GiB upload
# for the RSS check: a smoke test of about two minutes.
#
# Environment (overrides): REPS, WRK_SECONDS, BIG_MIB (default 1024),
# HUGE_MIB (4096), LIST_SIZES ("10000 100000"), SMALL_UPLOADS (1000),
# PARALLEL (200), IDLE_CONNS (2000), BENCH_TMP (where the work directory goes;
# default $TMPDIR, else /tmp: the "disk" measured is that file system),
# BRIMLET_SRC (another source tree of brimlet to build and measure, in its
# own build-bench/; default this one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command_line="bench/compare.sh${*:+ $*}"

quick=0 pin=1 out=
while [ $# -gt 0 ]; do
    case $1 in
    --quick) quick=1 ;;
    --no-pin) pin=0 ;;
    --out) out=$2; shift ;;
    *) echo "usage: bench/compare.sh [--quick] [--no-pin] [--out FILE]" >&2; exit 2 ;;
    esac
    shift
done
[ -z "$out" ] || out=$(realpath -m "$out")

. "$root/scripts/deps.sh"
. "$root/bench/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl nginx wrk iperf3 nodejs python3 procps util-linux
# Some builds of the nodejs package carry npm themselves and conflict with
# Debian's npm package: ask for it only when the command is missing.
command -v npm >/dev/null || ensure_packages npm

if [ $quick = 1 ]; then
    reps=${REPS:-1} wrkSeconds=${WRK_SECONDS:-2} hugeMiB=${HUGE_MIB:-1024} limitSeconds=2
else
    reps=${REPS:-3} wrkSeconds=${WRK_SECONDS:-10} hugeMiB=${HUGE_MIB:-4096} limitSeconds=5
fi
bigMiB=${BIG_MIB:-1024}
listSizes=${LIST_SIZES:-"10000 100000"}
smallUploads=${SMALL_UPLOADS:-1000}
parallel=${PARALLEL:-200}
idleConns=${IDLE_CONNS:-2000}
cores=$(nproc)
py=/usr/bin/python3
[ -x $py ] || py=python3
log() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

# ---- build -----------------------------------------------------------------
src=$(cd "${BRIMLET_SRC:-$root}" && pwd)
build="$src/build-bench"
log "building brimlet (Release) from $src in $build"
binary=$(buildTarget -C "$src" "" "$build" brimlet)
# The tree's own boundary_scan.cpp against the libraries its build made: one
# per layer of src/web, or in trees from before the layers one for all.
libs=("$build"/libweb_*.a)
[ -e "${libs[0]}" ] || libs=("$build/libbrimhttp.a")
g++ -std=c++23 -O2 -march=native -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW -I"$src/src" \
    "$src/bench/boundary_scan.cpp" -Wl,--start-group "${libs[@]}" -Wl,--end-group -o "$build/boundary_scan" \
    -lboost_context -pthread
if [ ! -f "$build/node/node_modules/busboy/package.json" ]; then
    log "installing busboy with npm into $build/node"
    mkdir -p "$build/node"
    npm install --silent --no-audit --no-fund --prefix "$build/node" busboy@1 >/dev/null
fi
busboyVersion=$(sed -n 's/^ *"version": *"\(.*\)".*/\1/p' "$build/node/node_modules/busboy/package.json")

# ---- work directory, children, clean-up -------------------------------------
work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/brimlet-compare-XXXXXX")
chmod 755 "$work" # nginx's workers run as nobody
children=()
stopPid() { # pid: ends one child of ours and waits for it
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local keep=() p
    for p in "${children[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
    children=("${keep[@]}")
}
cleanup() {
    local p
    for p in "${children[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${children[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

waitUp() { # url pid
    for _ in $(seq 400); do
        curl -s -o /dev/null --max-time 2 "$1" && return 0
        kill -0 "$2" 2>/dev/null || break
        sleep 0.05
    done
    echo "server at $1 did not come up" >&2
    exit 1
}

# ---- measuring helpers --------------------------------------------------------
declare -A R # "load/server" -> the figures of its repetitions, blank-separated
add() { R[$1]="${R[$1]:-}${R[$1]:+ }$2"; }

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }
TIMEFORMAT='%R %U %S' # what the shell's time prints: wall, user and system seconds
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.6f", b - a }'; }

# The processes of a server: the pid and, for nginx, its workers.
procsOf() { echo "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); }
hwmReset() { local p; for p in $(procsOf "$1"); do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done; }
hwmMiB() { # peak RSS since the reset, summed over the server's processes
    local p sum=0 k
    for p in $(procsOf "$1"); do
        k=$(awk '/^VmHWM:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
        sum=$((sum + ${k:-0}))
    done
    awk -v k="$sum" 'BEGIN { printf "%.1f", k / 1024 }'
}

wrkThreads=$((cores / 2)); [ $wrkThreads -gt 8 ] && wrkThreads=8; [ $wrkThreads -lt 1 ] && wrkThreads=1
wrkPrefix=()
rps() { # url [header]: "requests/s requests" of one wrk run, 64 connections
    local h=() outp
    [ $# -gt 1 ] && h=(-H "$2")
    outp=$("${wrkPrefix[@]}" wrk -t "$wrkThreads" -c 64 -d "${wrkSeconds}s" --timeout 10s "${h[@]}" "$1")
    if grep -q -E 'Non-2xx|Socket errors' <<<"$outp"; then
        log "wrk $1: $(grep -E 'Non-2xx|Socket errors' <<<"$outp" | tr -s ' ' | tr '\n' ';')"
    fi
    awk '/^Requests\/sec:/ { r = $2 } / requests in / { n = $1 } END { print r, n }' <<<"$outp"
}

# CPU time of a server so far (user + system, in clock ticks, exited threads
# included), summed over its processes.
tick=$(getconf CLK_TCK)
cpuTicks() {
    local p t=0 k
    for p in $(procsOf "$1"); do
        k=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 }')
        t=$((t + ${k:-0}))
    done
    echo $t
}
perfOk=0
command -v perf >/dev/null && perf stat -e context-switches -x, -o /dev/null true >/dev/null 2>&1 && perfOk=1

# One wrk load against each server in turn, REPS rounds: req/s, peak RSS,
# CPU time per request and, where perf runs, context switches per request
# (of the server's threads, all of them).
wrkLoad() { # load header "server pid url" ...
    local load=$1 hdr=$2 s pid url r n c0 pp=
    shift 2
    for _ in $(seq "$reps"); do
        for target in "$@"; do
            read -r s pid url <<<"$target"
            hwmReset "$pid"
            c0=$(cpuTicks "$pid")
            if [ $perfOk = 1 ]; then
                perf stat -e context-switches -x, -o "$work/perf.csv" -p "$(procsOf "$pid" | tr ' ' ,)" \
                    -- sleep "$wrkSeconds" >/dev/null 2>&1 &
                pp=$!
            fi
            read -r r n < <(rps "$url" ${hdr:+"$hdr"})
            add "$load/$s" "$r"
            add "$load.cpu/$s" "$(awk -v c="$(($(cpuTicks "$pid") - c0))" -v t="$tick" -v n="$n" 'BEGIN { printf "%.2f", c / t * 1e6 / n }')"
            add "$load.rss/$s" "$(hwmMiB "$pid")"
            if [ -n "$pp" ]; then
                wait "$pp" || true
                pp=
                add "$load.cs/$s" "$(awk -F, -v r="$r" -v d="$wrkSeconds" '/context-switches/ { printf "%.3f", $1 / (r * d) }' "$work/perf.csv")"
            fi
        done
    done
}

# ---- files ---------------------------------------------------------------------
log "making the files in $work"
files="$work/files"
mkdir -p "$files" "$work/lists" "$work/tmp" "$work/home" "$work/up/brimlet" "$work/up/busboy" "$work/up/nginx"
chmod 777 "$work/up/nginx"
head -c "$((bigMiB << 20))" /dev/urandom >"$files/big.bin"
head -c 4096 /dev/urandom >"$files/small.bin"
head -c 65536 /dev/urandom >"$files/up64.bin"
chmod 644 "$files"/*

for n in $listSizes; do fill "$work/lists/list-$n" "$n"; done

# ---- the machine's limits ------------------------------------------------------
log "limits: loopback TCP (iperf3), disk (dd), memmem"
for _ in $(seq "$reps"); do
    port=$(freePort)
    iperf3 -s -B 127.0.0.1 -p "$port" -1 >/dev/null 2>&1 &
    ip=$!
    children+=($ip)
    for _ in $(seq 100); do ss -Hltn "sport = :$port" | grep -q . && break; sleep 0.05; done
    mibs=$(iperf3 -c 127.0.0.1 -p "$port" -P 1 -t "$limitSeconds" -J |
        $py -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8 / 2**20))')
    add "loopback/limit" "$mibs"
    stopPid $ip
done
for _ in $(seq "$reps"); do
    t=$(now); dd if=/dev/zero of="$work/dd.bin" bs=1M count="$bigMiB" conv=fdatasync status=none
    add "disk.sync/limit" "$(awk -v m="$bigMiB" -v t="$(elapsed "$t")" 'BEGIN { printf "%.1f", m / t }')"
    rm -f "$work/dd.bin"; sync -f "$work"
    t=$(now); dd if=/dev/zero of="$work/dd.bin" bs=1M count="$bigMiB" status=none
    add "disk.cache/limit" "$(awk -v m="$bigMiB" -v t="$(elapsed "$t")" 'BEGIN { printf "%.1f", m / t }')"
    rm -f "$work/dd.bin"; sync -f "$work"
done
while read -r way v; do add "scan.$way/limit" "$v"; done < <("$build/boundary_scan" "$bigMiB" "$reps")

# ---- the servers ----------------------------------------------------------------
bpid= upid= npid= ppid= jpid=
startBrimlet() { # dropDir [cpus]: sets bport, bpidNew
    bport=$(freePort)
    local pre=()
    [ -n "${2:-}" ] && pre=(taskset -c "$2")
    env -i PATH="$PATH" HOME="$work/home" DROP_DIR="$1" TMPDIR="$work/tmp" HOST=127.0.0.1 PORT="$bport" \
        AUTH_TOKEN=bench "${pre[@]}" "$binary" 2>>"$work/brimlet.log" &
    bpidNew=$!
    children+=($bpidNew)
    waitUp "http://127.0.0.1:$bport/" $bpidNew
}

startNginx() { # workers [cpus]: sets nport, npid
    nport=$(freePort)
    local conf="$work/nginx" pre=()
    [ -n "${2:-}" ] && pre=(taskset -c "$2")
    mkdir -p "$conf"
    nginxConf "$conf" "$1" 8192 "$nport" "$files" "$work/lists" "$work/up/nginx" >"$conf/nginx.conf"
    "${pre[@]}" nginx -p "$conf" -c "$conf/nginx.conf" -e "$conf/error.log" &
    npid=$!
    children+=($npid)
    waitUp "http://127.0.0.1:$nport/" $npid
}

log "starting brimlet, nginx, python3 -m http.server and the busboy server"
startBrimlet "$files"; bpid=$bpidNew; dport=$bport
startBrimlet "$work/up/brimlet"; upid=$bpidNew; uport=$bport
startNginx "$cores" # as "auto" would, but within the CPUs this run may use (taskset)
pport=$(freePort)
$py -m http.server "$pport" --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
ppid=$!; children+=($ppid)
waitUp "http://127.0.0.1:$pport/files/small.bin" $ppid
jport=$(freePort)
NODE_PATH="$build/node/node_modules" node "$root/bench/busboy_server.js" 127.0.0.1 "$jport" "$work/up/busboy" \
    2>>"$work/busboy.log" &
jpid=$!; children+=($jpid)
waitUp "http://127.0.0.1:$jport/" $jpid

B="http://127.0.0.1:$dport" N="http://127.0.0.1:$nport" P="http://127.0.0.1:$pport"
range="Range: bytes=$((bigMiB << 19))-$(((bigMiB << 19) + 4095))"
# The same answers from every server before anything is timed.
for u in "$B/download?name=small.bin" "$N/files/small.bin" "$P/files/small.bin"; do
    curl -s -f "$u" | cmp -s - "$files/small.bin" || { echo "wrong body from $u" >&2; exit 1; }
done
for u in "$B/download?name=big.bin" "$N/files/big.bin"; do
    code=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "$range" "$u")
    [ "$code" = "206 4096" ] || { echo "range from $u gave $code" >&2; exit 1; }
done
cat "$files/big.bin" >/dev/null # all servers send from the page cache

# ---- loads on all CPUs -------------------------------------------------------------
log "health check, 4 KiB file, one range (wrk, 64 connections, ${wrkSeconds}s, $reps rounds)"
wrkLoad health "" "brimlet $bpid $B/" "nginx $npid $N/"
wrkLoad small "" "brimlet $bpid $B/download?name=small.bin" "nginx $npid $N/files/small.bin" \
    "python $ppid $P/files/small.bin"
wrkLoad range "$range" "brimlet $bpid $B/download?name=big.bin" "nginx $npid $N/files/big.bin"

log "${bigMiB} MiB download (curl)"
for _ in $(seq "$reps"); do
    for target in "brimlet $bpid $B/download?name=big.bin" "nginx $npid $N/files/big.bin" "python $ppid $P/files/big.bin"; do
        read -r s pid url <<<"$target"
        hwmReset "$pid"
        c0=$(cpuTicks "$pid")
        { time curl -s -f -o /dev/null -w '%{size_download} %{speed_download}' "$url" >"$work/got"; } 2>"$work/time"
        got=$(cat "$work/got")
        read -r wall cu cs <"$work/time"
        add "download.client/$s" "$(awk -v w="$wall" -v u="$cu" -v s="$cs" 'BEGIN { printf "%.0f", (u + s) / w * 100 }')"
        [ "${got% *}" = "$((bigMiB << 20))" ] || { echo "short download from $url: $got" >&2; exit 1; }
        add "download/$s" "$(awk -v b="${got#* }" 'BEGIN { printf "%.1f", b / 2^20 }')"
        add "download.cpu/$s" "$(awk -v c="$(($(cpuTicks "$pid") - c0))" -v t="$tick" -v m="$bigMiB" 'BEGIN { printf "%.3f", c / t / (m / 1024) }')"
        add "download.rss/$s" "$(hwmMiB "$pid")"
    done
done

for n in $listSizes; do
    log "listing of $n files (curl)"
    startBrimlet "$work/lists/list-$n"; lpid=$bpidNew; lport=$bport
    for _ in $(seq "$reps"); do
        for target in "brimlet $lpid http://127.0.0.1:$lport/files" "nginx $npid $N/lists/list-$n/" \
            "python $ppid $P/lists/list-$n/"; do
            read -r s pid url <<<"$target"
            hwmReset "$pid"
            got=$(curl -s -f -o /dev/null -w '%{size_download} %{time_total}' "$url")
            [ "${got% *}" -gt $((n * 20)) ] || { echo "short listing from $url: $got" >&2; exit 1; }
            add "list$n/$s" "${got#* }"
            add "list$n.rss/$s" "$(hwmMiB "$pid")"
        done
    done
    stopPid $lpid
done

clearUploads() { find "$work/up/brimlet" "$work/up/busboy" "$work/up/nginx" "$work/tmp" -mindepth 1 -delete; sync -f "$work"; }
storedBytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

log "one ${bigMiB} MiB upload (curl -F; curl -T for nginx's PUT)"
U="http://127.0.0.1:$uport" J="http://127.0.0.1:$jport"
for rep in $(seq "$reps"); do
    for s in brimlet busboy nginx; do
        case $s in
        brimlet) pid=$upid args=(-H "X-Auth: bench" -F "file=@$files/big.bin" "$U/upload") ;;
        busboy) pid=$jpid args=(-F "file=@$files/big.bin" "$J/upload") ;;
        nginx) pid=$npid args=(-T "$files/big.bin" "$N/put/big-$rep.bin") ;;
        esac
        hwmReset "$pid"
        c0=$(cpuTicks "$pid")
        got=$(curl -s -o "$work/reply" -w '%{http_code} %{time_total}' "${args[@]}")
        case ${got% *} in 200 | 201 | 204) ;; *) echo "upload to $s: $got $(cat "$work/reply")" >&2; exit 1 ;; esac
        stored=$(storedBytes "$work/up/$s")
        [ "$stored" = "$((bigMiB << 20))" ] || { echo "$s stored $stored bytes" >&2; exit 1; }
        add "upload/$s" "$(awk -v m="$bigMiB" -v t="${got#* }" 'BEGIN { printf "%.1f", m / t }')"
        add "upload.cpu/$s" "$(awk -v c="$(($(cpuTicks "$pid") - c0))" -v t="$tick" -v m="$bigMiB" 'BEGIN { printf "%.3f", c / t / (m / 1024) }')"
        add "upload.rss/$s" "$(hwmMiB "$pid")"
        clearUploads
    done
done

log "$smallUploads uploads of 64 KiB, $parallel at a time (curl --parallel)"
# Each upload under a name of its own (s1.bin, s2.bin, ...), as photos from
# a phone; "same" sends them all as up64.bin to brimlet, whose free-name
# search then tries every taken number in turn.
for s in brimlet busboy nginx same; do
    for i in $(seq "$smallUploads"); do
        case $s in
        brimlet) printf 'url = "%s/upload"\nheader = "X-Auth: bench"\nform = "file=@%s;filename=s%d.bin"\n' "$U" "$files/up64.bin" "$i" ;;
        busboy) printf 'url = "%s/upload"\nheader = "X-Auth: bench"\nform = "file=@%s;filename=s%d.bin"\n' "$J" "$files/up64.bin" "$i" ;;
        nginx) printf 'url = "%s/put/s%d.bin"\nupload-file = "%s"\n' "$N" "$i" "$files/up64.bin" ;;
        same) printf 'url = "%s/upload"\nheader = "X-Auth: bench"\nform = "file=@%s"\n' "$U" "$files/up64.bin" ;;
        esac
        printf 'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n'
        [ "$i" = "$smallUploads" ] || printf 'next\n' # a "next" at the end would be an empty transfer
    done >"$work/curl-$s.cfg"
done
for _ in $(seq "$reps"); do
    for s in brimlet busboy nginx same; do
        case $s in brimlet | same) pid=$upid dir=brimlet ;; busboy) pid=$jpid dir=busboy ;; nginx) pid=$npid dir=nginx ;; esac
        hwmReset "$pid"
        c0=$(cpuTicks "$pid")
        { time curl -s --parallel --parallel-max "$parallel" -K "$work/curl-$s.cfg" >"$work/codes" 2>/dev/null; } 2>"$work/time" || true
        read -r wall cu cs <"$work/time"
        okCount=$(grep -c -E '^(200|201|204)$' "$work/codes" || true)
        stored=$(find "$work/up/$dir" -type f -size 65536c | wc -l)
        [ "$okCount" = "$smallUploads" ] && [ "$stored" = "$smallUploads" ] ||
            { echo "$s: $okCount answers of 2xx, $stored files stored of $smallUploads" >&2; exit 1; }
        key=many; [ $s = same ] && key=samename s=brimlet
        add "$key/$s" "$(awk -v n="$smallUploads" -v t="$wall" 'BEGIN { printf "%.0f", n / t }')"
        add "$key.cpu/$s" "$(awk -v c="$(($(cpuTicks "$pid") - c0))" -v t="$tick" -v n="$smallUploads" 'BEGIN { printf "%.3f", c / t * 1000 / n }')"
        add "$key.client/$s" "$(awk -v w="$wall" -v u="$cu" -v s="$cs" 'BEGIN { printf "%.0f", (u + s) / w * 100 }')"
        add "$key.clientms/$s" "$(awk -v n="$smallUploads" -v u="$cu" -v s="$cs" 'BEGIN { printf "%.3f", (u + s) * 1000 / n }')"
        add "$key.rss/$s" "$(hwmMiB "$pid")"
        clearUploads
    done
done

# The same 64 KiB, sent by wrk on 64 keep-alive connections, so that the
# server and not one client process is what is measured: brimlet gets a
# one-file form, nginx a PUT, each request under a new name
# (bench/upload.lua). CPU per upload counts the files stored.
wrkUpload() { # load "server pid url" ...
    local load=$1 s pid url outp r c0 stored bad args
    shift
    for _ in $(seq "$reps"); do
        for target in "$@"; do
            read -r s pid url <<<"$target"
            case $s in brimlet) args=(form "$files/up64.bin" bench) ;; nginx) args=(put "$files/up64.bin") ;; esac
            hwmReset "$pid"
            c0=$(cpuTicks "$pid")
            outp=$("${wrkPrefix[@]}" wrk -t "$wrkThreads" -c 64 -d "${wrkSeconds}s" --timeout 10s \
                -s "$root/bench/upload.lua" "$url" -- "${args[@]}")
            r=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$outp")
            stored=$(find "$work/up/$s" -type f | wc -l)
            bad=$(find "$work/up/$s" -type f ! -size 65536c | wc -l)
            if grep -q -E 'Non-2xx|Socket errors' <<<"$outp" || [ "$stored" = 0 ] || [ "$bad" != 0 ]; then
                echo "$s: wrk uploads failed ($stored stored, $bad of another size): $outp" >&2
                exit 1
            fi
            add "$load/$s" "$r"
            add "$load.cpu/$s" "$(awk -v c="$(($(cpuTicks "$pid") - c0))" -v t="$tick" -v n="$stored" 'BEGIN { printf "%.3f", c / t * 1000 / n }')"
            add "$load.rss/$s" "$(hwmMiB "$pid")"
            clearUploads
        done
    done
}
log "64 KiB uploads, each under a new name (wrk, 64 connections, ${wrkSeconds}s, $reps rounds)"
wrkUpload wup "brimlet $upid $U/" "nginx $npid $N/put/"

log "$idleConns idle keep-alive connections"
for _ in $(seq "$reps"); do
    for target in "brimlet $bpid $dport" "nginx $npid $nport"; do
        read -r s pid port <<<"$target"
        hwmReset "$pid"
        declare -A I=()
        while read -r k v; do I[$k]=$v; done < <($py "$root/bench/idle_conns.py" "$port" "$idleConns" $(procsOf "$pid"))
        add "idle.held/$s" "${I[held]}"
        add "idle.fresh/$s" "${I[fresh_ms]}"
        add "idle.rss/$s" "$(awk -v k="${I[rss_kib]}" 'BEGIN { printf "%.1f", k / 1024 }')"
        unset I
    done
done

log "brimlet's peak RSS over one ${hugeMiB} MiB upload (bench/upload_memory.sh)"
for _ in $(seq "$reps"); do
    # It picks its port at random, in the range where clients' ports live
    # too: a clash fails the bind, so try again.
    for _ in 1 2 3; do
        m=$(TMPDIR="$work" bash "$root/bench/upload_memory.sh" "$binary" "$hugeMiB" 2>&1 || true)
        grep -q 'address already in use' <<<"$m" || break
    done
    k=$(sed -n 's/^peak RSS (VmHWM) after .*(\([0-9]*\) KiB).*/\1/p' <<<"$m")
    r=$(sed -n 's/^upload took .*(\([0-9.]*\) MiB\/s)/\1/p' <<<"$m")
    [ -n "$k" ] || { echo "bench/upload_memory.sh failed: $m" >&2; exit 1; }
    add "huge.rss/brimlet" "$(awk -v k="$k" 'BEGIN { printf "%.1f", k / 1024 }')"
    add "huge/brimlet" "$r"
done

# ---- the same wrk loads with the servers on two CPUs --------------------------------
pinned=0
if [ $pin = 1 ] && [ "$cores" -ge 4 ]; then
    pinned=1
    log "servers on CPUs 0-1, wrk on CPUs 2-$((cores - 1))"
    stopPid $bpid; stopPid $npid
    startBrimlet "$files" 0,1; bpid=$bpidNew; B="http://127.0.0.1:$bport"
    startNginx 2 0,1; N="http://127.0.0.1:$nport"
    wrkPrefix=(taskset -c "2-$((cores - 1))")
    saveThreads=$wrkThreads
    wrkThreads=$(((cores - 2) / 2)); [ $wrkThreads -gt 8 ] && wrkThreads=8; [ $wrkThreads -lt 1 ] && wrkThreads=1
    wrkLoad pin.health "" "brimlet $bpid $B/" "nginx $npid $N/"
    wrkLoad pin.small "" "brimlet $bpid $B/download?name=small.bin" "nginx $npid $N/files/small.bin"
    wrkLoad pin.range "$range" "brimlet $bpid $B/download?name=big.bin" "nginx $npid $N/files/big.bin"
    stopPid $upid
    startBrimlet "$work/up/brimlet" 0,1; upid=$bpidNew; U="http://127.0.0.1:$bport"
    wrkUpload pin.wup "brimlet $upid $U/" "nginx $npid $N/put/"
    wrkPrefix=()
    wrkThreads=$saveThreads
fi

# ---- the table -------------------------------------------------------------------------
fmt() { awk -v v="$1" 'BEGIN { a = v < 0 ? -v : v; if (a >= 100) printf "%.0f", v; else if (a >= 10) printf "%.1f", v; else if (a >= 1) printf "%.2f", v; else printf "%.3f", v }'; }
stat3() { # key: "median (min–max)", or "–"
    local v=${R[$1]:-}
    [ -n "$v" ] || { printf '–'; return; }
    local s med
    s=$(tr ' ' '\n' <<<"$v" | grep . | sort -g)
    med=$(median <<<"$v")
    if [ "$(wc -l <<<"$s")" -eq 1 ]; then fmt "$med"; return; fi
    printf '%s (%s–%s)' "$(fmt "$med")" "$(fmt "$(head -1 <<<"$s")")" "$(fmt "$(tail -1 <<<"$s")")"
}
med() { [ -n "${R[$1]:-}" ] && median <<<"${R[$1]}"; }
# How brimlet fares against a peer: rate rows brimlet ÷ peer, time rows
# peer ÷ brimlet (both above 1 when brimlet is better), memory rows
# brimlet ÷ peer (below 1 when brimlet is better).
ratio() { # kind brimletKey peerKey
    local b p
    b=$(med "$2") || true; p=$(med "$3") || true
    [ -n "$b" ] && [ -n "$p" ] || { printf '–'; return; }
    awk -v k="$1" -v b="$b" -v p="$p" 'BEGIN { if (k == "time") r = p / b; else r = b / p; printf "%.2f", r }'
}
# Targets: "peer>=x" on the ratio, "value<=x" on brimlet's median.
judge() { # kind load targets...
    local kind=$1 load=$2 t who op x r verdict=yes why=
    shift 2
    [ $# -gt 0 ] || { printf '–'; return; }
    for t in "$@"; do
        who=${t%%[<>]=*}; op=${t#"$who"}; x=${op#??}; op=${op%"$x"}
        if [ "$who" = value ]; then r=$(med "$load/brimlet") || true; else r=$(ratio "$kind" "$load/brimlet" "$load/$who"); fi
        [ -n "$r" ] && [ "$r" != – ] || continue
        if ! awk -v r="$r" -v x="$x" -v op="$op" 'BEGIN { exit !((op == ">=") ? r >= x : r <= x) }'; then
            verdict=no; why="$why${why:+, }$who $r"
        fi
    done
    [ $verdict = yes ] && printf '**met**' || printf '**missed** (%s)' "$why"
}
row() { # label unit kind load limitKey "targets"
    local label=$1 unit=$2 kind=$3 load=$4 lim=$5 targets=$6 tdesc
    tdesc=$(sed 's/>=/ ≥ /g; s/<=/ ≤ /g' <<<"$targets")
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$label" "$unit" \
        "$(stat3 "$load/brimlet")" "$(stat3 "$load/nginx")" "$(stat3 "$load/busboy")" "$(stat3 "$load/python")" \
        "$( [ -n "$lim" ] && stat3 "$lim/limit" || printf '–')" \
        "$(ratio "$kind" "$load/brimlet" "$load/nginx")" "$(ratio "$kind" "$load/brimlet" "$load/busboy")" \
        "$(ratio "$kind" "$load/brimlet" "$load/python")" \
        "$( [ -n "$lim" ] && ratio "$kind" "$load/brimlet" "$lim/limit" || printf '–')" \
        "${tdesc:-–}" "$(judge "$kind" "$load" $targets)"
}
# The limit of a row is a key of its own: copy it under the row's name.
R[download/limit]=${R[loopback/limit]}
R[upload/limit]=${R[disk.cache/limit]}
R[scan.findBytes/brimlet]=${R[scan.findBytes/limit]}
R[scan.reader/brimlet]=${R[scan.reader/limit]}
R[scan.findBytes/memmem]=${R[scan.memmem/limit]}
R[scan.reader/memmem]=${R[scan.memmem/limit]}

{
    echo "# brimlet beside its peers and the machine's limits"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- command: \`$command_line\`$( [ "$src" = "$root" ] || printf ' (brimlet built from %s)' "$src")"
    echo "- brimlet: $(git -C "$src" log -1 --format='%h %s' 2>/dev/null || echo "the tree at $src")$(git -C "$src" status --porcelain -- src 2>/dev/null | grep -q . && echo ', with changes under src/ not committed')"
    echo "- nproc: $cores; $(awk '/MemTotal/ { printf "%.0f GiB memory", $2 / 1048576 }' /proc/meminfo); kernel $(uname -r); $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
    echo "- load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows here)"
    echo "- repetitions: $reps; wrk: $wrkThreads threads, 64 connections, ${wrkSeconds} s; files: ${bigMiB} MiB and 4 KiB of random bytes, uploads of 64 KiB"
    echo "- peers: $(nginx -v 2>&1 | sed 's/^nginx version: //') ($(nginx -V 2>&1 | grep -o 'with-http_dav_module' | head -1)), worker_processes $cores; Node.js $(node --version) with busboy $busboyVersion; $($py --version); clients $(curl --version | head -1 | cut -d' ' -f1-2), $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2), $(iperf3 --version | head -1 | cut -d' ' -f1-2)"
    echo
    echo "Each cell: median (min–max) over the repetitions. Ratios compare medians and are above 1 where brimlet is better, except for memory (MiB), where they are brimlet ÷ peer and below 1 is better. Peak RSS is VmHWM, summed over nginx's master and workers, reset before each run."
    echo
    echo '| workload | unit | brimlet | nginx | busboy | python | limit | ÷ nginx | ÷ busboy | ÷ python | ÷ limit | target | verdict |'
    echo '|---|---|---|---|---|---|---|---|---|---|---|---|---|'
    row "loopback TCP, iperf3, one stream" "MiB/s" rate loopback loopback ""
    row "disk write, dd 1 MiB blocks + fdatasync" "MiB/s" rate disk.sync disk.sync ""
    row "disk write, dd through the page cache" "MiB/s" rate disk.cache disk.cache ""
    row "memmem over ${bigMiB} MiB (limit column)" "MiB/s" rate scan.memmem "scan.memmem" ""
    row "delimiter search (findBytes) ÷ memmem" "MiB/s" rate scan.findBytes scan.memmem "memmem>=0.8"
    row "multipart reader, 64 KiB pieces copied in, ÷ memmem" "MiB/s" rate scan.reader scan.memmem ""
    wrkRows() { # load label [req/s target] [CPU target]
        row "$2" "req/s" rate "$1" "" "${3:-nginx>=1.0}"
        row "$2: server CPU per request" "µs" mem "$1.cpu" "" "${4:-nginx<=0.8}"
        [ $perfOk = 0 ] || row "$2: context switches per request" "switches" mem "$1.cs" "" ""
        row "$2: peak RSS" "MiB" mem "$1.rss" "" ""
    }
    wrkRows health "health check (nginx: return 200)"
    wrkRows small "4 KiB file"
    wrkRows range "one 4 KiB range of the big file"
    row "${bigMiB} MiB download, curl (limit: loopback)" "MiB/s" rate download loopback "nginx>=1.0 limit>=0.8"
    row "${bigMiB} MiB download: server CPU per GiB" "s" mem download.cpu "" ""
    row "${bigMiB} MiB download: the client's CPU (curl)" "% of a CPU" mem download.client "" ""
    row "${bigMiB} MiB download: peak RSS" "MiB" mem download.rss "" ""
    for n in $listSizes; do
        t=""; [ "$n" = 100000 ] && t="nginx>=1.0"
        row "listing of $n files" "s" time "list$n" "" "$t"
        row "listing of $n files: peak RSS" "MiB" mem "list$n.rss" "" ""
    done
    row "one ${bigMiB} MiB upload (nginx: PUT; limit: page-cache write)" "MiB/s" rate upload disk.cache "busboy>=1.5 nginx>=1.2"
    row "one ${bigMiB} MiB upload: server CPU per GiB" "s" mem upload.cpu "" ""
    row "one ${bigMiB} MiB upload: peak RSS" "MiB" mem upload.rss "" ""
    row "$smallUploads uploads of 64 KiB, $parallel at a time" "uploads/s" rate many "" "busboy>=2.0 nginx>=1.0"
    row "$smallUploads uploads: server CPU per upload" "ms" mem many.cpu "" ""
    row "$smallUploads uploads: the client's CPU (curl, one thread)" "% of a CPU" mem many.client "" ""
    row "$smallUploads uploads: the client's CPU per upload (-F; nginx: -T)" "ms" mem many.clientms "" ""
    row "$smallUploads uploads: peak RSS" "MiB" mem many.rss "" ""
    wupRows() { # load label
        row "$2" "uploads/s" rate "$1" "" ""
        row "$2: server CPU per upload" "ms" mem "$1.cpu" "" "nginx<=0.8"
        row "$2: peak RSS" "MiB" mem "$1.rss" "" ""
    }
    wupRows wup "64 KiB uploads, wrk, 64 connections (nginx: PUT)"
    row "$smallUploads uploads, all of one name" "uploads/s" rate samename "" ""
    row "$smallUploads uploads of one name: server CPU per upload" "ms" mem samename.cpu "" ""
    row "$idleConns idle keep-alive connections: held" "conns" rate idle.held "" "value>=$idleConns"
    row "$idleConns idle: a new connection answered in (median of 21)" "ms" time idle.fresh "" ""
    row "$idleConns idle: RSS while held" "MiB" mem idle.rss "" ""
    row "one ${hugeMiB} MiB upload: brimlet's speed" "MiB/s" rate huge "" ""
    row "one ${hugeMiB} MiB upload: peak RSS" "MiB" mem huge.rss "" "value<=48"
    if [ $pinned = 1 ]; then
        wrkRows pin.health "health check, servers on CPUs 0-1" "nginx>=1.1"
        wrkRows pin.small "4 KiB file, servers on CPUs 0-1" "nginx>=1.1"
        wrkRows pin.range "one range, servers on CPUs 0-1" "nginx>=1.1"
        wupRows pin.wup "64 KiB uploads (wrk), servers on CPUs 0-1"
    fi
} >"$work/table.md"
cat "$work/table.md"
[ -z "$out" ] || cp "$work/table.md" "$out"
log "done"
