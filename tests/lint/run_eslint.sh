#!/usr/bin/env bash
# Lints the JavaScript the program ships with the ESLint that install.sh put
# into <folder> (scripts/test.sh runs it before the tests).
# Usage: run_eslint.sh <source folder> <folder install.sh filled>
set -euo pipefail
src=$1
work=$2
here=$src/tests/lint

key=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)
if [[ ! -f $work/node_modules/eslint/bin/eslint.js || "$(cat "$work/installed" 2>/dev/null)" != "$key" ]]; then
  echo "lint.eslint: ESLint as package-lock.json pins it is not in $work;" \
    "run: bash tests/lint/install.sh $work" >&2
  exit 1
fi

# The configuration imports ESLint's packages, which node finds only beside it.
cp "$here/eslint.config.js" "$work/eslint.config.js"
cd "$src"
exec node "$work/node_modules/eslint/bin/eslint.js" --config "$work/eslint.config.js" \
  --max-warnings 0 src tests/fixtures tests/lint
