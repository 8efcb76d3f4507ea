"""End-to-end tests of what a person meets on a first start: the real
program (test deployment) under a private X display and session bus.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \
      /usr/bin/python3 -m unittest -v test_first_use.FirstUseTest.<name>
from tests/e2e.
"""

import os
import shutil
import subprocess
import unittest

import harness as h

A = "aaaaaaaaaaa1"
DBUS_PROXY = "/usr/bin/xdg-dbus-proxy"


def private_mounts_command():
    """The unshare command that gives a process mounts of its own: plain as
    root, in a user namespace of its own otherwise; None when neither can."""
    if shutil.which("unshare") is None:
        return None
    for command in (["unshare", "--mount"], ["unshare", "--map-root-user", "--mount"]):
        try:
            if subprocess.run(command + ["true"], capture_output=True, timeout=30).returncode == 0:
                return command
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


class FirstUseTest(h.ProgramTest):

    def test_a_sandbox_that_cannot_start_is_explained_and_the_exit_is_clean(self):
        unshare = private_mounts_command()
        if unshare is None or not os.path.exists(DBUS_PROXY):
            self.skipTest("no private mount namespace can be made here")
        program = self.env.program(h.app_config([h.account(A, "Home")], active=A))
        # The engine's bus proxy fails to start, as it does in a container
        # that gives the sandbox no namespaces.
        failing = program.root / "failing-dbus-proxy"
        failing.write_text("#!/bin/sh\necho 'cannot set up a namespace' >&2\nexit 1\n")
        failing.chmod(0o755)
        wrapper = program.root / "in-a-container.sh"
        wrapper.write_text("#!/bin/sh\nexec " + " ".join(unshare) +
                           " sh -c 'mount --bind \"$1\" " + DBUS_PROXY + " && exec \"$2\"'"
                           f" sh {failing} {program.exe}\n")
        wrapper.chmod(0o755)
        real_exe = program.exe
        program.exe = wrapper
        try:
            program.start()
        finally:
            program.exe = real_exe

        def message_window():
            if program.proc.poll() is not None:
                raise AssertionError(f"the program exited with {program.proc.returncode} "
                                     "before saying why:\n" + program.stderr()[-4000:])
            for wid in h.x_windows_named():
                if "sandbox" in (h.x_title(wid) or "").lower() or h.x_pid(wid) not in (
                        None, program.proc.pid):
                    return wid
            return None

        wid = h.wait_until(message_window, "a window that says what failed")
        with open(f"/proc/{h.x_pid(wid)}/cmdline", "rb") as f:
            text = f.read().decode(errors="replace")
        self.assertIn("sandbox could not be set up", text)
        self.assertIn("Detail: Failed to fully launch dbus-proxy", text)
        program.screenshot("sandbox_failure", wid)
        h.send_delete_window(wid)
        code = program.wait_exit()
        err = program.stderr()
        self.assertEqual(code, 1, "exit code; standard error:\n" + err[-4000:])
        self.assertEqual(err.count("Failed to fully launch dbus-proxy"), 1, err[-4000:])


if __name__ == "__main__":
    unittest.main()
