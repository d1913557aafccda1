#!/usr/bin/env python3
"""GET load on the daemon's API over its Unix socket, where wrk cannot go,
or over TCP with the same client so the two compare fairly.

Each of --connections threads keeps one keep-alive connection and sends
`GET PATH HTTP/1.1` on it, one request at a time, for --seconds; an answer
is read by its Content-Length. Prints one line:

    rps=<requests/s> p50=<ms>ms p90=<ms>ms p99=<ms>ms requests=<n> errors=<n>

Exits 1, after that line, when any request failed or was answered outside
2xx (the figures would not be those of the path asked for), and at once
when the first connection cannot be made.

    unix_load.py --unix /run/zavik-server/api.sock --path /health
    unix_load.py --tcp 127.0.0.1:8787 --path /v1/jobs --connections 32
"""
import argparse
import socket
import sys
import threading
import time


def parse_target(args):
    if args.unix:
        return socket.AF_UNIX, args.unix
    host, sep, port = args.tcp.rpartition(":")
    if not sep or not port.isdigit():
        sys.exit(f"unix_load: --tcp wants HOST:PORT, not {args.tcp!r}")
    return socket.AF_INET, (host, int(port))


def connect(target):
    family, address = target
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        if family == socket.AF_INET:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.connect(address)
    except OSError:
        sock.close()
        raise
    return sock


def read_answer(sock, buf):
    """Reads one answer from sock, with buf holding bytes already received;
    leaves in buf what follows it. Returns (status, server closes)."""
    while (end := buf.find(b"\r\n\r\n")) < 0:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before an answer")
        buf += chunk
    lines = bytes(buf[:end]).decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length, closes = None, False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name, value = name.strip().lower(), value.strip().lower()
        if name == "content-length":
            length = int(value)
        elif name == "connection":
            closes = value == "close"
        elif name == "transfer-encoding":
            raise ValueError(f"answer with Transfer-Encoding {value}: not read")
    if length is None:
        raise ValueError("answer without Content-Length")
    need = end + 4 + length
    while len(buf) < need:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside an answer")
        buf += chunk
    del buf[:need]
    return status, closes


class Worker:
    """One connection's requests; run() on its own thread."""

    def __init__(self, target, request, start):
        self.target, self.request, self.start = target, request, start
        self.deadline = None  # set before start lets run() begin
        self.latencies = []  # seconds, one per 2xx answer
        self.errors = 0
        self.first_error = None

    def fail(self, what):
        self.errors += 1
        if self.first_error is None:
            self.first_error = what

    def run(self):
        sock, buf = None, bytearray()
        self.start.wait()
        while time.monotonic() < self.deadline:
            try:
                if sock is None:
                    sock, buf = connect(self.target), bytearray()
                t0 = time.perf_counter()
                sock.sendall(self.request)
                status, closes = read_answer(sock, buf)
                elapsed = time.perf_counter() - t0
            except (OSError, ValueError) as e:
                self.fail(f"{type(e).__name__}: {e}")
                if sock is not None:
                    sock.close()
                sock = None
                continue
            if 200 <= status < 300:
                self.latencies.append(elapsed)
            else:
                self.fail(f"status {status}")
            if closes:
                sock.close()
                sock = None
        if sock is not None:
            sock.close()


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, int(len(sorted_values) * p / 100))
    return sorted_values[i]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--unix", metavar="PATH", help="the API's Unix socket")
    where.add_argument("--tcp", metavar="HOST:PORT", help="the API's listen address")
    ap.add_argument("--path", default="/health", help="the path to GET")
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    if args.connections < 1 or args.seconds <= 0:
        sys.exit("unix_load: --connections and --seconds must be positive")
    target = parse_target(args)
    try:
        connect(target).close()
    except OSError as e:
        sys.exit(f"unix_load: cannot connect to {args.unix or args.tcp}: {e}")

    request = f"GET {args.path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    start = threading.Barrier(args.connections + 1)
    workers = [Worker(target, request, start) for _ in range(args.connections)]
    threads = [threading.Thread(target=w.run) for w in workers]
    for t in threads:
        t.start()
    began = time.monotonic()
    for w in workers:
        w.deadline = began + args.seconds
    start.wait()
    for t in threads:
        t.join()
    took = time.monotonic() - began

    latencies = sorted(v for w in workers for v in w.latencies)
    errors = sum(w.errors for w in workers)
    ms = {p: percentile(latencies, p) * 1e3 for p in (50, 90, 99)}
    print(f"rps={len(latencies) / took:.1f} p50={ms[50]:.3f}ms p90={ms[90]:.3f}ms "
          f"p99={ms[99]:.3f}ms requests={len(latencies)} errors={errors}")
    if errors or not latencies:
        first = next((w.first_error for w in workers if w.first_error), "no answer")
        print(f"unix_load: {errors} of {len(latencies) + errors} requests to {args.path} "
              f"failed; first: {first}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
