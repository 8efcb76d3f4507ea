#!/usr/bin/python3
"""Time of a workspace backup against `zip -6 -r`, and the backup's memory.

Makes a synthetic WebKit-like profile of about 200 MB in about 1,300 files
(SQLite databases with compressible pages and their -wal/-shm companions,
IndexedDB blobs that do not compress, text, and a Cache folder that the
backup leaves out), then, in the same run and interleaved, --runs times:
  - zip -6 -r of the same tree without its Cache folder, so that both
    compress the same bytes,
  - bench/backup/backup_run with two worker threads,
  - backup_run with one worker per processor.
backup_run writes through the program's own writer, including the flush to
the disk that zip does not do; --no-fsync shows the time without it.
Prints medians, the ratios to zip, and the backup's peak resident memory
above its idle figure. A benchmark, not a test: nothing is asserted.

  /usr/bin/python3 bench/backup_bench.py --tool build/release/bench/backup_run \\
      [--runs 3] [--profile DIR] [--no-fsync] [--json FILE]

Without --profile the tree is made in a temporary folder and removed at the
end; with it, an existing tree there is reused (or made there once).
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MB = 1024 * 1024

WORDS = (
    "tin nhắn hôm nay anh chị em gửi ảnh tệp cuộc gọi nhóm bạn bè công việc "
    "message conversation thread sender receiver status delivered seen "
    "attachment thumbnail sticker reaction timestamp avatar display name "
    "user_id group_id msg_id cli_msg_id ttl content_type properties"
).split()


def text_of(rng, size):
    """Compressible text: JSON-like rows over a small vocabulary."""
    parts = []
    total = 0
    while total < size:
        row = '{"id": %d, "from": "%s", "text": "%s", "ts": %d}\n' % (
            rng.randrange(10**9),
            rng.choice(WORDS),
            " ".join(rng.choices(WORDS, k=rng.randrange(4, 24))),
            1700000000000 + rng.randrange(10**9),
        )
        parts.append(row)
        total += len(row)
    return "".join(parts)[:size].encode()


def sizes(rng, count, total, sigma):
    """`count` sizes of lognormal spread that add up to about `total`."""
    raw = [rng.lognormvariate(0, sigma) for _ in range(count)]
    scale = total / sum(raw)
    return [max(1, int(r * scale)) for r in raw]


def make_sqlite(path, rng, size):
    """A real database of compressible pages, with the -wal and -shm
    companions a live store has beside it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    db = sqlite3.connect(path)
    db.execute("PRAGMA page_size = 4096")
    db.execute("CREATE TABLE IF NOT EXISTS records (key TEXT PRIMARY KEY, value BLOB)")
    written = 0
    batch = []
    while written < size:
        value = text_of(rng, rng.randrange(200, 4000))
        batch.append(("k%d" % rng.randrange(10**12), value))
        written += len(value) + 40
        if len(batch) == 500:
            db.executemany("INSERT OR REPLACE INTO records VALUES (?, ?)", batch)
            batch = []
    db.executemany("INSERT OR REPLACE INTO records VALUES (?, ?)", batch)
    db.commit()
    db.close()
    Path(str(path) + "-wal").write_bytes(text_of(rng, rng.randrange(64 * 1024, 400 * 1024)))
    Path(str(path) + "-shm").write_bytes(bytes(32768))


def make_profile(root):
    """The synthetic tree, under root/EBWebView. Returns (files, bytes)."""
    rng = random.Random(20240506)
    web = root / "EBWebView"
    origins = ["https_chat.zalo.me_0", "https_id.zalo.me_0", "https_zalo.me_0",
               "https_res-zalo.zadn.vn_0", "https_s120-ava-talk.zadn.vn_0",
               "https_stc-zaloprofile.zdn.vn_0", "https_sp.zalo.me_0", "https_jxl.zdn.vn_0"]

    # SQLite databases with compressible pages: cookies, localStorage and
    # IndexedDB per origin (40 databases, about 50 MB with their -wal files).
    make_sqlite(web / "cookies.sqlite", rng, 2 * MB)
    db_sizes = sizes(rng, 39, 46 * MB, 1.0)
    for i, size in enumerate(db_sizes):
        origin = origins[i % len(origins)]
        if i % 3 == 0:
            path = web / "storage" / origin / "LocalStorage" / "localstorage.sqlite3"
            if path.exists():
                path = path.with_name("localstorage%d.sqlite3" % i)
        else:
            path = web / "storage" / origin / "IndexedDB" / ("db%02d" % i) / "IndexedDB.sqlite3"
        make_sqlite(path, rng, size)

    # IndexedDB blobs that do not compress (500 files, about 72 MB).
    for i, size in enumerate(sizes(rng, 500, 72 * MB, 1.2)):
        origin = origins[i % len(origins)]
        database = "db%02d" % (i % 13 * 3 + 1)
        path = web / "storage" / origin / "IndexedDB" / database / "blobs" / str(i + 1)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(size))

    # Text: scripts and JSON (about 570 files, 40 MB).
    for i, size in enumerate(sizes(rng, 568, 40 * MB, 1.0)):
        folder = ["Service Worker/ScriptCache", "storage/%s/CacheStorage" % origins[i % 8],
                  "mediakeys", "WebsiteData/ResourceLoadStatistics"][i % 4]
        path = web / folder / ("%04d.js" % i)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text_of(rng, size))
    (web / "Local State").write_bytes(text_of(rng, 4000))
    (web / "Preferences").write_bytes(text_of(rng, 9000))

    # The HTTP cache, left out by the backup (110 files, 20 MB).
    for i, size in enumerate(sizes(rng, 110, 20 * MB, 1.0)):
        path = web / "Cache" / ("%02x" % (i % 16)) / ("%08x" % rng.randrange(2**32))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(size))

    return count_tree(web)


