"""End-to-end tests of pages that come back by themselves: a killed web
process (of the active workspace, of a background one, of the sidebar), a
chat service that cannot be reached yet, a proxy that refuses its password
and a certificate nobody trusts.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \\
      /usr/bin/python3 -m unittest -v test_recovery.RecoveryTest.test_killed_sidebar_comes_back
from tests/e2e (ctest does exactly that, one test per display).
"""

import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness as h

A = "aaaaaaaaaaa1"
B = "bbbbbbbbbbb2"

# A killed page is back within this long.
BACK_WITHIN = 3.0
# The program's log, info lines included, for what it did about a failure
# (GLib writes those to standard output).
VERBOSE = {"G_MESSAGES_DEBUG": "lumaret-workspaces"}


def free_port():
    """A loopback port nothing listens on (until the test binds it)."""
    with socket.socket() as s:
        s.bind((h.CHAT_HOST, 0))
        return s.getsockname()[1]


class TlsServer:
    """An HTTPS server on 127.0.0.1 with a self-signed certificate the
    program has no reason to trust. Records every connection: when it came
    and whether the client went on past the handshake (trusted it)."""

    def __init__(self, folder):
        cert, key = folder / "cert.pem", folder / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", str(key), "-out", str(cert)],
                       check=True, capture_output=True, timeout=60)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.lock = threading.Lock()
        self.connections = []  # (monotonic time, handshake completed)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((h.CHAT_HOST, 0))
        self.sock.listen(16)
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def start_url(self):
        return f"https://{h.CHAT_HOST}:{self.sock.getsockname()[1]}/start"

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        at = time.monotonic()
        conn.settimeout(15)
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
            trusted = True
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            tls.close()
        except (ssl.SSLError, OSError):
            trusted = False
            conn.close()
        with self.lock:
            self.connections.append((at, trusted))

    def seen(self):
        with self.lock:
            return list(self.connections)

    def close(self):
        self.closed = True
        self.sock.close()



def switch_by_clicking_row(program, name, workspace_id):
    """Clicks the row `name` until the configuration says `workspace_id` is
    active: the view takes clicks once the pointer moved over its page, so
    each try moves it by a pixel first."""
    end = time.monotonic() + h.DEADLINE
    n = 0
    while program.read_config()["active_account_id"] != workspace_id:
        if time.monotonic() > end:
            raise h.Timeout(f"the row {name} to switch")
        n += 1
        x, y = program.sidebar.row(name).centre
        h.xdotool("mousemove", "--sync", str(x + n % 2), str(y))
        time.sleep(0.2)
        h.xdotool("click", "1")
        time.sleep(0.2)

