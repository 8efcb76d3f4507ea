#!/usr/bin/python3
"""How fast the program answers while a page floods it: the sidebar clicks'
latency and the quit's, during each hostile page of tests/e2e/test_flood.py.

Runs the flood tests (each on a display and bus of its own) with the given
program and collects the figures each one writes (LUMARET_FLOOD_FIGURES):
clicks switch the shown workspace CLICK_GAP_S apart for the flood's length,
and SIGTERM comes in its last seconds. Prints, per flood, the median and the
maximum click latency (goal: under 200 ms), the quit's time (goal: under
2 s) and the memory growth. A benchmark, not a test: nothing is asserted
beyond the tests' own checks.

  /usr/bin/python3 bench/e2e_flood_latency.py --program build/rel/lumaret-web-test \\
      [--only one_megabyte_strings,notification_storm] [--json FILE]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
E2E = SOURCE / "tests" / "e2e"
FLOODS = ["one_megabyte_strings", "hundred_thousand_deep_arrays", "mixed_invalid_messages",
          "notification_storm", "window_open_storm_to_a_foreign_host"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the lumaret-web-test executable")
    parser.add_argument("--only", help="comma-separated floods: " + ", ".join(FLOODS))
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()
    floods = args.only.split(",") if args.only else FLOODS
    rows = []
    with tempfile.TemporaryDirectory(prefix="lumaret-flood-") as tmp:
        out = Path(tmp) / "figures.jsonl"
        for flood in floods:
            env = dict(os.environ, LUMARET_TEST_PROGRAM=str(Path(args.program).resolve()),
                       LUMARET_FLOOD_FIGURES=str(out), PYTHONDONTWRITEBYTECODE="1")
            done = subprocess.run([str(SOURCE / "tests" / "with-display.sh"), "/usr/bin/python3",
                                   "-m", "unittest", f"test_flood.FloodTest.test_{flood}"],
                                  cwd=E2E, env=env, capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{flood}: the test failed\n{done.stderr[-3000:]}", file=sys.stderr)
                return 1
        for line in out.read_text().splitlines():
            rows.append(json.loads(line))
    print("sidebar clicks and the quit during a flood (ms; goals: clicks 200, quit 2000)")
    print(f"  {'flood':38} {'clicks':>6} {'median':>7} {'max':>7} {'quit':>7} {'growth MiB':>10}")
    for r in rows:
        print(f"  {r['test'][5:]:38} {r['clicks']:6d} {r['click_s_median'] * 1000:7.0f} "
              f"{r['click_s_max'] * 1000:7.0f} {r['quit_s'] * 1000:7.0f} {r['growth_mib']:10.1f}")
    if args.json:
        args.json.write_text(json.dumps({
            "floods": rows,
            "click_ms_max": max(r["click_s_max"] for r in rows) * 1000,
            "click_ms_median": sorted(r["click_s_median"] for r in rows)[len(rows) // 2] * 1000,
            "quit_ms_max": max(r["quit_s"] for r in rows) * 1000,
        }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
