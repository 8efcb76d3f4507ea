#!/usr/bin/python3
"""Memory of Lumaret Web with live and resting workspaces.

Sums the proportional set size (Pss in /proc/<pid>/smaps_rollup) of the
program and every process below it (WebKit's web and network processes and
their sandbox helpers) once the pages have loaded and a settling time has
passed, for:
  - one live workspace alone,
  - one live and four resting workspaces,
  - five live workspaces (all auto_wake),
and, for reference, the WebKitGTK floor (bench/floor) with the same page.
A benchmark, not a test: nothing is asserted.

  /usr/bin/python3 bench/e2e_memory.py --program build/rel/lumaret-web-test \\
      --floor build/rel/bench/webkit_floor [--settle 10]

It runs itself under tests/with-display.sh (a private Xvfb and session bus).
"""

import argparse
import collections
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness as h  # noqa: E402


def measure(pid, settle):
    time.sleep(settle)
    total, count = h.tree_pss_kib(pid)
    by_name = collections.Counter()
    for child, name in h.descendants(pid).items():
        by_name[name] += h.pss_kib(child)
    by_name["(main process)"] = h.pss_kib(pid)
    return total, count, by_name


def program_case(server, binary, tmp, accounts, live, settle):
    ids = [f"{n:012x}" for n in range(1, accounts + 1)]
    config = h.app_config([h.account(i, f"W{n}", f"W{n}", auto_wake=n < live)
                           for n, i in enumerate(ids)], active=ids[0])
    program = h.Program(Path(tempfile.mkdtemp(dir=tmp)), config, h.deployment(server),
                        binary=binary)
    before = len(server.find("/loaded"))
    program.start()
    try:
        server.wait_for("every live page", path="/loaded", count=before + live)
        return measure(program.proc.pid, settle)
    finally:
        program.send_signal(signal.SIGTERM)
        program.wait_exit()
        h.end_leftovers()


def floor_case(server, binary, tmp, settle):
    floor = h.FloorProgram(Path(tempfile.mkdtemp(dir=tmp)), binary,
                           server.origin() + "/e2e_plain.html")
    before = len(server.find("/loaded"))
    floor.start()
    try:
        server.wait_for("the page", path="/loaded", count=before + 1)
        return measure(floor.proc.pid, settle)
    finally:
        floor.stop()
        h.end_leftovers()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the lumaret-web-test executable")
    parser.add_argument("--floor", required=True, help="the webkit_floor executable")
    parser.add_argument("--settle", type=float, default=10.0,
                        help="seconds to wait after the pages loaded")
    args = parser.parse_args()
    h.run_on_private_display(__file__, sys.argv[1:])
    h.become_subreaper()

    server = h.FixtureServer()
    results = []
    with tempfile.TemporaryDirectory(prefix="lumaret-bench-") as tmp:
        cases = [
            ("one live workspace alone", 1, 1),
            ("one live + four resting", 5, 1),
            ("five live workspaces", 5, 5),
        ]
        for label, accounts, live in cases:
            results.append((label, program_case(server, args.program, tmp, accounts, live,
                                                args.settle)))
        results.append(("webkit floor, one page", floor_case(server, args.floor, tmp,
                                                             args.settle)))
    server.close()

    print(f"PSS of the whole process tree, {args.settle:.0f} s after the pages loaded")
    for label, (total, count, by_name) in results:
        parts = ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in by_name.most_common())
        print(f"  {label:28s} {total / 1024:7.1f} MiB in {count:2d} processes  ({parts})")
    alone = results[0][1][0]
    print(f"  one live + four resting / one alone: {results[1][1][0] / alone:.2f}")
    print(f"  five live / one alone:               {results[2][1][0] / alone:.2f}")
    print(f"  one alone / webkit floor:            {alone / results[3][1][0]:.2f}")


if __name__ == "__main__":
    main()
