"""A login server for the token, in Python's standard library plus
`cryptography`: the same two calls as the Node demo (tools/demo-web), with
the nonce tied to the browser session by a cookie.

    python3 examples/python/server.py [--port 5051] [--host 127.0.0.1] (--ca FILE.pem | --no-ca)

POST /api/challenge   -> {"nonce": "..."} (and a session cookie when there is none)
POST /api/login       <- the helper's /sign-challenge reply plus "nonce"
                      -> {"ok": true, "common_name", "cuit", "token_serial", "token_label"}
                         or 401 {"ok": false, "error": "<reason>"}

Same origin only: it sends no CORS headers.
"""

from __future__ import annotations

import argparse
import json
import secrets
import sys
from http.cookies import SimpleCookie
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from token_login import MESSAGES, ChallengeStore, LoginRefused, load_cas, verify_login

MAX_BODY = 64 * 1024
COOKIE = "sesion"


def make_handler(store: ChallengeStore, cas, log=lambda line: None):
    class Handler(BaseHTTPRequestHandler):
        server_version = "demo"
        sys_version = ""

        def log_message(self, *args):  # the login lines below say what matters
            pass

        def _session(self) -> tuple[str, bool]:
            cookie = SimpleCookie(self.headers.get("Cookie", ""))
            if COOKIE in cookie and len(cookie[COOKIE].value) >= 32:
                return cookie[COOKIE].value, False
            return secrets.token_urlsafe(32), True

        def _reply(self, status: int, value: dict, session: str | None = None) -> None:
            body = json.dumps(value, ensure_ascii=False).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            if session is not None:
                self.send_header("Set-Cookie", f"{COOKIE}={session}; Path=/; HttpOnly; SameSite=Strict")
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > MAX_BODY:
                return self._reply(413, {"ok": False, "error": "Solicitud demasiado grande."})
            raw = self.rfile.read(length) if length else b""
            session, fresh = self._session()
            if self.path == "/api/challenge":
                nonce = store.issue(session)
                if nonce is None:
                    return self._reply(503, {"ok": False, "error": MESSAGES["busy"]})
                return self._reply(200, {"nonce": nonce}, session if fresh else None)
            if self.path == "/api/login":
                try:
                    value = json.loads(raw or b"null")
                except ValueError:
                    return self._reply(400, {"ok": False, "error": "La solicitud de ingreso no es un objeto JSON."})
                if not isinstance(value, dict):
                    return self._reply(400, {"ok": False, "error": "La solicitud de ingreso no es un objeto JSON."})
                try:
                    login = verify_login(value, session, store, cas)
                except LoginRefused as refused:
                    log(f"[python-login] ingreso rechazado: {refused}")
                    return self._reply(401, {"ok": False, "error": str(refused)})
                log(f"[python-login] ingresó {login.common_name} (CUIT {login.cuit})")
                return self._reply(200, {"ok": True, "common_name": login.common_name, "cuit": login.cuit,
                                         "token_serial": login.token_serial, "token_label": login.token_label})
            return self._reply(404, {"ok": False, "error": "No encontrado"})

    return Handler


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Servidor de ingreso con token (ejemplo en Python)")
    parser.add_argument("--port", type=int, default=5051)
    parser.add_argument("--host", default="127.0.0.1")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--ca", help="PEM con las autoridades de certificación aceptadas")
    group.add_argument("--no-ca", action="store_true", help="acepta cualquier emisor (solo firma y fechas)")
    args = parser.parse_args(argv)
    cas = None if args.no_ca else load_cas(args.ca)
    server = ThreadingHTTPServer((args.host, args.port), make_handler(ChallengeStore(), cas, log=lambda line: print(line, flush=True)))
    print(f"[python-login] escuchando en http://{args.host}:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
