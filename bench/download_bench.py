#!/usr/bin/python3
"""Time of a 200 MB download through a workspace view against `curl`.

Serves one file of --size MB (random bytes) from a local HTTP server on
127.0.0.1 and, interleaved, --runs times:
  - curl -o of the file,
  - bench/download/download_run: a fresh WebKit view of the program's own
    downloads it into a folder, from the view's load to its Finished report.
Prints medians and the ratio to curl (goal: at most 1.2). A benchmark, not a
test: nothing is asserted. download_run runs under tests/with-display.sh.

  /usr/bin/python3 bench/download_bench.py --tool build/release/bench/download_run \\
      [--runs 3] [--size 200] [--json FILE]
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
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
MB = 1024 * 1024


class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Content-Disposition", 'attachment; filename="big.bin"')
        super().end_headers()

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=200, help="megabytes")
    parser.add_argument("--json")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="lumaret-download-bench-"))
    try:
        served = work / "served"
        served.mkdir()
        with open(served / "big.bin", "wb") as f:
            for _ in range(args.size):
                f.write(os.urandom(MB))
        handler = lambda *a, **k: Handler(*a, directory=str(served), **k)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_address[1]}/big.bin"

        curl_s, view_s = [], []
        for run in range(args.runs):
            out = work / f"curl-{run}.bin"
            began = time.monotonic()
            subprocess.run(["curl", "-s", "-o", str(out), url], check=True)
            curl_s.append(time.monotonic() - began)
            out.unlink()

            folder = work / f"view-{run}"
            done = subprocess.run(
                ["bash", str(SOURCE / "tests" / "with-display.sh"), args.tool, "--url", url,
                 "--folder", str(folder)], check=True, capture_output=True, text=True)
            figures = json.loads(done.stdout.strip().splitlines()[-1])
            if figures["bytes"] != args.size * MB:
                print(f"the view got {figures['bytes']} bytes", file=sys.stderr)
                return 1
            view_s.append(figures["seconds"][0])
            shutil.rmtree(folder, ignore_errors=True)
        server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    curl_med, view_med = statistics.median(curl_s), statistics.median(view_s)
    result = {
        "size_mb": args.size,
        "curl_s": curl_s,
        "view_s": view_s,
        "curl_median_s": curl_med,
        "view_median_s": view_med,
        "ratio": view_med / curl_med if curl_med > 0 else None,
    }
    print(f"{args.size} MB from 127.0.0.1: curl {curl_med:.2f} s, "
          f"workspace view {view_med:.2f} s, {result['ratio']:.2f}x (goal 1.2x)")
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
