#!/usr/bin/python3
"""Memory of Lumaret Web through a keep-alive wake.

One live and three resting workspaces, a tray (tests/e2e/sni_watcher.py)
on the private session bus. Once the page has loaded and a settling time has
passed, the settled proportional set size of the whole process tree is taken
(as bench/e2e_memory.py does: the program and every process below it). Then
the tray's "Refresh background tabs" is chosen through the item's
com.canonical.dbusmenu menu, which marks every resting workspace: they are
woken one at a time, each for 35 seconds and rested at the next 20-second
tick, the next one woken by that same tick. PSS is sampled every second
until the last one has rested again and the tree has settled, and the
benchmark prints the settled figure before, the peak of each wake, the
settled figure after, and whether that came back within 5 % of the one
before. USS (private pages only) is printed beside it, since PSS also moves
with what else runs on the machine. A benchmark, not a test: nothing is
asserted.

  /usr/bin/python3 bench/e2e_keepalive_memory.py --program build/rel/lumaret-web-test \\
      [--settle 10] [--max-wait 240] [--json FILE]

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

RESTING = 3


def network_processes(pid):
    # Each live view holds a web context of its own, and with it a network
    # process: their number tells how many views exist.
    return sum(1 for name in h.descendants(pid).values() if name.startswith("WebKitNetwork"))


def settled(pid, seconds):
    """Median PSS and USS (KiB) over `seconds` one-second samples."""
    samples = []
    for _ in range(max(1, int(seconds))):
        time.sleep(1)
        pss, uss, _ = h.tree_memory_kib(pid)
        samples.append((pss, uss))
    return statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the lumaret-web-test executable")
    parser.add_argument("--settle", type=float, default=10.0,
                        help="seconds of samples for a settled figure")
    parser.add_argument("--max-wait", type=float, default=240.0,
                        help="seconds to follow the wakes at most")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()
    h.run_on_private_display(__file__, sys.argv[1:])
    h.become_subreaper()

    server = h.FixtureServer()
    ids = [f"{n:012x}" for n in range(1, RESTING + 2)]
    # No automatic rest and no time-based keep-alive: only the tray's request
    # wakes anything.
    config = h.app_config([h.account(i, f"W{n}", f"W{n}") for n, i in enumerate(ids)],
                          active=ids[0], keep_alive_hours=0)
    samples = []  # (seconds since the click, PSS, USS, views, pages woken so far)
    with tempfile.TemporaryDirectory(prefix="lumaret-bench-") as tmp:
        desktop = d.DesktopServices(tmp)
        program = None
        try:
            watcher = desktop.watcher()
            program = h.Program(Path(tempfile.mkdtemp(dir=tmp)), config, h.deployment(server),
                                binary=args.program)
            program.start()
            pid = program.proc.pid
            item = watcher.wait_item(program)
            server.wait_for("the live page", path="/loaded")
            base_views = network_processes(pid)
            before_pss, before_uss = settled(pid, args.settle)

            loaded_before = len(server.find("/loaded"))
            item.click("Refresh background tabs")
            began = time.monotonic()
            last_rest = None
            while time.monotonic() - began < args.max_wait:
                pss, uss, _ = h.tree_memory_kib(pid)
                views = network_processes(pid)
                woken = len(server.find("/loaded")) - loaded_before
                samples.append((time.monotonic() - began, pss, uss, views, woken))
                if woken >= RESTING and views <= base_views:
                    last_rest = time.monotonic() - began
                    break
                time.sleep(1)
            after_pss, after_uss = settled(pid, args.settle)
            woken = len(server.find("/loaded")) - loaded_before
        finally:
            if program is not None:
                program.send_signal(signal.SIGTERM)
                program.wait_exit()
            desktop.stop()
            h.end_leftovers()
    server.close()

    def mib(kib):
        return kib / 1024

    # Wake n lasts from its page's load to the next one's (the tick that
    # rests a workspace wakes the next), the last one until its view is gone.
    wakes = {}
    for t, pss, uss, views, n in samples:
        if n == 0 or (n == RESTING and views <= base_views):
            continue
        wake = wakes.setdefault(n, {"from": t, "peak": (pss, uss)})
        wake["to"] = t
        wake["peak"] = max(wake["peak"], (pss, uss))
    peak = max(((s[1], s[2]) for s in samples), default=(0, 0))

    print(f"Memory of the whole process tree, one live + {RESTING} resting workspaces, "
          f"through the tray's keep-alive refresh (MiB; settled = median of "
          f"{args.settle:.0f} one-second samples)")
    print(f"  settled before      PSS {mib(before_pss):6.1f}  USS {mib(before_uss):6.1f}")
    for n, wake in sorted(wakes.items()):
        print(f"  wake {n} peak         PSS {mib(wake['peak'][0]):6.1f}  "
              f"USS {mib(wake['peak'][1]):6.1f}   ({wake['from']:.0f} s to {wake['to']:.0f} s "
              f"after the click)")
    print(f"  peak                PSS {mib(peak[0]):6.1f}  USS {mib(peak[1]):6.1f}")
    print(f"  settled after       PSS {mib(after_pss):6.1f}  USS {mib(after_uss):6.1f}")
    if last_rest is None:
        print(f"  the wakes had not all ended after {args.max_wait:.0f} s "
              f"({woken} of {RESTING} pages loaded)")
    else:
        print(f"  all {RESTING} wakes ended {last_rest:.0f} s after the click")
    change = (after_pss - before_pss) / before_pss * 100
    uss_change = (after_uss - before_uss) / before_uss * 100
    def verdict(percent):
        return "within 5 %" if abs(percent) <= 5 else "NOT within 5 %"
    print(f"  settled after vs before: PSS {change:+.1f} % ({verdict(change)}), "
          f"USS {uss_change:+.1f} % ({verdict(uss_change)})")
    if args.json:
        args.json.write_text(json.dumps({
            "before_mib": {"pss": mib(before_pss), "uss": mib(before_uss)},
            "after_mib": {"pss": mib(after_pss), "uss": mib(after_uss)},
            "peak_mib": {"pss": mib(peak[0]), "uss": mib(peak[1])},
            "change_percent": {"pss": change, "uss": uss_change},
            "wakes_ended_s": last_rest, "woken": woken, "resting": RESTING}))


if __name__ == "__main__":
    main()
