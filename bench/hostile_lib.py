"""What bench/hostile.py runs its probes with: the servers as children of ours,
a sampler in a process of its own, and many non-blocking sockets driven from
one thread. Run as a script, it is the sampler:

    hostile_lib.py --sampler PORT INTERVAL SOCKETS(0|1) OUT PID

which, until its standard input closes, asks GET / on a new connection every
INTERVAL seconds and writes one line of JSON per tick to OUT: the answer time
and status, and VmRSS, VmHWM, Threads (and with SOCKETS, the open sockets)
summed over PID and its children.
"""
import json, math, os, re, select, socket, subprocess, sys, time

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
        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--sampler", str(port), str(interval),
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
            # As bench/compare.sh configures it, with room for every connection a
            # probe opens: the descriptors, not worker_connections, are what it meets.
            with open(f"{conf}/nginx.conf", "w") as f:
                text = sh_lib(f"nginxConf '{conf}' {workers} 20000 {port} '{drop}' '{drop}' '{self.work}/up'")
                if kind == "nginx-aio":  # its thread pool reads the disk
                    text = text.replace("    sendfile on;\n", "    sendfile on;\n    aio threads;\n")
                f.write(text + "\n")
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


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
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


if __name__ == "__main__" and sys.argv[1:2] == ["--sampler"]:
    a = sys.argv[2:]
    sampler_main(int(a[0]), float(a[1]), a[2] == "1", a[3], [int(x) for x in a[4:]])
