"""End-to-end tests of restoring and importing backups through the real
program, WebKit and GTK's own file chooser (or, beside a desktop portal that
offers one, the portal's: tests/e2e/chooser_portal.py).

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \
      /usr/bin/python3 -m unittest -v test_restore.RestoreTest.test_round_trip_restores_the_session
from tests/e2e.
"""

import json
import shutil
import signal
import sqlite3
import subprocess
import time
import unittest
import zipfile
from pathlib import Path

import desktop_bus as d
import harness as h

A = "aaaaaaaaaaa1"
B = "bbbbbbbbbbb2"
WINDOWS_ID = "c0ffee123456"

# xdotool reads the title as a pattern: the part before "(.zip)".
CHOOSER_TITLE = "^Select Lumaret Web Backup "
QUESTION_TITLE = "^Restore another workspace's backup\\?$"
VERBOSE = {"G_MESSAGES_DEBUG": "lumaret-backup"}
HERE = Path(__file__).resolve().parent
PORTAL = "org.freedesktop.portal.Desktop"
SAME_SITE = {"None": 0, "Lax": 1, "Strict": 2}


def chooser_windows():
    found = subprocess.run(["xdotool", "search", "--name", CHOOSER_TITLE],
                           capture_output=True, text=True, timeout=30)
    return found.stdout.split()


def question_windows():
    found = subprocess.run(["xdotool", "search", "--name", QUESTION_TITLE],
                           capture_output=True, text=True, timeout=30)
    return found.stdout.split()


def click_until_chooser(spot, button="1"):
    """Clicks at spot until the archive chooser is open; returns its window."""
    def clicked():
        h.pointer_rests_at(spot)
        h.xdotool("click", button)
        end = time.monotonic() + 3
        while time.monotonic() < end:
            windows = chooser_windows()
            if windows:
                return windows[0]
            h.xdotool("mousemove", "--sync", str(spot[0] + 1), str(spot[1]))
            time.sleep(0.1)
        return None
    return h.wait_until(clicked, "the archive chooser", interval=0)


def choose_in_chooser(window, path):
    """Types the archive's path into GTK's chooser, as a person would, and
    confirms until the chooser has closed (the first Enter may only take the
    location entry's completion)."""
    # GTK names the dialog before it maps it; focus needs it on screen.
    h.wait_until(lambda: h.x_info(window).get("map_state") == "IsViewable",
                 "the chooser on screen")
    h.xdotool("windowfocus", "--sync", window)
    h.xdotool("key", "ctrl+l")
    h.xdotool("type", "--delay", "5", str(path))

    def closed():
        if window not in chooser_windows():
            return True
        h.xdotool("key", "Return")
        time.sleep(0.3)
        return window not in chooser_windows()
    h.wait_until(closed, "the chooser to take the archive", interval=0)


def open_row_menu_item(program, row_name):
    """Opens a workspace row's menu with a right click and picks the item
    that opens the archive chooser; returns the chooser."""
    return click_until_chooser(h.open_row_menu(program, row_name, "ctx_restore").centre)


def import_button(program):
    return program.sidebar.find(id="btnImport").centre


def cookies_in(db_path):
    """Persistent cookies WebKit keeps: name -> (sameSite, isHttpOnly)."""
    with sqlite3.connect(db_path) as conn:
        rows = conn.execute("SELECT name, sameSite, isHttpOnly FROM moz_cookies").fetchall()
    return {name: (same_site, http_only) for name, same_site, http_only in rows}


