#!/usr/bin/env bash
# Builds and starts Lumaret Web.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release
exec build/release/lumaret-web
