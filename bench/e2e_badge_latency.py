#!/usr/bin/python3
"""Latency from a background chat page's title change to the sidebar's badge
on screen.

Two workspaces, the first active, the second live in the background, both on
tests/fixtures/site/e2e_badge_latency.html. The hidden page sets its title
to an unread count ("(1) Zalo") and back ("Zalo") at each gate the benchmark
opens, reporting the wall-clock time of each change. The benchmark reads the
sidebar's pixels from the X server (XGetImage) in a tight loop and takes the
wall-clock time at which the red badge appears or is gone. Prints the median
and the maximum over --runs changes after one unmeasured pair. A benchmark,
not a test: nothing is asserted (the goal is under 100 ms).

  /usr/bin/python3 bench/e2e_badge_latency.py --program build/rel/lumaret-web-test \\
      [--runs 10] [--json FILE]

It runs itself under tests/with-display.sh (a private Xvfb and session bus).
"""

import argparse
import ctypes
import ctypes.util
import json
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness as h  # noqa: E402

SIDEBAR_WIDTH = 256
# The badge's ground, light and dark theme, as a 32-bit ZPixmap holds it (B, G, R).
BADGE_COLOURS = (bytes((0x30, 0x3B, 0xFF)), bytes((0x3A, 0x45, 0xFF)))


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Reads a rectangle of a window's pixels straight from the X server."""

    def __init__(self):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")

    def grab(self, wid, width, height):
        image = self.x11.XGetImage(self.display, wid, 0, 0, width, height, 0xFFFFFFFF,
                                   2)  # AllPlanes, ZPixmap
        if not image:
            return None
        try:
            if image.contents.bits_per_pixel != 32:
                raise RuntimeError("expected a 32-bit visual")
            return ctypes.string_at(image.contents.data,
                                    image.contents.bytes_per_line * image.contents.height)
        finally:
            self.x11.XDestroyImage(image)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def has_badge(pixels):
    for colour in BADGE_COLOURS:
        at = pixels.find(colour)
        while at != -1:
            if at % 4 == 0:
                return True
            at = pixels.find(colour, at + 1)
    return False


def one(server, screen, wid, height, tag, n):
    """Milliseconds from the page's n-th title change to the badge shown
    (even n) or gone (odd n)."""
    want = n % 2 == 0
    server.open_gate(f"{tag}-{n}")
    end = time.monotonic() + h.DEADLINE
    while True:
        pixels = screen.grab(wid, SIDEBAR_WIDTH, height)
        seen = time.time()
        if pixels is not None and has_badge(pixels) == want:
            break
        if time.monotonic() > end:
            raise h.Timeout(f"the badge {'shown' if want else 'gone'} after change {n}")

    def changed():
        for value in server.reports("titled"):
            index, _, at = value.partition(":")
            if index == str(n):
                return float(at)
        return None
    at = h.wait_until(changed, f"the page's report of change {n}")
    return seen * 1000 - at


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the lumaret-web-test executable")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()
    h.run_on_private_display(__file__, sys.argv[1:])
    h.become_subreaper()

    server = h.FixtureServer()
    server.default_start = "e2e_badge_latency.html"
    latencies = []
    with tempfile.TemporaryDirectory(prefix="lumaret-bench-") as tmp:
        program = None
        screen = Screen()
        try:
            config = h.app_config([h.account("aaaaaaaaaaa1", "Shown", "Shown"),
                                   h.account("aaaaaaaaaaa2", "Hidden", "Hidden",
                                             auto_wake=True)])
            program = h.Program(Path(tempfile.mkdtemp(dir=tmp)), config, h.deployment(server),
                                binary=args.program)
            program.start()
            wid = program.wait_window()
            height = program.info()["height"]

            def hidden_page():
                for value in server.reports("page"):
                    tag, _, visibility = value.partition(":")
                    if visibility == "hidden":
                        return tag
                return None
            tag = h.wait_until(hidden_page, "the background page")
            # The sidebar has drawn its rows once it shows no badge for a
            # while; the first pair is a warm-up.
            one(server, screen, wid, height, tag, 0)
            one(server, screen, wid, height, tag, 1)
            for n in range(2, 2 + args.runs):
                latencies.append(one(server, screen, wid, height, tag, n))
        finally:
            screen.close()
            if program is not None:
                program.send_signal(signal.SIGTERM)
                program.wait_exit()
            h.end_leftovers()
    server.close()

    shown = latencies[0::2]
    gone = latencies[1::2]
    print(f"background page's title change to the sidebar's badge on screen, "
          f"{len(latencies)} changes (ms)")
    print(f"  median {statistics.median(latencies):7.1f}   max {max(latencies):7.1f}"
          f"   (goal: under 100)")
    print("  badge shown: " + " ".join(f"{v:.1f}" for v in shown))
    print("  badge gone:  " + " ".join(f"{v:.1f}" for v in gone))
    if args.json:
        args.json.write_text(json.dumps({"median_ms": statistics.median(latencies),
                                         "max_ms": max(latencies), "each_ms": latencies}))


if __name__ == "__main__":
    main()
