#!/usr/bin/python3
"""Latency of a page's notification: from the chat page's
`new Notification(...)` to the notification server's Notify call.

The page (tests/fixtures/site/e2e_notify_latency.html) sends one
notification per gate the benchmark opens, each with texts of its own so the
repeat filter lets every one through, and reports the wall-clock time of the
call (performance.timeOrigin + performance.now()) to the fixture server.
python3-dbusmock's notification server, on the same private session bus,
logs each Notify call with its own wall-clock time (to the millisecond).
The program shows at most 5 notifications of a workspace within 10 s and
sums up the rest, so the gates open one every 2.25 s: every notification
is shown on its own, as a chat's messages at a steady pace are.
Prints the median and the maximum over --runs notifications after one
unmeasured warm-up. A benchmark, not a test: nothing is asserted (the goal
is under 100 ms).

  /usr/bin/python3 bench/e2e_notify_latency.py --program build/rel/lumaret-web-test \\
      [--runs 10] [--json FILE]

It runs itself under tests/with-display.sh (a private Xvfb and session bus).
"""

import argparse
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
import desktop_bus as d  # noqa: E402

# The program's limit: at most BURST notifications of a workspace within
# PERIOD seconds. One gate every PERIOD / BURST seconds, and a margin for the
# page's and the bus's own delays, keeps every one within it.
BURST = 5
PERIOD = 10.0
PACE = PERIOD / BURST + 0.25


def one(server, notifications, n):
    """Milliseconds from the page's call to the server's Notify for the
    n-th notification."""
    server.open_gate(f"n{n}")
    summary = f"[Bench] Latency {n}"
    h.wait_until(lambda: any(s == summary for _, s in notifications.logged_notify_times()),
                 f"the notification {summary!r}")
    served = next(t for t, s in notifications.logged_notify_times() if s == summary)

    def sent():
        for value in server.reports("sent"):
            index, _, at = value.partition(":")
            if index == str(n):
                return float(at)
        return None
    called = h.wait_until(sent, f"the page's report of notification {n}")
    return served * 1000 - called


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the lumaret-web-test executable")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()
    h.run_on_private_display(__file__, sys.argv[1:])
    h.become_subreaper()

    server = h.FixtureServer()
    server.default_start = "e2e_notify_latency.html"
    latencies = []
    with tempfile.TemporaryDirectory(prefix="lumaret-bench-") as tmp:
        desktop = d.DesktopServices(tmp)
        program = None
        try:
            notifications = desktop.notifications()
            # The workspace is the active one and the window may be in front,
            # so notifications are asked for in that case too.
            config = h.app_config([h.account("aaaaaaaaaaa1", "Bench", "Bench")],
                                  notifications_enabled=True, notify_when_active=True)
            program = h.Program(Path(tempfile.mkdtemp(dir=tmp)), config, h.deployment(server),
                                binary=args.program)
            program.start()
            server.wait_for("the page", path="/loaded")
            opened = time.monotonic()
            one(server, notifications, 0)  # warm-up: first call paths, first bus round trip
            for n in range(1, args.runs + 1):
                time.sleep(max(0.0, opened + PACE - time.monotonic()))
                opened = time.monotonic()
                latencies.append(one(server, notifications, n))
        finally:
            if program is not None:
                program.send_signal(signal.SIGTERM)
                program.wait_exit()
            desktop.stop()
            h.end_leftovers()
    server.close()

    print(f"page notification to the server's Notify call, {len(latencies)} notifications (ms)")
    print(f"  median {statistics.median(latencies):7.1f}   max {max(latencies):7.1f}"
          f"   (goal: under 100)")
    print("  each: " + " ".join(f"{v:.1f}" for v in latencies))
    if args.json:
        args.json.write_text(json.dumps({"median_ms": statistics.median(latencies),
                                         "max_ms": max(latencies), "each_ms": latencies}))


if __name__ == "__main__":
    main()
