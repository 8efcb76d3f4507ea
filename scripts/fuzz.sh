#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan, UBSan) and runs every fuzz
# target for the given number of seconds, all at once, one process each.
# Prints each target's executions and findings; an input that fails is kept
# in build/fuzz/artifacts/<target>/. Exits non-zero on any finding.
#   scripts/fuzz.sh SECONDS [TARGET...]
# LUMARET_BUILD_JOBS caps the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# < 1)) || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${LUMARET_BUILD_JOBS:-$(nproc)}"

build=build/fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# Each target grows its own working corpus beside the build; the seeds in
# fuzz/corpus are only read.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
declare -A pids
for t in "${targets[@]}"; do
  work=$build/fuzz-work/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$work/corpus" "$artifacts"
  : >"$work/started"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 &
  pids[$t]=$!
done

failed=0
row='%-22s %7s %11s %8s %8s %7s  %s\n'
printf "$row" target seconds executions "execs/s" coverage corpus findings
for t in "${targets[@]}"; do
  rc=0
  wait "${pids[$t]}" || rc=$?
  work=$build/fuzz-work/$t
  log=$work/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  # The edges covered and the inputs kept, from libFuzzer's last status line.
  cov=$(grep -oE ' cov: [0-9]+' "$log" | tail -n 1 | tr -dc 0-9)
  units=$(grep -oE ' corp: [0-9]+' "$log" | tail -n 1 | tr -dc 0-9)
  mapfile -t found < <(find "$build/artifacts/$t" -type f -newer "$work/started" -printf '%f\n')
  if ((rc != 0)) || ((${#found[@]} > 0)); then
    failed=1
    summary="${found[*]:-exit $rc} (log: $log)"
  else
    summary=none
  fi
  rate=0
  if [[ -n $runs && -n $took && $took -gt 0 ]]; then
    rate=$((runs / took))
  fi
  printf "$row" "$t" "${took:-?}" "${runs:-?}" "$rate" "${cov:-?}" "${units:-?}" "$summary"
done
if ((failed != 0)); then
  echo "fuzzing found problems; reproduce with: $build/fuzz/<target> <artifact>" >&2
  exit 1
fi
