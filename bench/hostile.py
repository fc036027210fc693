#!/usr/bin/env python3
"""Hostile clients against brimlet and nginx, one server at a time, on 127.0.0.1.

    python3 bench/hostile.py [--quick] [--server-cpus 0,1] [--only SERVERS] [--out FILE] [probe ...]

Probes (all by default; by name or number):
  1 heads     N connections each send a head of 174,762 fields "a:b" (about
              1 MiB, announcing a body that never comes) and hold it: the
              server's peak RSS, and GET / from a new client every 20 ms.
  2 listings  N connections with a 4 KiB receive buffer pipeline 20 listing
              requests over a 30,000-file directory and never read, while M
              uploads (with the token) send their bodies at 1 KiB/s: a 2 MiB
              upload and a listing from another client, timed; the server's
              thread count against the pool's bound; RSS.
  3 slow      N heads of one byte every 3 s, the server under
              `prlimit --nofile=1024:20000`: GET / every second, the server's
              sockets, and what is left of them 61 s after the trickle stops.
  4 framing   Transfer-Encoding and Content-Length cases, each followed by a
              pipelined `GET //smuggled`: the status answered, and whether a
              second answer came (it must not) or the connection closed.

Builds brimlet in Release in build-bench/ (as bench/compare.sh does) and runs
each server as its own child, configured in a temporary work directory; nginx
from Debian's package in the foreground with its own configuration. Every
load is bounded in count and time; the servers are stopped by their pid.
--server-cpus runs both servers under `taskset -c CPUS` (nginx then with as
many workers as CPUs) and this client on the other CPUs. --quick: small
counts and short holds, a smoke test of under a minute (targets that need
the servers' time limits to fire are then not judged). --only runs these of
the servers, a comma-separated list of brimlet, nginx and nginx-aio (nginx
with `aio threads`, its thread pool reading the disk; not run by default).

The result is a Markdown section on standard output (also to FILE with --out).
Environment: BENCH_TMP (where the work directory goes), BRIMLET (a brimlet
binary to measure instead of building one).
"""
import math, os, re, resource, shutil, socket, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_lib import (ROOT, TOKEN, Servers, Sampler, children, close_all, connect_all, cpu_list, cpu_seconds,
                         latency, log, peer_state, proc_stats, pump, send_some, sh_lib)


# ---- the probes ----------------------------------------------------------------------
def mib(kib):
    return f"{kib / 1024:.0f} MiB"


def probe_heads(ctx, kind):
    n, hold = (40, 3) if ctx.quick else (400, 20)
    head = b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n" + b"a:b\r\n" * 174762 + b"\r\n"
    p, port = ctx.servers.start(kind, ctx.drop_small)
    sampler = Sampler(ctx.work, port, p.pid, 0.02)
    time.sleep(0.5)
    cpu0 = cpu_seconds([p.pid] + children(p.pid))
    t0 = time.monotonic()
    conns = connect_all(port, n)
    for c in conns:
        c.out = memoryview(head)
    pump(conns, 120)
    sent = time.monotonic() - t0
    sent_whole = sum(1 for c in conns if not c.closed and not c.out)
    time.sleep(hold)
    cpu = cpu_seconds([p.pid] + children(p.pid)) - cpu0
    answered, closed, silent = peer_state(conns)
    samples = sampler.stop()
    close_all(conns)
    ctx.servers.stop(p)
    lat = latency(samples, 100)
    hwm = max(s["hwm"] for s in samples)
    rss = max(s["rss"] for s in samples)
    ok = hwm <= 1.5 * 1024 * 1024 and lat["max"] <= 100
    fig = (f"{len(conns)} connections, {len(head):,} B heads, all sent by {sent:.1f} s ({sent_whole} whole), "
           f"held {hold} s; server CPU {cpu * 1000 / max(1, len(conns)):.1f} ms per head; peak RSS {mib(hwm)} (VmRSS max {mib(rss)}); GET / every 20 ms: {lat['n']} samples, "
           f"max {lat['max']:.1f} ms, p99 {lat['p99']:.1f} ms, {lat['over']}, {lat['failed']} failed "
           f"(the heads go out about 0.5 s into the sampling); at the end {answered} answered, {closed} closed by the server, {silent} silent")
    return fig, "RSS ≤ 1.5 GiB, GET / ≤ 100 ms", ok


