"""Shared parts of the end-to-end tests and benchmarks.

Everything here runs the real program (the build with a test deployment)
against local stand-ins: a fixture web server for the chat pages, an HTTP
proxy with basic authentication, a SOCKS5 proxy with user name and password,
and a fake default browser that only records the addresses it is asked to
open. The caller is expected to run under tests/with-display.sh, which gives
it a private X display and session bus.

Waits are for events; their deadlines only stop a run that would hang.
"""

import base64
import ctypes
import ctypes.util
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import unittest
import uuid
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
SITE_DIR = SOURCE_DIR / "tests" / "fixtures" / "site"

# The deployment's chat host, its content-delivery host, and a host that
# belongs to neither (all loopback: Linux answers on the whole 127/8).
CHAT_HOST = "127.0.0.1"
CDN_HOST = "127.0.0.2"
FOREIGN_HOST = "127.0.0.3"

DEADLINE = float(os.environ.get("LUMARET_E2E_DEADLINE", "60"))
WINDOW_NAME = re.compile(r"^(\([0-9]+\) )?Lumaret Web$")


class Timeout(AssertionError):
    pass


def wait_until(check, what, timeout=DEADLINE, interval=0.05):
    """Returns the first true value of check(); fails after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= end:
            raise Timeout("timed out waiting for " + what)
        time.sleep(interval)


# ---------------------------------------------------------------------------
# Processes


def become_subreaper():
    """Orphaned grandchildren (WebKit's helpers) become our children, so a
    test can see and end everything it started, however it was spawned."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            raw = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    # The command name is in parentheses and may hold spaces.
    close = raw.rfind(")")
    comm = raw[raw.find("(") + 1 : close]
    fields = raw[close + 2 :].split()
    return comm, fields[0], int(fields[1])  # name, state, parent


def descendants(root):
    """Live processes below root (zombies excluded), as {pid: name}."""
    children = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        info = _stat(int(entry))
        if info is None or info[1] == "Z":
            continue
        names[int(entry)] = info[0]
        children.setdefault(info[2], []).append(int(entry))
    out = {}
    todo = list(children.get(root, []))
    while todo:
        pid = todo.pop()
        out[pid] = names.get(pid, "?")
        todo.extend(children.get(pid, []))
    return out


def reap_children():
    """Collects exited children the subreaper inherited."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_leftovers(grace=10.0, keep=()):
    """Waits for our descendants to end by themselves, then kills the rest.
    Returns what had to be killed, as {pid: name}."""
    me = os.getpid()
    end = time.monotonic() + grace
    while True:
        reap_children()
        left = {p: n for p, n in descendants(me).items() if p not in keep}
        if not left or time.monotonic() >= end:
            break
        time.sleep(0.1)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    time.sleep(0.1)
    reap_children()
    return left


def _socket_inodes(pid):
    """Inodes of the sockets a process has open."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def _holds_file_under(pid, folder):
    prefix = str(Path(folder).resolve()) + "/"
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(prefix):
                return True
        except OSError:
            continue
    return False


def unix_socket_peers():
    """{inode: peer inode} of the connected Unix sockets, as ss(8) reads them."""
    out = subprocess.run(["ss", "-x", "-n"], capture_output=True, text=True, timeout=30).stdout
    peers = {}
    for line in out.splitlines()[1:]:
        fields = line.split()
        # Netid State Recv-Q Send-Q Local-Address Inode Peer-Address Inode
        if len(fields) >= 8 and fields[5].isdigit() and fields[7].isdigit():
            peers[int(fields[5])] = int(fields[7])
    return peers


def web_processes_of(root, folder):
    """Web processes below root that belong to the browser view whose data
    lies in folder. WebKit names no view in its processes; but each view of
    the program has a network process of its own, which holds the view's
    files open, and a web process talks to its view's network process over a
    socket pair."""
    return view_processes_of(root, folder)[1]


def view_processes_of(root, folder):
    """(network processes, web processes) below root of the browser view
    whose data lies in folder (see web_processes_of)."""
    procs = descendants(root)
    network = [p for p, name in procs.items()
               if name.startswith("WebKitNetwork") and _holds_file_under(p, folder)]
    ends = set()
    for pid in network:
        ends |= _socket_inodes(pid)
    peers = unix_socket_peers()
    return network, [p for p, name in procs.items() if name.startswith("WebKitWebProc")
                     and any(peers.get(i) in ends for i in _socket_inodes(p))]


def memory_kib(pid):
    """(PSS, USS) of one process in KiB, (0, 0) when it is gone. PSS shares
    each page among the processes mapping it, so it also moves with what
    else runs on the machine; USS (private pages only) does not."""
    pss = uss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1])
    except OSError:
        pass
    return pss, uss


