#!/usr/bin/python3
"""Time of the backup at quit against `zip -6 -r` of the same files.

Runs the program (test deployment) on a data folder with one workspace
whose profile holds backup_bench.py's synthetic tree of about 200 MB, with
a backup folder and auto_backup_on_exit on. Each run starts the program,
waits until the workspace's page has loaded, sends SIGTERM and times from
the signal until the process has exited and the archive is in its place.
Interleaved with each run, zip -6 -r compresses the same tree as it then
stands (without its Cache folder, which the backup leaves out). Prints the
minimum, median and maximum of both, the ratio of the medians, and where
the quit's time went as the backup folder saw it: until the temporary
archive appeared (the view's release), until it was renamed into place
(compression and the flush to the disk), and until the process had
exited. A benchmark, not a test: nothing is asserted beyond the archive
being there and whole.

  /usr/bin/python3 bench/quit_backup_bench.py --program build/release/lumaret-web-test \\
      [--tool build/release/bench/backup_run] [--runs 5] [--profile DIR] [--tray] [--log] \\
      [--json FILE]

With --tray the program has a tray item (tests/e2e/sni_watcher.py) to
take down at quit. With --tool the archive alone (backup_run, one worker per processor as at
quit) is timed in each run too. With --profile the synthetic tree is made
once in DIR and copied into the run's data folder from there. --log shows
the program's debug lines of the last run (with GLib's millisecond times)
and when the signal went and the process ended, on the same clock.

It runs itself under tests/with-display.sh (a private Xvfb and session bus).
"""

import argparse
import ctypes
import json
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH.parent / "tests" / "e2e"))
sys.path.insert(0, str(BENCH))
import backup_bench  # noqa: E402
import harness as h  # noqa: E402

NAME = "Bench"


class Arrivals:
    """When names appeared in a folder (created or renamed in), on the
    monotonic clock, as inotify tells them while a thread reads it."""

    IN_CREATE = 0x100
    IN_MOVED_TO = 0x80
    _HEADER = struct.Struct("iIII")

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0 or libc.inotify_add_watch(self._fd, os.fsencode(folder),
                                                  self.IN_CREATE | self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), f"inotify on {folder}")
        self.seen = []  # (time, "created" or "moved", name)
        self._stop = os.pipe()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            ready, _, _ = select.select([self._fd, self._stop[0]], [], [])
            now = time.monotonic()
            if self._stop[0] in ready:
                return
            data = os.read(self._fd, 65536)
            offset = 0
            while offset + self._HEADER.size <= len(data):
                _, mask, _, length = self._HEADER.unpack_from(data, offset)
                start = offset + self._HEADER.size
                name = os.fsdecode(data[start:start + length].split(b"\0", 1)[0])
                self.seen.append((now, "moved" if mask & self.IN_MOVED_TO else "created", name))
                offset = start + length

    def first(self, kind, name):
        return next((t for t, k, n in self.seen if k == kind and n == name), None)

    def close(self):
        os.write(self._stop[1], b"x")
        self._thread.join(5)
        for fd in (self._fd, *self._stop):
            os.close(fd)


class ProcessEnds:
    """When the last of some processes ended (or became a zombie), polled
    every 5 ms by a thread."""

    def __init__(self, pids):
        self.last = None
        self._pids = set(pids)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)
        self._thread.start()

    def _poll(self):
        while self._pids and not self._done.wait(0.005):
            self._pids = {p for p in self._pids if (h._stat(p) or (None, "Z"))[1] != "Z"}
            if not self._pids:
                self.last = time.monotonic()

    def close(self):
        self._done.set()
        self._thread.join(5)


def wait_end(proc):
    """When the process ended: a pidfd becomes readable then (Popen.wait
    polls, up to 50 ms late)."""
    fd = os.pidfd_open(proc.pid)
    try:
        ready, _, _ = select.select([fd], [], [], h.DEADLINE)
        if not ready:
            raise h.Timeout(f"program {proc.pid} did not exit within {h.DEADLINE} s")
        return time.monotonic()
    finally:
        os.close(fd)


def quit_run(program, server, backups, log, keep=()):
    """Seconds from SIGTERM to the process's end with the archive in place,
    and the steps between as the backup folder saw them."""
    folder = backups / NAME
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    archive = folder / f"{NAME}.zip"
    before = len(server.find("/loaded"))
    program.start()
    program.wait_window()
    server.wait_for("the page's load event", path="/loaded", count=before + 1)
    h.wait_until(lambda: program.web_processes(f"profiles/{NAME}"), "the workspace's web process")
    network, web = h.view_processes_of(program.proc.pid, program.data_dir / "profiles" / NAME)
    ended = ProcessEnds(network + web)
    arrivals = Arrivals(folder)
    try:
        began = time.monotonic()
        sent = time.time()
        program.send_signal(signal.SIGTERM)
        exited = wait_end(program.proc)
        code = program.wait_exit()
        gone = time.time()
        if code != 0:
            raise AssertionError(f"the program exited with {code}:\n{program.stderr()[-4000:]}")
        if not archive.is_file():
            raise AssertionError(f"no archive at {archive}:\n{program.stderr()[-4000:]}")
    finally:
        arrivals.close()
        ended.close()
        h.end_leftovers(keep=keep)
    created = arrivals.first("created", f"{NAME}.zip.tmp")
    moved = arrivals.first("moved", f"{NAME}.zip")
    steps = {"to_archive_start": created - began if created else None,
             "archive_written": moved - created if moved and created else None,
             "after_archive": exited - moved if moved else None,
             "view_processes_ended": ended.last - began if ended.last else None}
    if log:
        def clock(t):
            return time.strftime("%H:%M:%S", time.localtime(t)) + f".{int(t * 1000) % 1000:03d}"
        steps["log"] = f"SIGTERM sent at {clock(sent)}, the process ended at {clock(gone)}\n" + (program.root / f"stdout.{len(program.procs) - 1}.log").read_text(
            errors="replace") + program.stderr(len(program.procs) - 1)
    return exited - began, steps


