"""End-to-end tests of what the program keeps on disk: the data folder's
privacy and how often, and how safely, the configuration is written.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \
      /usr/bin/python3 -m unittest -v test_storage.StorageTest.test_first_start_keeps_the_data_folder_private
from tests/e2e (ctest does exactly that, one test per display).
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

import harness as h

A = "aaaaaaaaaaa1"
B = "bbbbbbbbbbb2"
NOBODY = 65534


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class StorageTest(h.ProgramTest):

    def quit(self, program):
        program.send_signal(signal.SIGTERM)
        code = program.wait_exit()
        self.assertEqual(code, 0, "exit code; standard error:\n" + program.stderr()[-4000:])

    def readable_by_nobody(self, path):
        """Whether another user (nobody) can read the file."""
        probe = subprocess.run([sys.executable, "-c", "import sys; open(sys.argv[1], 'rb')",
                                str(path)], user=NOBODY, group=NOBODY, extra_groups=[],
                               capture_output=True, timeout=30)
        return probe.returncode == 0

    def private_folders(self, program, folder):
        data = program.data_dir
        return {
            "data": mode(data),
            "profiles": mode(data / "profiles"),
            "profile folder": mode(data / "profiles" / folder),
            "sidebar_cache": mode(data / "sidebar_cache"),
        }

    # -- tests

    def test_first_start_keeps_the_data_folder_private(self):
        self.server.issue_cookies = True
        self.server.default_start = "e2e_cookies.html"
        program = self.env.program(h.app_config([]))
        # A fresh installation: nothing beside the program yet.
        shutil.rmtree(program.data_dir)
        os.umask(0o022)

        program.start()
        program.wait_window()
        self.server.wait_report("cookies_seen")
        self.quit(program)
        cookies = program.data_dir / "profiles" / "Workspace 1" / "EBWebView" / "cookies.sqlite"
        self.assertTrue(cookies.is_file())
        self.assertEqual(self.private_folders(program, "Workspace 1"),
                         {"data": 0o700, "profiles": 0o700, "profile folder": 0o700,
                          "sidebar_cache": 0o700})

        if os.geteuid() == 0:
            # The folders around the test's own are opened up, so only the
            # program's modes stand between another user and the session.
            for folder in (self.env.tmp, program.root, program.app_dir):
                folder.chmod(0o755)
            program.deployment_file.chmod(0o644)
            self.assertTrue(self.readable_by_nobody(program.deployment_file),
                            "the probe itself can read an open file")
            self.assertFalse(self.readable_by_nobody(cookies))

        # Folders another program (or an older version) left open are
        # tightened at the next start; the files in them need not be.
        for folder in (program.data_dir, program.data_dir / "profiles",
                       program.data_dir / "profiles" / "Workspace 1",
                       program.data_dir / "sidebar_cache"):
            folder.chmod(0o755)
        cookies.chmod(0o644)
        program.start()
        program.wait_window()
        self.quit(program)
        self.assertEqual(self.private_folders(program, "Workspace 1"),
                         {"data": 0o700, "profiles": 0o700, "profile folder": 0o700,
                          "sidebar_cache": 0o700})

    def flood(self, program):
        """Starts the program on the flood page and lets it press Alt+1 and
        Alt+2 500 times in about a second. Returns a watch of the data folder."""
        self.server.default_start = "e2e_switch_flood.html"
        watch = h.FolderWatch(program.data_dir)
        self.addCleanup(watch.close)
        program.start()
        program.wait_window()
        self.server.wait_for("the flooding page", path="/loaded")
        # The second workspace opens with the first press; it shows a quiet page.
        self.server.default_start = "e2e_plain.html"
        self.flood_began = time.monotonic()
        self.server.open_gate("flood")
        return watch

    def test_a_flood_of_switches_is_written_a_few_times_and_its_end_at_the_quit(self):
        program = self.env.program(h.app_config(
            [h.account(A, "First", "First"), h.account(B, "Second", "Second")], active=A))
        watch = self.flood(program)
        self.server.wait_report("flood_done")
        program.wait_title("(7) Lumaret Web")  # every press handled
        # The presses are handled after the page sent them, later still
        # under a sanitizer: the window of handling is what bounds writes.
        spent = int((time.monotonic() - self.flood_began) * 1000)
        # The last press reaches the disk without a quit, too.
        h.wait_until(lambda: program.read_config()["active_account_id"] == B,
                     "the last press on disk")
        self.quit(program)

        writes = watch.count("config.json")
        self.assertEqual(program.read_config()["active_account_id"], B)
        # One write per half second of presses at most, and the quit's.
        self.assertLessEqual(writes, 2 + spent // 500 + 1, f"{writes} writes in {spent} ms")
        self.assertGreaterEqual(writes, 2, "standard error:\n" + program.stderr()[-4000:])
        self.assertFalse((program.data_dir / "config.json.tmp").exists())

    def test_a_kill_in_a_flood_of_switches_leaves_a_valid_configuration(self):
        program = self.env.program(h.app_config(
            [h.account(A, "First", "First"), h.account(B, "Second", "Second")], active=A))
        watch = self.flood(program)
        h.wait_until(lambda: watch.count("config.json") >= 1, "a write while the page presses")
        program.send_signal(signal.SIGKILL)
        program.wait_exit()

        saved = json.loads((program.data_dir / "config.json").read_text())
        self.assertEqual([a["id"] for a in saved["accounts"]], [A, B])
        self.assertIn(saved["active_account_id"], (A, B))
        # The next start reads it as it is: nothing was set aside.
        program.start()
        program.wait_window()
        self.quit(program)
        self.assertEqual([p.name for p in program.data_dir.glob("config.json.corrupt*")], [])
        self.assertEqual([a["id"] for a in program.read_config()["accounts"]], [A, B])


if __name__ == "__main__":
    unittest.main()
