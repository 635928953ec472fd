#!/usr/bin/env python3
"""tls-forward.py CERT KEY TARGET_PORT READY_FILE

TLS in front of a plain loopback service, for tests: listens on 127.0.0.1
(a port the system picks), ends TLS with CERT/KEY and passes the bytes on to
127.0.0.1:TARGET_PORT. Writes its port to READY_FILE once it listens. Ends
after 10 minutes at the latest."""
import socket
import ssl
import sys
import threading
import time

cert, key, target, ready = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
listener.settimeout(1.0)
with open(ready + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
import os
os.replace(ready + ".tmp", ready)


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


def serve(raw):
    try:
        raw.settimeout(60)
        tls = ctx.wrap_socket(raw, server_side=True)
        plain = socket.create_connection(("127.0.0.1", target), timeout=60)
    except (OSError, ssl.SSLError) as e:
        print("tls-forward: " + str(e), file=sys.stderr)
        raw.close()
        return
    threading.Thread(target=pump, args=(plain, tls), daemon=True).start()
    pump(tls, plain)


deadline = time.time() + 600
while time.time() < deadline:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        continue
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