def pss_kib(pid):
    """Proportional set size of one process in KiB, or 0 when it is gone."""
    return memory_kib(pid)[0]


def tree_memory_kib(pid):
    """PSS and USS of a process and all its descendants (KiB), and how many
    processes that is."""
    pids = [pid] + list(descendants(pid))
    sizes = [memory_kib(p) for p in pids]
    return sum(s[0] for s in sizes), sum(s[1] for s in sizes), len(pids)


class FolderWatch:
    """Names renamed into a folder, as inotify reports them: each save of the
    configuration is one rename of its temporary file onto "config.json"."""

    IN_MOVED_FROM = 0x40
    IN_MOVED_TO = 0x80
    _HEADER = struct.Struct("iIII")  # wd, mask, cookie, len

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        # The kernel merges an event with an identical one queued just before
        # it: the move from the temporary name in between keeps every
        # rename onto the same name apart.
        mask = self.IN_MOVED_FROM | self.IN_MOVED_TO
        if libc.inotify_add_watch(self._fd, os.fsencode(folder), mask) < 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, f"inotify_add_watch {folder}")
        self._names = []

    def moved_in(self):
        """Every name renamed into the folder so far, in order."""
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                break
            offset = 0
            while offset + self._HEADER.size <= len(data):
                _, event, _, length = self._HEADER.unpack_from(data, offset)
                start = offset + self._HEADER.size
                if event & self.IN_MOVED_TO:
                    name = data[start:start + length].split(b"\0", 1)[0]
                    self._names.append(os.fsdecode(name))
                offset = start + length
        return list(self._names)

    def count(self, name):
        return self.moved_in().count(name)

    def close(self):
        os.close(self._fd)


# ---------------------------------------------------------------------------
# The fixture web server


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


