"""End-to-end tests of the tray icon and the desktop notifications: the real
program (test deployment) under a private X display and session bus, with a
tray (a StatusNotifierWatcher) and a notification server (python3-dbusmock)
on that bus, both started before the program, as a desktop session would.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \
      /usr/bin/python3 -m unittest -v test_tray_notify.TrayNotifyTest.test_tray_menu_in_english
from tests/e2e (ctest does exactly that, one test per display).
"""

import json
import signal
import struct
import subprocess
import time
import unittest
import zipfile
from pathlib import Path

import desktop_bus as d
import harness as h

A = "aaaaaaaaaaa1"
B = "bbbbbbbbbbb2"

MENU_LABELS = {
    "en": ["Open Lumaret Web", "Back up all to Cloud", "Refresh background tabs", "",
           "Quit Lumaret Web"],
    "vi": ["Mở Lumaret Web", "Sao lưu tất cả lên Cloud", "Làm mới phiên nền", "",
           "Thoát hoàn toàn"],
}
UNREAD_TOOLTIP = {"en": "Lumaret Web — {} unread messages",
                  "vi": "Lumaret Web — {} tin nhắn chưa đọc"}
NEW_MESSAGE = {"en": ("New message", "You have a new message"),
               "vi": ("Tin nhắn mới", "Bạn có tin nhắn mới")}

# The language buttons' labels, each in its own language.
LANGUAGE_BUTTON = {"en": "English", "vi": "Tiếng Việt"}
# Somewhere inside the active workspace's page.
PAGE_SPOT = (700, 400)


def png_size(path):
    data = Path(path).read_bytes()[:24]
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", data[16:24])


