#!/usr/bin/python3
"""Time of a 200 MB download in the program against `curl` and a bare
WebKitGTK download, and the program's longest main-loop stall meanwhile.

Serves one file of --size MB (random bytes, an attachment) from a local HTTP
server on 127.0.0.1 and downloads it, in turn, --runs times each:
  - curl -o,
  - bench/floor/download_floor: one WebKitGTK view that loads the address and
    saves the download, no program code (WebKit's own floor),
  - the program (lumaret-web-test): one workspace whose chat page clicks a
    link to the file, with the progress banner, the notification when done
    and everything else the program does for a download.
Each is timed from the file's request reaching the server to the whole file
being in place (curl's exit; the rename of WebKit's partial file), so the
start-up of either process is not counted.

The program runs with LUMARET_TEST_HEARTBEAT and the floor with --heartbeat:
a 5 ms main-loop timer whose longest gaps tell how long the main (UI) thread
went without turning. Reported: the longest gap during each download and
half a second after it (the end's banner and notification), with the main
thread's CPU time in that gap (little of it: the thread was not running,
waiting in a call or, on a busy machine, for a processor).

A benchmark, not a test: nothing is asserted. Goals: the program within
1.2x curl's time, no main-loop gap over 50 ms. It runs itself under
tests/with-display.sh (a private Xvfb and session bus).

  /usr/bin/python3 bench/download_bench.py --program build/release/lumaret-web-test \\
      --floor build/release/bench/download_floor [--runs 5] [--size 200] [--json FILE]
"""

import argparse
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness as h  # noqa: E402
import desktop_bus as d  # noqa: E402

MB = 1024 * 1024
NAME = "big.bin"
TAIL_S = 0.5  # after the file is in place: the end's banner and notification
GOAL_RATIO = 1.2
GOAL_STALL_MS = 50