# ---------------------------------------------------------------------------
# X11


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_delete_window(wid):
    """Asks a window to close the way a window manager's close button does:
    a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = _XEvent()
        msg = event.xclient
        msg.type = 33  # ClientMessage
        msg.window = wid
        msg.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        msg.format = 32
        msg.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        msg.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, wid, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def _run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30)


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


def click_at(x, y):
    xdotool("mousemove", "--sync", str(x), str(y))
    xdotool("click", "1")


# On the default 1240 x 800 window: the sidebar's workspace rows; a row's
# menu opens at the pointer, its items one below the other.
FIRST_ROW = (120, 119)
ROW_HEIGHT = 53
MENU_ITEM_HEIGHT = 29


def pointer_rests_at(spot):
    """Moves the pointer to spot and lets it rest there: the sidebar takes a
    click only some time after pointer motion over it (see
    test_tray_notify.click_until)."""
    xdotool("mousemove", "--sync", str(spot[0]), str(spot[1]))
    time.sleep(0.3)


def open_row_menu(window, row, item):
    """Opens a workspace row's menu with a right click; returns where its
    item (0-based) is."""
    x, y = FIRST_ROW[0], FIRST_ROW[1] + ROW_HEIGHT * row
    spot = (x + 30, y + 19 + MENU_ITEM_HEIGHT * item)

    def menu_open():
        pointer_rests_at((x, y))
        xdotool("click", "3")
        end = time.monotonic() + 3
        while time.monotonic() < end:
            xdotool("mousemove", "--sync", str(x + 1), str(y))
            # The menu is white where the sidebar is grey.
            if pixel(window, *spot) == (255, 255, 255):
                return True
            time.sleep(0.1)
        return False
    wait_until(menu_open, "the workspace's menu", interval=0)
    return spot


def choose_row_menu_item(window, row, item, done, what):
    """Picks a row menu's item (0-based) until done() holds, opening the menu
    again when the click was lost."""
    def picked():
        pointer_rests_at(open_row_menu(window, row, item))
        xdotool("click", "1")
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if done():
                return True
            time.sleep(0.1)
        return done()
    return wait_until(picked, what, interval=0)


_mount_namespace = []


def read_only_folder(test, folder):
    """Makes folder, which must exist, read-only for the program: by its mode,
    or for root, who writes through any mode, by a read-only mount over it
    in a mount namespace of this process (which the program inherits),
    undone at the end of the test. Skips the test where root may not mount."""
    folder = Path(folder)
    if os.geteuid() != 0:
        folder.chmod(0o555)
        test.addCleanup(folder.chmod, 0o755)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                           ctypes.c_char_p]
    libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
    CLONE_NEWNS, MS_RDONLY, MS_REC, MS_PRIVATE, MNT_DETACH = 0x00020000, 1, 1 << 14, 1 << 18, 2
    if not _mount_namespace:
        # Only this thread moves; the program is started from it.
        if libc.unshare(CLONE_NEWNS) != 0 or libc.mount(None, b"/", None, MS_REC | MS_PRIVATE,
                                                        None) != 0:
            test.skipTest("root may not make a mount namespace here: "
                          + os.strerror(ctypes.get_errno()))
        _mount_namespace.append(True)
    if libc.mount(b"tmpfs", os.fsencode(folder), b"tmpfs", MS_RDONLY, b"size=64k") != 0:
        test.skipTest("cannot mount a read-only tmpfs: " + os.strerror(ctypes.get_errno()))
    test.addCleanup(libc.umount2, os.fsencode(folder), MNT_DETACH)


def pixel(wid, x, y):
    """The colour on screen at (x, y) of a window, as (r, g, b)."""
    out = _run(["import", "-silent", "-window", str(wid), "-crop", f"1x1+{x}+{y}", "-depth", "8",
                "txt:-"]).stdout
    m = re.search(r"#([0-9A-Fa-f]{6})", out)
    return tuple(bytes.fromhex(m.group(1))) if m else None


def x_windows_named(pattern=WINDOW_NAME):
    """Top-level X windows whose name matches, mapped or not, as ids."""
    out = _run(["xwininfo", "-root", "-tree"]).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)":', line)
        if m and pattern.match(m.group(2)):
            found.append(int(m.group(1), 16))
    return found


def x_title(wid):
    out = _run(["xprop", "-id", str(wid), "_NET_WM_NAME", "WM_NAME"]).stdout
    for line in out.splitlines():
        m = re.match(r'^(_NET_WM_NAME|WM_NAME)\([A-Z0-9_]+\) = "(.*)"$', line)
        if m:
            return m.group(2)
    return None


def x_info(wid):
    """Map state and geometry of a window, from xwininfo."""
    out = _run(["xwininfo", "-id", str(wid)]).stdout
    info = {}
    for key, field in (("Absolute upper-left X", "x"), ("Absolute upper-left Y", "y"),
                       ("Width", "width"), ("Height", "height")):
        m = re.search(rf"^\s*{key}:\s*(-?\d+)", out, re.M)
        if m:
            info[field] = int(m.group(1))
    m = re.search(r"Map State:\s*(\w+)", out)
    info["map_state"] = m.group(1) if m else None
    return info


def x_pid(wid):
    out = _run(["xprop", "-id", str(wid), "_NET_WM_PID"]).stdout
    m = re.search(r"= (\d+)", out)
    return int(m.group(1)) if m else None


# ---------------------------------------------------------------------------
# The program


def artifact_dir():
    folder = Path(os.environ.get("LUMARET_ARTIFACT_DIR", SOURCE_DIR / "artifacts" / "e2e"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def program_path():
    path = os.environ.get("LUMARET_TEST_PROGRAM")
    if not path:
        raise RuntimeError("LUMARET_TEST_PROGRAM must name the lumaret-web-test executable")
    return Path(path)


def account(id, name, folder=None, proxy=None, auto_wake=False):
    return {
        "id": id,
        "name": name,
        "folder_name": folder,
        "color": "#0A84FF",
        "proxy": proxy or {"kind": "none", "host": "", "port": "", "username": None,
                           "password": None},
        "auto_wake": auto_wake,
        "backup_dir": None,
        "last_backup_at": None,
    }


def proxy(kind, port, username=None, password=None, host=CHAT_HOST):
    return {"kind": kind, "host": host, "port": str(port), "username": username,
            "password": password}


def app_config(accounts, active=None, **settings):
    return {
        "active_account_id": active if active is not None else (accounts[0]["id"] if accounts else None),
        "accounts": accounts,
        # The periodic rest would otherwise depend on how long a test runs.
        "settings": dict({"auto_sleep_minutes": 0, "notifications_enabled": False}, **settings),
    }


def deployment(server):
    return {
        "chat_start_url": server.start_url,
        "chat_domains": [CHAT_HOST, "chat.e2e.test"],
        "cdn_domain": CDN_HOST,
        "update_base_url": "",
        "update_hosts": [],
    }


FAKE_BROWSER_DESKTOP = """[Desktop Entry]
Type=Application
Name=E2E Fake Browser
Exec={script} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
"""

FAKE_BROWSER_SCRIPT = """#!/bin/sh
# Stands in for the default browser: records what it was asked to open.
printf '%s\\n' "$1" >> '{log}'
"""


class Program:
    """One installation of the program in a folder of its own.

    root/app/<binary> (a copy: the data folder is chosen beside
    /proc/self/exe), root/app/data/config.json, root/deployment.json, and a
    home with its own XDG folders, where a fake default browser is the
    handler of http and https addresses.
    """

    def __init__(self, root, config, deploy, binary=None, extra_env=None):
        self.root = Path(root)
        self.app_dir = self.root / "app"
        self.data_dir = self.app_dir / "data"
        self.data_dir.mkdir(parents=True)
        source = Path(binary) if binary else program_path()
        self.exe = self.app_dir / source.name
        shutil.copy2(source, self.exe)
        (self.data_dir / "config.json").write_text(json.dumps(config, indent=2))
        self.deployment_file = self.root / "deployment.json"
        self.deployment_file.write_text(json.dumps(deploy, indent=2))

        home = self.root / "home"
        self.xdg = {
            "XDG_DATA_HOME": home / ".local" / "share",
            "XDG_CONFIG_HOME": home / ".config",
            "XDG_CACHE_HOME": home / ".cache",
            "XDG_STATE_HOME": home / ".local" / "state",
            "XDG_RUNTIME_DIR": self.root / "runtime",
        }
        for folder in self.xdg.values():
            folder.mkdir(parents=True, exist_ok=True)
        self.xdg["XDG_RUNTIME_DIR"].chmod(0o700)
        self.browser_log_file = self.root / "browser.log"
        self._install_fake_browser()

        self.env = dict(os.environ)
        self.env.update({k: str(v) for k, v in self.xdg.items()})
        self.env.update({
            "HOME": str(home),
            "LUMARET_TEST_DEPLOYMENT": str(self.deployment_file),
            # No desktop proxy settings may leak into the test.
            "GSETTINGS_BACKEND": "memory",
            "GIO_USE_VFS": "local",
        })
        for key in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy",
                    "NO_PROXY", "all_proxy", "ALL_PROXY", "XDG_DATA_DIRS_EXTRA"):
            self.env.pop(key, None)
        self.env.update(extra_env or {})
        self.procs = []
        self.proc = None
        self.window = None

    def _install_fake_browser(self):
        script = self.root / "fake-browser.sh"
        script.write_text(FAKE_BROWSER_SCRIPT.format(log=self.browser_log_file))
        script.chmod(0o755)
        apps = self.xdg["XDG_DATA_HOME"] / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "e2e-fake-browser.desktop").write_text(FAKE_BROWSER_DESKTOP.format(script=script))
        mime = ("[Default Applications]\n"
                "x-scheme-handler/http=e2e-fake-browser.desktop\n"
                "x-scheme-handler/https=e2e-fake-browser.desktop\n")
        (self.xdg["XDG_CONFIG_HOME"] / "mimeapps.list").write_text(mime)

    # -- running

    def start(self, primary=True):
        """Starts a process of the program. A primary start (the default)
        becomes self.proc, which the other methods act on; a second start
        while the first runs passes primary=False."""
        n = len(self.procs)
        out = open(self.root / f"stdout.{n}.log", "wb")
        err = open(self.root / f"stderr.{n}.log", "wb")
        proc = subprocess.Popen([str(self.exe)], cwd=self.root, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        out.close()
        err.close()
        proc.started_at = time.monotonic()
        self.procs.append(proc)
        if primary:
            self.proc = proc
        return proc

    def stderr(self, n=0):
        try:
            return (self.root / f"stderr.{n}.log").read_text(errors="replace")
        except OSError:
            return ""

    def wait_exit(self, proc=None, timeout=DEADLINE):
        proc = proc or self.proc
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout(f"program {proc.pid} did not exit within {timeout} s") from None

    def send_signal(self, sig, proc=None):
        (proc or self.proc).send_signal(sig)

    def running(self, proc=None):
        return (proc or self.proc).poll() is None

    def stop(self):
        """Ends every process still running: SIGTERM, then SIGKILL."""
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)

    # -- the window

    def windows(self):
        """Our program's top-level windows (by name and owning process)."""
        pids = {p.pid for p in self.procs}
        return [w for w in x_windows_named() if x_pid(w) in pids or x_pid(w) is None]

    def wait_window(self, timeout=DEADLINE, mapped=True):
        def find():
            if self.proc.poll() is not None:
                raise AssertionError(f"the program exited with {self.proc.returncode}:\n"
                                     + self.stderr()[-4000:])
            for w in self.windows():
                if not mapped or x_info(w).get("map_state") == "IsViewable":
                    return w
            return None

        self.window = wait_until(find, "the main window", timeout)
        return self.window

    def title(self, wid=None):
        return x_title(wid or self.window)

    def wait_title(self, expected, timeout=DEADLINE):
        return wait_until(lambda: self.title() == expected, f"window title {expected!r} "
                          f"(now {self.title()!r})", timeout)

    def info(self, wid=None):
        return x_info(wid or self.window)

    def close_window(self, wid=None):
        send_delete_window(wid or self.window)

    def screenshot(self, name, wid=None, timeout=DEADLINE):
        """Saves the window (or the whole screen) as artifacts/<name>.png,
        once it shows more than a blank background and has stopped changing
        (views paint some time after their page has loaded)."""
        path = artifact_dir() / f"{name}.png"
        shot = self.root / f"{name}.png"
        target = str(wid or self.window) if (wid or self.window) else "root"
        previous = [None]

        def settled():
            try:
                subprocess.run(["import", "-silent", "-window", target, str(shot)], check=True,
                               timeout=10, capture_output=True)
            except subprocess.TimeoutExpired:
                # Seen once on a loaded machine; the next try went through.
                previous[0] = None
                return False
            fields = _run(["identify", "-format", "%k %#", str(shot)]).stdout.split()
            if len(fields) != 2:
                previous[0] = None
                return False
            same = fields[1] == previous[0]
            previous[0] = fields[1]
            return same and int(fields[0]) > 16

        wait_until(settled, f"a settled picture of {target}", timeout, interval=0.3)
        shutil.copyfile(shot, path)
        return path

    # -- files

    def read_config(self):
        return json.loads((self.data_dir / "config.json").read_text())

    def browser_log(self):
        try:
            return self.browser_log_file.read_text().splitlines()
        except FileNotFoundError:
            return []

    def web_processes(self, folder):
        """Web processes of the view whose browser data lies in folder,
        relative to the data folder ("sidebar_cache", "profiles/<name>")."""
        return web_processes_of(self.proc.pid, self.data_dir / folder)

    def wait_browser_opened(self, url, timeout=DEADLINE):
        wait_until(lambda: url in self.browser_log(), f"the browser to be asked for {url} "
                   f"(log: {self.browser_log()})", timeout)


