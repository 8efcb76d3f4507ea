"""The stand-ins for the network: a fixture web server for the chat pages
(several listening sockets, each request logged), an HTTP proxy with basic
authentication and a SOCKS5 proxy with user name and password.
"""

import base64
import http.server
import re
import select
import socket
import threading
import time
import urllib.parse
import uuid

from processes import DEADLINE, SOURCE_DIR, Timeout

SITE_DIR = SOURCE_DIR / "tests" / "fixtures" / "site"

# The deployment's chat host, its content-delivery host, and a host that
# belongs to neither (all loopback: Linux answers on the whole 127/8).
CHAT_HOST = "127.0.0.1"
CDN_HOST = "127.0.0.2"
FOREIGN_HOST = "127.0.0.3"


class Request:
    def __init__(self, label, method, target, headers):
        self.label = label
        self.method = method
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        self.headers = {k.lower(): v for k, v in headers.items()}
        self.cookies = {}
        for item in self.headers.get("cookie", "").split(";"):
            if "=" in item:
                name, value = item.strip().split("=", 1)
                self.cookies[name] = value
        self.time = time.monotonic()

    def __repr__(self):
        return f"<{self.label} {self.method} {self.path} {self.query} cookies={self.cookies}>"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 15  # idle keep-alive connections end by themselves

    def log_message(self, *args):
        pass

    def do_GET(self):
        fixture = self.server.fixture
        request = fixture._record(self.server.label, self.command, self.path, self.headers)
        path = request.path
        if path in ("/__report", "/loaded"):
            self._reply(204, b"")
            return
        if path == "/__gate":
            # Held until the test opens the gate, so a page can wait for the
            # test's next step.
            fixture.wait_gate(request.query.get("name", ""))
            self._reply(204, b"")
            return
        if path == "/start":
            page = fixture.start_page_for(self.server.label)
            extra = []
            if fixture.issue_cookies and "sid" not in request.cookies:
                sid = uuid.uuid4().hex
                fixture.issued.append(sid)
                # Persistent, so it must outlive a restart of the program.
                extra.append(("Set-Cookie", f"sid={sid}; Max-Age=86400; Path=/; HttpOnly"))
            if fixture.issue_sessions and "sess" not in request.cookies:
                sess = uuid.uuid4().hex
                fixture.sessions.append(sess)
                # No expiry: it lives only as long as the browser's process.
                extra.append(("Set-Cookie", f"sess={sess}; Path=/"))
            self._page(page, extra)
            return
        name = path.lstrip("/")
        if re.fullmatch(r"[A-Za-z0-9_.-]+", name) and (SITE_DIR / name).is_file():
            self._page(name, [])
            return
        self._reply(404, b"not found")

    do_POST = do_GET

    def _page(self, name, extra):
        body = (SITE_DIR / name).read_bytes()
        if name.endswith(".html"):
            fixture = self.server.fixture
            body = body.replace(b"{{FOREIGN_ORIGIN}}", fixture.origin("foreign").encode())
            body = body.replace(b"{{CHAT_ORIGIN}}", fixture.origin("direct").encode())
            body = body.replace(b"{{PAGE_PARAM}}", fixture.page_param.encode())
            kind = "text/html; charset=utf-8"
        elif name.endswith(".js"):
            kind = "text/javascript; charset=utf-8"  # a service worker's script
        else:
            kind = "application/octet-stream"
        self._reply(200, body, kind, extra)

    def _reply(self, code, body, kind="text/plain", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in extra:
            self.send_header(k, v)
        if self.headers.get("Connection", "").lower() == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FixtureServer:
    """Serves tests/fixtures/site on several listening sockets ("ingresses"),
    each with a label, and logs every request with its headers and cookies.

    "direct" is the chat host as the deployment names it; "foreign" is a host
    that is not the chat service's. The proxies forward to ingresses of
    their own, so the log tells which way a request came.

    Control: start_pages maps an ingress label to the page "/start" serves
    there (default_start otherwise); page_param is put into the pages' text
    in place of {{PAGE_PARAM}}; issue_cookies makes "/start" hand out a
    persistent "sid" cookie to a visitor without one (recorded in issued),
    issue_sessions a session cookie "sess" with no expiry (recorded in
    sessions); pages report values
    with GET /__report?name=..&value=.. and the test reads them with
    reports(); GET /__gate?name=.. answers once the test called
    open_gate(name).
    """

    def __init__(self):
        self.cond = threading.Condition()
        self.requests = []
        self.start_pages = {}
        self.default_start = "e2e_plain.html"
        # Replaces {{PAGE_PARAM}} in every page served.
        self.page_param = ""
        self.issue_cookies = False
        self.issued = []
        self.issue_sessions = False
        self.sessions = []
        self._gates = set()
        self._servers = {}
        self.add_ingress("direct", CHAT_HOST)
        self.add_ingress("foreign", FOREIGN_HOST)

    def add_ingress(self, label, host=CHAT_HOST, port=0):
        server = _Server((host, port), _Handler)
        server.fixture = self
        server.label = label
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                  daemon=True)
        thread.start()
        self._servers[label] = (server, thread)
        return server.server_address

    def address(self, label):
        return self._servers[label][0].server_address

    def origin(self, label="direct"):
        host, port = self.address(label)
        return f"http://{host}:{port}"

    @property
    def start_url(self):
        return self.origin("direct") + "/start"

    def start_page_for(self, label):
        return self.start_pages.get(label, self.default_start)

    def open_gate(self, name):
        with self.cond:
            self._gates.add(name)
            self.cond.notify_all()

    def wait_gate(self, name, timeout=DEADLINE):
        with self.cond:
            self.cond.wait_for(lambda: name in self._gates, timeout)

    def _record(self, label, method, target, headers):
        request = Request(label, method, target, headers)
        with self.cond:
            self.requests.append(request)
            self.cond.notify_all()
        return request

    def find(self, path=None, label=None, **query):
        with self.cond:
            return [r for r in self.requests
                    if (path is None or r.path == path) and (label is None or r.label == label)
                    and all(r.query.get(k) == v for k, v in query.items())]

    def wait_for(self, what, timeout=DEADLINE, count=1, **match):
        """Waits until at least count requests match; returns them."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                found = self.find(**match)
                if len(found) >= count:
                    return found
                left = end - time.monotonic()
                if left <= 0:
                    raise Timeout(f"timed out waiting for {what}; requests: {self.requests}")
                self.cond.wait(min(left, 0.5))

    def reports(self, name, label=None):
        return [r.query.get("value", "") for r in self.find("/__report", label=label)
                if r.query.get("name") == name]

    def wait_report(self, name, label=None, timeout=DEADLINE):
        self.wait_for(f"report {name!r}", timeout=timeout, path="/__report", label=label,
                      name=name)
        return self.reports(name, label)

    def close(self):
        for server, thread in self._servers.values():
            server.shutdown()
            server.server_close()
            thread.join(5)


# ---------------------------------------------------------------------------
# Proxies


def _read_until(sock, buf, marker, limit=65536):
    while marker not in buf:
        if len(buf) > limit:
            return None, buf
        chunk = sock.recv(4096)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, rest = buf.partition(marker)
    return head, rest


def _read_exact(sock, n, buf=b""):
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed early")
        buf += chunk
    return buf


def _relay(a, b):
    """Copies bytes both ways until one side closes."""
    sockets = [a, b]
    try:
        while True:
            readable, _, _ = select.select(sockets, [], [], 30)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return


class _ProxyBase:
    """A listening socket on 127.0.0.1 with one thread per connection."""

    def __init__(self, name, users, forward):
        self.name = name
        self.users = dict(users)
        self.forward = forward
        self.cond = threading.Condition()
        self.seen = []  # one dict per request or handshake
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((CHAT_HOST, 0))
        self._sock.listen(64)
        self._closed = False
        self._conns = set()
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def port(self):
        return self._sock.getsockname()[1]

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            self.handle(conn)
        except (OSError, ConnectionError, ValueError):
            pass
        finally:
            self._conns.discard(conn)
            conn.close()

    def _note(self, **entry):
        with self.cond:
            self.seen.append(entry)
            self.cond.notify_all()

    def wait_seen(self, what, check, timeout=DEADLINE):
        end = time.monotonic() + timeout
        with self.cond:
            while not any(check(e) for e in self.seen):
                left = end - time.monotonic()
                if left <= 0:
                    raise Timeout(f"timed out waiting for {what} at proxy {self.name}: {self.seen}")
                self.cond.wait(min(left, 0.5))

    def close(self):
        self._closed = True
        self._sock.close()
        for conn in list(self._conns):
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class HttpProxy(_ProxyBase):
    """An HTTP proxy that answers 407 until a request carries Basic
    credentials from `users`, then forwards it to `forward` (host, port).
    Records, per request: user, password (None without a header), target
    host and port, path, and whether it was let through."""

    def handle(self, conn):
        buf = b""
        while True:
            head, buf = _read_until(conn, buf, b"\r\n\r\n")
            if head is None:
                return
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = []
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers.append((k.strip(), v.strip()))
            lookup = {k.lower(): v for k, v in headers}
            length = int(lookup.get("content-length", "0") or "0")
            body = _read_exact(conn, length, buf[:length]) if length else b""
            buf = buf[length:]
            user = password = None
            auth = lookup.get("proxy-authorization", "")
            if auth.lower().startswith("basic "):
                decoded = base64.b64decode(auth[6:].strip()).decode("utf-8", "replace")
                user, _, password = decoded.partition(":")
            parts = urllib.parse.urlsplit(target)
            allowed = method != "CONNECT" and user in self.users and self.users[user] == password
            self._note(user=user, password=password, host=parts.hostname, port=parts.port,
                       path=parts.path, method=method, allowed=allowed)
            if not allowed:
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"e2e proxy\"\r\n"
                             b"Content-Length: 0\r\n\r\n")
                continue
            path = parts.path or "/"
            if parts.query:
                path += "?" + parts.query
            drop = {"proxy-authorization", "proxy-connection", "connection", "keep-alive"}
            out = [f"{method} {path} HTTP/1.1"]
            out += [f"{k}: {v}" for k, v in headers if k.lower() not in drop]
            out += ["Connection: close", "", ""]
            upstream = socket.create_connection(self.forward, timeout=30)
            try:
                upstream.sendall("\r\n".join(out).encode("latin-1") + body)
                # One request per connection past this point: the response
                # ends when the server closes.
                while True:
                    data = upstream.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            finally:
                upstream.close()


class Socks5Proxy(_ProxyBase):
    """A SOCKS5 proxy that only offers user name/password authentication
    (RFC 1929), checks it against `users` and connects every accepted
    request to `forward`. Records each handshake: user, password, target
    host and port, and whether it was let through."""

    def handle(self, conn):
        version, count = _read_exact(conn, 2)
        if version != 5:
            return
        methods = _read_exact(conn, count)
        if 2 not in methods:
            self._note(user=None, password=None, host=None, port=None, allowed=False,
                       methods=list(methods))
            conn.sendall(b"\x05\xff")
            return
        conn.sendall(b"\x05\x02")
        _, ulen = _read_exact(conn, 2)
        user = _read_exact(conn, ulen).decode("utf-8", "replace")
        (plen,) = _read_exact(conn, 1)
        password = _read_exact(conn, plen).decode("utf-8", "replace")
        ok = self.users.get(user) == password
        if not ok:
            self._note(user=user, password=password, host=None, port=None, allowed=False)
            conn.sendall(b"\x01\x01")
            return
        conn.sendall(b"\x01\x00")
        _, cmd, _, atyp = _read_exact(conn, 4)
        if atyp == 1:
            host = socket.inet_ntoa(_read_exact(conn, 4))
        elif atyp == 3:
            (n,) = _read_exact(conn, 1)
            host = _read_exact(conn, n).decode("idna")
        elif atyp == 4:
            host = socket.inet_ntop(socket.AF_INET6, _read_exact(conn, 16))
        else:
            return
        port = int.from_bytes(_read_exact(conn, 2), "big")
        self._note(user=user, password=password, host=host, port=port, allowed=cmd == 1)
        if cmd != 1:
            conn.sendall(b"\x05\x07\x00\x01\0\0\0\0\0\0")
            return
        upstream = socket.create_connection(self.forward, timeout=30)
        try:
            conn.sendall(b"\x05\x00\x00\x01\0\0\0\0\0\0")
            _relay(conn, upstream)
        finally:
            upstream.close()