class TrayNotifyTest(h.ProgramTest):
    def setUp(self):
        super().setUp()
        self.desktop = d.DesktopServices(self.env.tmp)

    def tearDown(self):
        # The program first (it talks to the services), then the services,
        # then whatever else is left.
        for program in self.env.programs:
            program.stop()
        self.desktop.stop()
        super().tearDown()

    # -- helpers

    def assertExited0(self, program):
        code = program.wait_exit()
        n = program.procs.index(program.proc)
        self.assertEqual(code, 0, "exit code; standard error:\n" + program.stderr(n)[-4000:])
        for marker in ("ERROR: AddressSanitizer", "runtime error:"):
            self.assertNotIn(marker, program.stderr(n))

    def hide_window(self, program):
        subprocess.run(["xdotool", "windowunmap", "--sync", str(program.window)], check=True,
                       timeout=30)
        h.wait_until(lambda: program.info()["map_state"] == "IsUnMapped", "the window to hide")

    def click_shows_the_workspace(self, program, server, notification_id, account_id):
        """With the window hidden, a click on the notification shows it with
        account_id's workspace active."""
        self.hide_window(program)
        server.click(notification_id)
        h.wait_until(lambda: program.info()["map_state"] == "IsViewable",
                     "the window to be shown")
        h.wait_until(lambda: program.read_config()["active_account_id"] == account_id,
                     "the clicked workspace to become the active one")

    def quit(self, program):
        program.send_signal(signal.SIGTERM)
        self.assertExited0(program)

    def start(self, accounts, accessible=False, **settings):
        program = self.env.program(h.app_config(accounts, **settings), accessible=accessible)
        program.start()
        program.wait_window()
        return program

    def wait_prop(self, item, name, expected):
        return h.wait_until(lambda: item.prop(name) == expected,
                            f"tray {name} {expected!r} (now {item.prop(name)!r})")

    def labels(self, item):
        return [row["label"] for row in item.wait_menu()]

    def tray_files(self, program):
        folder = program.xdg["XDG_RUNTIME_DIR"] / "lumaret-web-tray"
        return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []

    def switch_language_in_sidebar(self, program, language):
        """Opens the sidebar's settings, picks the language and saves, all
        with the pointer, as a person would."""
        self.assertEqual((program.info()["width"], program.info()["height"]), (1240, 800))
        sidebar = program.sidebar

        def picked():
            # The picked button turns white (looked at left of its label).
            box = button.window
            return (h.settings_dialog_shown(program)
                    and h.pixel(program.window, box.x + 4, box.centre[1]) == h.WHITE)

        try:
            h.click_until(sidebar.find(id="btnSettings").centre,
                          lambda: h.settings_dialog_shown(program), "the settings dialog")
            button = sidebar.find(name=LANGUAGE_BUTTON[language])
            h.click_until(button.centre, picked, f"the language {language!r} to be picked")
            h.click_until(sidebar.find(id="btnSetSave").centre,
                          lambda: program.read_config()["settings"].get("language") == language,
                          f"the sidebar to save the language {language!r}")
        except h.Timeout as e:
            # As it is, not once it settles: the failure may be that it never does.
            shot = h.artifact_dir() / f"language_switch_{language}_failed.png"
            subprocess.run(["import", "-silent", "-window", "root", str(shot)], timeout=30)
            saved = program.read_config()["settings"].get("language")
            raise h.Timeout(f"{e} (saved language: {saved!r}; screen: {shot})") from None

    def switch_notifications_in_sidebar(self, program, enabled):
        """Opens the sidebar's settings, sets the notifications switch and
        saves, all with the pointer."""
        self.assertEqual((program.info()["width"], program.info()["height"]), (1240, 800))
        sidebar = program.sidebar

        def switched_on():
            # The switch's left end: its green track while on, its white
            # knob while off. Its check box is transparent over it.
            box = switch.window
            r, g, b = h.pixel(program.window, box.x + 7, box.centre[1])
            return g > 150 and r < 120 and b < 150

        h.click_until(sidebar.find(id="btnSettings").centre,
                      lambda: h.settings_dialog_shown(program), "the settings dialog")
        switch = sidebar.find(id="setNotif", shown=False)
        if switched_on() != enabled:
            h.click_until((switch.screen.x + 7, switch.screen.centre[1]),
                          lambda: h.settings_dialog_shown(program) and switched_on() == enabled,
                          f"the notifications switch to turn {'on' if enabled else 'off'}")
        h.click_until(sidebar.find(id="btnSetSave").centre,
                      lambda: program.read_config()["settings"]["notifications_enabled"] == enabled,
                      f"the sidebar to save notifications_enabled {enabled}")

    def rest_background_with_the_keyboard(self, program, label):
        """Ctrl+Shift+S in the active page; waits until the workspace behind
        `label` has rested: its view's network process, which carries all of
        its page's requests, is gone (a request it sent just before may still
        be on its way to the server)."""
        def views():
            return sum(1 for name in h.descendants(program.proc.pid).values()
                       if name.startswith("WebKitNetwork"))

        def rested():
            return views() < before

        before = views()
        end = time.monotonic() + h.DEADLINE
        while True:
            h.click_at(*PAGE_SPOT)
            h.xdotool("key", "ctrl+shift+s")
            try:
                # A key press lost on the way is pressed again; a second one
                # changes nothing.
                h.wait_until(rested, f"the workspace behind {label} to rest", timeout=10)
                return
            except h.Timeout:
                if time.monotonic() >= end:
                    raise

    # -- the tray

    def _tray_menu(self, start_language, new_language):
        # The labels are chosen at start-up; switching the language in the
        # sidebar afterwards leaves them, while the tooltip follows the new
        # language at its next change.
        self.server.default_start = "e2e_tray_unread.html"
        watcher = self.desktop.watcher()
        program = self.start([h.account(A, "Work", "Work")], language=start_language,
                             accessible=True)
        item = watcher.wait_item(program)
        self.server.wait_for("the page", path="/loaded")
        rows = item.wait_menu()
        self.assertEqual([r["label"] for r in rows], MENU_LABELS[start_language])
        self.assertEqual([r["type"] == "separator" for r in rows],
                         [False, False, False, True, False])
        self.assertTrue(all(r["visible"] and r["enabled"] for r in rows), rows)
        self.assertEqual(item.prop("Title"), "Lumaret Web")

        self.switch_language_in_sidebar(program, new_language)
        self.assertEqual(self.labels(item), MENU_LABELS[start_language])
        self.server.open_gate("u3")
        self.wait_prop(item, "Title", UNREAD_TOOLTIP[new_language].format(3))
        self.assertEqual(self.labels(item), MENU_LABELS[start_language])

        # The quit item, under its start-up label.
        item.click(MENU_LABELS[start_language][4])
        self.assertExited0(program)
        self.assertEqual(program.read_config()["settings"]["language"], new_language)

    def test_tray_menu_in_english(self):
        self._tray_menu("en", "vi")

    def test_tray_menu_in_vietnamese(self):
        self._tray_menu("vi", "en")

    def test_tray_icon_and_tooltip_follow_the_unread_total(self):
        self.server.default_start = "e2e_tray_unread.html"
        watcher = self.desktop.watcher()
        program = self.start([h.account(A, "Work", "Work")])
        item = watcher.wait_item(program)
        self.server.wait_for("the page", path="/loaded")
        self.assertEqual(item.prop("Title"), "Lumaret Web")
        first = item.prop("IconName")
        self.assertTrue(Path(first).is_absolute(), first)
        self.assertEqual(Path(first).parent,
                         program.xdg["XDG_RUNTIME_DIR"] / "lumaret-web-tray")
        self.assertEqual(png_size(first), (32, 32))

        def step(gate, window_title):
            self.server.open_gate(gate)
            # The window title is set on every state push, so once it shows
            # the new total the tray has had its chance to change.
            program.wait_title(window_title)
            return item.prop("IconName"), item.prop("Title")

        # The first unread messages: a new picture under a new name, the old
        # one removed, and the tooltip with the count.
        icon3, title3 = step("u3", "(3) Lumaret Web")
        self.assertEqual(title3, "Lumaret Web — 3 unread messages")
        self.assertNotEqual(icon3, first)
        self.assertEqual(png_size(icon3), (32, 32))
        self.assertNotEqual(Path(icon3).read_bytes(), b"")
        self.assertEqual(self.tray_files(program), [Path(icon3).name])

        icon100, title100 = step("u100", "(100) Lumaret Web")
        self.assertEqual(title100, "Lumaret Web — 100 unread messages")
        self.assertNotIn(icon100, (first, icon3))

        # Past 100 the badge cannot change, so neither picture nor tooltip do.
        icon150, title150 = step("u150", "(150) Lumaret Web")
        self.assertEqual((icon150, title150), (icon100, title100))
        self.assertEqual(self.tray_files(program), [Path(icon100).name])

        # Back to none: the tooltip now names what the program is.
        icon0, title0 = step("u0", "Lumaret Web")
        self.assertEqual(title0, "Lumaret Web — Multi-Account Workspace")
        self.assertNotIn(icon0, (first, icon3, icon100))
        self.assertEqual(self.tray_files(program), [Path(icon0).name])

        self.quit(program)
        # No picture is left behind for a tray host to show.
        self.assertEqual(self.tray_files(program), [])

    def test_tray_menu_shows_refreshes_and_quits(self):
        proxy = self.env.http_proxy("b", {"u": "pw"})
        watcher = self.desktop.watcher()
        program = self.start([h.account(A, "Work", "Work"),
                              h.account(B, "Home", "Home", proxy=h.proxy("http", proxy.port, "u",
                                                                         "pw"))],
                             close_to_tray=True)
        item = watcher.wait_item(program)
        self.server.wait_for("the active page", path="/loaded", label="direct")
        self.assertEqual(self.server.find("/start", label="b"), [])

        # With a tray, closing the window hides it; the program keeps running
        # and has saved its configuration (with the placement).
        program.close_window()
        h.wait_until(lambda: program.info()["map_state"] == "IsUnMapped", "the window to hide")
        h.wait_until(lambda: "window_bounds" in program.read_config()["settings"],
                     "the configuration to be saved")
        self.assertTrue(program.running())

        item.click("Open Lumaret Web")
        h.wait_until(lambda: program.info()["map_state"] == "IsViewable",
                     "the window to be shown again")

        # The resting workspace is woken in the background.
        item.click("Refresh background tabs")
        self.server.wait_for("the resting workspace's page", path="/loaded", label="b")
        self.assertEqual(len(self.server.find("/start", label="direct")), 1)

        # Quitting from the tray ends the program normally and saves, with
        # the placement it had at that moment (a move alone saves nothing).
        h.xdotool("windowmove", "--sync", str(program.window), "30", "40")
        h.wait_until(lambda: (program.info()["x"], program.info()["y"]) == (30, 40),
                     "the window to move")
        self.assertNotEqual(program.read_config()["settings"]["window_bounds"]["x"], 30)
        item.click("Quit Lumaret Web")
        self.assertExited0(program)
        saved = program.read_config()
        self.assertEqual((saved["settings"]["window_bounds"]["x"],
                          saved["settings"]["window_bounds"]["y"]), (30, 40))
        self.assertEqual(saved["active_account_id"], A)
        self.assertEqual(self.tray_files(program), [])

    def test_tray_backup_writes_the_archive_and_brings_the_view_back(self):
        self.server.issue_cookies = True
        watcher = self.desktop.watcher()
        backups = self.env.tmp / "cloud"
        program = self.start([h.account(A, "Work", "Work")], default_backup_dir=str(backups))
        item = watcher.wait_item(program)
        self.server.wait_for("the page", path="/loaded", label="direct")
        self.assertIsNone(program.read_config()["accounts"][0]["last_backup_at"])

        item.click("Back up all to Cloud")
        h.wait_until(lambda: program.read_config()["accounts"][0]["last_backup_at"],
                     "the backup to be recorded")
        # The view was closed for the copy and is back: the page loads again,
        # with the session it had.
        again = self.server.wait_for("the page after the backup", path="/start", count=2)
        self.assertEqual(again[1].cookies.get("sid"), self.server.issued[0])
        with zipfile.ZipFile(backups / "Work" / "Work.zip") as z:
            self.assertIsNone(z.testzip())
            cookies = json.loads(z.read("cookies_export.json"))
            meta = json.loads(z.read("account_meta.json"))
        self.assertIn(self.server.issued[0], [c["value"] for c in cookies if c["name"] == "sid"])
        self.assertEqual(meta["backed_up_at"],
                         program.read_config()["accounts"][0]["last_backup_at"])
        self.quit(program)

    def test_closing_the_window_hides_only_with_a_tray(self):
        for with_tray in (True, False):
            with self.subTest(with_tray=with_tray):
                watcher = self.desktop.watcher() if with_tray else None
                program = self.start([h.account(A, "Work", "Work")], close_to_tray=True)
                if watcher:
                    watcher.wait_item(program)
                program.close_window()
                if with_tray:
                    h.wait_until(lambda: program.info()["map_state"] == "IsUnMapped",
                                 "the window to hide")
                    h.wait_until(lambda: "window_bounds" in program.read_config()["settings"],
                                 "the configuration to be saved")
                    self.assertTrue(program.running())
                    self.quit(program)
                else:
                    # No tray to come back from: closing quits.
                    self.assertExited0(program)
                    self.assertIn("window_bounds", program.read_config()["settings"])
                self.desktop.stop()

    # -- notifications

    def _page_notifications(self, language):
        """Two workspaces on a page that sends a blank notification twice,
        then one with texts of its own; returns the server and program."""
        server = self.desktop.notifications()
        self.server.default_start = "e2e_notify.html"
        # The active workspace's notifications count even with the window in
        # front.
        program = self.start([h.account(A, "Work", "Work"),
                              h.account(B, "Home", "Home", auto_wake=True)],
                             notifications_enabled=True, notify_when_active=True,
                             language=language)
        title, body = NEW_MESSAGE[language]
        for name in ("Work", "Home"):
            server.wait_notify(f"[{name}] end")
        calls = server.notify_calls()
        for name in ("Work", "Home"):
            self.assertEqual([c for c in calls if c[0].startswith(f"[{name}]")],
                             [(f"[{name}] {title}", body, "Lumaret Web"),
                              (f"[{name}] end", "first burst", "Lumaret Web")])
        return server, program

    def test_page_notifications(self):
        server, program = self._page_notifications("en")
        # Three seconds after the first, the same notification shows again.
        time.sleep(3.1)
        self.server.open_gate("again")
        for name in ("Work", "Home"):
            server.wait_notify(f"[{name}] end", count=2)
        calls = server.notify_calls()
        for name in ("Work", "Home"):
            self.assertEqual([c[:2] for c in calls if c[0].startswith(f"[{name}]")],
                             [(f"[{name}] New message", "You have a new message"),
                              (f"[{name}] end", "first burst"),
                              (f"[{name}] New message", "You have a new message"),
                              (f"[{name}] end", "second burst")])
        self.quit(program)

    def test_page_notifications_in_vietnamese(self):
        _, program = self._page_notifications("vi")
        self.quit(program)

    def test_no_notifications_when_turned_off(self):
        server = self.desktop.notifications()
        watcher = self.desktop.watcher()
        self.server.default_start = "e2e_notify_quiet.html"
        program = self.start([h.account(A, "Work", "Work")], notifications_enabled=False,
                             notify_when_active=True)
        item = watcher.wait_item(program)
        # The tray item and the notifier talk over the program's one bus
        # connection, which delivers its messages in the order they were sent.
        self.assertEqual(d.connections_of(program.proc.pid), [item.bus_name])
        # The notifier holds shows back until the server has said what it can
        # do; once the server has handled that question, its answer reaches
        # the program before anything we send it afterwards.
        server.wait_called("GetCapabilities")
        # The badge after the notifications reaches the tooltip only once the
        # program has handled them, and the query that sees it is handled
        # after that answer too. A Notify for them, sent at once or held back
        # for the answer, is on the connection before the reply to that
        # query, so it reaches the server before we ask it.
        self.wait_prop(item, "Title", UNREAD_TOOLTIP["en"].format(1))
        self.assertEqual(server.notify_calls(), [])
        program.wait_title("(1) Lumaret Web")
        self.quit(program)

    def test_clicking_a_resting_workspaces_notification_wakes_it(self):
        server = self.desktop.notifications()
        proxy = self.env.http_proxy("b", {"u": "pw"})
        self.server.start_pages = {"b": "e2e_notify_rest.html"}
        program = self.start([h.account(A, "Work", "Work"),
                              h.account(B, "Home", "Home", auto_wake=True,
                                        proxy=h.proxy("http", proxy.port, "u", "pw"))],
                             notifications_enabled=True)
        self.server.wait_for("the active page", path="/loaded", label="direct")
        calls = server.wait_notify("[Home] Ping")
        self.assertEqual(calls[-1][:2], ("[Home] Ping", "from the background"))
        # The server numbers its notifications from 1 in call order.
        notification_id = [c[0] for c in calls].index("[Home] Ping") + 1
        self.server.wait_for("the background page's heartbeat", path="/__report", label="b",
                             name="alive")

        # Ctrl+Shift+S in the active page rests every background workspace.
        self.rest_background_with_the_keyboard(program, "b")
        starts = len(self.server.find("/start", label="b"))
        self.assertEqual(starts, 1)

        self.hide_window(program)

        # The click shows the window and brings the workspace back, as the
        # active one.
        server.click(notification_id)
        h.wait_until(lambda: program.info()["map_state"] == "IsViewable",
                     "the window to be shown")
        self.server.wait_for("the workspace's page again", path="/start", label="b", count=2)
        # Each document counts its beats from 0, so a second first beat comes
        # from the new page, not from one of the old one's still on its way.
        self.server.wait_for("its heartbeat again", path="/__report", label="b", name="alive",
                             value="0", count=2)
        h.wait_until(lambda: program.read_config()["active_account_id"] == B,
                     "the workspace to become the active one")
        self.quit(program)

    def test_a_service_workers_notification_reaches_the_desktop_and_its_click_opens_it(self):
        server = self.desktop.notifications()
        self.server.default_start = "e2e_sw_notify.html"
        program = self.start([h.account(A, "Work", "Work"),
                              h.account(B, "Home", "Home", auto_wake=True)],
                             notifications_enabled=True, notify_when_active=True)
        for name in ("Work", "Home"):
            server.wait_notify(f"[{name}] Lan")
        # The page's call was answered as shown.
        self.server.wait_for("both pages' calls to succeed", path="/__report", name="shown",
                             value="ok", count=2)
        calls = server.calls("Notify")
        summaries = [args[3] for args in calls]
        home = summaries.index("[Home] Lan")
        self.assertEqual(calls[home][4], "Hello through the worker")
        # Each carries the program's icon, by name and as a picture.
        for args in calls:
            self.assertEqual(args[2], "QuorrelVane.LumaretWeb")
            self.assertIn("image-data", args[6])
            width, height, stride, alpha, bits, channels, pixels = args[6]["image-data"]
            self.assertEqual((stride, alpha, bits, channels), (width * 4, True, 8, 4))
            self.assertEqual(len(pixels), width * height * 4)

        # The server numbers its notifications from 1 in call order.
        self.click_shows_the_workspace(program, server, home + 1, B)
        self.quit(program)

    def test_a_notification_raised_inside_a_service_worker_reaches_the_desktop_and_its_click_opens_it(self):
        server = self.desktop.notifications()
        self.server.default_start = "e2e_sw_worker.html"
        program = self.start([h.account(A, "Work", "Work"),
                              h.account(B, "Home", "Home", auto_wake=True)],
                             notifications_enabled=True, notify_when_active=True)
        self.server.wait_for("both workers", path="/__report", name="ready", value="granted",
                             count=2)
        self.server.open_gate("raise1")
        for name in ("Work", "Home"):
            server.wait_notify(f"[{name}] Worker 1")
        self.server.wait_for("both workers' calls to succeed", path="/__report", name="raised1",
                             value="ok", count=2)
        # Only the program's, as it shows the page's own: WebKit showed none
        # of its own beside them.
        calls = server.calls("Notify")
        self.assertEqual(sorted(args[3] for args in calls), ["[Home] Worker 1", "[Work] Worker 1"])
        for args in calls:
            self.assertEqual(args[4], "Raised by the worker")
            self.assertEqual(args[2], "QuorrelVane.LumaretWeb")
            self.assertIn("image-data", args[6])
        home = [args[3] for args in calls].index("[Home] Worker 1")

        # The server numbers its notifications from 1 in call order.
        self.click_shows_the_workspace(program, server, home + 1, B)
        self.quit(program)

    def workers_notifications_follow_the_setting(self, made_with):
        """A workspace's view is made with notifications `made_with`; they are
        switched off (if on), the worker raises one, and once the program has
        taken it they are switched on and the worker raises another. Only
        the second reaches the desktop."""
        server = self.desktop.notifications()
        self.server.default_start = "e2e_sw_worker.html"
        program = self.start([h.account(A, "Work", "Work")], notifications_enabled=made_with,
                             notify_when_active=True, accessible=True)
        # Granted whatever the setting: the program decides when one comes.
        self.server.wait_for("the worker", path="/__report", name="ready", value="granted")
        if made_with:
            self.switch_notifications_in_sidebar(program, False)
        self.server.open_gate("raise1")
        self.server.wait_for("the worker's first call", path="/__report", name="raised1",
                             value="ok")
        self.server.wait_for("the program to take it", path="/__report", name="taken1")
        self.switch_notifications_in_sidebar(program, True)
        self.server.open_gate("raise2")
        server.wait_notify("[Work] Worker 2")
        # Taken before the second, the first would have been shown before it.
        self.assertEqual([c[0] for c in server.notify_calls()], ["[Work] Worker 2"])
        self.quit(program)

    def test_a_workers_notification_is_dropped_when_switched_off_after_the_view_was_made(self):
        self.workers_notifications_follow_the_setting(made_with=True)

    def test_a_workers_notification_comes_when_switched_on_after_the_view_was_made(self):
        self.workers_notifications_follow_the_setting(made_with=False)

    def test_a_newer_unread_total_replaces_the_one_before(self):
        server = self.desktop.notifications()
        self.server.default_start = "e2e_tray_unread.html"
        program = self.start([h.account(A, "Work", "Work")], notifications_enabled=True,
                             notify_when_active=True)
        self.server.wait_for("the page", path="/loaded")
        self.server.open_gate("u3")
        server.wait_notify("[Work] New message")
        self.server.open_gate("u100")
        calls = server.wait_notify("[Work] New message", count=2)
        self.assertEqual([c[1] for c in calls],
                         ["You have 3 unread messages", "You have 100 unread messages"])
        first, second = server.calls("Notify")
        self.assertEqual(first[1], 0)
        # The server answered 1 for the first; the second takes its place.
        self.assertEqual(second[1], 1)
        self.quit(program)



if __name__ == "__main__":
    unittest.main()
