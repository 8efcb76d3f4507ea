"""End-to-end tests of hostile pages: the real program (test deployment)
under a private X display and session bus, with a workspace whose chat page
floods the program in one way (tests/fixtures/site/e2e_flood.html), posting
through the same channel event the bridge uses. The channel script, in the
page's own process, drops what is past the bounds, so the page keeps its web
process and floods for FLOOD_SECONDS; the program hears of the flood once.
Throughout, the program's own memory stays within MEMORY_BOUND_MIB of what
it was before, every sidebar click is answered (the other workspace is on
screen), the unread count stays, and SIGTERM during the flood's last seconds
quits cleanly. Each test prints its figures; how fast the clicks and the
quit are is measured by bench/e2e_flood_latency.py, which runs these tests
and collects them (LUMARET_FLOOD_FIGURES), not asserted here.

Run one with
  tests/with-display.sh env LUMARET_TEST_PROGRAM=build/dev/lumaret-web-test \\
      /usr/bin/python3 -m unittest -v test_flood.FloodTest.test_one_megabyte_strings
from tests/e2e (ctest does exactly that, one test per display).
"""

import ctypes
import ctypes.util
import json
import os
import re
import signal
import statistics
import threading
import time
import unittest

import desktop_bus as d
import harness as h

A = "aaaaaaaaaaa1"
B = "bbbbbbbbbbb2"
C = "ccccccccccc3"

# How long the page floods, each time it is loaded.
FLOOD_SECONDS = 20
# The program's resident memory may grow this much over its size before the
# flood: what the channel lets through (a thousand messages or 4 MiB a
# second, parsed and dropped as they come), and what the collectors have not
# freed yet. Seen: under 7 MiB in the debug build, under 16 MiB in the
# sanitizer build.
MEMORY_BOUND_MIB = 32
# Only for the figures: a click this slow is listed among the slow ones.
SLOW_CLICK_S = 0.1
# Clicks come this far apart, as a person's do.
CLICK_GAP_S = 0.3

# The workspaces' names in the sidebar, and a spot in the workspace area of
# the default 1240 x 800 window.
NAME = {A: "Flood", B: "Quiet b", C: "Quiet c"}
PAGE_SPOT = (700, 400)
# The pages' colours (e2e_flood.html, e2e_flood_quiet.html and
# e2e_flood_quiet2.html).
COLOUR = {A: (0x20, 0x30, 0x60), B: (0x20, 0xA0, 0x60), C: (0xE0, 0x80, 0x20)}
SUMMARY = re.compile(r"^\[Flood\] [0-9]+ new messages$")


class Screen:
    """Clicks through the XTest extension and reads pixels with XGetImage,
    on a connection of its own: the press reaches the X server the moment
    click() returns, and a pixel is read in well under a millisecond
    (xdotool and ImageMagick take a tenth of a second to start)."""

    def __init__(self):
        self._x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self._xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        x11 = self._x11
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetPixel.restype = ctypes.c_ulong
        x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        self._xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                    ctypes.c_int, ctypes.c_ulong]
        self._xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                    ctypes.c_ulong]
        self._display = x11.XOpenDisplay(None)
        if not self._display:
            raise RuntimeError("cannot open the X display")
        self._root = x11.XDefaultRootWindow(self._display)

    def move(self, x, y):
        self._xtst.XTestFakeMotionEvent(self._display, -1, x, y, 0)
        self._x11.XSync(self._display, 0)

    def click(self):
        self._xtst.XTestFakeButtonEvent(self._display, 1, 1, 0)
        self._xtst.XTestFakeButtonEvent(self._display, 1, 0, 0)
        self._x11.XFlush(self._display)

    def pixel(self, x, y):
        """The colour on screen at (x, y), as (r, g, b)."""
        all_planes, z_pixmap = 0xFFFFFFFF, 2
        image = self._x11.XGetImage(self._display, self._root, x, y, 1, 1, all_planes, z_pixmap)
        if not image:
            return None
        value = self._x11.XGetPixel(image, 0, 0)
        # XDestroyImage is a macro: the data (after four ints), then the
        # structure.
        self._x11.XFree(ctypes.c_void_p.from_address(image + 16).value)
        self._x11.XFree(image)
        return ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)

    def close(self):
        self._x11.XCloseDisplay(self._display)


