#!/usr/bin/python3
"""Time of a workspace restore against `unzip` of the same archive, and the
restore's memory.

Makes the backup benchmark's synthetic profile of about 200 MB (see
backup_bench.py), backs it up once through bench/backup/backup_run, then, in
the same run and interleaved, --runs times:
  - unzip -q of that archive into an empty folder,
  - bench/restore/restore_run with one worker thread,
  - restore_run with two worker threads (what the program uses).
Each run starts from an empty folder; the archive is read once beforehand so
that every run finds it in the page cache. Prints medians, the ratios to
unzip, and the restore's peak resident memory above its idle figure. A
benchmark, not a test: nothing is asserted.

  /usr/bin/python3 bench/restore_bench.py --tools build/release/bench \\
      [--runs 5] [--profile DIR] [--json FILE]

--tools is the folder holding backup_run and restore_run. Without
--profile the tree is made in a temporary folder and removed at the end;
with it, an existing tree there is reused (or made there once).
"""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from backup_bench import MB, count_tree, make_profile, warm  # noqa: E402


def backup(tools, profile, out):
    shutil.rmtree(out / "Bench", ignore_errors=True)
    done = subprocess.run([str(tools / "backup_run"), "--profile", str(profile), "--out", str(out),
                           "--workers", "2"], check=True, capture_output=True, text=True)
    return Path(json.loads(done.stdout)["archive"])


def run_unzip(archive, target):
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    start = time.perf_counter()
    subprocess.run(["unzip", "-q", str(archive), "-d", str(target)], check=True)
    return time.perf_counter() - start, None


def run_ours(tools, archive, target, workers):
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    start = time.perf_counter()
    done = subprocess.run([str(tools / "restore_run"), "--archive", str(archive), "--profile",
                           str(target), "--workers", str(workers)],
                          check=True, capture_output=True, text=True)
    return time.perf_counter() - start, json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tools", required=True, type=Path)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--profile", type=Path)
    parser.add_argument("--json", type=Path, help="also write the medians to this file")
    args = parser.parse_args()

    temp = None
    if args.profile is None:
        temp = tempfile.TemporaryDirectory(prefix="lumaret-restore-bench-")
        profile = Path(temp.name) / "profile"
    else:
        profile = args.profile
    out = (Path(temp.name) if temp else profile.parent) / "restore-out"
    out.mkdir(parents=True, exist_ok=True)
    if not (profile / "EBWebView").is_dir():
        start = time.perf_counter()
        make_profile(profile)
        print("made the profile in %.1f s" % (time.perf_counter() - start))
    warm(profile / "EBWebView")
    archive = backup(args.tools, profile, out)
    warm(archive.parent)
    target = out / "target"

    cases = [("unzip", lambda: run_unzip(archive, target)),
             ("ours, 1 worker", lambda: run_ours(args.tools, archive, target, 1)),
             ("ours, 2 workers", lambda: run_ours(args.tools, archive, target, 2))]
    times = {name: [] for name, _ in cases}
    inner = {name: [] for name, _ in cases}
    memory = {name: [] for name, _ in cases}
    files = None
    for _ in range(args.runs):
        for name, run in cases:
            seconds, report = run()
            times[name].append(seconds)
            if report:
                inner[name].append(report["seconds"])
                memory[name].append((report["peak_kib"] - report["idle_kib"]) / 1024)
                files = report["files"]
    tree_files, tree_bytes = count_tree(target / "EBWebView")
    shutil.rmtree(target, ignore_errors=True)

    print("archive: %.1f MB; restored tree: %d files, %.1f MB (restore_run reports %s)" %
          (archive.stat().st_size / MB, tree_files, tree_bytes / MB, files))
    base = statistics.median(times["unzip"])
    print("\n%-18s %10s %10s %14s %18s" % ("", "median s", "vs unzip", "in-process s",
                                           "peak above idle"))
    figures = {"runs": args.runs, "cases": []}
    for name, _ in cases:
        median = statistics.median(times[name])
        own = "%.2f" % statistics.median(inner[name]) if inner[name] else "-"
        peak = "%.1f MB" % max(memory[name]) if memory[name] else "-"
        print("%-18s %10.2f %10.2f %14s %18s" % (name, median, median / base, own, peak))
        figures["cases"].append({"name": name, "median_s": median, "vs_unzip": median / base,
                                 "peak_above_idle_mb": max(memory[name]) if memory[name]
                                 else None})
    if args.json:
        args.json.write_text(json.dumps(figures))
    if temp:
        temp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
