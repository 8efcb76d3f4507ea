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
PSS shares library pages among every process that maps them, on the whole
machine, so it also prints USS (private pages only), which other programs do
not move. Each case runs --runs times (interleaved); medians are printed.
A benchmark, not a test: nothing is asserted.

  /usr/bin/python3 bench/e2e_memory.py --program build/rel/lumaret-web-test \\
      --floor build/rel/bench/webkit_floor [--settle 10] [--runs 3]

It runs itself under tests/with-display.sh (a private Xvfb and session bus).
"""

import argparse
import collections
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness as h  # noqa: E402


def measure(pid, settle):
    time.sleep(settle)
    pss, uss, count = h.tree_memory_kib(pid)
    by_name = collections.Counter({"main": h.pss_kib(pid)})
    for child, name in h.descendants(pid).items():
        by_name[name] += h.pss_kib(child)
    return pss, uss, count, by_name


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
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    h.run_on_private_display(__file__, sys.argv[1:])
    h.become_subreaper()

    cases = {
        "one live workspace alone": lambda s, t: program_case(s, args.program, t, 1, 1,
                                                              args.settle),
        "one live + four resting": lambda s, t: program_case(s, args.program, t, 5, 1,
                                                             args.settle),
        "five live workspaces": lambda s, t: program_case(s, args.program, t, 5, 5,
                                                          args.settle),
        "webkit floor, one page": lambda s, t: floor_case(s, args.floor, t, args.settle),
    }
    server = h.FixtureServer()
    results = collections.defaultdict(list)
    with tempfile.TemporaryDirectory(prefix="lumaret-bench-") as tmp:
        for _ in range(args.runs):
            for label, run in cases.items():
                results[label].append(run(server, tmp))
    server.close()

    print(f"Memory of the whole process tree, {args.settle:.0f} s after the pages loaded, "
          f"median of {args.runs} runs (MiB)")
    medians = {}
    for label, runs in results.items():
        pss = statistics.median(r[0] for r in runs) / 1024
        uss = statistics.median(r[1] for r in runs) / 1024
        medians[label] = (pss, uss)
        last = runs[-1]
        parts = ", ".join(f"{name} {kib / 1024:.0f}" for name, kib in last[3].most_common())
        print(f"  {label:26s} PSS {pss:6.1f}  USS {uss:6.1f}  in {last[2]:2d} processes"
              f"  (PSS by process, last run: {parts})")
    alone = medians["one live workspace alone"]
    for label, other in (("one live + four resting", "one live + four resting"),
                         ("five live", "five live workspaces"),
                         ("one alone / floor", "webkit floor, one page")):
        num, den = (alone, medians[other]) if "floor" in label else (medians[other], alone)
        name = label if "floor" in label else label + " / one alone"
        print(f"  {name:34s} PSS {num[0] / den[0]:.2f}  USS {num[1] / den[1]:.2f}")


if __name__ == "__main__":
    main()