def upload_body_head(i, kind, length):
    if kind != "brimlet":
        return f"PUT /put/slow-{i}.bin HTTP/1.1\r\nHost: a\r\nContent-Length: {length}\r\n\r\n".encode()
    part = (f"--XBOUNDARYX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow-{i}.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    total = len(part) + length + len("\r\n--XBOUNDARYX--\r\n")
    return (f"POST /upload HTTP/1.1\r\nHost: a\r\nX-Auth: {TOKEN}\r\nContent-Type: multipart/form-data; "
            f"boundary=XBOUNDARYX\r\nContent-Length: {total}\r\n\r\n").encode() + part


def curl(args):
    return subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "60", "-w", "%{http_code} %{time_total}"]
                            + args, stdout=subprocess.PIPE, text=True)


def probe_listings(ctx, kind):
    nl, nu, secs = (100, 50, 8) if ctx.quick else (1300, 1000, 40)
    p, port = ctx.servers.start(kind, ctx.drop_big)
    base = f"http://127.0.0.1:{port}"
    cpus = len(os.sched_getaffinity(p.pid))
    sampler = Sampler(ctx.work, port, p.pid, 0.5)
    path = "/files" if kind == "brimlet" else "/lists/"
    listing = f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode() * 20
    readers = connect_all(port, nl, rcvbuf=4096)
    for c in readers:
        c.out = memoryview(listing)
    pump(readers, 10)
    uploads = connect_all(port, nu)
    for i, c in enumerate(uploads):
        c.out = memoryview(upload_body_head(i, kind, 1 << 20))
    pump(uploads, 10)
    log(f"  {len(readers)} unread listings, {len(uploads)} slow uploads open")
    chunk = b"x" * 1024
    t0, tick, checks, runs = time.monotonic(), 0, [secs * 0.25, secs * 0.6], []
    while time.monotonic() - t0 < secs:
        for c in uploads[tick % 10::10]:  # a tenth of them every 100 ms: 1 KiB/s each
            if not c.closed and not c.out:
                c.out = memoryview(chunk)
                send_some(c)
        tick += 1
        if checks and time.monotonic() - t0 >= checks[0]:
            checks.pop(0)
            up = (["-H", f"X-Auth: {TOKEN}", "-F", f"file=@{ctx.two_mib};filename=big-{tick}.bin", f"{base}/upload"]
                  if kind == "brimlet" else ["-T", ctx.two_mib, f"{base}/put/big-{tick}.bin"])
            runs.append((curl(up), curl([base + path])))
        time.sleep(max(0.0, t0 + tick * 0.1 - time.monotonic()))
    results = [(a.communicate()[0].split(), b.communicate()[0].split()) for a, b in runs]
    answered, closed, _ = peer_state(uploads)
    samples = sampler.stop()
    close_all(readers + uploads)
    ctx.servers.stop(p)
    threads = max(s["threads"] for s in samples)
    bound = max(8 * cpus, 64) + cpus + 1
    hwm = max(s["hwm"] for s in samples)
    lat = latency(samples, 1000)
    good = lambda code: code.startswith("2")
    ok = all(good(u[0]) and good(l[0]) for u, l in results) and hwm <= 1024 * 1024
    if kind == "brimlet":
        ok = ok and threads <= bound
    tries = "; ".join(f"upload {u[0]} in {float(u[1]):.2f} s, listing {l[0]} in {float(l[1]):.2f} s"
                      for u, l in results)
    fig = (f"{len(readers)} unread listings x 20, {len(uploads)} uploads at 1 KiB/s for {secs} s; 2 MiB upload and "
           f"listing from another client: {tries}; threads max {threads}"
           + (f" (bound {bound}: pool {max(8 * cpus, 64)} + {cpus} loops + main)" if kind == "brimlet" else "")
           + f"; peak RSS {mib(hwm)}; GET / every 0.5 s: max {lat['max']:.0f} ms, {lat['over']}, {lat['failed']} failed; "
           f"slow uploads answered early {answered}, closed {closed}")
    return fig, "both succeed, threads ≤ bound, RSS ≤ 1 GiB", ok


