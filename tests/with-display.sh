#!/usr/bin/env bash
# Runs a command on its own virtual X display with a private D-Bus session,
# so tests never touch the developer's desktop and can run in parallel.
set -euo pipefail
tmp=$(mktemp -d)
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkfifo "$tmp/fd"
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp -noreset 4>"$tmp/fd" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display < "$tmp/fd"
export DISPLAY=":$display"
export NO_AT_BRIDGE=1
# GLib and GTK keep process-lifetime allocations that LeakSanitizer reports.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
# A UBSan report names where it came from.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY
dbus-run-session -- "$@"
