#!/usr/bin/env python3
"""Hostile clients against brimlet and nginx, one server at a time, on 127.0.0.1.

    python3 bench/hostile.py [--quick] [--server-cpus 0,1] [--only brimlet|nginx] [--out FILE] [probe ...]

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
counts and short holds, a smoke test of about two minutes (targets that need
the servers' time limits to fire are then not judged).

The result is a Markdown section on standard output (also to FILE with --out).
Environment: BENCH_TMP (where the work directory goes), BRIMLET (a brimlet
binary to measure instead of building one).
"""
import json, math, os, re, resource, select, shutil, signal, socket, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "bench"
GET = b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, file=sys.stderr, flush=True)


def sh_lib(call):  # runs a helper of bench/lib.sh
    return subprocess.run(["bash", "-c", f". '{ROOT}/bench/lib.sh' && {call}"], check=True,
                          capture_output=True, text=True).stdout.strip()


# ---- sampling the server, in a process of its own (the load does not delay it)
def children(pid):
    kids = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        kids.append(int(d))
            except (OSError, IndexError, ValueError):
                pass
    return kids


def proc_stats(pids, sockets):
    st = {"rss": 0, "hwm": 0, "threads": 0, "sockets": 0}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    k, _, v = line.partition(":")
                    if k in ("VmRSS", "VmHWM", "Threads"):
                        st[{"VmRSS": "rss", "VmHWM": "hwm", "Threads": "threads"}[k]] += int(v.split()[0])
            if sockets:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    try:
                        st["sockets"] += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
                    except OSError:
                        pass
        except OSError:
            pass
    return st


def cpu_seconds(pids):
    """User and system time so far, summed over the processes."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                ticks += sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13])
        except OSError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def get_once(port, timeout):
    """GET / on a new connection: (ms until the whole answer, status or None)."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(GET)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
        status = int(m.group(1)) if m else None
    except OSError:
        status = None
    return (time.monotonic() - t0) * 1000, status


def sampler_main(port, interval, sockets, out, pids):
    """Until its standard input closes: one line of JSON per tick."""
    main_pid = pids[0]
    with open(out, "w") as f:
        t_start = time.monotonic()
        while True:
            t0 = time.monotonic()
            ms, status = get_once(port, 5)
            st = proc_stats([main_pid] + children(main_pid), sockets)
            f.write(json.dumps({"t": t0 - t_start, "mono": t0, "ms": ms, "status": status, **st}) + "\n")
            f.flush()
            r, _, _ = select.select([sys.stdin], [], [], max(0.0, interval - (time.monotonic() - t0)))
            if r and not sys.stdin.buffer.read1(1):
                return


class Sampler:
    def __init__(self, work, port, pid, interval, sockets=False):
        self.out = os.path.join(work, f"samples-{port}.jsonl")
        self.p = subprocess.Popen([sys.executable, __file__, "--sampler", str(port), str(interval),
                                   "1" if sockets else "0", self.out, str(pid)], stdin=subprocess.PIPE)

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)
        with open(self.out) as f:
            return [json.loads(line) for line in f if line.strip()]


def latency(samples, limit):
    """The answer times of GET / (a failure counts as 5 s), and when they passed limit (ms)."""
    ms = sorted(s["ms"] if s["status"] == 200 else max(s["ms"], 5000) for s in samples)
    if not ms:
        return {"n": 0, "max": math.nan, "p99": math.nan, "failed": 0, "over": "none"}
    late = [s["t"] for s in samples if s["status"] != 200 or s["ms"] > limit]
    over = f"{len(late)} over {limit} ms" + (f" (from {late[0]:.1f} s to {late[-1]:.1f} s)" if late else "")
    return {"n": len(ms), "max": ms[-1], "p99": ms[max(0, math.ceil(0.99 * len(ms)) - 1)],
            "failed": sum(s["status"] != 200 for s in samples), "over": over}


