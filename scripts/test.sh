#!/usr/bin/env bash
# Builds and runs every test under the dev preset and the sanitizer preset.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
for preset in dev asan; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # Tests that drive real WebKit and X input wait on other processes; under a
  # fully loaded machine a lost event can fail one, so a failure is run once
  # more before it counts. A test that fails twice fails the run.
  ctest --preset "$preset" -j "$jobs" --timeout 300 --repeat until-pass:2
done
