#!/usr/bin/python3
"""Memory of Lumaret Web with live and resting workspaces.

Sums the proportional set size (Pss in /proc/<pid>/smaps_rollup) of the
program and every process below it (WebKit's web and network processes and
their sandbox helpers) once the pages have loaded and a settling time has
passed, for:
  - one live workspace alone,
  - one live and four resting workspaces,
  - five live workspaces (all auto_wake),
and, for reference, the WebKitGTK floor (bench/floor) with the same page in
one view and in five views laid out as the program's (one shown, four
hidden).
PSS shares library pages among every process that maps them, on the whole
machine, so it also prints USS (private pages only), which other programs do
not move. Each case runs --runs times (interleaved); medians are printed.
For the program it also prints the sidebar's own cost, the USS of its web
and network processes, and in the five-live case that of each hidden
workspace view. A benchmark, not a test: nothing is asserted.

  /usr/bin/python3 bench/e2e_memory.py --program build/rel/lumaret-web-test \\
      --floor build/rel/bench/webkit_floor [--settle 10] [--runs 3] [--json FILE]

It runs itself under tests/with-display.sh (a private Xvfb and session bus).
"""

import argparse
import collections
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


Sample = collections.namedtuple("Sample", "pss uss count by_name sidebar hidden")


def view_uss_kib(root, folder):
    """USS of one view's network and web processes (KiB)."""
    network, web = h.view_processes_of(root, folder)
    return sum(h.memory_kib(p)[1] for p in network + web)


def measure(pid, settle, data_dir=None, hidden=()):
    time.sleep(settle)
    pss, uss, count = h.tree_memory_kib(pid)
    by_name = collections.Counter({"main": h.pss_kib(pid)})
    for child, name in h.descendants(pid).items():
        by_name[name] += h.pss_kib(child)
    sidebar = view_uss_kib(pid, data_dir / "sidebar_cache") if data_dir else None
    views = [view_uss_kib(pid, data_dir / "profiles" / f) for f in hidden]
    return Sample(pss, uss, count, by_name, sidebar, views)


def program_case(server, binary, tmp, accounts, live, settle):
    ids = [f"{n:012x}" for n in range(1, accounts + 1)]
    folders = [f"W{n}" for n in range(accounts)]
    config = h.app_config([h.account(i, folders[n], folders[n], auto_wake=n < live)
                           for n, i in enumerate(ids)], active=ids[0])
    program = h.Program(Path(tempfile.mkdtemp(dir=tmp)), config, h.deployment(server),
                        binary=binary)
    before = len(server.find("/loaded"))
    program.start()
    try:
        server.wait_for("every live page", path="/loaded", count=before + live)
        return measure(program.proc.pid, settle, program.data_dir, folders[1:live])
    finally:
        program.send_signal(signal.SIGTERM)
        program.wait_exit()
        h.end_leftovers()


def floor_case(server, binary, tmp, settle, views=1):
    floor = h.FloorProgram(Path(tempfile.mkdtemp(dir=tmp)), binary,
                           server.origin() + "/e2e_plain.html", views)
    before = len(server.find("/loaded"))
    floor.start()
    try:
        server.wait_for("every page", path="/loaded", count=before + views)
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
    parser.add_argument("--json", type=Path, help="also write the medians to this file")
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
        "webkit floor, five views": lambda s, t: floor_case(s, args.floor, t, args.settle, 5),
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
        pss = statistics.median(r.pss for r in runs) / 1024
        uss = statistics.median(r.uss for r in runs) / 1024
        medians[label] = {"pss": pss, "uss": uss}
        if runs[0].sidebar is not None:
            medians[label]["sidebar_uss"] = statistics.median(r.sidebar for r in runs) / 1024
        if runs[0].hidden:
            medians[label]["hidden_view_uss"] = statistics.median(
                v for r in runs for v in r.hidden) / 1024
        last = runs[-1]
        parts = ", ".join(f"{name} {kib / 1024:.0f}" for name, kib in last.by_name.most_common())
        print(f"  {label:26s} PSS {pss:6.1f}  USS {uss:6.1f}  in {last.count:2d} processes"
              f"  (PSS by process, last run: {parts})")
    for label, m in medians.items():
        if "sidebar_uss" in m:
            hidden = (f", each hidden workspace view {m['hidden_view_uss']:.1f}"
                      if "hidden_view_uss" in m else "")
            print(f"  {label:26s} USS of the sidebar's web and network processes "
                  f"{m['sidebar_uss']:.1f}{hidden}")

    def ratio(a, b):
        return {k: medians[a][k] / medians[b][k] for k in ("pss", "uss")}
    ratios = {
        "one live + four resting / one alone": ratio("one live + four resting",
                                                     "one live workspace alone"),
        "five live / one alone": ratio("five live workspaces", "one live workspace alone"),
        "one alone / floor": ratio("one live workspace alone", "webkit floor, one page"),
        "one live + four resting / floor": ratio("one live + four resting",
                                                 "webkit floor, one page"),
        "five live / five floor views": ratio("five live workspaces", "webkit floor, five views"),
    }
    for name, r in ratios.items():
        print(f"  {name:36s} PSS {r['pss']:.2f}  USS {r['uss']:.2f}")
    if args.json:
        args.json.write_text(json.dumps({"settle_s": args.settle, "runs": args.runs,
                                         "medians_mib": medians, "ratios": ratios}, indent=1))


if __name__ == "__main__":
    main()
