#!/usr/bin/env bash
# Lints the JavaScript the program ships with the ESLint that package-lock.json
# pins. npm installs it into a folder of the build tree, again only when
# package.json or the lock file changed; nothing is written to the sources.
# Usage: run_eslint.sh <source folder> <work folder in the build tree>
set -euo pipefail
src=$1
work=$2
here=$src/tests/lint

fail() {
  echo "lint.eslint: $*" >&2
  exit 1
}

for tool in node npm; do
  command -v "$tool" >/dev/null ||
    fail "'$tool' is not installed; scripts/install-deps.sh installs Debian's nodejs and npm"
done

mkdir -p "$work"
key=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)
if [[ ! -f $work/node_modules/eslint/bin/eslint.js || "$(cat "$work/installed" 2>/dev/null)" != "$key" ]]; then
  rm -f "$work/installed"
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  echo "lint.eslint: installing ESLint into $work/node_modules"
  # npm waits on a registry that takes connections but never answers for
  # many minutes per request; the whole install gets five (a few megabytes).
  rc=0
  (cd "$work" && timeout --kill-after=10 300 npm ci --no-audit --no-fund --ignore-scripts \
    --fetch-retries=1 --fetch-timeout=60000) || rc=$?
  if ((rc != 0)); then
    why="failed (exit status $rc)"
    ((rc == 124 || rc == 137)) && why="did not finish in 300 s"
    fail "npm ci $why: ESLint could not be installed from the registry" \
      "($(npm config get registry)); the lint needs it once per build folder and lock file"
  fi
  echo "$key" >"$work/installed"
fi

# The configuration imports ESLint's packages, which node finds only beside it.
cp "$here/eslint.config.js" "$work/eslint.config.js"
cd "$src"
exec node "$work/node_modules/eslint/bin/eslint.js" --config "$work/eslint.config.js" \
  --max-warnings 0 src tests/fixtures tests/lint
