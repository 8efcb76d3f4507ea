#!/usr/bin/env bash
# Builds and runs every test under the dev preset and the sanitizer preset,
# then the tests that run real threads (label threads) under ThreadSanitizer,
# then fuzzes every target briefly when clang is installed.
# LUMARET_TEST_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
# How long each phase took, printed at the end (and on a failure).
phases=()
phase_start=$SECONDS
phase() {
  phases+=("$(printf '%-22s %5d s' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}
print_phases() {
  echo "== phases (${jobs:-?} jobs):"
  printf '   %s\n' "${phases[@]}" "$(printf '%-22s %5d s' total "$SECONDS")"
}
trap print_phases EXIT

bash scripts/install-deps.sh
# The JavaScript linter, from the npm registry (the lint test runs offline).
bash tests/lint/install.sh build/lint
jobs=${LUMARET_TEST_JOBS:-$(nproc)}
phase "system packages"

# Tests that drive a real display and web engine (labels gtk and e2e) wait on
# other processes; under a fully loaded machine a lost event can fail one, so
# a failure there is run once more before it counts. Every other test (unit,
# fuzz, and anything unlabelled) must pass the first time.
retried='^(gtk|e2e)$'

# "<failed> <total>" from the summary line of a ctest log, "0 0" without one.
summary() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$1" | tail -n 1) ||
    true
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+)$ ]]; then
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
  else
    echo "0 0"
  fi
}

for preset in dev asan; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  phase "$preset build"
  logs="build/$preset/Testing/Temporary"
  mkdir -p "$logs"
  run=(ctest --preset "$preset" -j "$jobs" --timeout 300 --no-tests=error)
  ok=1

  if ! "${run[@]}" -LE "$retried" | tee "$logs/once.log"; then
    ok=0
  fi
  read -r once_failed once_total < <(summary "$logs/once.log")
  phase "$preset tests"

  # ctest leaves this file behind after a run without failures; a stale one
  # must not name tests to run again.
  rm -f "$logs/LastTestsFailed.log"
  retry=()
  if ! "${run[@]}" -L "$retried" | tee "$logs/display.log"; then
    if [[ -s $logs/LastTestsFailed.log ]]; then
      mapfile -t retry < <(cut -d: -f2- "$logs/LastTestsFailed.log")
    else
      ok=0  # ctest failed without naming a failed test
    fi
  fi
  read -r display_failed display_total < <(summary "$logs/display.log")
  phase "$preset display tests"
  if ((${#retry[@]} > 0)); then
    echo "== $preset: running again: ${retry[*]} =="
    if ! "${run[@]}" --rerun-failed | tee "$logs/again.log"; then
      ok=0
    fi
    read -r display_failed _ < <(summary "$logs/again.log")
    phase "$preset retry"
  fi

  failed=$((once_failed + display_failed))
  total=$((once_total + display_total))
  if ((${#retry[@]} > 0)); then
    echo "== $preset: needed a retry: ${retry[*]}"
  else
    echo "== $preset: no test needed a retry"
  fi
  if ((ok == 0 && failed == 0)); then
    echo "== $preset: ctest failed outside of any test; see above"
  fi
  # The summary ctest prints, over both runs, as the closing line.
  percent=0
  if ((total > 0)); then
    percent=$(((200 * (total - failed) + total) / (2 * total)))
    if ((failed > 0 && percent > 99)); then
      percent=99
    fi
  fi
  echo "$percent% tests passed, $failed tests failed out of $total"
  if ((ok == 0)); then
    exit 1
  fi
done

# ThreadSanitizer: only the tests labelled threads (see tests/CMakeLists.txt),
# and never a second try: a race is reported on some runs only.
echo "== tsan =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
phase "tsan build"
tsan_run=()
# GCC 12's ThreadSanitizer expects the address layout of a kernel that
# randomises at most 28 bits of mmap addresses; with more it stops with
# "unexpected memory mapping". Without randomisation any kernel will do.
rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
if ((rnd_bits > 28)); then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    tsan_run=(setarch "$(uname -m)" -R)
  else
    echo "== tsan: vm.mmap_rnd_bits is $rnd_bits and setarch -R is refused here;" \
      "ThreadSanitizer may not start (sysctl vm.mmap_rnd_bits=28 fixes it)"
  fi
fi
"${tsan_run[@]}" ctest --preset tsan -L threads -j "$jobs" --timeout 300 --no-tests=error
phase "tsan tests"

# A short run of every fuzz target at once, where clang can build them.
if command -v clang++ >/dev/null; then
  echo "== fuzz =="
  LUMARET_BUILD_JOBS=$jobs bash scripts/fuzz.sh 20
  phase "fuzz build and run"
else
  echo "== fuzz: skipped, clang++ is not installed"
fi
