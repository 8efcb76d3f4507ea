"""End-to-end tests of start-up beside a desktop portal that never answers
(tests/e2e/hung_portal.py): the real program (test deployment) under a
private X display and session bus. Whether the portal is only activatable
or already running, neither the program nor its web processes wait for it:
the chat page loads, the sidebar paints, nothing but the program itself
(whose own call gives up by itself) asks the portal anything, and the
program quits cleanly.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \\
      /usr/bin/python3 -m unittest -v test_portal.PortalTest.test_an_activatable_portal_is_never_started
from tests/e2e (ctest does exactly that, one test per display).
"""

import os
import signal
import subprocess
import tempfile
from pathlib import Path

import desktop_bus as d
import harness as h

A = "aaaaaaaaaaa1"
HERE = Path(__file__).resolve().parent
PORTAL = "org.freedesktop.portal.Desktop"
# The colour of the workspace's avatar in the sidebar (harness.account).
AVATAR = "#0A84FF"


class PortalTest(h.ProgramTest):
    def setUp(self):
        super().setUp()
        self.portal_log = Path(tempfile.mkstemp(prefix="portal", suffix=".log",
                                                dir=self.env.tmp)[1])
        self.portal = None

    def tearDown(self):
        for program in self.env.programs:
            program.stop()
        # An activated stand-in is the bus's child, not ours.
        for pid in self.portal_pids("activated"):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if self.portal:
            self.portal.terminate()
            self.portal.wait(10)
        super().tearDown()

    def portal_lines(self):
        return self.portal_log.read_text().splitlines()

    def portal_pids(self, kind):
        return [int(line.split()[1]) for line in self.portal_lines() if line.startswith(kind + " ")]

    def start_program(self):
        self.server.default_start = "e2e_badge.html"
        program = self.env.program(h.app_config([h.account(A, "Chat", "Chat")], active=A))
        program.start()
        program.wait_window()
        self.server.wait_for("the chat page", path="/loaded")
        program.wait_title("(5) Lumaret Web")
        h.wait_until(lambda: self.sidebar_painted(program), "the sidebar to paint its workspace")
        return program

    def sidebar_painted(self, program):
        """The workspace's avatar shows in the sidebar (its left quarter)."""
        shot = program.root / "sidebar.png"
        h._run(["import", "-silent", "-window", str(program.window), str(shot)])
        out = h._run(["convert", str(shot), "-gravity", "West", "-crop", "25%x100%+0+0",
                      "-fuzz", "6%", "-fill", "black", "+opaque", AVATAR, "-fill", "white",
                      "-opaque", AVATAR, "-format", "%[fx:mean]", "info:"]).stdout
        try:
            return float(out) > 0.001
        except ValueError:
            return False

    def quit(self, program):
        program.send_signal(signal.SIGTERM)
        code = program.wait_exit()
        self.assertEqual(code, 0, "exit code; standard error:\n" + program.stderr()[-4000:])

    def test_an_activatable_portal_is_never_started(self):
        services = Path(os.environ["LUMARET_TEST_SERVICE_DIR"])
        (services / f"{PORTAL}.service").write_text(
            "[D-BUS Service]\n"
            f"Name={PORTAL}\n"
            f"Exec={d.PYTHON} {HERE / 'hung_portal.py'} {self.portal_log} --activated\n")
        (activatable,) = d.bus_call("ListActivatableNames", None, "(as)")
        self.assertIn(PORTAL, activatable)
        program = self.start_program()
        self.quit(program)
        # Nothing asked the bus to start it: a start would have held every
        # caller until the bus gave up on it.
        self.assertEqual(self.portal_lines(), [])

    def test_a_running_portal_that_never_answers_is_asked_by_the_program_alone(self):
        self.portal = subprocess.Popen([d.PYTHON, str(HERE / "hung_portal.py"),
                                        str(self.portal_log)], stdin=subprocess.DEVNULL)
        h.wait_until(lambda: d.name_owner(PORTAL) and self.portal_pids("ready"),
                     "the stand-in portal on the bus")
        program = self.start_program()
        pid = program.proc.pid
        self.quit(program)
        calls = [line for line in self.portal_lines() if line.startswith("call ")]
        # The program's own colour-scheme read gives up by itself; no web
        # process (nor anything else the program started) waits on it.
        others = [line for line in calls if int(line.split()[1]) != pid]
        self.assertEqual(others, [], calls)
        self.assertEqual(program.stderr().count("The desktop portal did not answer within 250 ms"),
                         1, program.stderr())