class FileServer:
    """Serves one file as an attachment and notes when each request came,
    by its "run" query."""

    def __init__(self, folder):
        self.requested = {}
        self.cond = threading.Condition()
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=str(folder), **k)

            def send_head(self):
                run = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("run")
                if run:
                    with outer.cond:
                        outer.requested[run[0]] = time.monotonic()
                        outer.cond.notify_all()
                return super().send_head()

            def end_headers(self):
                self.send_header("Content-Disposition", f'attachment; filename="{NAME}"')
                super().end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((h.CHAT_HOST, 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://{h.CHAT_HOST}:{self.server.server_address[1]}/{NAME}"

    def wait_request(self, run):
        with self.cond:
            if not self.cond.wait_for(lambda: run in self.requested, h.DEADLINE):
                raise h.Timeout(f"no request of run {run}")
            return self.requested[run]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_in_place(watch, folder, size):
    """The time the downloaded file was renamed into place, to 5 ms."""
    h.wait_until(lambda: NAME in watch.moved_in(), f"{NAME} in {folder}", interval=0.005)
    at = time.monotonic()
    got = (folder / NAME).stat().st_size
    if got != size:
        raise RuntimeError(f"{folder / NAME} has {got} bytes, not {size}")
    return at


def heartbeat_lines(path):
    """(window end, tick, gap, CPU in the gap) per line, in seconds."""
    out = []
    try:
        text = Path(path).read_text()
    except OSError:
        return out
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 4:  # the last line may be half written
            out.append(tuple(int(p) / 1e6 for p in parts))
    return out


def longest_gap_ms(path, start, stop, running):
    """The longest main-loop gap that overlaps [start, stop] and the main
    thread's CPU time in it, in ms. While the process runs, waits for its
    record to reach `stop`."""
    if running:
        h.wait_until(lambda: any(line[0] >= stop for line in heartbeat_lines(path)),
                     "the main-loop record past the download's end")
    gaps = [(gap, cpu) for _, tick, gap, cpu in heartbeat_lines(path)
            if tick >= start and tick - gap <= stop]
    if not gaps:
        raise RuntimeError(f"no main-loop record in {path} for the download")
    gap, cpu = max(gaps)
    return gap * 1000, cpu * 1000


def spread(values):
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the lumaret-web-test executable")
    parser.add_argument("--floor", required=True, help="bench/floor/download_floor")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=200, help="megabytes")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    args.program, args.floor = Path(args.program).resolve(), Path(args.floor).resolve()
    h.run_on_private_display(__file__, sys.argv[1:])
    h.become_subreaper()

    size = args.size * MB
    times = {"curl": [], "floor": [], "program": []}
    stalls = {"floor": [], "program": []}
    stall_cpu = {"floor": [], "program": []}
    work = Path(tempfile.mkdtemp(prefix="lumaret-download-bench-"))
    fixture = h.FixtureServer()
    desktop = d.DesktopServices(work)
    files = program = None
    try:
        served = work / "served"
        served.mkdir()
        with open(served / NAME, "wb") as f:
            for _ in range(args.size):
                f.write(os.urandom(MB))
        files = FileServer(served)

        notifications = desktop.notifications()
        fixture.default_start = "e2e_download.html"
        fixture.page_param = files.url
        config = h.app_config([h.account("aaaaaaaaaaa1", "Bench", "Bench")],
                              notifications_enabled=True, notify_when_active=True)
        beat = work / "program-heartbeat.txt"
        program = h.Program(work / "program", config, h.deployment(fixture),
                            binary=args.program, extra_env={"LUMARET_TEST_HEARTBEAT": str(beat)})
        downloads = program.root / "home" / "Downloads"
        downloads.mkdir(parents=True)
        (program.xdg["XDG_CONFIG_HOME"] / "user-dirs.dirs").write_text(
            f'XDG_DOWNLOAD_DIR="{downloads}"\n')
        program.start()
        fixture.wait_for("the chat page", path="/loaded")
        time.sleep(2)  # the start-up's own work is not the download's

        for run in range(args.runs):
            out = work / "curl.bin"
            subprocess.run(["curl", "-s", "-o", str(out), f"{files.url}?run=c{run}"], check=True)
            ended = time.monotonic()
            if out.stat().st_size != size:
                raise RuntimeError(f"curl got {out.stat().st_size} bytes")
            times["curl"].append(ended - files.wait_request(f"c{run}"))
            out.unlink()

            folder = work / f"floor-{run}"
            folder.mkdir()
            watch = h.FolderWatch(folder)
            floor_beat = work / f"floor-heartbeat-{run}.txt"
            proc = subprocess.Popen(
                [str(args.floor), "--url", f"{files.url}?run=f{run}", "--dest",
                 str(folder / NAME), "--profile", str(work / f"floor-profile-{run}"),
                 "--heartbeat", str(floor_beat)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ended = wait_in_place(watch, folder, size)
            began = files.wait_request(f"f{run}")
            watch.close()
            if proc.wait(h.DEADLINE) != 0:
                raise RuntimeError(f"download_floor exited with {proc.returncode}")
            times["floor"].append(ended - began)
            gap, cpu = longest_gap_ms(floor_beat, began, ended + TAIL_S, False)
            stalls["floor"].append(gap)
            stall_cpu["floor"].append(cpu)
            shutil.rmtree(folder)
            shutil.rmtree(work / f"floor-profile-{run}", ignore_errors=True)

            watch = h.FolderWatch(downloads)
            fixture.open_gate(f"d{run}")
            ended = wait_in_place(watch, downloads, size)
            began = files.wait_request(f"p{run}")
            watch.close()
            notifications.wait_notify("[Bench] Download complete", count=run + 1)
            times["program"].append(ended - began)
            gap, cpu = longest_gap_ms(beat, began, ended + TAIL_S, True)
            stalls["program"].append(gap)
            stall_cpu["program"].append(cpu)
            (downloads / NAME).unlink()
    finally:
        if program is not None:
            program.stop()
        desktop.stop()
        h.end_leftovers()
        fixture.close()
        if files is not None:
            files.close()
        if not os.environ.get("LUMARET_E2E_KEEP"):
            shutil.rmtree(work, ignore_errors=True)

    t = {k: spread(v) for k, v in times.items()}
    s = {k: spread(v) for k, v in stalls.items()}
    result = {
        "size_mb": args.size,
        "runs": args.runs,
        "seconds": times,
        "seconds_spread": t,
        "stall_ms": stalls,
        "stall_ms_spread": s,
        "stall_cpu_ms": stall_cpu,
        "program_vs_curl": t["program"]["median"] / t["curl"]["median"],
        "program_vs_floor": t["program"]["median"] / t["floor"]["median"],
        "floor_vs_curl": t["floor"]["median"] / t["curl"]["median"],
    }
    result["time_goal_met"] = result["program_vs_curl"] <= GOAL_RATIO
    result["stall_goal_met"] = s["program"]["max"] <= GOAL_STALL_MS

    def row(label, v, unit, fmt):
        return (f"  {label:<34} {fmt.format(v['min'])} / {fmt.format(v['median'])} / "
                f"{fmt.format(v['max'])} {unit}")
    print(f"{args.size} MB from {h.CHAT_HOST}, {args.runs} runs each, min / median / max")
    print(row("curl", t["curl"], "s", "{:.3f}"))
    print(row("bare WebKitGTK download", t["floor"], "s", "{:.3f}"))
    print(row("the program", t["program"], "s", "{:.3f}"))
    print(f"  program / curl {result['program_vs_curl']:.2f}x (goal {GOAL_RATIO}x: "
          f"{'met' if result['time_goal_met'] else 'not met'}), program / WebKit "
          f"{result['program_vs_floor']:.2f}x, WebKit / curl {result['floor_vs_curl']:.2f}x")
    print("longest main-loop gap during a download, min / median / max over the runs")
    print(row("bare WebKitGTK download", s["floor"], "ms", "{:.1f}"))
    print(row("the program", s["program"], "ms", "{:.1f}"))
    for k, label in (("floor", "WebKit"), ("program", "program")):
        print(f"  each run, {label}: " +
              ", ".join(f"{t:.2f} s / {g:.0f} ms ({c:.0f} ms CPU)"
                        for t, g, c in zip(times[k], stalls[k], stall_cpu[k])))
    print(f"  goal {GOAL_STALL_MS} ms: {'met' if result['stall_goal_met'] else 'not met'}; in "
          "brackets the main thread's own CPU time in that gap: a long gap with little CPU\n"
          "  is time the thread did not run (waiting in a call, or for a processor)")
    if args.json:
        args.json.write_text(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