def near(colour, expected, tolerance=8):
    return colour is not None and all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class MemoryWatch:
    """Samples a process's resident memory every 50 ms until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.start = rss_kib(pid)
        self.peak = self.start
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            self.peak = max(self.peak, rss_kib(self.pid))

    def stop(self):
        self._stop.set()
        self._thread.join()
        return (self.peak - self.start) / 1024


class FloodTest(h.ProgramTest):
    def setUp(self):
        super().setUp()
        self.desktop = d.DesktopServices(self.env.tmp)
        self.screen = Screen()

    def tearDown(self):
        self.screen.close()
        for program in self.env.programs:
            program.stop()
        self.desktop.stop()
        super().tearDown()

    # -- helpers

    def start(self, mode, **settings):
        """The flooding workspace A lives in the background (a page's view on
        screen whose web process is busy holds up the engine's own painting
        of the window, flood or not); B, active, and C are quiet, behind
        proxies of their own, so their pages are others. The sanitizer build
        keeps up to 256 MB of freed memory in quarantine by default, which is
        no growth of the program's own: here it keeps 8."""
        quiet = {w: self.env.http_proxy(f"quiet{w}", {"u": "pw"}) for w in (B, C)}
        self.server.start_pages = {f"quiet{B}": "e2e_flood_quiet.html",
                                   f"quiet{C}": "e2e_flood_quiet2.html"}
        self.server.default_start = "e2e_flood.html"
        self.server.page_param = f"{mode}:{FLOOD_SECONDS}"
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=8")
                        if o)
        program = self.env.program(h.app_config(
            [h.account(A, NAME[A], "Flood", auto_wake=True)] +
            [h.account(w, NAME[w], f"Quiet{w[0]}", auto_wake=True,
                       proxy=h.proxy("http", quiet[w].port, "u", "pw")) for w in (B, C)],
            active=B, **settings), extra_env={"ASAN_OPTIONS": asan}, accessible=True)
        program.start()
        program.wait_window()
        self.server.wait_for("the three pages", path="/loaded", count=3)
        program.wait_title("(3) Lumaret Web")
        # Where the rows are, looked up once: the clicks are timed.
        self.rows = {w: program.sidebar.row(name).centre for w, name in NAME.items()}
        return program

    def shown(self, workspace):
        return near(self.screen.pixel(*PAGE_SPOT), COLOUR[workspace])

    def click_sidebar(self, target, tries=1):
        """Clicks the workspace in the sidebar; the seconds until the
        workspace area shows it (its page's colour). With tries > 1 a click
        that went nowhere is repeated."""
        self.screen.move(*self.rows[target])
        for attempt in range(tries):
            sent = time.monotonic()
            self.screen.click()
            try:
                h.wait_until(lambda: self.shown(target), f"the sidebar click to show {target}",
                             timeout=10 if attempt + 1 == tries else 2, interval=0.002)
                return time.monotonic() - sent
            except h.Timeout:
                if attempt + 1 == tries:
                    raise
        return None

    def clicks_until(self, done, latencies):
        """Switches between the quiet workspaces, CLICK_GAP_S apart, until
        done(); ends on B. One right after a switch can wait for the sidebar
        to finish redrawing, flood or not, hence the gap."""
        target = C
        while True:
            time.sleep(CLICK_GAP_S)
            latency = self.click_sidebar(target)
            latencies.append(latency)
            if latency >= SLOW_CLICK_S:
                # When into the flood, for the figures.
                self.slow_clicks.append((round(time.monotonic() - self.flood_started, 1),
                                         round(latency, 3)))
            target = B if target == C else C
            if target == C and done():
                return

    def loads(self):
        """How often the flooding page has started to flood."""
        return len(self.server.reports("flooding"))

    def flood(self, program, done, before_quit=None):
        """Opens the flood and clicks the sidebar until done() holds (the
        flood still running), then sends SIGTERM, after `before_quit` if
        given. Returns the figures."""
        # The first clicks may find the sidebar still settling.
        quiet = []
        for target in (C, B, C, B):
            time.sleep(CLICK_GAP_S)
            quiet.append(self.click_sidebar(target, tries=3))
        watch = MemoryWatch(program.proc.pid)
        self.server.open_gate("flood")
        started = time.monotonic()
        self.server.wait_report("flooding")
        self.flood_started = time.monotonic()
        self.slow_clicks = []
        latencies = []
        self.clicks_until(done, latencies)
        figures = {"click_s_quiet": max(quiet[2:]), "clicks": len(latencies)}
        if before_quit:
            before_quit()
        self.assertFalse(self.server.reports("flood_done"), "the flood ended before the quit")
        # The count from before the reloads is still shown.
        self.assertEqual(program.title(), "(3) Lumaret Web")
        program.send_signal(signal.SIGTERM)
        asked = time.monotonic()
        code = program.wait_exit(timeout=30)
        figures["quit_s"] = time.monotonic() - asked
        figures["flood_s"] = asked - started
        figures["growth_mib"] = watch.stop()
        figures["loads"] = self.loads()
        figures["click_s_median"] = statistics.median(latencies)
        figures["click_s_max"] = max(latencies)
        figures["slow_clicks"] = self.slow_clicks
        self.assertEqual(code, 0, "exit code; standard error:\n" + program.stderr()[-4000:])
        for marker in ("ERROR: AddressSanitizer", "runtime error:"):
            self.assertNotIn(marker, program.stderr())
        print(f"\n{self.id()}: " + ", ".join(
            f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}" for k, v in figures.items()))
        out = os.environ.get("LUMARET_FLOOD_FIGURES")
        if out:
            with open(out, "a") as f:
                f.write(json.dumps({"test": self._testMethodName, **figures}) + "\n")
        return figures

    def assertBounded(self, figures):
        # Every click was answered (click_sidebar fails otherwise) and the
        # quit was clean; how fast is the benchmark's to say.
        self.assertLess(figures["growth_mib"], MEMORY_BOUND_MIB, figures)

    def last_seconds(self):
        """The flood is in its last seconds."""
        return time.monotonic() - self.flood_started >= FLOOD_SECONDS - 3

    def channel_flood(self, program, before_quit=None, long=0, objects=0, floods=(1,)):
        """A flood of the message channel for FLOOD_SECONDS; SIGTERM comes in
        its last seconds. The page keeps its web process all along; the
        program logs once each that `long` messages past the bound and
        `objects` came (1 or 0), and that the page went past the rate (as
        often as one of `floods` says: a page posting slowly, as one whose
        every message is cloned in the channel's world, may never)."""
        figures = self.flood(program, self.last_seconds, before_quit)
        self.assertBounded(figures)
        self.assertEqual(figures["loads"], 1, figures)
        self.assertEqual(self.server.reports("flooding"), ["true"])
        stderr = program.stderr()
        self.assertIn(stderr.count("the rest of each such second is dropped"), floods, stderr)
        self.assertEqual(stderr.count("longer than 65536 bytes; such messages are dropped"), long,
                         stderr)
        self.assertEqual(stderr.count("sent an object as a message"), objects, stderr)
        self.assertNotIn("its web process is ended", stderr)
        self.assertNotIn("loading its page again", stderr)
        self.assertEqual(program.browser_log(), [])
        return figures

    # -- tests

    def test_one_megabyte_strings(self):
        program = self.start("big")
        self.channel_flood(program, long=1)

    def test_hundred_thousand_deep_arrays(self):
        # As JSON text and as the array itself, every other message.
        program = self.start("deep")
        self.channel_flood(program, long=1, objects=1, floods=(0, 1))

    def test_mixed_invalid_messages(self):
        program = self.start("mixed")
        self.channel_flood(program, long=1, objects=1)

    def test_notification_storm(self):
        notifications = self.desktop.notifications()
        program = self.start("notify", notifications_enabled=True, notify_when_active=True)

        def summary():
            # Ten seconds after the fifth: one summary of what was held back.
            h.wait_until(lambda: any(SUMMARY.match(c[0]) for c in notifications.notify_calls()),
                         "the summary notification", timeout=30)

        self.channel_flood(program, before_quit=summary)
        calls = [c[0] for c in notifications.notify_calls()]
        summaries = [c for c in calls if SUMMARY.match(c)]
        single = [c for c in calls if c not in summaries]
        print(f"{self.id()}: notifications {len(single)}, summaries {summaries}")
        # The five of the burst: the notice of the first load's unread
        # messages, then the page's own.
        self.assertEqual(len(single), 5, calls)
        self.assertEqual(single[0], "[Flood] New message", calls)
        self.assertTrue(all(c.startswith("[Flood] Flood ") for c in single[1:]), calls)
        self.assertEqual(len(summaries), 1, calls)

    def test_window_open_storm_to_a_foreign_host(self):
        # window.open is no channel message: this page floods all along.
        program = self.start("open")
        foreign = self.server.origin("foreign")
        clicked = []

        def done():
            if not clicked:
                # Five clicks on the page's link to the foreign host within
                # a second: the user's gesture opens the first, the rest are
                # too soon.
                self.click_sidebar(A, tries=3)
                self.screen.move(*PAGE_SPOT)
                first = time.monotonic()
                for _ in range(5):
                    self.screen.click()
                    time.sleep(0.1)
                self.assertLess(time.monotonic() - first, 1.0)
                program.wait_browser_opened(f"{foreign}/e2e_external.html?via=click")
                clicked.append(first)
                self.click_sidebar(B, tries=3)
                return False
            return self.last_seconds()

        figures = self.flood(program, done)
        self.assertBounded(figures)
        self.assertEqual(figures["loads"], 1, figures)
        launches = program.browser_log()
        print(f"{self.id()}: browser launches {launches}")
        # None of the page's own thousands of window.open calls.
        self.assertEqual(launches, [f"{foreign}/e2e_external.html?via=click"])
        self.assertEqual(self.server.find("/e2e_external.html", label="foreign"), [])


if __name__ == "__main__":
    unittest.main()
