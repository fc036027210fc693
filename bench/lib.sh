# Sourced by the benchmark scripts: child processes stopped by pid, free
# ports on 127.0.0.1, waiting for a server, medians, directories of many
# files with mixed names, and the build of the programs measured.

# Children the script started; stopChildren ends and reaps them.
children=()
stopChildren() {
    local p
    for p in "${children[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    children=()
}

# A port on 127.0.0.1 that nothing answers on, below the ephemeral range that
# clients use for their own ends.
freePort() {
    local p
    for _ in $(seq 200); do
        p=$((20000 + RANDOM % 12000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return
        fi
    done
    echo "no free port found" >&2
    exit 1
}

# Waits until the server answers at url at all (any status will do).
waitUp() { # url
    for _ in $(seq 200); do
        curl -s -o /dev/null --max-time 2 "$1" && return 0
        sleep 0.05
    done
    echo "server at $1 did not come up" >&2
    exit 1
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# n files with names of mixed lengths and characters: blanks, "&", "+", "%",
# quotes, UTF-8 letters, long names.
fill() { # dir n
    mkdir -p "$1"
    (cd "$1" && awk -v n="$2" 'BEGIN {
        for (i = 0; i < n; i++) {
            k = i % 8
            if (k == 0) s = sprintf("IMG_%06d.jpg", i)
            else if (k == 1) s = sprintf("Report %d (final) & notes.pdf", i)
            else if (k == 2) s = sprintf("\303\251t\303\251-%d-caf\303\251.txt", i)
            else if (k == 3) s = sprintf("x%d", i)
            else if (k == 4) s = sprintf("it%cs a+b=%d%%.csv", 39, i)
            else if (k == 5) s = sprintf("%s-%d", substr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz", 1, 20 + i % 70), i)
            else if (k == 6) s = sprintf("\"quoted\" <%d>.html", i)
            else s = sprintf("%d \346\227\245\346\234\254\350\252\236.mp4", i)
            printf "%s%c", s, 0
        }
    }' | xargs -0 touch --)
}

# nginx's configuration for the benchmarks, on standard output: "ok" at /,
# the files of a directory under /files/, listings (autoindex) under /lists/,
# WebDAV PUT into a directory under /put/; in the foreground, with its own pid
# file and temporary directories under its prefix.
nginxConf() { # prefix workers connections port files lists put
    cat <<EOF
daemon off;
worker_processes $2;
worker_rlimit_nofile 20000;
user nobody nogroup;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections $3; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
$(nginxTempPaths "$1")
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$4;
        location = / { default_type text/plain; return 200 "ok"; }
        location /files/ { alias $5/; }
        location /lists/ { alias $6/; autoindex on; }
        location /put/ {
            alias $7/;
            dav_methods PUT;
            dav_access user:rw group:rw all:r;
            client_max_body_size 0;
        }
    }
}
EOF
}

# The lines of an nginx http block that keep nginx's temporary files in the
# run's own configuration directory $1, never the system's.
nginxTempPaths() {
    printf '    %s_temp_path %s/%s;\n' client_body "$1" body proxy "$1" proxy fastcgi "$1" fastcgi \
        uwsgi "$1" uwsgi scgi "$1" scgi
}

# A program of this project built in Release, its path on standard output:
# the path given, else TARGET built in the build directory BUILD (a name, for
# $root/build-BUILD, or a path of its own) with the cmake options given, at
# most six compile jobs at a time. -C names another source tree (default
# $root: the checkout, set by the script); a name is then under that tree.
#
#   buildTarget "${BRIMLET:-}" download-bench brimlet
#   buildTarget "" durable-bench brimlet-unsynced -DBRIMLET_BENCH=ON
#   buildTarget -C "$other" "" "$work/base-build" brimlet
buildTarget() { # [-C SOURCE] path-or-empty BUILD TARGET [cmake option ...]
    local tree=$root
    if [ "$1" = -C ]; then
        tree=$2
        shift 2
    fi
    if [ -n "$1" ]; then
        echo "$1"
        return
    fi
    local build=$2 target=$3 jobs
    shift 3
    case $build in */*) ;; *) build="$tree/build-$build" ;; esac
    jobs=$(nproc)
    [ "$jobs" -le 6 ] || jobs=6
    cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIMLET_TESTS=OFF "$@" >/dev/null || return 1
    cmake --build "$build" -j"$jobs" --target "$target" >/dev/null || return 1
    # The program is in the build directory, or in bench/ for those that
    # bench/CMakeLists.txt makes.
    local d
    for d in "$build" "$build/bench"; do
        if [ -x "$d/$target" ] && [ -f "$d/$target" ]; then
            echo "$d/$target"
            return
        fi
    done
    echo "buildTarget: no program $target in $build" >&2
    return 1
}
