#!/usr/bin/env bash
# Installs the ESLint that package-lock.json pins into <folder>/node_modules,
# again only when package.json or the lock file changed. The test command
# runs it as a set-up step, so the lint test itself needs no network.
# Usage: install.sh <folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1

fail() {
  echo "lint install: $*" >&2
  exit 1
}

for tool in node npm; do
  command -v "$tool" >/dev/null ||
    fail "'$tool' is not installed; scripts/install-deps.sh installs Debian's nodejs and npm"
done

mkdir -p "$work"
key=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)
if [[ -f $work/node_modules/eslint/bin/eslint.js && "$(cat "$work/installed" 2>/dev/null)" == "$key" ]]; then
  exit 0
fi
rm -f "$work/installed"
cp "$here/package.json" "$here/package-lock.json" "$work/"
echo "lint install: installing ESLint into $work/node_modules"
# npm waits on a registry that takes connections but never answers for
# many minutes per request; the whole install gets five (a few megabytes).
rc=0
(cd "$work" && timeout --kill-after=10 300 npm ci --no-audit --no-fund --ignore-scripts \
  --fetch-retries=1 --fetch-timeout=60000) || rc=$?
if ((rc != 0)); then
  why="failed (exit status $rc)"
  ((rc == 124 || rc == 137)) && why="did not finish in 300 s"
  fail "npm ci $why: ESLint could not be installed from the registry ($(npm config get registry))"
fi
echo "$key" >"$work/installed"