class Environment:
    """What one test needs: a fixture server, optional proxies, programs in
    temporary folders, and the cleanup of every process any of them left."""

    def __init__(self):
        become_subreaper()
        self.tmp = Path(tempfile.mkdtemp(prefix="lumaret-e2e-"))
        self.server = FixtureServer()
        self._closers = [self.server.close]
        self.programs = []

    def http_proxy(self, name, users):
        ingress = self.server.add_ingress(name)
        p = HttpProxy(name, users, ingress)
        self._closers.append(p.close)
        return p

    def socks5_proxy(self, name, users):
        ingress = self.server.add_ingress(name)
        p = Socks5Proxy(name, users, ingress)
        self._closers.append(p.close)
        return p

    def program(self, config, root_name="p", deploy=None, **kwargs):
        root = Path(tempfile.mkdtemp(prefix=root_name, dir=self.tmp))
        prog = Program(root, config, deploy or deployment(self.server), **kwargs)
        self.programs.append(prog)
        return prog

    def close(self):
        """Stops the programs, ends leftovers; returns what had to be killed."""
        for prog in self.programs:
            prog.stop()
        killed = end_leftovers()
        for close in reversed(self._closers):
            close()
        if not os.environ.get("LUMARET_E2E_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
        return killed


def run_on_private_display(script, argv):
    """Runs this script again under tests/with-display.sh (its own Xvfb and
    session bus) unless it already runs there."""
    if os.environ.get("LUMARET_E2E_WRAPPED") == "1":
        return
    os.environ["LUMARET_E2E_WRAPPED"] = "1"
    wrapper = str(SOURCE_DIR / "tests" / "with-display.sh")
    os.execv(wrapper, [wrapper, "/usr/bin/python3", str(Path(script).resolve()), *argv])


class FloorProgram:
    """The minimal WebKitGTK program (bench/floor) on one address, with a
    home of its own."""

    def __init__(self, root, binary, url, views=1):
        self.root = Path(root)
        home = self.root / "home"
        runtime = self.root / "runtime"
        for folder in (home / ".local" / "share", home / ".config", home / ".cache", runtime):
            folder.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        self.env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local" / "share"),
                        XDG_CONFIG_HOME=str(home / ".config"),
                        XDG_CACHE_HOME=str(home / ".cache"), XDG_RUNTIME_DIR=str(runtime),
                        GSETTINGS_BACKEND="memory")
        self.args = [str(Path(binary).resolve()), *(["--views", str(views)] if views > 1 else []),
                     url]
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.args, cwd=self.root, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        return self.proc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


class ProgramTest(unittest.TestCase):
    """A test in an environment of its own (data folder, stand-in chat site,
    private display and bus); nothing it started may still run after it.
    A test that starts services of its own stops them in its tearDown, after
    its programs, before calling this one's."""

    def setUp(self):
        self.env = Environment()
        self.server = self.env.server

    def tearDown(self):
        killed = self.env.close()
        self.assertEqual(killed, {}, "processes were still running after the test and "
                                     "had to be killed")
