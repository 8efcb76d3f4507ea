#!/usr/bin/python3
"""Start-up time of Lumaret Web against the WebKitGTK floor.

Measures, at the fixture server, the time from starting the process to the
request the active workspace's page sends at its load event ("/loaded"), for
the program (test deployment, one workspace, a fresh data folder each run)
and for bench/floor's webkit_floor showing the same page. Prints the median
of each and their ratio. A benchmark, not a test: nothing is asserted.

  /usr/bin/python3 bench/e2e_startup.py --program build/rel/lumaret-web-test \\
      --floor build/rel/bench/webkit_floor [--runs 5]

It runs itself under tests/with-display.sh (a private Xvfb and session bus).
"""

import argparse
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness as h  # noqa: E402


def time_to_loaded(server, start):
    before = len(server.find("/loaded"))
    began = time.monotonic()
    start()
    loaded = server.wait_for("the page's load event", path="/loaded", count=before + 1)
    return loaded[before].time - began


def program_run(server, binary, tmp):
    config = h.app_config([h.account("aaaaaaaaaaa1", "Bench", "Bench")])
    program = h.Program(Path(tempfile.mkdtemp(dir=tmp)), config, h.deployment(server),
                        binary=binary)
    try:
        return time_to_loaded(server, program.start)
    finally:
        program.send_signal(signal.SIGTERM)
        program.wait_exit()
        h.end_leftovers()


def floor_run(server, binary, tmp):
    floor = h.FloorProgram(Path(tempfile.mkdtemp(dir=tmp)), binary,
                           server.origin() + "/e2e_plain.html")
    try:
        return time_to_loaded(server, floor.start)
    finally:
        floor.stop()
        h.end_leftovers()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the lumaret-web-test executable")
    parser.add_argument("--floor", required=True, help="the webkit_floor executable")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    h.run_on_private_display(__file__, sys.argv[1:])
    h.become_subreaper()

    server = h.FixtureServer()
    program_times, floor_times = [], []
    with tempfile.TemporaryDirectory(prefix="lumaret-bench-") as tmp:
        # One unmeasured run of each fills the page cache.
        program_run(server, args.program, tmp)
        floor_run(server, args.floor, tmp)
        for _ in range(args.runs):
            program_times.append(program_run(server, args.program, tmp))
            floor_times.append(floor_run(server, args.floor, tmp))
    server.close()

    def ms(values):
        return " ".join(f"{v * 1000:.0f}" for v in values)

    program_median = statistics.median(program_times)
    floor_median = statistics.median(floor_times)
    print(f"start-up to the page's load event, {args.runs} runs each (ms)")
    print(f"  lumaret-web   median {program_median * 1000:7.0f}   runs: {ms(program_times)}")
    print(f"  webkit floor  median {floor_median * 1000:7.0f}   runs: {ms(floor_times)}")
    print(f"  ratio program / floor: {program_median / floor_median:.2f}")


if __name__ == "__main__":
    main()
