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
  # A registry out of reach fails in minutes, not after npm's default
  # five-minute wait on every request.
  if ! (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts --fetch-retries=1 \
    --fetch-timeout=60000); then
    fail "npm could not install ESLint from the registry ($(npm config get registry));" \
      "the lint needs the registry once per build folder and lock file"
  fi
  echo "$key" >"$work/installed"
fi

# The configuration imports ESLint's packages, which node finds only beside it.
cp "$here/eslint.config.js" "$work/eslint.config.js"
cd "$src"
exec node "$work/node_modules/eslint/bin/eslint.js" --config "$work/eslint.config.js" \
  --max-warnings 0 src tests/fixtures tests/lint
