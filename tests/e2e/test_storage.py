"""End-to-end tests of what the program keeps on disk: the data folder's
privacy and how often, and how safely, the configuration is written.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \
      /usr/bin/python3 -m unittest -v test_storage.StorageTest.test_first_start_keeps_the_data_folder_private
from tests/e2e (ctest does exactly that, one test per display).
"""

import json
import os
import resource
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
# On the chat page of the default 1240 x 800 window, beside the sidebar.
PAGE_SPOT = (400, 150)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def core_limit(pid):
    """The soft and hard limit of a process's core file size, as text."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max core file size"):
                return tuple(line.split()[4:6])
    return None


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

    def test_long_workspace_names_open_in_folders_the_browser_can_use(self):
        # As long as the form lets a name be: 120 characters, 300 bytes.
        long_name = "Ỗộổ Ấẩậ Ừữự Ểễệ " * 7 + "Ỗộổ Ấẩậ8"
        self.assertEqual((len(long_name), len(long_name.encode())), (120, 300))
        C = "ccccccccccc3"
        program = self.env.program(h.app_config([
            h.account(A, long_name),
            # A folder name an earlier start stored for a name of 60,000 bytes.
            h.account(B, "Second", "w" * 60000, auto_wake=True),
            h.account(C, "x" * 60000, auto_wake=True),
        ]))
        program.start()
        program.wait_window()
        self.server.wait_for("all three pages", path="/start", count=3)
        self.assertTrue(program.running())
        self.quit(program)

        folders = [a["folder_name"] for a in program.read_config()["accounts"]]
        self.assertEqual(folders[1], "Second")
        self.assertEqual(folders[2], "x" * 255)
        self.assertTrue(long_name.startswith(folders[0]), folders[0])
        self.assertGreater(len(folders[0].encode()), 250)
        for folder in folders:
            self.assertLessEqual(len(folder.encode()), 255)
            self.assertTrue((program.data_dir / "profiles" / folder / "EBWebView").is_dir(),
                            folder)

    def test_a_profile_folder_that_cannot_be_made_leaves_the_program_running(self):
        # Something else sits where the active workspace's folder goes.
        program = self.env.program(h.app_config([
            h.account(A, "Blocked", "Blocked"), h.account(B, "Fine", "Fine", auto_wake=True)]))
        (program.data_dir / "profiles").mkdir()
        (program.data_dir / "profiles" / "Blocked").write_text("not a folder")
        program.start()
        program.wait_window()
        # The other workspace opens as ever.
        self.server.wait_for("the other workspace's page", path="/start")
        h.wait_until(lambda: "Blocked/EBWebView" in program.stderr(),
                     "the failure to be logged")
        self.assertTrue(program.running())
        self.assertIn("Could not create", program.stderr())
        self.quit(program)
        self.assertEqual((program.data_dir / "profiles" / "Blocked").read_text(), "not a folder")

    def test_no_process_of_the_program_can_dump_core(self):
        # A core file would hold the proxy password in clear. The test's own
        # limit allows core files, as a user's shell may.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))
        http = self.env.http_proxy("http", {"alice": "plain-secret"})
        program = self.env.program(h.app_config([h.account(A, "Only", "Only", proxy=h.proxy(
            "http", http.port, "alice", "plain-secret"))]))
        program.start()
        program.wait_window()
        self.server.wait_for("the page through the proxy", path="/start", label="http")
        processes = {program.proc.pid: "lumaret-web-test", **h.descendants(program.proc.pid)}
        self.assertTrue(any(name.startswith("WebKitNetwork") for name in processes.values()),
                        processes)
        for pid, name in processes.items():
            with self.subTest(process=name):
                self.assertEqual(core_limit(pid), ("0", "0"))
        self.quit(program)

    def press_until(self, program, keys, account_id):
        """Presses keys until account_id is the active workspace on disk: a
        press before the window has the focus is lost, and a click on the
        page gives it the focus."""
        end = time.monotonic() + h.DEADLINE
        while True:
            h.xdotool("key", keys)
            try:
                h.wait_until(lambda: program.read_config()["active_account_id"] == account_id,
                             f"workspace {account_id} to become the active one", timeout=10)
                return
            except h.Timeout:
                if time.monotonic() >= end:
                    raise
                h.click_at(*PAGE_SPOT)

    def flood(self, program):
        """Starts the program and, once keys reach its window, has the X
        server press Alt+1 and Alt+2 500 times, ending on the second, then
        Ctrl+Shift+B. The window takes its keys in order, so the sidebar is
        folded once every switch before it is handled. Returns a watch of
        the data folder; the presses run on in self.presses."""
        program.start()
        program.wait_window()
        self.server.wait_for("the first page", path="/loaded")
        h.click_at(*PAGE_SPOT)
        self.press_until(program, "alt+2", B)
        self.press_until(program, "alt+1", A)
        watch = h.FolderWatch(program.data_dir)
        self.addCleanup(watch.close)
        self.flood_began = time.monotonic()
        self.presses = subprocess.Popen(["xdotool", "key", "--delay", "2",
                                         *(["alt+1", "alt+2"] * 250), "ctrl+shift+b"])
        return watch

    def folded(self, program):
        return program.read_config()["settings"].get("sidebar_collapsed") is True

    def test_a_flood_of_switches_is_written_a_few_times_and_its_end_at_the_quit(self):
        program = self.env.program(h.app_config(
            [h.account(A, "First", "First"), h.account(B, "Second", "Second")], active=A))
        watch = self.flood(program)
        # Every press handled, and the last ones on disk without a quit.
        h.wait_until(lambda: self.folded(program), "the presses' end on disk")
        # The presses are handled as the window takes them, later still
        # under a sanitizer: the window of handling is what bounds writes.
        spent = int((time.monotonic() - self.flood_began) * 1000)
        self.assertEqual(program.read_config()["active_account_id"], B)
        self.assertEqual(self.presses.wait(h.DEADLINE), 0)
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
        h.wait_until(lambda: watch.count("config.json") >= 1, "a write while the keys go")
        program.send_signal(signal.SIGKILL)
        program.wait_exit()
        self.presses.wait(h.DEADLINE)  # none of them may reach the next start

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