def zip_run(profile, out):
    archive = out / "zip.zip"
    archive.unlink(missing_ok=True)
    began = time.monotonic()
    subprocess.run(["zip", "-6", "-r", "-q", str(archive), "EBWebView", "-x", "EBWebView/Cache/*"],
                   cwd=profile, check=True)
    return time.monotonic() - began


def spread(values):
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the lumaret-web-test executable")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--profile", type=Path, help="where the synthetic tree is kept")
    parser.add_argument("--tool", type=Path,
                        help="bench/backup/backup_run: also time the archive alone")
    parser.add_argument("--log", action="store_true", help="show the last run's debug lines")
    parser.add_argument("--tray", action="store_true",
                        help="a tray (StatusNotifierWatcher) that the program's item joins")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()
    h.run_on_private_display(__file__, sys.argv[1:])
    h.become_subreaper()

    server = h.FixtureServer()
    with tempfile.TemporaryDirectory(prefix="lumaret-quit-bench-") as tmp:
        tmp = Path(tmp)
        desktop = keep = None
        if args.tray:
            import desktop_bus  # Debian's gi, only with a tray
            desktop = desktop_bus.DesktopServices(tmp)
            keep = {desktop.watcher().proc.pid}
        source = args.profile or tmp / "source"
        if not (source / "EBWebView").is_dir():
            made = time.monotonic()
            backup_bench.make_profile(source)
            print(f"made the profile in {time.monotonic() - made:.1f} s")
        backups = tmp / "cloud"
        account = h.account("aaaaaaaaaaa1", NAME, NAME)
        account["backup_dir"] = str(backups)
        config = h.app_config([account], auto_backup_on_exit=True)
        extra = {"G_MESSAGES_DEBUG": "all"} if args.log else {}
        program = h.Program(tmp / "program", config, h.deployment(server), binary=args.program,
                            extra_env=extra)
        profile = program.data_dir / "profiles" / NAME
        shutil.copytree(source / "EBWebView", profile / "EBWebView")
        files, size = backup_bench.count_tree(profile / "EBWebView", skip="Cache")
        print(f"profile without Cache: {files} files, {size / backup_bench.MB:.1f} MB")
        out = tmp / "out"
        out.mkdir()

        # One unmeasured run of each fills the page cache and lets WebKit
        # add what it adds to a profile at its first start.
        quit_run(program, server, backups, False, keep or ())
        zip_run(profile, out)
        quits, zips, alone, steps = [], [], [], []
        for i in range(args.runs):
            backup_bench.warm(profile / "EBWebView")
            seconds, step = quit_run(program, server, backups, args.log and i == args.runs - 1,
                                     keep or ())
            quits.append(seconds)
            steps.append(step)
            backup_bench.warm(profile / "EBWebView")
            zips.append(zip_run(profile, out))
            if args.tool:
                backup_bench.warm(profile / "EBWebView")
                alone.append(backup_bench.run_ours(args.tool, profile, out, 0, False)[0])
        archive = backups / NAME / f"{NAME}.zip"
        with zipfile.ZipFile(archive) as z:
            bad = z.testzip()
            entries = len(z.namelist())
        if bad is not None:
            raise AssertionError(f"the archive's entry {bad} is damaged")
        sizes = (archive.stat().st_size, (out / "zip.zip").stat().st_size)
        if desktop:
            desktop.stop()
    server.close()

    def line(label, values):
        print(f"  {label:<34} min {min(values):6.2f}  median {statistics.median(values):6.2f}  "
              f"max {max(values):6.2f}   runs: {' '.join(f'{v:.2f}' for v in values)}")

    print(f"backup at quit of a {size / backup_bench.MB:.0f} MB profile, {args.runs} runs (s)")
    line("SIGTERM to exit, archive in place", quits)
    line("zip -6 -r of the same tree", zips)
    if alone:
        line("the archive alone (backup_run)", alone)
    ratio = statistics.median(quits) / statistics.median(zips)
    print(f"  ratio quit / zip (medians): {ratio:.2f}" + (
        f", archive alone / zip: {statistics.median(alone) / statistics.median(zips):.2f}"
        if alone else ""))
    print("  where the quit went (medians, s):")
    for key, label in (("to_archive_start", "signal to the temporary archive"),
                       ("archive_written", "the archive written and renamed"),
                       ("after_archive", "the rename to the process's end"),
                       ("view_processes_ended", "signal to the view's processes' end")):
        values = [s[key] for s in steps if s[key] is not None]
        if values:
            line("  " + label, values)
    print(f"  archive {entries} entries, {sizes[0] / backup_bench.MB:.1f} MB "
          f"(zip {sizes[1] / backup_bench.MB:.1f} MB)")
    if args.log and steps[-1].get("log"):
        print("\nthe last run's log:\n" + steps[-1]["log"])
    if args.json:
        figures = {"runs": args.runs, "size_mb": size / backup_bench.MB,
                   "quit_s": spread(quits), "zip_s": spread(zips), "ratio": ratio,
                   "alone_s": spread(alone) if alone else None,
                   "steps_median_s": {k: statistics.median([s[k] for s in steps
                                                            if s[k] is not None] or [0])
                                      for k in ("to_archive_start", "archive_written",
                                                "after_archive", "view_processes_ended")}}
        args.json.write_text(json.dumps(figures))


if __name__ == "__main__":
    main()
