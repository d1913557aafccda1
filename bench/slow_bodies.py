#!/usr/bin/env python3
"""A crowd of slow-body clients beside a series of GET /health tries.

Opens --count connections to 127.0.0.1:--port; each sends a whole request
head and then one body byte every --every seconds. The head is, by --kind,
a multipart POST to /v1/jobs/submit/fastp announcing 1 GB, or a JSON PUT to
/v1/resources announcing 1,000,000 bytes (under the JSON limit, so a reader
that reserved what is announced would show it); --path overrides the target. With --again, a client the server answers or
closes comes back at once on a new connection, as a determined attacker's
would; without, it is gone. Meanwhile,
after --settle seconds, GET /health is tried every --interval seconds on a
new connection (given up after --timeout seconds) until --seconds have
passed since the start. Then everything is closed.

Prints one line of key=value figures: the health tries, how many answered
200, p50/p99/max latency in milliseconds (a try that got no answer counts as
the timeout), clients opened and cut off by the server.
"""
import argparse
import selectors
import socket
import statistics
import threading
import time

BOUNDARY = "slowbodybench"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=1100)
    p.add_argument("--kind", choices=["multipart", "json"], default="multipart")
    p.add_argument("--path")
    p.add_argument("--every", type=float, default=10)
    p.add_argument("--seconds", type=float, default=75)
    p.add_argument("--settle", type=float, default=5)
    p.add_argument("--interval", type=float, default=0.25)
    p.add_argument("--timeout", type=float, default=5)
    p.add_argument("--again", action="store_true")
    a = p.parse_args()

    if a.kind == "json":
        head = (f"PUT {a.path or '/v1/resources'} HTTP/1.1\r\nHost: bench\r\n"
                "Content-Type: application/json\r\n"
                "Content-Length: 1000000\r\n\r\n").encode()
    else:
        head = (f"POST {a.path or '/v1/jobs/submit/fastp'} HTTP/1.1\r\nHost: bench\r\n"
                f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                "Content-Length: 1000000000\r\n\r\n").encode()
    stop = threading.Event()
    counts = {"opened": 0, "cut": 0, "refused": 0}
    lat = []
    ok = [0]

    def health():
        time.sleep(a.settle)
        while not stop.is_set():
            t0 = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", a.port), timeout=a.timeout) as s:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
                    data = b""
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                if data.startswith(b"HTTP/1.1 200"):
                    ok[0] += 1
                    lat.append((time.monotonic() - t0) * 1000)
                else:
                    lat.append(a.timeout * 1000)
            except OSError:
                lat.append(a.timeout * 1000)
            time.sleep(max(0.0, a.interval - (time.monotonic() - t0)))

    sel = selectors.DefaultSelector()

    def open_one():
        try:
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", a.port))
            except BlockingIOError:
                pass
            sel.register(s, selectors.EVENT_WRITE, "connecting")
            counts["opened"] += 1
        except OSError:
            counts["refused"] += 1

    def drop(s):
        sel.unregister(s)
        s.close()
        counts["cut"] += 1

    def again():
        if a.again:
            open_one()

    start = time.monotonic()
    hthread = threading.Thread(target=health)
    hthread.start()
    for _ in range(a.count):
        open_one()
    next_byte = time.monotonic() + a.every
    while time.monotonic() - start < a.seconds:
        for key, ev in sel.select(timeout=0.2):
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(s)
                    again()
                    continue
                try:
                    s.send(head)  # a few hundred bytes: fits the socket buffer
                    sel.modify(s, selectors.EVENT_READ, "open")
                except OSError:
                    drop(s)
                    again()
                continue
            # Readable: the server answered or closed; start over.
            try:
                s.recv(65536)
            except OSError:
                pass
            drop(s)
            again()
        if time.monotonic() >= next_byte:
            next_byte += a.every
            for key in list(sel.get_map().values()):
                if key.data != "open":
                    continue
                try:
                    key.fileobj.send(b"x")
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    drop(key.fileobj)
                    again()
    stop.set()
    hthread.join()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    lat_sorted = sorted(lat)
    p99 = lat_sorted[min(len(lat_sorted) - 1, int(len(lat_sorted) * 0.99))] if lat else float("nan")
    print(f"tries={len(lat)} ok={ok[0]} p50_ms={statistics.median(lat) if lat else float('nan'):.1f} "
          f"p99_ms={p99:.1f} max_ms={max(lat) if lat else float('nan'):.1f} "
          f"opened={counts['opened']} cut={counts['cut']}", flush=True)


if __name__ == "__main__":
    main()
