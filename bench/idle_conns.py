#!/usr/bin/env python3
"""Holds idle keep-alive connections open to a server on 127.0.0.1.

    idle_conns.py PORT COUNT PID...

Opens COUNT connections to 127.0.0.1:PORT, sends one health check (GET /) on
each and reads its answer, so that every connection has been accepted and
served and now waits for its next request. While all of them are held it asks
on new connections, one after another, and times their answers, then asks again on every
held connection to show that none was dropped. Prints, one per line:

    held N              connections that answered both requests
    fresh_ms T          the median answer time of 21 new connections
    rss_kib K           VmRSS of the server's processes (the PIDs) while held
    hwm_kib K           their VmHWM

Everything is bounded: connections and answers time out after 10 s.
"""
import resource
import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
FRESH = 21  # new connections timed while the others are held


def status_kib(pids, key):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    total += int(line.split()[1])
    return total


def answer(sock):
    """Reads one answer with a Content-Length; True when it came whole."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def main():
    port, count, pids = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, count + 64) if hard != resource.RLIM_INFINITY else count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    conns = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(REQUEST)
            conns.append(s)
        ok = [answer(s) for s in conns]
        times = []
        fresh = True
        for _ in range(FRESH):
            t0 = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(REQUEST)
                fresh = answer(s) and fresh
            times.append((time.monotonic() - t0) * 1000)
        fresh_ms = sorted(times)[len(times) // 2]
        rss = status_kib(pids, "VmRSS")
        hwm = status_kib(pids, "VmHWM")
        for s in conns:
            s.sendall(REQUEST)
        held = sum(1 for s, first in zip(conns, ok) if first and answer(s))
    finally:
        for s in conns:
            s.close()
    print(f"held {held}")
    print(f"fresh_ms {fresh_ms:.2f}" if fresh else "fresh_ms nan")
    print(f"rss_kib {rss}")
    print(f"hwm_kib {hwm}")


if __name__ == "__main__":
    main()