# ---- the servers ---------------------------------------------------------------
class Servers:
    def __init__(self, work, brimlet, cpus):
        self.work, self.brimlet, self.cpus = work, brimlet, cpus
        self.procs = []

    def _prefix(self, prlimit):
        pre = ["taskset", "-c", self.cpus] if self.cpus else []
        return pre + (["prlimit", "--nofile=1024:20000"] if prlimit else [])

    def _up(self, p, port):
        for _ in range(400):
            if p.poll() is not None:
                break
            if get_once(port, 2)[1] == 200:
                return
            time.sleep(0.05)
        raise SystemExit(f"server on port {port} did not come up")

    def start(self, kind, drop, prlimit=False):
        port = int(sh_lib("freePort"))
        if kind == "brimlet":
            env = {"PATH": os.environ["PATH"], "HOME": f"{self.work}/home", "DROP_DIR": drop,
                   "TMPDIR": f"{self.work}/tmp", "HOST": "127.0.0.1", "PORT": str(port), "AUTH_TOKEN": TOKEN}
            cmd = self._prefix(prlimit) + [self.brimlet]
        else:
            conf = f"{self.work}/nginx"
            os.makedirs(conf, exist_ok=True)
            workers = len(os.sched_getaffinity(0)) if not self.cpus else len(cpu_list(self.cpus))
            with open(f"{conf}/nginx.conf", "w") as f:
                f.write(NGINX_CONF.format(workers=workers, conf=conf, port=port, drop=drop, up=f"{self.work}/up"))
            env = dict(os.environ)
            cmd = self._prefix(prlimit) + ["nginx", "-p", conf, "-c", f"{conf}/nginx.conf", "-e", f"{conf}/error.log"]
        log_file = open(f"{self.work}/{kind}.log", "a")
        p = subprocess.Popen(cmd, env=env, stdout=log_file, stderr=log_file)
        self.procs.append(p)
        self._up(p, port)
        log(f"  {kind}: pid {p.pid}, port {port}")
        return p, port

    def stop(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs.remove(p)

    def stop_all(self):
        for p in list(self.procs):
            self.stop(p)


# As bench/compare.sh configures it, with room for every connection a probe
# opens: the descriptors, not worker_connections, are what a probe meets.
NGINX_CONF = """daemon off;
worker_processes {workers};
worker_rlimit_nofile 20000;
user nobody nogroup;
pid {conf}/nginx.pid;
error_log {conf}/error.log warn;
events {{ worker_connections 20000; }}
http {{
    access_log off;
    sendfile on;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    client_body_temp_path {conf}/body;
    proxy_temp_path {conf}/proxy;
    fastcgi_temp_path {conf}/fastcgi;
    uwsgi_temp_path {conf}/uwsgi;
    scgi_temp_path {conf}/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        location = / {{ default_type text/plain; return 200 "ok"; }}
        location /files/ {{ alias {drop}/; autoindex on; }}
        location /put/ {{
            alias {up}/;
            dav_methods PUT;
            dav_access user:rw group:rw all:r;
            client_max_body_size 0;
        }}
    }}
}}
"""


def cpu_list(spec):
    cpus = set()
    for part in spec.split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return cpus


# ---- many connections from one process -------------------------------------------
class Conn:
    __slots__ = ("sock", "out", "closed")

    def __init__(self, sock):
        self.sock, self.out, self.closed = sock, memoryview(b""), False


def connect_all(port, n, rcvbuf=None, batch=500, deadline=120):
    """n connected non-blocking sockets (fewer if the time runs out)."""
    conns, end = [], time.monotonic() + deadline
    ep = select.epoll()
    while len(conns) < n and time.monotonic() < end:
        pending = {}
        for _ in range(min(batch, n - len(conns) - len(pending))):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            pending[s.fileno()] = s
            ep.register(s.fileno(), select.EPOLLOUT)
        while pending and time.monotonic() < end:
            for fd, _ in ep.poll(1):
                s = pending.pop(fd)
                ep.unregister(fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    conns.append(Conn(s))
                else:
                    s.close()
    ep.close()
    return conns


def send_some(c):
    """Sends what the socket takes now; False once the peer has closed."""
    while c.out and not c.closed:
        try:
            k = c.sock.send(c.out)
        except BlockingIOError:
            return True
        except OSError:
            c.closed = True
            return False
        c.out = c.out[k:]
    return not c.closed


def pump(conns, deadline):
    """Sends every connection's pending bytes, waiting for room, until the time is up."""
    ep, live = select.epoll(), {}
    for c in conns:
        if send_some(c) and c.out:
            live[c.sock.fileno()] = c
            ep.register(c.sock.fileno(), select.EPOLLOUT)
    end = time.monotonic() + deadline
    while live and time.monotonic() < end:
        for fd, _ in ep.poll(0.5):
            c = live[fd]
            if not send_some(c) or not c.out:
                ep.unregister(fd)
                del live[fd]
    ep.close()


def peer_state(conns):
    """(answered, closed, silent): what each connection got from the server so far."""
    answered = closed = 0
    for c in conns:
        try:
            data = c.sock.recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            if data:
                answered += 1
            else:
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return answered, closed, len(conns) - answered - closed


def close_all(conns):
    for c in conns:
        c.sock.close()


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
    if kind == "nginx":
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
    path = "/files" if kind == "brimlet" else "/files/"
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
    if argv[:1] == ["--sampler"]:
        return sampler_main(int(argv[1]), float(argv[2]), argv[3] == "1", argv[4], [int(x) for x in argv[5:]])
    quick, cpus, out, probes, kinds = False, None, None, [], ["brimlet", "nginx"]
    args = iter(argv)
    for a in args:
        if a == "--quick":
            quick = True
        elif a == "--server-cpus":
            cpus = next(args)
        elif a == "--only":
            kinds = [next(args)]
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
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBRIMLET_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j6", "--target", "brimlet"], check=True, stdout=subprocess.DEVNULL)
        brimlet = f"{build}/brimlet"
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
