"""End-to-end tests of the shell: the real program (test deployment) under a
private X display and session bus, against local fixture pages and proxies.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \
      /usr/bin/python3 -m unittest -v test_shell.ShellTest.test_cookies_stay_apart_and_persist
from tests/e2e (ctest does exactly that, one test per display).
"""

import json
import signal
import subprocess
import time
import unittest

import harness as h

A = "aaaaaaaaaaa1"
B = "bbbbbbbbbbb2"
C = "ccccccccccc3"

# The sidebar's width in logical pixels; the chat page has the rest.
SIDEBAR_WIDTH = 256
# On the chat page of the default 1240 x 800 window, clear of a dialog
# WebKit centres over it.
PAGE_SPOT = (400, 150)
# The links of e2e_links.html on the default 1240 x 800 window.
LINK_TO_NEW_WINDOW = (SIDEBAR_WIDTH + 790, 655)
LINK_IN_PAGE = (SIDEBAR_WIDTH + 790, 745)


class ShellTest(h.ProgramTest):

    def setUp(self):
        super().setUp()
        self.buses = []  # of private_bus

    def tearDown(self):
        for bus in self.buses:
            bus.terminate()
            bus.wait(15)
        super().tearDown()

    # -- helpers

    def quit(self, program, sig=signal.SIGTERM):
        """Ends the program the way a session log-out does; it must exit 0."""
        program.send_signal(sig)
        self.assertExited0(program)

    def assertExited0(self, program, proc=None):
        code = program.wait_exit(proc)
        n = program.procs.index(proc or program.proc)
        self.assertEqual(code, 0, "exit code; standard error:\n" + program.stderr(n)[-4000:])
        for marker in ("ERROR: AddressSanitizer", "runtime error:"):
            self.assertNotIn(marker, program.stderr(n))

    def start_requests(self, label):
        return self.server.find("/start", label=label)

    def switch_with_the_keyboard(self, program, keys, account_id, focus_at=PAGE_SPOT):
        """Presses a switch shortcut with the focus where a click at
        focus_at puts it (the active page unless told) until the program
        has made account_id the active workspace (it saves that at once).
        A press lost on the way is pressed again; a second one changes
        nothing."""
        end = time.monotonic() + h.DEADLINE
        while True:
            h.click_at(*focus_at)
            h.xdotool("key", keys)
            try:
                h.wait_until(lambda: program.read_config()["active_account_id"] == account_id,
                             f"workspace {account_id} to become the active one", timeout=10)
                return
            except h.Timeout:
                if time.monotonic() >= end:
                    raise

    def click_until_opened(self, program, spot, url):
        """Clicks at spot until the browser is asked for url: a click may be
        lost while the view settles, and one within a second of the last
        opening outside is refused."""
        end = time.monotonic() + h.DEADLINE
        while url not in program.browser_log():
            subprocess.run(["xdotool", "mousemove", "--sync", str(spot[0]), str(spot[1]), "click",
                            "1"], check=True, timeout=30)
            try:
                h.wait_until(lambda: url in program.browser_log(), f"the browser to open {url}",
                             timeout=1.5)
            except h.Timeout:
                if time.monotonic() >= end:
                    raise

    # -- tests

    def test_cookies_stay_apart_and_persist(self):
        self.server.issue_cookies = True
        self.server.default_start = "e2e_cookies.html"
        program = self.env.program(h.app_config(
            [h.account(A, "First", "First"), h.account(B, "Second", "Second", auto_wake=True)],
            active=A))

        # First run: two fresh profiles, so two visits without a cookie.
        program.start()
        program.wait_window()
        first = self.server.wait_for("both first visits", path="/start", count=2)
        self.server.wait_for("both pages", path="/__report", name="cookies_seen", count=2)
        self.assertEqual([r.cookies for r in first], [{}, {}])
        self.assertEqual(len(set(self.server.issued)), 2)
        self.quit(program)
        for folder in ("First", "Second"):
            self.assertTrue((program.data_dir / "profiles" / folder / "EBWebView" /
                             "cookies.sqlite").is_file(), folder)

        # Second run: each workspace brings back its own cookie, and no new
        # one is needed.
        program.start()
        program.wait_window()
        second = self.server.wait_for("both second visits", path="/start", count=4)[2:]
        sids = [r.cookies.get("sid") for r in second]
        self.assertCountEqual(sids, self.server.issued)
        self.assertEqual(len(self.server.issued), 2)
        # The cookies the pages set themselves came back as well.
        reports = [r.query["value"] for r in self.server.wait_for(
            "both pages again", path="/__report", name="cookies_seen", count=4)[2:]]
        for seen_by_page in reports:
            self.assertIn("js_seen=", seen_by_page)
        self.quit(program)

    def test_proxies_use_their_own_credentials(self):
        http = self.env.http_proxy("http", {"alice": "pw-alice"})
        # ':' '@' and '/' must not end the SOCKS5 user information early.
        socks_password = "s:cr@t/w%rd"
        socks = self.env.socks5_proxy("socks", {"bob": socks_password})
        no_password = self.env.http_proxy("nopass", {"carol": "pw-carol"})
        program = self.env.program(h.app_config([
            h.account(A, "Http", "Http", proxy=h.proxy("http", http.port, " alice ", "pw-alice")),
            h.account(B, "Socks", "Socks", auto_wake=True,
                      proxy=h.proxy("socks5", socks.port, "bob", socks_password)),
            h.account(C, "NoPass", "NoPass", auto_wake=True,
                      proxy=h.proxy("http", no_password.port, "carol", None)),
        ], active=A))
        program.start()
        program.wait_window()

        # Both pages load, each through its own proxy.
        self.server.wait_for("the page through the HTTP proxy", path="/loaded", label="http")
        self.server.wait_for("the page through the SOCKS5 proxy", path="/loaded", label="socks")
        chat = self.server.address("direct")
        through = [e for e in http.seen if e["allowed"]]
        self.assertTrue(through)
        for e in through:
            self.assertEqual((e["user"], e["password"]), ("alice", "pw-alice"))
            self.assertEqual((e["host"], e["port"]), chat)
        # The first request has no credentials: they are only an answer to
        # the proxy's challenge.
        self.assertIsNone(http.seen[0]["user"])
        self.assertTrue(socks.seen)
        for e in socks.seen:
            self.assertEqual((e["user"], e["password"], e["allowed"]),
                             ("bob", socks_password, True))
            self.assertEqual((e["host"], e["port"]), chat)

        # A user name without a password installs no credentials: the
        # program leaves the proxy's challenge to WebKit, which asks the
        # person in a dialog over that workspace's page.
        no_password.wait_seen("the first request", lambda e: True)
        self.assertEqual(self.server.find(label="nopass"), [])
        # Nothing went around the proxies.
        self.assertEqual(self.start_requests("direct"), [])
        # Shown, the dialog takes what a person types. WebKit only opens it
        # once the program has had its say on the challenge, so whatever the
        # program could have answered reaches the proxy before the typed
        # answer does.
        self.switch_with_the_keyboard(program, "alt+3", C)

        def dialog_or_answer():
            return (any(e["user"] is not None for e in no_password.seen)
                    or max(h.pixel(program.window, *PAGE_SPOT) or (255,)) < 200)

        # The page dims behind the dialog; the view has the keyboard focus,
        # and Tab takes it into the dialog's first field.
        h.wait_until(dialog_or_answer, "WebKit's dialog over the page")
        self.assertTrue(all(e["user"] is None for e in no_password.seen), no_password.seen)
        for key in ("Tab", "carol", "Tab", "pw-carol", "Return"):
            h.xdotool("key" if key in ("Tab", "Return") else "type", key)
        no_password.wait_seen("an answer to the challenge", lambda e: e["user"] is not None)
        seen = list(no_password.seen)
        first = next(i for i, e in enumerate(seen) if e["user"] is not None)
        self.assertEqual((seen[first]["user"], seen[first]["password"], seen[first]["allowed"]),
                         ("carol", "pw-carol", True), seen)
        self.assertTrue(first > 0 and all(e["user"] is None for e in seen[:first]), seen)
        self.server.wait_for("the page through the typed credentials", path="/loaded",
                             label="nopass")
        self.quit(program)

    def test_outside_links_open_in_the_browser_and_the_page_stays(self):
        self.server.default_start = "e2e_links.html"
        program = self.env.program(h.app_config([h.account(A, "Links", "Links")]))
        program.start()
        program.wait_window()
        foreign = self.server.origin("foreign")

        # A click on a link to a new window and one on a link in the page
        # both go to the default browser ...
        self.server.wait_report("ready")
        self.click_until_opened(program, LINK_TO_NEW_WINDOW,
                                f"{foreign}/e2e_external.html?via=blank")
        self.click_until_opened(program, LINK_IN_PAGE, f"{foreign}/e2e_external.html?via=link")
        # ... while the page that held them keeps running where it was.
        beats = len(self.server.reports("alive"))
        self.server.wait_for("the page to keep running", path="/__report", name="alive",
                             count=beats + 4)
        start = self.server.start_url
        for beat in self.server.reports("alive"):
            self.assertTrue(beat.endswith(" " + start), beat)
        self.assertEqual(self.server.reports("external_ran", label="foreign"), [])
        self.assertEqual(self.server.reports("external_ran"), [])

        # An iframe of another site is the page's own business and loads.
        self.server.wait_report("frame_ran", label="foreign")
        # Pop-ups of the chat site and empty ones are allowed.
        self.assertEqual(self.server.wait_report("blank_popup"), ["window"])
        self.assertEqual(self.server.wait_report("same_site_popup"), ["window"])
        self.server.wait_report("popup_ran", label="direct")
        self.assertEqual(sorted(set(program.browser_log())),
                         [f"{foreign}/e2e_external.html?via=blank",
                          f"{foreign}/e2e_external.html?via=link"])
        # The whole screen: the two pop-ups lie over the main window.
        program.screenshot("links_and_popups", wid="root")
        self.quit(program)
        # For the record: the refusal comes with the response, so the
        # outside server may have been asked once by the view.
        asked = self.server.find("/e2e_external.html", label="foreign")
        print(f"outside page requested by the view {len(asked)} time(s)")

    def test_permissions(self):
        # Camera and microphone are granted (no devices exist here, so the
        # page only learns that none fits); anything else keeps WebKit's
        # default, which refuses geolocation outright.
        self.server.default_start = "e2e_permissions.html"
        program = self.env.program(h.app_config([h.account(A, "Only", "Only")]))
        program.start()
        program.wait_window()
        self.assertEqual(self.server.wait_report("geolocation"), ["error-1"])
        for kind in ("camera", "microphone"):
            self.assertNotIn("NotAllowedError", self.server.wait_report(kind))
        self.quit(program)

    def test_background_unread_count_reaches_the_window_title(self):
        http = self.env.http_proxy("http", {"alice": "pw-alice"})
        # Only the background workspace (behind the proxy) gets the page
        # whose title announces three unread messages.
        self.server.start_pages = {"http": "e2e_unread.html"}
        program = self.env.program(h.app_config([
            h.account(A, "Active", "Active"),
            h.account(B, "Background", "Background", auto_wake=True,
                      proxy=h.proxy("http", http.port, "alice", "pw-alice")),
        ], active=A))
        program.start()
        program.wait_window()
        self.server.wait_for("the active page", path="/loaded", label="direct")
        program.wait_title("(3) Lumaret Web")
        self.assertEqual(len(self.start_requests("http")), 1)
        # The active page is the one on screen.
        program.screenshot("background_unread")
        self.quit(program)

    def test_second_start_shows_the_hidden_window(self):
        program = self.env.program(h.app_config([h.account(A, "Only", "Only")]))
        program.start()
        window = program.wait_window()
        self.server.wait_for("the page", path="/loaded")
        subprocess.run(["xdotool", "windowunmap", "--sync", str(window)], check=True, timeout=30)
        h.wait_until(lambda: program.info()["map_state"] == "IsUnMapped", "the window to hide")

        began = time.monotonic()
        second = program.start(primary=False)
        self.assertExited0(program, second)
        print(f"second start handed over and exited in {time.monotonic() - began:.2f} s")
        h.wait_until(lambda: program.info()["map_state"] == "IsViewable",
                     "the first window to be shown again")
        self.assertTrue(program.running())
        # One window, owned by the first process.
        windows = h.x_windows_named()
        self.assertEqual(windows, [window])
        self.assertEqual(h.x_pid(window), program.proc.pid)
        # The second process loaded no page either.
        self.assertEqual(len(self.start_requests("direct")), 1)
        self.quit(program)

    def private_bus(self):
        """Starts a session bus of the test's own, that can start no service;
        returns its address. It ends before the test's check for leftover
        processes."""
        folder = self.env.tmp / "other-bus"
        folder.mkdir()
        config = folder / "bus.conf"
        config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork",
                                "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)

        address = bus.stdout.readline().strip()
        bus.stdout.close()
        self.buses.append(bus)
        return address


    def test_a_second_start_in_another_session_never_runs_beside_the_first(self):
        program = self.env.program(h.app_config([h.account(A, "First", "First"),
                                                 h.account(B, "Second", "Second")]))
        program.start()
        window = program.wait_window()
        self.server.wait_for("the page", path="/loaded")
        saved = (program.data_dir / "config.json").read_bytes()

        # Another bus and no runtime folder: a sudo shell, another login.
        first_env = program.env
        program.env = dict(first_env, DBUS_SESSION_BUS_ADDRESS=self.private_bus())
        del program.env["XDG_RUNTIME_DIR"]
        second = program.start(primary=False)
        program.env = first_env
        n = program.procs.index(second)

        # It says why it does not start, and leaves once that is read.
        def message():
            if second.poll() is not None:
                raise AssertionError(f"the second start exited with {second.returncode}:\n"
                                     + program.stderr(n)[-4000:])
            return next((w for w in h.x_windows_named() if h.x_pid(w) == second.pid), None)

        dialog = h.wait_until(message, "the second start's message")
        self.assertIn("cannot be reached from here", program.stderr(n))
        self.assertIn(str(program.data_dir), program.stderr(n))
        h.send_delete_window(dialog)
        self.assertExited0(program, second)

        # One program, one window, one page, and the file as the first left it.
        self.assertTrue(program.running())
        self.assertEqual(h.x_windows_named(), [window])
        self.assertEqual(len(self.start_requests("direct")), 1)
        self.assertEqual((program.data_dir / "config.json").read_bytes(), saved)
        self.quit(program)
        self.assertEqual([a["id"] for a in program.read_config()["accounts"]], [A, B])

    def test_quitting_saves_the_window_placement(self):
        ways = {
            "window closed": lambda p: p.close_window(),
            "SIGTERM": lambda p: p.send_signal(signal.SIGTERM),
            "SIGINT": lambda p: p.send_signal(signal.SIGINT),
        }
        for close_to_tray in (True, False):
            for way, quit in ways.items():
                if close_to_tray and way != "window closed":
                    continue
                with self.subTest(way=way, close_to_tray=close_to_tray):
                    self._quit_and_check_placement(quit, close_to_tray)

    def _quit_and_check_placement(self, quit, close_to_tray):
        self.server.default_start = "e2e_sized.html"
        http = self.env.http_proxy(f"http{len(self.env.programs)}", {"alice": "plain-secret"})
        config = h.app_config([h.account(A, "Only", "Only", proxy=h.proxy(
            "http", http.port, "alice", "plain-secret"))], close_to_tray=close_to_tray)
        program = self.env.program(config)
        program.start()
        window = program.wait_window()
        self.wait_loop_running(program)
        # Moved first: the resize that follows is handled after the move, and
        # the page reports when its view got the new size.
        reports = len(self.server.reports("size"))
        subprocess.run(["xdotool", "windowmove", "--sync", str(window), "30", "40"],
                       check=True, timeout=30)
        subprocess.run(["xdotool", "windowsize", "--sync", str(window), "1000", "700"],
                       check=True, timeout=30)
        geometry = program.info()
        self.assertEqual((geometry["x"], geometry["y"], geometry["width"], geometry["height"]),
                         (30, 40, 1000, 700))
        self.wait_view_size(reports, 1000 - SIDEBAR_WIDTH, 700)
        # Without a tray (there is no StatusNotifierWatcher on this bus)
        # closing quits, whatever close_to_tray says.
        quit(program)
        self.assertExited0(program)

        saved = program.read_config()
        self.assertEqual(saved["settings"]["window_bounds"],
                         {"x": 30, "y": 40, "width": geometry["width"],
                          "height": geometry["height"], "maximized": False})
        self.assertEqual([a["id"] for a in saved["accounts"]], [A])
        # The save protects the password that was written in plain text.
        password = saved["accounts"][0]["proxy"]["password"]
        self.assertTrue(password.startswith("dpapi:"), password)
        self.assertNotIn("plain-secret", (program.data_dir / "config.json").read_text())

    def test_saved_placement_is_restored(self):
        self.server.default_start = "e2e_sized.html"
        cases = [
            # saved bounds -> (x, y, width, height) on screen
            ({"x": 30, "y": 40, "width": 1000, "height": 700, "maximized": False},
             (30, 40, 1000, 700)),
            # A monitor left of the primary one: clamped to the screen's edge.
            ({"x": -1900, "y": 20, "width": 900, "height": 600, "maximized": False},
             (0, 20, 900, 600)),
            # Far off every screen: back on the one there is.
            ({"x": 32767, "y": 32767, "width": 1000, "height": 700, "maximized": False},
             (1280 - 1000, 800 - 700, 1000, 700)),
            # Too small to be trusted: the default size.
            ({"x": 30, "y": 40, "width": 800, "height": 519, "maximized": True},
             (None, None, 1240, 800)),
        ]
        for bounds, (x, y, width, height) in cases:
            with self.subTest(bounds=bounds):
                reports = len(self.server.reports("size"))
                program = self.env.program(h.app_config([h.account(A, "Only", "Only")],
                                                        window_bounds=bounds))
                program.start()
                program.wait_window()
                info = program.info()
                self.assertEqual((info["width"], info["height"]), (width, height))
                if x is not None:
                    self.assertEqual((info["x"], info["y"]), (x, y))
                # The chat page fills the window beside the sidebar.
                self.wait_view_size(reports, width - SIDEBAR_WIDTH, height)
                self.wait_loop_running(program)
                self.quit(program)

    def test_quitting_right_after_a_resize_saves_the_new_size(self):
        # The quit may be handled before GTK's next layout pass; the size
        # recorded must still be the window's new one.
        self.server.default_start = "e2e_sized.html"
        program = self.env.program(h.app_config([h.account(A, "Only", "Only")]))
        program.start()
        window = program.wait_window()
        self.wait_loop_running(program)
        for width, height in ((1000, 700), (1100, 720)):
            with self.subTest(size=(width, height)):
                subprocess.run(["xdotool", "windowsize", "--sync", str(window), str(width),
                                str(height)], check=True, timeout=30)
        program.send_signal(signal.SIGTERM)
        self.assertExited0(program)
        bounds = program.read_config()["settings"]["window_bounds"]
        self.assertEqual((bounds["width"], bounds["height"]), (1100, 720))

    def test_sigterm_as_soon_as_the_window_shows_still_quits_cleanly(self):
        # A log-out can come at any moment, also while the views are still
        # being created: the program must quit normally and save, not die
        # of the signal.
        program = self.env.program(h.app_config([h.account(A, "Only", "Only")]))
        program.start()
        program.wait_window()
        self.quit(program)
        self.assertIn("window_bounds", program.read_config()["settings"])

    def test_shortcuts_work_with_the_focus_in_the_sidebar(self):
        # The window takes its shortcuts before the view with the focus:
        # the sidebar's page has no bridge to see them.
        program = self.env.program(h.app_config(
            [h.account(A, "First", "First"), h.account(B, "Second", "Second")], active=A),
            accessible=True)
        program.start()
        program.wait_window()
        self.server.wait_for("the first page", path="/loaded")
        # Empty sidebar, halfway between the last row and the dock.
        row = program.sidebar.row("Second").screen
        dock = program.sidebar.find(id="btnBackupAll").screen
        below_the_rows = (row.centre[0], (row.y + row.height + dock.y) // 2)
        self.switch_with_the_keyboard(program, "alt+2", B, focus_at=below_the_rows)
        self.switch_with_the_keyboard(program, "alt+1", A, focus_at=below_the_rows)
        self.quit(program)

    def test_a_page_cannot_switch_workspaces_but_a_key_press_can(self):
        # Whatever a page's script sends or dispatches is no key press: the
        # user's typing must not move to another account behind their back.
        self.server.default_start = "e2e_forged_switch.html"
        program = self.env.program(h.app_config(
            [h.account(A, "First", "First"), h.account(B, "Second", "Second")], active=A))
        program.start()
        program.wait_window()
        self.server.wait_for("the forging page", path="/loaded")
        self.server.open_gate("forge")
        self.server.wait_report("forged")
        program.wait_title("(4) Lumaret Web")  # everything the page sent was read
        self.quit(program)
        saved = program.read_config()
        self.assertEqual(saved["active_account_id"], A)
        self.assertFalse(saved["settings"].get("sidebar_collapsed", False))
        self.assertEqual(len(self.server.find("/start")), 1, "the second workspace was opened")

        # The user's own press still switches.
        self.server.default_start = "e2e_plain.html"
        program.start()
        program.wait_window()
        self.server.wait_for("the first page again", path="/loaded", count=2)
        self.switch_with_the_keyboard(program, "alt+2", B)
        self.quit(program)

    def test_zoom_set_by_keys_is_back_after_a_restart(self):
        self.server.default_start = "e2e_sized.html"
        config = h.app_config([h.account(A, "First", "First"), h.account(B, "Second", "Second")])
        program = self.env.program(config)
        program.start()
        program.wait_window()
        self.wait_loop_running(program)
        first = self.server.wait_report("size")[0]
        width, height = (int(n) for n in first.split("x"))
        zoom_file = program.data_dir / "zoom.json"

        def level():
            try:
                return json.loads(zoom_file.read_text()).get(A, 100)
            except (OSError, ValueError):
                return 100

        # Towards 130 %, one press at a time: a press lost while the view
        # settles is pressed again, one that comes late is answered by the
        # opposite key.
        end = time.monotonic() + h.DEADLINE
        while level() != 130:
            if time.monotonic() >= end:
                raise h.Timeout(f"zoom.json never held 130 for {A} (now {level()})")
            before = level()
            h.click_at(*PAGE_SPOT)
            h.xdotool("key", "ctrl+equal" if before < 130 else "ctrl+minus")
            try:
                h.wait_until(lambda: level() != before, "the zoom to change", timeout=5)
            except h.Timeout:
                pass
        # The page lays out at 130 %.
        self.wait_size_near(0, width / 1.3, height / 1.3)
        self.quit(program)
        self.assertEqual(json.loads(zoom_file.read_text()), {A: 130})
        # The configuration keeps its own fields only.
        saved = program.read_config()
        self.assertEqual(sorted(saved["accounts"][0]), sorted(h.account(A, "First", "First")))

        reports = len(self.server.reports("size"))
        program.start()
        program.wait_window()
        self.wait_loop_running(program)
        # The first page of the new run loads at 130 %.
        self.wait_size_near(reports, width / 1.3, height / 1.3)
        # It never showed at 100 % first.
        new_run = self.server.reports("size")[reports:]
        self.assertNotIn(first, new_run)
        self.quit(program)
        self.assertEqual(json.loads(zoom_file.read_text()), {A: 130})

    def wait_size_near(self, before, width, height):
        """The page reports a size within a pixel of width x height (CSS
        pixels at a zoom round either way)."""
        def near():
            for report in self.server.reports("size")[before:]:
                w, hh = (int(n) for n in report.split("x"))
                if abs(w - width) <= 1 and abs(hh - height) <= 1:
                    return True
            return False

        h.wait_until(near, f"the page to report about {width:.0f}x{height:.0f} "
                     f"(reports: {self.server.reports('size')[before:]})")

    def wait_loop_running(self, program):
        """The page's "(1) …" title reaches the window only through the
        program's event loop, whose signal handlers are then in place."""
        program.wait_title("(1) Lumaret Web")

    def wait_view_size(self, before, width, height):
        expected = f"{width}x{height}"
        h.wait_until(lambda: expected in self.server.reports("size")[before:],
                     f"the page to report {expected} "
                     f"(reports: {self.server.reports('size')[before:]})")


if __name__ == "__main__":
    unittest.main()
