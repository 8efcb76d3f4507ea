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
# A session bus that can start nothing but what the tests put in their own
# folder (LUMARET_TEST_SERVICE_DIR): whatever D-Bus services the machine has
# installed (a desktop portal, a notification daemon) stay out of the tests.
mkdir "$tmp/services"
export LUMARET_TEST_SERVICE_DIR="$tmp/services"
cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$tmp/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <!-- The limits of the machine's session bus: a loaded machine must not
       run into a system bus's tighter ones (a slow handshake timing out). -->
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
EOF
dbus-run-session --config-file="$tmp/bus.conf" -- "$@"
