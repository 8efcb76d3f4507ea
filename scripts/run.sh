#!/usr/bin/env bash
# Builds and starts Lumaret Web. Without a display it runs the program on a
# virtual display with a private session bus, saves a screenshot and prints
# its path.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the program: the tests, benchmarks and fuzz drivers are not needed to
# run it.
bash scripts/build.sh release lumaret-web
program=build/release/lumaret-web

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi

mkdir -p artifacts
shot="$PWD/artifacts/screenshot.png"
export LUMARET_PROGRAM="$PWD/$program" LUMARET_SHOT="$shot"
tests/with-display.sh bash -c '
  "$LUMARET_PROGRAM" &
  pid=$!
  # Give the views time to load their pages.
  for _ in $(seq 1 20); do
    sleep 1
    xwininfo -root -tree 2>/dev/null | grep -q "\"Lumaret Web\"" && break
  done
  sleep 4
  import -window root "$LUMARET_SHOT"
  kill -TERM "$pid"
  wait "$pid"
'
echo "Screenshot: $shot"
