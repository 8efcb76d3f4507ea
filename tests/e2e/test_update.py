"""End-to-end test of the self-update: the real program (test deployment)
against a local HTTPS update server whose certificate the test made. The
offer arrives by the automatic check, the user installs it with the pointer,
the program quits, and the apply script puts the new build in place and
starts it.

Run it with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \
      /usr/bin/python3 -m unittest -v test_update.UpdateTest.test_an_offer_is_installed_and_the_new_build_starts
from tests/e2e (ctest does exactly that).
"""

import hashlib
import json
import os
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness as h
from harness import pixel, xdotool

A = "aaaaaaaaaaa1"
UPDATE_SERVER = h.SOURCE_DIR / "tests" / "gtk" / "update_server.py"



def update_pill(program):
    """Where the update pill is, on screen. The engine's accessibility tree
    leaves the pill out (though it has an id, it is not there even once
    painted), so it is found where the page paints it: the band of its
    tinted fill on the column's middle line, between the last workspace
    row and the dock."""
    sidebar = program.sidebar
    row = sidebar.row("Work").window
    dock = sidebar.find(id="btnBackupAll").window
    x = row.centre[0]
    top, bottom = row.y + row.height, dock.y - 1
    column = h.pixel_column(program.window, x, top, bottom)
    tinted = [top + i for i, rgb in enumerate(column)
              if rgb is not None and rgb[2] - rgb[0] > 15]
    if not tinted:
        return None
    window = program.info()
    return (window["x"] + x, window["y"] + (tinted[0] + tinted[-1]) // 2)


def is_primary_button(rgb):
    """The blue of the page's primary buttons."""
    return rgb is not None and rgb[2] > 200 and rgb[0] < 80


class UpdateServer:
    def __init__(self, root):
        self.root = Path(root)
        self.proc = subprocess.Popen(["/usr/bin/python3", str(UPDATE_SERVER), str(self.root)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("ready "):
            raise AssertionError("the update server did not start: " + line)
        self.base = "https://127.0.0.1:" + line.split()[1]

    def put(self, name, data):
        (self.root / "files" / name).write_bytes(data)

    def requests(self):
        try:
            lines = (self.root / "requests.log").read_text().splitlines()
        except FileNotFoundError:
            return []
        return [tuple(line.split("\t", 1)) for line in lines]

    def close(self):
        self.proc.kill()
        self.proc.wait()


class UpdateTest(h.ProgramTest):
    def setUp(self):
        super().setUp()
        self.updates = UpdateServer(tempfile.mkdtemp(dir=self.env.tmp))

    def tearDown(self):
        for program in self.env.programs:
            program.stop()
        self.updates.close()
        super().tearDown()

    def test_an_offer_is_installed_and_the_new_build_starts(self):
        # The new build: this program without its debugging sections (a
        # sanitizer build's would pass the largest download the updater
        # takes) and with a mark at its end (the loader ignores trailing
        # bytes), served bare as the manifest offers it.
        stripped = Path(self.env.tmp) / "new-build"
        subprocess.run(["objcopy", "--strip-debug", str(h.program_path()), str(stripped)],
                       check=True)
        new_build = stripped.read_bytes() + b"\0lumaret-e2e-new-build\0"
        self.assertLess(len(new_build), 128 * 1024 * 1024)
        self.updates.put("lumaret-web", new_build)
        self.updates.put("apps.json", json.dumps({"apps": [{
            "id": "lumaret-web", "name": "Lumaret Web", "version": "2.1.0",
            "whatsNew": "Faster", "apkUrl": "/files/lumaret-web",
            "sha256": hashlib.sha256(new_build).hexdigest().upper()}]}).encode())

        deploy = h.deployment(self.env.server)
        deploy.update({"update_base_url": self.updates.base,
                       "extra_ca_bundle": str(self.updates.root / "ca.pem")})
        program = self.env.program(h.app_config([h.account(A, "Work", "Work")]), deploy=deploy,
                                   accessible=True)
        program.start()
        wid = program.wait_window()
        old_pid = program.proc.pid

        # The automatic check, about two seconds after the start.
        h.wait_until(lambda: any(path.startswith("/apps.json?t=") and agent ==
                                 "LumaretWeb-Updater/2.0" for path, agent in
                                 self.updates.requests()),
                     "the automatic update check")
        self.assertEqual((program.info()["width"], program.info()["height"]), (1240, 800))

        sidebar = program.sidebar
        try:
            pill = h.wait_until(lambda: update_pill(program), "the update pill")
            h.click_until(pill, lambda: h.settings_dialog_shown(program),
                          "the settings dialog from the update pill")
            # The dialog is centred: the window's middle is in its body.
            size = program.info()
            body = (size["x"] + size["width"] // 2, size["y"] + size["height"] // 2)
            found = []

            def install_shown():
                """"Install" once it is scrolled into sight and painted
                (looked at left of its label)."""
                try:
                    button = sidebar.find(id="btnInstallUpd", timeout=0)
                except h.Timeout:
                    return False
                box = button.window
                if not is_primary_button(pixel(wid, box.x + 6, box.centre[1])):
                    return False
                found[:] = [button]
                return True

            def scrolled_to_install():
                xdotool("mousemove", "--sync", *map(str, body))
                xdotool("click", "--repeat", "20", "--delay", "20", "5")
                # The scroll is animated; look a few times before wheeling on.
                try:
                    h.wait_until(install_shown, "the scroll", timeout=2, interval=0.1)
                    return True
                except h.Timeout:
                    return False

            h.wait_until(scrolled_to_install, "the Install button", interval=0)
            h.click_until(found[0].centre, lambda: not program.running(),
                          "the program to quit for the installation", timeout=h.DEADLINE)
        except h.Timeout as e:
            shot = h.artifact_dir() / "update_install_failed.png"
            subprocess.run(["import", "-silent", "-window", "root", str(shot)], timeout=30)
            raise h.Timeout(f"{e} (screen: {shot})") from None
        code = program.wait_exit()
        self.assertEqual(code, 0, program.stderr()[-4000:])
        for marker in ("ERROR: AddressSanitizer", "runtime error:"):
            self.assertNotIn(marker, program.stderr())
        self.assertIn("/files/lumaret-web", [path for path, _ in self.updates.requests()])

        # The script waits for the old process, moves the build in, starts
        # it and removes itself and its folder.
        h.wait_until(lambda: program.exe.read_bytes() == new_build, "the new build in place")
        new = h.wait_until(lambda: [w for w in h.x_windows_named()
                                    if h.x_pid(w) not in (None, old_pid)],
                           "the new build's window")
        new_pid = h.x_pid(new[0])
        self.assertEqual(os.readlink(f"/proc/{new_pid}/exe"), str(program.exe))
        staging = program.xdg["XDG_RUNTIME_DIR"] / "lumaret-web-update"
        h.wait_until(lambda: not staging.exists(), "the apply script to remove itself")
        self.assertEqual(sorted(p.name for p in program.app_dir.iterdir()),
                         ["data", program.exe.name])

        # The new build quits as usual; it is this test's child by now.
        os.kill(new_pid, signal.SIGTERM)
        _, status = os.waitpid(new_pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)


if __name__ == "__main__":
    unittest.main()