def count_tree(folder, skip=None):
    files = 0
    total = 0
    for dirpath, dirnames, filenames in os.walk(folder):
        if skip is not None:
            dirnames[:] = [d for d in dirnames if d != skip]
        for name in filenames:
            files += 1
            total += os.path.getsize(os.path.join(dirpath, name))
    return files, total


def warm(folder):
    for dirpath, _, filenames in os.walk(folder):
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def run_zip(profile, out):
    archive = out / "zip.zip"
    archive.unlink(missing_ok=True)
    start = time.perf_counter()
    subprocess.run(["zip", "-6", "-r", "-q", str(archive), "EBWebView", "-x", "EBWebView/Cache/*"],
                   cwd=profile, check=True)
    return time.perf_counter() - start, None


def run_ours(tool, profile, out, workers, no_fsync):
    shutil.rmtree(out / "Bench", ignore_errors=True)
    command = [str(tool), "--profile", str(profile), "--out", str(out), "--workers", str(workers)]
    if no_fsync:
        command.append("--no-fsync")
    start = time.perf_counter()
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    return seconds, json.loads(done.stdout)


def entries(archive):
    names = subprocess.run(["zipinfo", "-1", str(archive)], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    return [n for n in names if not n.endswith("/")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, type=Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--profile", type=Path)
    parser.add_argument("--no-fsync", action="store_true")
    parser.add_argument("--json", type=Path, help="also write the medians to this file")
    args = parser.parse_args()

    temp = None
    if args.profile is None:
        temp = tempfile.TemporaryDirectory(prefix="lumaret-backup-bench-")
        profile = Path(temp.name) / "profile"
    else:
        profile = args.profile
    out = (Path(temp.name) if temp else profile.parent) / "out"
    out.mkdir(parents=True, exist_ok=True)
    if not (profile / "EBWebView").is_dir():
        start = time.perf_counter()
        make_profile(profile)
        print("made the profile in %.1f s" % (time.perf_counter() - start))
    all_files, all_bytes = count_tree(profile / "EBWebView")
    kept_files, kept_bytes = count_tree(profile / "EBWebView", skip="Cache")
    print("profile: %d files, %.1f MB; without Cache: %d files, %.1f MB" %
          (all_files, all_bytes / MB, kept_files, kept_bytes / MB))
    warm(profile / "EBWebView")

    cores = os.cpu_count() or 1
    cases = [("zip -6 -r", lambda: run_zip(profile, out)),
             ("ours, 2 workers", lambda: run_ours(args.tool, profile, out, 2, args.no_fsync)),
             ("ours, %d workers" % cores, lambda: run_ours(args.tool, profile, out, cores,
                                                           args.no_fsync))]
    times = {name: [] for name, _ in cases}
    memory = {name: [] for name, _ in cases}
    for _ in range(args.runs):
        for name, run in cases:
            seconds, report = run()
            times[name].append(seconds)
            if report:
                memory[name].append((report["peak_kib"] - report["idle_kib"]) / 1024)
                ours_archive = Path(report["archive"])
    zip_entries = entries(out / "zip.zip")
    ours_entries = entries(ours_archive)

    base = statistics.median(times["zip -6 -r"])
    print("\n%-20s %10s %10s %18s" % ("", "median s", "vs zip", "peak above idle"))
    figures = {"runs": args.runs, "cases": []}
    for name, _ in cases:
        median = statistics.median(times[name])
        peak = "%.1f MB" % max(memory[name]) if memory[name] else "-"
        print("%-20s %10.2f %10.2f %18s" % (name, median, median / base, peak))
        figures["cases"].append({"name": name, "median_s": median, "vs_zip": median / base,
                                 "peak_above_idle_mb": max(memory[name]) if memory[name]
                                 else None})
    if args.json:
        args.json.write_text(json.dumps(figures))
    print("\nentries: zip %d files, ours %d (the description and %d tree files)" %
          (len(zip_entries), len(ours_entries), len(ours_entries) - 1))
    print("archive sizes: zip %.1f MB, ours %.1f MB" %
          ((out / "zip.zip").stat().st_size / MB, ours_archive.stat().st_size / MB))
    if temp:
        temp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
