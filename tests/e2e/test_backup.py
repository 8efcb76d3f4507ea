"""End-to-end tests of backups through the real program and WebKit.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \
      /usr/bin/python3 -m unittest -v test_backup.BackupTest.test_quit_backs_up_the_live_session
from tests/e2e.
"""

import json
import re
import signal
import sqlite3
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

import harness as h

A = "aaaaaaaaaaa1"
B = "bbbbbbbbbbb2"
C = "ccccccccccc3"
VERBOSE = {"G_MESSAGES_DEBUG": "lumaret-backup"}


def click_until(spot, done, what):
    """Clicks at spot until done() holds; a lost click is made again."""
    def clicked():
        h.pointer_rests_at(spot)
        h.xdotool("click", "1")
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if done():
                return True
            h.xdotool("mousemove", "--sync", str(spot[0] + 1), str(spot[1]))
            time.sleep(0.1)
        return done()
    return h.wait_until(clicked, what, interval=0)


class BackupTest(h.ProgramTest):

    def log(self, program, n=0):
        """What the program logged; GLib writes info lines to stdout."""
        try:
            out = (program.root / f"stdout.{n}.log").read_text(errors="replace")
        except OSError:
            out = ""
        return out + program.stderr(n)

    def quit(self, program):
        program.send_signal(signal.SIGTERM)
        code = program.wait_exit()
        self.assertEqual(code, 0, program.stderr(len(program.procs) - 1)[-4000:])

    def backed_up(self, program, *indices):
        accounts = program.read_config()["accounts"]
        return all(accounts[i]["last_backup_at"] for i in indices)

    def test_a_backup_gives_the_view_back_every_cookie_it_had(self):
        # The server signs the page in with a session cookie, which only the
        # view's web process holds.
        self.server.issue_cookies = True
        self.server.issue_sessions = True
        account = h.account(A, "Chat", "Chat")
        account["backup_dir"] = str(self.env.tmp / "cloud")
        program = self.env.program(h.app_config([account]), accessible=True)
        program.start()
        program.wait_window()
        loaded = self.server.wait_for("the signed-in page", path="/loaded")[0]
        (sess,) = self.server.sessions
        self.assertEqual(loaded.cookies.get("sess"), sess)
        starts = len(self.server.find("/start"))

        h.choose_row_menu_item(program, "Chat", "ctx_backup",
                               lambda: self.backed_up(program, 0), "the backup to be recorded")
        # The view came back and asked the server again: still signed in,
        # with the session it had.
        again = self.server.wait_for("the page after the backup", path="/start",
                                     count=starts + 1)[starts]
        self.assertEqual(again.cookies.get("sess"), sess)
        self.assertEqual(again.cookies.get("sid"), self.server.issued[0])
        self.assertEqual(self.server.sessions, [sess], "the server had to sign the view in again")
        with zipfile.ZipFile(self.env.tmp / "cloud" / "Chat" / "Chat.zip") as z:
            listed = {c["name"]: c for c in json.loads(z.read("cookies_export.json"))}
        self.assertEqual(listed["sess"]["value"], sess)
        self.assertIsNone(listed["sess"]["expires_unix"])
        self.quit(program)

    def test_backing_up_all_leaves_every_workspace_as_it_was(self):
        backups = self.env.tmp / "cloud"
        # A shown, B awake in the background, C resting.
        accounts = [h.account(A, "Chat", "Chat"), h.account(B, "Other", "Other", auto_wake=True),
                    h.account(C, "Third", "Third")]
        program = self.env.program(h.app_config(accounts, default_backup_dir=str(backups)),
                                   accessible=True)
        program.start()
        program.wait_window()
        self.server.wait_for("both pages", path="/loaded", count=2)
        before = {name: h.wait_until(lambda name=name: program.web_processes(f"profiles/{name}"),
                                     f"the web process of {name}")
                  for name in ("Chat", "Other")}
        self.assertEqual(program.web_processes("profiles/Third"), [])
        starts = len(self.server.find("/start"))

        click_until(program.sidebar.find(id="btnBackupAll").centre, lambda: self.backed_up(program, 0, 1, 2),
                    "every backup to be recorded")
        # Both live views were let go for the copy and came back.
        self.server.wait_for("both pages after the backup", path="/start", count=starts + 2)
        for name, old in before.items():
            h.wait_until(lambda name=name, old=old: (set(program.web_processes(f"profiles/{name}"))
                                                     - set(old)),
                         f"a new web process of {name} (before: {old})")
        self.assertEqual(program.web_processes("profiles/Third"), [])
        for name in ("Chat", "Other", "Third"):
            self.assertTrue((backups / name / f"{name}.zip").is_file(), name)
        self.quit(program)

    def test_a_failed_backup_at_quit_is_logged_and_told_at_the_next_start(self):
        backups = self.env.tmp / "cloud"
        backups.mkdir()
        h.read_only_folder(self, backups)
        account = h.account(A, "Chat", "Chat")
        account["backup_dir"] = str(backups)
        program = self.env.program(h.app_config([account], auto_backup_on_exit=True),
                                   extra_env=VERBOSE)
        program.start()
        program.wait_window()
        self.server.wait_for("the page", path="/loaded")
        self.quit(program)
        log = self.log(program, 0)
        self.assertRegex(log, rf"WARNING.*Could not back up the workspace {A}: "
                              rf".*{re.escape(str(backups))}.*: .+")
        self.assertIn("The backup at quit failed for 1 workspaces", log)
        self.assertIsNone(program.read_config()["accounts"][0]["last_backup_at"])

        # The next start tells of it, once.
        config = program.read_config()
        config["settings"]["auto_backup_on_exit"] = False
        (program.data_dir / "config.json").write_text(json.dumps(config))
        for n in (1, 2):
            program.start()
            program.wait_window()
            self.server.wait_for("the page again", path="/loaded", count=n + 1)
            self.quit(program)
            told = "The last quit's backup failed for 1 workspaces; telling of it"
            self.assertEqual(self.log(program, n).count(told), 1 if n == 1 else 0, n)

    def test_quit_backs_up_the_live_session(self):
        self.server.issue_cookies = True
        self.server.default_start = "e2e_backup.html"
        backups = self.env.tmp / "cloud"
        # A remembered proxy login that is not in use: its password never
        # goes into an archive.
        account = h.account(A, "Chat", "Chat")
        account["proxy"].update({"username": "me", "password": "proxy-secret"})
        account["backup_dir"] = str(backups)
        program = self.env.program(h.app_config([account], auto_backup_on_exit=True))
        program.start()
        program.wait_window()
        seen = self.server.wait_report("stored")[-1]
        for name in ("keep=", "sess=", "strict=", "lax="):
            self.assertIn(name, seen)

        program.send_signal(signal.SIGTERM)
        code = program.wait_exit()
        self.assertEqual(code, 0, program.stderr(0)[-4000:])

        archive = backups / "Chat" / "Chat.zip"
        self.assertTrue(archive.is_file())
        self.assertEqual(sorted(p.name for p in archive.parent.iterdir()), ["Chat.zip"])
        config = program.read_config()
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            meta = json.loads(z.read("account_meta.json"))
            cookies = {c["name"]: c for c in json.loads(z.read("cookies_export.json"))}
            names = z.namelist()
            with tempfile.TemporaryDirectory() as out:
                z.extractall(out)
                databases = [p for p in Path(out, "EBWebView").rglob("*")
                             if p.is_file() and p.read_bytes()[:16] == b"SQLite format 3\x00"]
                self.assertTrue(databases, names)
                self.assertIn("EBWebView/cookies.sqlite", names)
                for db in databases:
                    with sqlite3.connect(db) as conn:
                        self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0],
                                         "ok", db.name)
                local = [db for db in databases if b"draft" in _all_bytes(db)]
                self.assertTrue(local, "localStorage is in the archive")

        self.assertIsNone(meta["proxy"]["password"])
        self.assertEqual(meta["proxy"]["username"], "me")
        self.assertEqual(meta["cookie_count"], len(cookies))
        self.assertEqual(config["accounts"][0]["last_backup_at"], meta["backed_up_at"])
        self.assertEqual(set(cookies), {"sid", "keep", "sess", "strict", "lax"})
        self.assertEqual(cookies["sid"]["value"], self.server.issued[0])
        self.assertTrue(cookies["sid"]["http_only"])
        self.assertFalse(cookies["keep"]["http_only"])
        self.assertIsNone(cookies["sess"]["expires_unix"])
        self.assertIsInstance(cookies["keep"]["expires_unix"], int)
        self.assertEqual(cookies["strict"]["same_site"], "Strict")
        self.assertEqual(cookies["lax"]["same_site"], "Lax")
        for c in cookies.values():
            self.assertEqual(c["domain"], h.CHAT_HOST)
        self.assertIn("window_bounds", config["settings"])


def _all_bytes(db):
    data = db.read_bytes()
    for suffix in ("-wal", "-journal"):
        companion = db.with_name(db.name + suffix)
        if companion.is_file():
            data += companion.read_bytes()
    return data


if __name__ == "__main__":
    unittest.main()
