"""End-to-end tests of backups through the real program and WebKit.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \
      /usr/bin/python3 -m unittest -v test_backup.BackupTest.test_quit_backs_up_the_live_session
from tests/e2e.
"""

import json
import signal
import sqlite3
import tempfile
import unittest
import zipfile
from pathlib import Path

import harness as h

A = "aaaaaaaaaaa1"


class BackupTest(h.ProgramTest):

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