class RecoveryTest(h.ProgramTest):

    # -- helpers

    def quit(self, program):
        program.send_signal(signal.SIGTERM)
        code = program.wait_exit()
        self.assertEqual(code, 0, "exit code; standard error:\n" + program.stderr()[-4000:])
        for marker in ("ERROR: AddressSanitizer", "runtime error:"):
            self.assertNotIn(marker, program.stderr())

    def log(self, program):
        try:
            out = (program.root / "stdout.0.log").read_text(errors="replace")
        except OSError:
            out = ""
        return out + program.stderr()

    def wait_log(self, program, text, count=1, timeout=h.DEADLINE):
        h.wait_until(lambda: self.log(program).count(text) >= count,
                     f"{count} log line(s) {text!r}", timeout)

    def web_process(self, program, folder, other_than=None):
        """The one web process of folder's view; with other_than, one that
        is not that one (a killed process is listed until it is gone)."""
        def one():
            found = program.web_processes(folder)
            return found[0] if len(found) == 1 and found[0] != other_than else None
        return h.wait_until(one, f"the one web process of {folder}")

    def kill(self, program, folder):
        """SIGKILLs the web process of the view of folder; returns its pid and
        the moment it was killed."""
        pid = self.web_process(program, folder)
        os.kill(pid, signal.SIGKILL)
        return pid, time.monotonic()

    def assertBackWithin(self, killed_at, requests, what):
        late = requests[-1].time - killed_at
        self.assertLess(late, BACK_WITHIN, f"{what} came back after {late:.1f} s")

    # -- a killed web process

    def test_killed_active_workspace_comes_back(self):
        program = self.env.program(h.app_config([h.account(A, "Active", "Active")]))
        program.start()
        program.wait_window()
        self.server.wait_for("the page", path="/loaded")
        pid, killed_at = self.kill(program, "profiles/Active")
        again = self.server.wait_for("the page again", path="/start", count=2,
                                     timeout=BACK_WITHIN + 2)
        self.assertBackWithin(killed_at, again, "the active page")
        self.server.wait_for("the page to load again", path="/loaded", count=2)
        new = self.web_process(program, "profiles/Active")
        self.assertNotEqual(new, pid)
        self.assertIn(f"The web process of workspace {A} ended (crashed or killed); "
                      "loading its page again", program.stderr())
        program.screenshot("killed_active_back")
        self.quit(program)

    def test_killed_background_workspace_comes_back(self):
        http = self.env.http_proxy("http", {"alice": "pw-alice"})
        program = self.env.program(h.app_config([
            h.account(A, "Active", "Active"),
            h.account(B, "Background", "Background", auto_wake=True,
                      proxy=h.proxy("http", http.port, "alice", "pw-alice")),
        ], active=A))
        program.start()
        program.wait_window()
        self.server.wait_for("the background page", path="/loaded", label="http")
        self.server.wait_for("the active page", path="/loaded", label="direct")
        _, killed_at = self.kill(program, "profiles/Background")
        again = self.server.wait_for("the background page again", path="/start", label="http",
                                     count=2, timeout=BACK_WITHIN + 2)
        self.assertBackWithin(killed_at, again, "the background page")
        self.server.wait_for("it to load again", path="/loaded", label="http", count=2)
        # Through its own proxy again, and the active page was left alone.
        self.assertEqual(len(self.server.find("/start", label="direct")), 1)
        self.assertEqual(len(self.server.find("/start", label="http")), 2)
        self.quit(program)

    def test_killed_sidebar_comes_back(self):
        # The first workspace announces three unread messages.
        self.server.default_start = "e2e_unread.html"
        program = self.env.program(h.app_config([h.account(A, "One", "One"),
                                                 h.account(B, "Two", "Two")], active=A),
                                   accessible=True)
        program.start()
        program.wait_window()
        program.wait_title("(3) Lumaret Web")
        old, killed_at = self.kill(program, "sidebar_cache")
        new = self.web_process(program, "sidebar_cache", other_than=old)
        self.assertNotEqual(new, old)
        self.assertLess(time.monotonic() - killed_at, BACK_WITHIN,
                        "the sidebar's page runs again")
        self.assertIn("The sidebar's web process ended", program.stderr())
        # The new page has the list again (an empty page has no row to
        # click) and takes commands: a click on the second row switches.
        switch_by_clicking_row(program, "Two", B)
        program.screenshot("killed_sidebar_back")
        # The badge is back as well: its red pill, looked at either side of
        # the count's text.
        box = program.sidebar.badge("One").window
        spots = ((box.x - 3, box.centre[1]), (box.x + box.width + 3, box.centre[1]))
        badge = [h.pixel(program.window, *spot) for spot in spots]
        self.assertTrue(all(p and p[0] > 200 and p[1] < 120 and p[2] < 120 for p in badge),
                        badge)
        self.quit(program)

    # -- a chat page that never shows

    def test_the_sidebar_comes_when_the_chat_page_never_does(self):
        for first_use in (False, True):
            # The start page's answer is held until the program has quit.
            gate = f"never-{first_use}"
            deploy = dict(h.deployment(self.server),
                          chat_start_url=self.server.origin() + f"/__gate?name={gate}")
            with self.subTest(first_use=first_use):
                program = self.env.program(h.app_config([h.account(A, "One", "One"),
                                                         h.account(B, "Two", "Two")], active=A),
                                           deploy=deploy, accessible=True)
                if first_use:
                    (program.data_dir / "config.json").unlink()
                held = len(self.server.find("/__gate"))
                program.start()
                program.wait_window()
                self.server.wait_for("the held start page", path="/__gate", count=held + 1)
                if first_use:
                    # The one new workspace is listed.
                    program.sidebar.row("Workspace 1")
                    program.screenshot("sidebar_without_chat_page_first_use")
                else:
                    # The list takes commands: a click on the second row
                    # switches.
                    switch_by_clicking_row(program, "Two", B)
                    program.screenshot("sidebar_without_chat_page")
                self.assertEqual(self.server.find("/loaded"), [])
                self.quit(program)
                self.server.open_gate(gate)

    # -- pages that cannot be loaded

    def test_offline_page_then_the_chat_page_by_itself(self):
        port = free_port()
        deploy = h.deployment(self.server)
        deploy["chat_start_url"] = f"http://{h.CHAT_HOST}:{port}/start"
        program = self.env.program(h.app_config([h.account(A, "Offline", "Offline")]),
                                   deploy=deploy, extra_env=VERBOSE)
        program.start()
        program.wait_window()
        self.wait_log(program, f"Workspace {A} could not load its page (offline)")
        program.screenshot("offline_page")
        # The service comes up; the next retry (5 s after the failure at
        # the latest) finds it.
        up = time.monotonic()
        self.server.add_ingress("late", port=port)
        loaded = self.server.wait_for("the chat page by itself", path="/loaded", label="late",
                                      timeout=15)
        self.assertLess(loaded[0].time - up, 5.0 + BACK_WITHIN)
        self.assertIn(f"Trying the page of workspace {A} again", self.log(program))
        self.quit(program)

    def test_proxies_refusing_the_password_get_the_proxy_page_and_are_retried(self):
        http = self.env.http_proxy("http", {"alice": "right"})
        socks = self.env.socks5_proxy("socks", {"bob": "right"})
        program = self.env.program(h.app_config([
            h.account(A, "Http", "Http", proxy=h.proxy("http", http.port, "alice", "wrong")),
            h.account(B, "Socks", "Socks", auto_wake=True,
                      proxy=h.proxy("socks5", socks.port, "bob", "wrong")),
        ], active=A), extra_env=VERBOSE)
        program.start()
        program.wait_window()
        for id in (A, B):
            self.wait_log(program,
                          f"Workspace {id} could not load its page (proxy refused the credentials)")
        program.screenshot("proxy_refused_page")
        # The wrong password went to each proxy, and is tried again by itself.
        before = {p.name: len(p.seen) for p in (http, socks)}
        self.assertIn("alice", [e["user"] for e in http.seen])
        self.assertIn("bob", [e["user"] for e in socks.seen])
        for id in (A, B):
            self.wait_log(program, f"Trying the page of workspace {id} again", timeout=15)
        for p in (http, socks):
            h.wait_until(lambda: len(p.seen) > before[p.name], f"the retry at the proxy {p.name}")
        self.assertEqual(self.server.find(label="http"), [])
        self.assertEqual(self.server.find(label="socks"), [])
        self.quit(program)

    def test_an_untrusted_certificate_gets_its_page_and_no_retry(self):
        tls = TlsServer(self.env.tmp)
        self.addCleanup(tls.close)
        deploy = h.deployment(self.server)
        deploy["chat_start_url"] = tls.start_url
        # The second workspace fails in another way, which is retried: its
        # retries tell how long the first had to be retried too.
        control = self.env.http_proxy("control", {"carol": "right"})
        program = self.env.program(h.app_config([
            h.account(A, "Secure", "Secure"),
            h.account(B, "Control", "Control", auto_wake=True,
                      proxy=h.proxy("http", control.port, "carol", "wrong")),
        ], active=A), deploy=deploy, extra_env=VERBOSE)
        program.start()
        program.wait_window()
        self.wait_log(program, f"Workspace {A} could not load its page (untrusted certificate)")
        program.screenshot("certificate_page")
        # Two automatic retries of the other one: 5 and 10 s after its
        # failures.
        self.wait_log(program, f"Trying the page of workspace {B} again", count=2, timeout=40)
        seen = tls.seen()
        self.assertTrue(seen)
        self.assertFalse(any(trusted for _, trusted in seen), seen)
        first = seen[0][0]
        self.assertTrue(all(at - first < 3.0 for at, _ in seen),
                        f"connections {[round(at - first, 1) for at, _ in seen]} s after the first")
        self.assertNotIn(f"Trying the page of workspace {A} again", self.log(program))
        self.quit(program)


if __name__ == "__main__":
    unittest.main()
