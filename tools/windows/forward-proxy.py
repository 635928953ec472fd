#!/usr/bin/env python3
"""forward-proxy.py READY_FILE LOG_FILE [ADDRESS]

A small HTTP proxy on the loopback address for tests: absolute-form
requests (plain http) are passed on to their host in origin form, CONNECT
opens a tunnel (https); only 127.0.0.1 is served. Listens on ADDRESS
(127.0.0.1 unless given) on a port the system picks and writes it to READY_FILE once it listens; appends the first
line of every request it served to LOG_FILE. Ends after 10 minutes at the
latest."""
import os
import socket
import sys
import threading
import time
from urllib.parse import urlsplit

ready, log_path = sys.argv[1], sys.argv[2]
address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
log_lock = threading.Lock()


def note(line):
    with log_lock, open(log_path, "a") as f:
        f.write(line + "\n")


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def refuse(client, status):
    client.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    client.close()


def serve(client):
    client.settimeout(60)
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(65536)
        if not data:
            client.close()
            return
        head += data
        if len(head) > 65536:
            return refuse(client, b"431 Request Header Fields Too Large")
    head, rest = head.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    first = lines[0].decode("latin-1")
    note(first)
    parts = first.split(" ")
    if len(parts) != 3:
        return refuse(client, b"400 Bad Request")
    method, target, version = parts
    if method == "CONNECT":
        host, _, port = target.rpartition(":")
        path = None
    else:
        u = urlsplit(target)
        if u.scheme != "http":
            return refuse(client, b"400 Bad Request")
        host, port = u.hostname, u.port or 80
        path = (u.path or "/") + ("?" + u.query if u.query else "")
    if host != "127.0.0.1":
        return refuse(client, b"403 Forbidden")
    try:
        upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
    except (OSError, ValueError):
        return refuse(client, b"502 Bad Gateway")
    if path is None:
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        upstream.sendall(rest)
    else:
        kept = [l for l in lines[1:] if not l.lower().startswith(b"proxy-")]
        upstream.sendall(" ".join((method, path, version)).encode("latin-1") + b"\r\n" +
                         b"\r\n".join(kept) + b"\r\n\r\n" + rest)
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
    pump(client, upstream)


listener = socket.socket()
listener.bind((address, 0))
listener.listen(16)
listener.settimeout(1.0)
with open(ready + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.replace(ready + ".tmp", ready)
deadline = time.time() + 600
while time.time() < deadline:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        continue
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