class RestoreTest(h.ProgramTest):
    def setUp(self):
        super().setUp()
        self.server.issue_cookies = True
        self.portal = None

    def tearDown(self):
        # Before the harness looks for processes left running.
        if self.portal:
            self.portal.terminate()
            self.portal.wait(10)
        super().tearDown()

    # -- helpers

    def start(self, program):
        program.start()
        program.wait_window()
        return program

    def quit(self, program):
        program.send_signal(signal.SIGTERM)
        code = program.wait_exit()
        err = program.stderr(len(program.procs) - 1)
        self.assertEqual(code, 0, err[-4000:])
        for marker in ("ERROR: AddressSanitizer", "runtime error:"):
            self.assertNotIn(marker, err)

    def log(self, program, n=0):
        """What the program logged; GLib writes info lines to stdout."""
        try:
            out = (program.root / f"stdout.{n}.log").read_text(errors="replace")
        except OSError:
            out = ""
        return out + program.stderr(n)

    def states_since(self, n):
        return [json.loads(v) for v in self.server.reports("state")[n:]]

    def wait_state(self, n, check, what):
        return h.wait_until(lambda: next((s for s in self.states_since(n) if check(s)), None),
                            f"{what} (reports: {self.states_since(n)})")

    def signed_in_start(self, since):
        """A /start request after the first `since` that carries the first
        issued session."""
        return [r for r in self.server.find("/start")[since:]
                if r.cookies.get("sid") == self.server.issued[0]]

    def make_backup(self):
        """Workspace A signs in and stores data; the quit backs it up.
        Returns the program (stopped), its archive and A's account."""
        self.server.default_start = "e2e_restore_seed.html"
        backups = self.env.tmp / "cloud"
        account = h.account(A, "Chat", "Chat", auto_wake=True)
        account["color"] = "#FF375F"
        account["backup_dir"] = str(backups)
        # A remembered proxy login that is not in use.
        account["proxy"].update({"username": "me", "password": "proxy-secret"})
        other = h.account(B, "Other", "Other")
        program = self.env.program(h.app_config([account, other], auto_backup_on_exit=True),
                                   accessible=True)
        self.start(program)
        seeded = self.server.wait_report("seeded")[-1]
        for name in ("keep=", "sess=", "strict=", "lax=", "none="):
            self.assertIn(name, seeded)
        self.quit(program)
        archive = backups / "Chat" / "Chat.zip"
        self.assertTrue(archive.is_file())
        return program, archive, program.read_config()["accounts"][0]

    # -- tests

    def test_round_trip_restores_the_session(self):
        program, archive, _ = self.make_backup()
        with zipfile.ZipFile(archive) as z:
            listed = {c["name"]: c for c in json.loads(z.read("cookies_export.json"))}
        self.assertIsNone(listed["sess"]["expires_unix"])

        # A's profile is wiped; B is the active one at the next start.
        shutil.rmtree(program.data_dir / "profiles" / "Chat")
        config = program.read_config()
        config["active_account_id"] = B
        config["settings"]["auto_backup_on_exit"] = False
        (program.data_dir / "config.json").write_text(json.dumps(config))
        self.server.default_start = "e2e_restore_check.html"
        program.env.update(VERBOSE)
        self.start(program)
        # Both pages load: B's and A's, which wakes by itself (auto_wake)
        # and is signed out.
        h.wait_until(lambda: len(self.states_since(0)) >= 2, "both workspaces' pages")
        self.assertEqual([s["draft"] for s in self.states_since(0)], [None, None])
        reports = len(self.server.reports("state"))
        starts = len(self.server.find("/start"))

        # A live background workspace's menu: Reload, Back Up, Restore.
        choose_in_chooser(open_row_menu_item(program, "Chat"), archive)

        restored = self.wait_state(reports, lambda s: s["draft"] == "xin chào",
                                   "the restored page")
        self.assertEqual(restored["token"], "idb-token")
        cookies = dict(item.split("=", 1) for item in restored["cookie"].split("; "))
        self.assertEqual(cookies, {"keep": "persistent", "sess": "session", "strict": "s",
                                   "lax": "l", "none": "n"})
        # The HttpOnly session reached the server.
        self.assertTrue(self.signed_in_start(starts))
        h.wait_until(lambda: program.read_config()["active_account_id"] == A,
                     "A to be the active workspace on disk")
        log = self.log(program, 1)
        self.assertIn(f"cookies into the workspace {A}", log)
        self.assertNotIn(self.server.issued[0], log)  # no cookie value in the log

        self.quit(program)
        # Session cookies stayed session cookies; the others kept their kind.
        jar = cookies_in(program.data_dir / "profiles" / "Chat" / "EBWebView" / "cookies.sqlite")
        self.assertNotIn("sess", jar)
        self.assertEqual(jar["strict"][0], SAME_SITE["Strict"])
        self.assertEqual(jar["lax"][0], SAME_SITE["Lax"])
        self.assertEqual(jar["sid"][1], 1)
        profiles = sorted(p.name for p in (program.data_dir / "profiles").iterdir())
        self.assertEqual(profiles, ["Chat", "Other"])
        self.assertFalse((program.data_dir / "profiles" / "Chat" / "_restore_staging").exists())

    def test_a_failed_restore_gives_the_view_back_every_cookie_it_had(self):
        self.server.issue_sessions = True
        program = self.env.program(h.app_config([h.account(A, "Chat", "Chat")]),
                                   extra_env=VERBOSE, accessible=True)
        self.start(program)
        loaded = self.server.wait_for("the signed-in page", path="/loaded")[0]
        (sess,) = self.server.sessions
        self.assertEqual(loaded.cookies.get("sess"), sess)
        broken = self.env.tmp / "broken.zip"
        broken.write_bytes(b"not a zip archive")
        starts = len(self.server.find("/start"))

        choose_in_chooser(open_row_menu_item(program, "Chat"), broken)
        h.wait_until(lambda: "Restoring a workspace failed: Invalid backup archive"
                     in self.log(program), "the restore to fail")
        again = self.server.wait_for("the page after the failed restore", path="/start",
                                     count=starts + 1)[starts]
        self.assertEqual(again.cookies.get("sess"), sess)
        self.assertEqual(self.server.sessions, [sess], "the server had to sign the view in again")
        self.quit(program)

    def test_an_archive_of_another_workspace_is_restored_only_when_the_person_says_so(self):
        self.server.default_start = "e2e_restore_check.html"
        archive = self.env.tmp / "Windows Chat.zip"
        meta = {"version": 2, "account_id": WINDOWS_ID, "name": "Windows Chat",
                "folder_name": "Windows Chat", "color": "#FF9F0A",
                "proxy": {"kind": "none", "host": "", "port": "", "username": None,
                          "password": None},
                "auto_wake": False, "backed_up_at": "2026-01-02 03:04:05", "cookie_count": 0}
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("account_meta.json", json.dumps(meta, indent=2))
            z.writestr("EBWebView/from-the-archive", b"x")
        program = self.env.program(h.app_config([h.account(A, "Chat", "Chat")]),
                                   extra_env=VERBOSE, accessible=True)
        self.start(program)
        self.wait_state(0, lambda s: True, "the workspace's page")
        tree = program.data_dir / "profiles" / "Chat" / "EBWebView"
        marker = tree / "not-in-the-archive"
        marker.write_text("x")
        web = h.wait_until(lambda: program.web_processes("profiles/Chat"), "the page's process")
        starts = len(self.server.find("/start"))

        def ask():
            choose_in_chooser(open_row_menu_item(program, "Chat"), archive)
            return h.wait_until(lambda: (question_windows() or [None])[0], "the question")

        # No: nothing happens at all.
        question = ask()
        h.wait_until(lambda: h.x_info(question).get("map_state") == "IsViewable",
                     "the question on screen")
        h.xdotool("windowfocus", "--sync", question)
        h.xdotool("key", "Return")  # the answer that is there already: no
        h.wait_until(lambda: "the person said no" in self.log(program), "the answer")
        self.assertEqual(question_windows(), [])
        self.assertIn(f"Not restoring the workspace {A} from an archive of the workspace "
                      f"{WINDOWS_ID}", self.log(program))
        self.assertTrue(marker.exists())
        self.assertFalse((tree / "from-the-archive").exists())
        self.assertEqual(program.web_processes("profiles/Chat"), web)
        self.assertEqual(len(self.server.find("/start")), starts)

        # Yes: the archive goes in.
        question = ask()
        h.wait_until(lambda: h.x_info(question).get("map_state") == "IsViewable",
                     "the question on screen")
        h.xdotool("windowfocus", "--sync", question)
        h.xdotool("key", "Tab", "Return")
        h.wait_until(lambda: f"cookies into the workspace {A}" in self.log(program),
                     "the restore")
        self.assertTrue((tree / "from-the-archive").exists())
        self.assertFalse(marker.exists())
        self.quit(program)

    def test_import_on_another_computer_and_again_where_it_exists(self):
        first, archive, before = self.make_backup()
        self.assertIsNotNone(before["last_backup_at"])

        self.server.default_start = "e2e_restore_check.html"
        program = self.env.program(h.app_config([h.account(B, "Elsewhere", "Elsewhere")]),
                                   extra_env=VERBOSE, accessible=True)
        self.start(program)
        self.wait_state(0, lambda s: True, "the other computer's own workspace")
        reports = len(self.server.reports("state"))
        starts = len(self.server.find("/start"))

        choose_in_chooser(click_until_chooser(import_button(program)), archive)
        signed_in = self.wait_state(reports, lambda s: s["draft"] == "xin chào",
                                    "the imported page")
        self.assertEqual(signed_in["token"], "idb-token")
        self.assertTrue(self.signed_in_start(starts))

        def imported():
            accounts = program.read_config()["accounts"]
            return accounts if len(accounts) == 2 else None
        accounts = h.wait_until(imported, "the imported workspace on disk")
        config = program.read_config()
        a = accounts[1]
        self.assertEqual(a["id"], A)
        self.assertEqual(a["name"], "Chat")
        self.assertEqual(a["folder_name"], "Chat")
        self.assertEqual(a["color"], "#FF375F")
        self.assertTrue(a["auto_wake"])
        self.assertEqual(a["last_backup_at"], before["last_backup_at"])
        self.assertEqual(a["proxy"]["username"], "me")
        self.assertIsNone(a["proxy"]["password"])
        self.assertIsNone(a["backup_dir"])
        self.assertEqual(config["active_account_id"], A)
        self.assertIn(f"cookies into the new workspace {A}", self.log(program))
        profiles = sorted(p.name for p in (program.data_dir / "profiles").iterdir())
        self.assertEqual(profiles, ["Chat", "Elsewhere"])

        # Again, now that A exists here: it goes into A.
        marker = program.data_dir / "profiles" / "Chat" / "EBWebView" / "not-in-the-archive"
        marker.write_text("x")
        reports = len(self.server.reports("state"))
        starts = len(self.server.find("/start"))
        choose_in_chooser(click_until_chooser(import_button(program)), archive)
        h.wait_until(lambda: f"cookies into the existing workspace {A}" in self.log(program),
                     "the second import")
        self.wait_state(reports, lambda s: s["draft"] == "xin chào", "the page restored again")
        self.assertTrue(self.signed_in_start(starts))
        self.assertFalse(marker.exists())
        self.assertEqual(len(program.read_config()["accounts"]), 2)
        profiles = sorted(p.name for p in (program.data_dir / "profiles").iterdir())
        self.assertEqual(profiles, ["Chat", "Elsewhere"])
        self.quit(program)

    def test_import_through_the_desktop_portals_own_chooser(self):
        _, archive, _ = self.make_backup()
        portal_log = self.env.tmp / "chooser_portal.log"
        portal_log.touch()
        self.portal = subprocess.Popen([d.PYTHON, str(HERE / "chooser_portal.py"), str(portal_log),
                                        archive.as_uri()], stdin=subprocess.DEVNULL)
        h.wait_until(lambda: d.name_owner(PORTAL) and "ready" in portal_log.read_text(),
                     "the stand-in portal on the bus")

        def choosers():
            return [json.loads(line) for line in portal_log.read_text().splitlines()
                    if line.startswith("{")]

        self.server.default_start = "e2e_restore_check.html"
        program = self.env.program(h.app_config([h.account(B, "Elsewhere", "Elsewhere")]),
                                   extra_env=VERBOSE, accessible=True)
        self.start(program)
        self.wait_state(0, lambda s: True, "the other computer's own workspace")
        reports = len(self.server.reports("state"))
        button = import_button(program)

        def clicked():
            h.pointer_rests_at(button)
            h.xdotool("click", "1")
            end = time.monotonic() + 3
            while time.monotonic() < end:
                if choosers():
                    return True
                time.sleep(0.1)
            return False
        h.wait_until(clicked, "the portal's chooser", interval=0)
        self.wait_state(reports, lambda s: s["draft"] == "xin chào", "the imported page")
        h.wait_until(lambda: len(program.read_config()["accounts"]) == 2,
                     "the imported workspace on disk")
        self.assertEqual(program.read_config()["accounts"][1]["id"], A)
        # GTK's chooser never showed; the portal's was asked for exactly
        # what GTK's would show.
        self.assertEqual(chooser_windows(), [])
        (call,) = choosers()
        self.assertEqual(call["method"], "OpenFile")
        self.assertEqual(call["parent"], f"x11:{int(program.window):x}")
        self.assertEqual(call["title"], "Select Lumaret Web Backup (.zip)")
        options = dict(call["options"])
        self.assertTrue(options.pop("handle_token"))
        self.assertEqual(options, {"modal": True,
                                   "filters": [["Lumaret Web Backup", [[0, "*.zip"]]]],
                                   "current_filter": ["Lumaret Web Backup", [[0, "*.zip"]]]})
        self.quit(program)

    def test_an_archive_made_on_windows_brings_its_session_through_the_cookie_list(self):
        self.server.default_start = "e2e_restore_check.html"
        in_a_day = int(time.time()) + 86400
        cookies = [
            {"name": "sid", "value": "from-windows", "domain": h.CHAT_HOST, "path": "/",
             "expires_unix": in_a_day, "http_only": True, "secure": False, "same_site": "Lax"},
            {"name": "sess", "value": "w", "domain": h.CHAT_HOST, "path": None,
             "expires_unix": None, "http_only": False, "secure": False, "same_site": None},
            {"name": "strict", "value": "w", "domain": "." + h.CHAT_HOST, "path": "/",
             "expires_unix": in_a_day, "http_only": False, "secure": False,
             "same_site": "Strict"},
            {"name": "none", "value": "w", "domain": h.CHAT_HOST, "path": "/",
             "expires_unix": in_a_day, "http_only": False, "secure": False, "same_site": "None"},
            # Neither of these can be imported.
            {"name": "", "value": "nameless", "domain": h.CHAT_HOST, "path": "/",
             "expires_unix": None, "http_only": False, "secure": False, "same_site": None},
            {"name": "nodomain", "value": "x", "domain": None, "path": "/",
             "expires_unix": None, "http_only": False, "secure": False, "same_site": None},
        ]
        meta = {"version": 1, "account_id": WINDOWS_ID, "name": "Windows Chat",
                "folder_name": "Windows Chat", "color": "#FF9F0A",
                "proxy": {"kind": "none", "host": "", "port": "", "username": None,
                          "password": None},
                "auto_wake": False, "backed_up_at": "2026-01-02 03:04:05",
                "cookie_count": len(cookies)}
        # The tree of a WebView2 user-data folder, as the Windows program packs it.
        tree = {
            "EBWebView/Local State": b'{"browser":{}}',
            "EBWebView/Default/Network/Cookies": b"SQLite format 3\x00" + b"\x00" * 84,
            "EBWebView/Default/Preferences": b"{}",
            "EBWebView/Default/Local Storage/leveldb/000003.log": b"\x01\x02",
            "EBWebView/Default/IndexedDB/https_chat.zalo.me_0.indexeddb.leveldb/CURRENT":
                b"MANIFEST-000001\n",
        }
        archive = self.env.tmp / "Windows Chat.zip"
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("EBWebView/", b"")
            z.writestr("EBWebView/Default/", b"")
            for name, data in tree.items():
                z.writestr(name, data)
            z.writestr("cookies_export.json", json.dumps(cookies, indent=2))
            z.writestr("account_meta.json", json.dumps(meta, indent=2))

        program = self.env.program(h.app_config([h.account(B, "Here", "Here")]),
                                   extra_env=VERBOSE, accessible=True)
        self.start(program)
        self.wait_state(0, lambda s: True, "the workspace already here")
        starts = len(self.server.find("/start"))
        reports = len(self.server.reports("state"))
        choose_in_chooser(click_until_chooser(import_button(program)), archive)

        h.wait_until(lambda: any(r.cookies.get("sid") == "from-windows"
                                 for r in self.server.find("/start")[starts:]),
                     "the imported session at the chat server")
        request = next(r for r in self.server.find("/start")[starts:]
                       if r.cookies.get("sid") == "from-windows")
        self.assertEqual(request.cookies, {"sid": "from-windows", "sess": "w", "strict": "w",
                                           "none": "w"})
        page = self.wait_state(reports, lambda s: "sess=w" in s["cookie"], "the imported page")
        self.assertNotIn("sid=", page["cookie"])  # HttpOnly
        self.assertIn(f"6 cookies into the new workspace {WINDOWS_ID}", self.log(program))

        profile = program.data_dir / "profiles" / "Windows Chat" / "EBWebView"
        for name, data in tree.items():
            self.assertEqual((profile.parent / name).read_bytes(), data, name)
        config = program.read_config()
        self.assertEqual(config["active_account_id"], WINDOWS_ID)
        self.assertEqual(config["accounts"][1]["name"], "Windows Chat")

        self.quit(program)
        jar = cookies_in(profile / "cookies.sqlite")
        self.assertEqual(set(jar), {"sid", "strict", "none"})  # the session cookie is not kept
        self.assertEqual(jar["sid"], (SAME_SITE["Lax"], 1))
        self.assertEqual(jar["strict"], (SAME_SITE["Strict"], 0))
        self.assertEqual(jar["none"], (SAME_SITE["None"], 0))


if __name__ == "__main__":
    unittest.main()
