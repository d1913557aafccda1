#!/usr/bin/env python3
"""Holds N connections to a server busy with slow requests until killed.

Each client announces a large upload and trickles it, one small piece every
second, so the server keeps a connection and its reader busy the whole time.
With --headers the clients trickle header lines instead (the request never
completes its header block).
"""
import argparse
import socket
import threading
import time


def client(port, path, headers_only, stop):
    s = socket.create_connection(("127.0.0.1", port))
    if headers_only:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: bench\r\n".encode())
    else:
        s.sendall(
            (f"POST {path} HTTP/1.1\r\nHost: bench\r\n"
             "Content-Type: application/octet-stream\r\n"
             "Content-Length: 1000000000\r\n\r\n").encode())
    while not stop.is_set():
        try:
            s.sendall(b"X-Trickle: 1\r\n" if headers_only else b"x" * 64)
        except OSError:
            return
        time.sleep(1)
    s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=16)
    p.add_argument("--path", default="/upload")
    p.add_argument("--headers", action="store_true")
    p.add_argument("--seconds", type=float, default=60)
    a = p.parse_args()
    stop = threading.Event()
    threads = [threading.Thread(target=client, args=(a.port, a.path, a.headers, stop), daemon=True)
               for _ in range(a.count)]
    for t in threads:
        t.start()
    time.sleep(a.seconds)
    stop.set()


if __name__ == "__main__":
    main()