def probe_slow(ctx, kind):
    n, trickle, after = (300, 6, 3) if ctx.quick else (19000, 70, 61)
    p, port = ctx.servers.start(kind, ctx.drop_small, prlimit=True)
    base = proc_stats([p.pid] + children(p.pid), True)["sockets"]
    sampler = Sampler(ctx.work, port, p.pid, 1.0, sockets=True)
    t0 = time.monotonic()
    conns, step = [], 1000
    head = b"GET / HTTP/1.1\r\nX-Slow: " + b"a" * 1000
    while len(conns) < n and time.monotonic() - t0 < 60:  # the first byte as soon as it is connected
        more = connect_all(port, min(step, n - len(conns)), deadline=10)
        for c in more:
            c.out = memoryview(head[:1])
            send_some(c)
        conns += more
    opened = time.monotonic() - t0
    log(f"  {len(conns)} slow heads open after {opened:.1f} s")
    t1, sent, i = time.monotonic(), 1, 0
    while time.monotonic() - t1 < trickle:  # one byte per connection every 3 s, spread evenly
        per = max(1, len(conns) // 300)
        for c in conns[i:i + per]:
            pos = 1 + int((time.monotonic() - t0) / 3)
            if not c.closed:
                c.out = memoryview(head[pos:pos + 1])
                send_some(c)
        i = (i + per) % max(1, len(conns))
        time.sleep(0.01)
    gone_client = sum(c.closed for c in conns)
    t_stop = time.monotonic()
    time.sleep(after)
    samples = sampler.stop()
    close_all(conns)
    ctx.servers.stop(p)
    during = [s for s in samples if s["mono"] <= t_stop]
    lat = latency(samples, 1000)
    peak = max(s["sockets"] for s in samples) - base
    top = next(i for i, s in enumerate(samples) if s["sockets"] - base == peak)
    down = next((s["mono"] - t0 for s in samples[top:] if s["sockets"] - base <= peak // 100), math.nan)
    at_stop = (during[-1]["sockets"] - base) if during else -1
    left = samples[-1]["sockets"] - base
    down_text = "not in the run" if math.isnan(down) else f"{down:.0f} s after the first connection"
    ok = lat["max"] <= 1000 and (left <= 1 or ctx.quick)
    fig = (f"{len(conns)} slow heads opened in {opened:.1f} s, trickle {trickle} s then {after} s of silence; "
           f"GET / every 1 s: {lat['n']} samples, max {lat['max']:.0f} ms, p99 {lat['p99']:.0f} ms, "
           f"{lat['over']}, {lat['failed']} failed; server sockets beyond its own: peak {peak}, when the trickle stopped "
           f"{at_stop}, {after} s later {left}; down to 1% of the peak {down_text}; connections the client saw closed during the trickle {gone_client}")
    return fig, "GET / ≤ 1 s throughout; none left" + (" (not judged in --quick)" if ctx.quick else ""), ok


SMUGGLED = b"GET //smuggled HTTP/1.1\r\nHost: a\r\n\r\n"
FRAMING = [
    ("control: no body", b""),
    ("Transfer-Encoding: gzip", b"Transfer-Encoding: gzip\r\n"),
    ("Transfer-Encoding: chunked, gzip", b"Transfer-Encoding: chunked, gzip\r\n"),
    ("Transfer-Encoding: xchunked", b"Transfer-Encoding: xchunked\r\n"),
    ("TE chunked and CL (body 0 chunk; CL covers the next request)",
     b"Transfer-Encoding: chunked\r\nContent-Length: %d\r\n" % (5 + len(SMUGGLED)), b"0\r\n\r\n"),
    ("CL: 0 and CL: n (n covers the next request)", b"Content-Length: 0\r\nContent-Length: %d\r\n" % len(SMUGGLED)),
    ("CL: 0, n in one field", b"Content-Length: 0, %d\r\n" % len(SMUGGLED)),
]


def read_answers(sock, timeout=2.0):
    """The statuses of the whole answers that come before the connection closes or
    goes quiet for timeout, and whether it closed."""
    sock.settimeout(timeout)
    data, closed = b"", False
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                closed = True
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        closed = not isinstance(sys.exc_info()[1], socket.timeout)
    statuses = []
    while True:
        head, sep, rest = data.partition(b"\r\n\r\n")
        m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
        if not sep or not m:
            break
        statuses.append(int(m.group(1)))
        cl = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        if re.search(rb"(?im)^transfer-encoding:\s*chunked", head):
            end = rest.find(b"\r\n0\r\n\r\n")
            data = rest[end + 7:] if end >= 0 else b""
        else:
            data = rest[int(cl.group(1)) if cl else 0:]
    return statuses, closed


def probe_framing(ctx, kind):
    p, port = ctx.servers.start(kind, ctx.drop_small)
    rows, ok = [], True
    for case in FRAMING:
        name, fields, body = case[0], case[1], (case[2] if len(case) > 2 else b"")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n" + fields + b"\r\n" + body + SMUGGLED)
            statuses, closed = read_answers(s)
        second = len(statuses) > 1
        if fields:
            ok = ok and not second
        rows.append(f"{name}: {'/'.join(map(str, statuses)) or 'none'}"
                    f"{', second answer' if second else ''}{', closed' if closed else ', kept open'}")
    ctx.servers.stop(p)
    return "; ".join(rows), "no second answer to any case but the control", ok


PROBES = {"heads": probe_heads, "listings": probe_listings, "slow": probe_slow, "framing": probe_framing}
NAMES = {"1": "heads", "2": "listings", "3": "slow", "4": "framing"}


class Ctx:
    pass


def main(argv):
    quick, cpus, out, probes, kinds = False, None, None, [], ["brimlet", "nginx"]
    args = iter(argv)
    for a in args:
        if a == "--quick":
            quick = True
        elif a == "--server-cpus":
            cpus = next(args)
        elif a == "--only":
            kinds = next(args).split(",")
        elif a == "--out":
            out = os.path.abspath(next(args))
        elif a in PROBES or a in NAMES:
            probes.append(NAMES.get(a, a))
        else:
            raise SystemExit(__doc__)
    probes = probes or list(PROBES)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 19100 and "slow" in probes and not quick:
        raise SystemExit(f"the slow-heads probe needs about 19,100 descriptors; the hard limit is {hard}")
    if cpus:  # the client keeps off the servers' CPUs
        rest = os.sched_getaffinity(0) - cpu_list(cpus)
        if rest:
            os.sched_setaffinity(0, rest)
    if not shutil.which("nginx") or not shutil.which("curl"):
        subprocess.run(["bash", "-c", f". '{ROOT}/scripts/deps.sh' && ensure_packages nginx curl procps util-linux"],
                       check=True)
    brimlet = os.environ.get("BRIMLET")
    if not brimlet:
        build = f"{ROOT}/build-bench"
        log(f"building brimlet (Release) in {build}")
        brimlet = subprocess.run(["bash", "-c", 'root=$1 && . "$root/bench/lib.sh" && buildTarget "" bench brimlet', "bash", ROOT],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    work = tempfile.mkdtemp(prefix="brimlet-hostile-", dir=os.environ.get("BENCH_TMP") or None)
    os.chmod(work, 0o755)  # nginx's workers run as nobody
    ctx = Ctx()
    ctx.quick, ctx.work, ctx.servers = quick, work, Servers(work, brimlet, cpus)
    lines = []
    try:
        for d in ("home", "tmp", "small"):
            os.makedirs(f"{work}/{d}")
        os.makedirs(f"{work}/up", mode=0o777)
        os.chmod(f"{work}/up", 0o777)
        ctx.drop_small, ctx.drop_big = f"{work}/small", f"{work}/big"
        if "listings" in probes:
            sh_lib(f"fill '{ctx.drop_big}' {3000 if quick else 30000}")
            ctx.two_mib = f"{work}/two.bin"
            with open(ctx.two_mib, "wb") as f:
                f.write(os.urandom(2 << 20))
        for name in probes:
            for kind in kinds:
                log(f"probe {name} against {kind}")
                fig, target, ok = PROBES[name](ctx, kind)
                verdict = ("**met**" if ok else "**missed**") if kind == "brimlet" else ("held" if ok else "did not hold")
                line = f"| {name} | {kind} | {fig} | {target} | {verdict} |"
                print(line, flush=True)
                lines.append(line)
    finally:
        ctx.servers.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], capture_output=True, text=True).stdout
    nginx_v = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().replace("nginx version: ", "")
    doc = [f"## Hostile clients{', servers on CPUs ' + cpus if cpus else ''}", "",
           f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
           f"- command: `python3 bench/hostile.py {' '.join(argv)}`".replace(" `", " `", 1),
           f"- brimlet: {commit.strip()}{' (binary from BRIMLET)' if os.environ.get('BRIMLET') else ''}",
           f"- nproc: {os.cpu_count()}; load average at the end: {' '.join(open('/proc/loadavg').read().split()[:3])}",
           f"- peer: {nginx_v}, workers as the servers' CPUs, worker_rlimit_nofile 20000", "",
           "| probe | server | figures | target | verdict |", "|---|---|---|---|---|", *lines, ""]
    text = "\n".join(doc)
    print(text)
    if out:
        with open(out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
