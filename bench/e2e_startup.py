#!/usr/bin/python3
"""Start-up time of Lumaret Web against the WebKitGTK floor.

Measures, at the fixture server, the time from starting the process to the
request the active workspace's page sends at its load event ("/loaded"), for
the program (test deployment, one workspace) and for bench/floor's
webkit_floor showing the same page. Each run starts both on a fresh data
folder, ends them, then starts them a second time on the folder the first
start left (cookies, cache and website data already on disk). Prints the
minimum, median and maximum of each and the ratios of the medians. A
benchmark, not a test: nothing is asserted.

  /usr/bin/python3 bench/e2e_startup.py --program build/rel/lumaret-web-test \\
      --floor build/rel/bench/webkit_floor [--runs 5] [--json FILE]

With --workspaces N the configuration holds N workspaces (the first one
active, the others resting) and the time to the main window on screen is
printed too; --floor is then optional.

  /usr/bin/python3 bench/e2e_startup.py --program build/rel/lumaret-web-test \\
      --workspaces 10000 [--runs 3]

With --portal activatable or --portal running, a desktop portal that never
answers (tests/e2e/hung_portal.py) can be started by the bus, or runs
already, as on a misconfigured minimal desktop.

It runs itself under tests/with-display.sh (a private Xvfb and session bus).
"""

import argparse
import contextlib
import json
import os
import signal
import subprocess
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness as h  # noqa: E402


def time_to_loaded(server, start, window=None):
    """Seconds to the load event, and to the window when `window` waits for it."""
    before = len(server.find("/loaded"))
    began = time.monotonic()
    start()
    shown = None
    if window is not None:
        window()
        shown = time.monotonic() - began
    loaded = server.wait_for("the page's load event", path="/loaded", count=before + 1)
    return loaded[before].time - began, shown


def workspaces(n):
    accounts = [h.account("aaaaaaaaaaa1", "Bench", "Bench")]
    for i in range(1, n):
        name = f"Công việc {i}"
        accounts.append(h.account(f"{i:012x}", name, name))
    return accounts


def program_run(server, binary, tmp, n=1, second=False):
    """(load event, window) of a start on a fresh data folder; with `second`
    also those of a second start on the folder the first one left."""
    config = h.app_config(workspaces(n))
    program = h.Program(Path(tempfile.mkdtemp(dir=tmp)), config, h.deployment(server),
                        binary=binary)
    times = []
    for _ in range(2 if second else 1):
        try:
            times.append(time_to_loaded(server, program.start,
                                        (lambda: program.wait_window()) if n > 1 else None))
        finally:
            program.send_signal(signal.SIGTERM)
            program.wait_exit()
            h.end_leftovers(keep=KEEP)
    return times


def floor_run(server, binary, tmp, second=False):
    """The load event of a start on a fresh home; with `second` also that of
    a second start on the home the first one left."""
    floor = h.FloorProgram(Path(tempfile.mkdtemp(dir=tmp)), binary,
                           server.origin() + "/e2e_plain.html")
    times = []
    for _ in range(2 if second else 1):
        try:
            times.append(time_to_loaded(server, floor.start)[0])
        finally:
            floor.stop()
            h.end_leftovers(keep=KEEP)
    return times


# Processes of ours that outlive each run (a running stand-in portal).
KEEP = set()


@contextlib.contextmanager
def hung_portal(kind, tmp):
    """A portal that never answers for the length of the block."""
    if kind == "none":
        yield
        return
    script = Path(__file__).resolve().parents[1] / "tests" / "e2e" / "hung_portal.py"
    log = Path(tmp) / "portal.log"
    log.touch()
    proc = None
    if kind == "activatable":
        service = Path(os.environ["LUMARET_TEST_SERVICE_DIR"]) / "org.freedesktop.portal.Desktop.service"
        service.write_text("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\n"
                           f"Exec=/usr/bin/python3 {script} {log} --activated\n")
    else:
        proc = subprocess.Popen(["/usr/bin/python3", str(script), str(log)],
                                stdin=subprocess.DEVNULL)
        KEEP.add(proc.pid)
        h.wait_until(lambda: "ready" in log.read_text(), "the stand-in portal")
    try:
        yield
    finally:
        for line in log.read_text().splitlines():
            if line.startswith("activated "):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(line.split()[1]), signal.SIGTERM)
        if proc:
            proc.terminate()
            proc.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the lumaret-web-test executable")
    parser.add_argument("--floor", help="the webkit_floor executable")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workspaces", type=int, default=1,
                        help="how many workspaces the configuration holds")
    parser.add_argument("--json", type=Path, help="also write the medians to this file")
    parser.add_argument("--portal", choices=("none", "activatable", "running"), default="none",
                        help="a desktop portal that never answers: one the bus can start, "
                             "or one already running")
    args = parser.parse_args()
    if args.floor is None and args.workspaces == 1:
        parser.error("--floor is needed unless --workspaces is given")
    h.run_on_private_display(__file__, sys.argv[1:])
    h.become_subreaper()

    server = h.FixtureServer()
    # The second start on an existing folder is measured with the floor.
    second = args.floor is not None
    program_times, program_second, window_times = [], [], []
    floor_times, floor_second = [], []
    with tempfile.TemporaryDirectory(prefix="lumaret-bench-") as tmp, \
            hung_portal(args.portal, tmp):
        # One unmeasured run of each fills the page cache.
        program_run(server, args.program, tmp, args.workspaces, second)
        if args.floor:
            floor_run(server, args.floor, tmp, second)
        for _ in range(args.runs):
            runs = program_run(server, args.program, tmp, args.workspaces, second)
            loaded, shown = runs[0]
            program_times.append(loaded)
            if shown is not None:
                window_times.append(shown)
            if second:
                program_second.append(runs[1][0])
            if args.floor:
                fresh, again = floor_run(server, args.floor, tmp, second)
                floor_times.append(fresh)
                floor_second.append(again)
    server.close()

    def line(label, values):
        print(f"  {label:<44} min {min(values) * 1000:6.0f}  median "
              f"{statistics.median(values) * 1000:6.0f}  max {max(values) * 1000:6.0f}   "
              f"runs: {' '.join(f'{v * 1000:.0f}' for v in values)}")

    portal = "" if args.portal == "none" else f", a portal that never answers ({args.portal})"
    print(f"start-up with {args.workspaces} workspaces{portal}, {args.runs} runs each (ms)")
    if window_times:
        line("lumaret-web to the window", window_times)
    line("lumaret-web to the load event, fresh folder", program_times)
    if floor_times:
        line("webkit floor to the load event, fresh folder", floor_times)
        line("lumaret-web to the load event, second start", program_second)
        line("webkit floor to the load event, second start", floor_second)
        print("  ratio program / floor (medians): fresh "
              f"{statistics.median(program_times) / statistics.median(floor_times):.2f}, "
              "second start "
              f"{statistics.median(program_second) / statistics.median(floor_second):.2f}")
    if args.json:
        figures = {"workspaces": args.workspaces, "runs": args.runs,
                   "program_loaded_ms": statistics.median(program_times) * 1000}
        if window_times:
            figures["program_window_ms"] = statistics.median(window_times) * 1000
        if floor_times:
            figures["floor_loaded_ms"] = statistics.median(floor_times) * 1000
            figures["program_second_loaded_ms"] = statistics.median(program_second) * 1000
            figures["floor_second_loaded_ms"] = statistics.median(floor_second) * 1000
        args.json.write_text(json.dumps(figures))


if __name__ == "__main__":
    main()
