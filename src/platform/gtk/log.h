#pragma once
// Log lines through GLib's structured logging, so they reach the journal or
// standard error as the session's other programs' do. Debug and info lines
// show only when G_MESSAGES_DEBUG names their domain ("lumaret-config", ...)
// or is "all".

#include "util/log.h"

namespace lumaret::platform {

// Sends every later log line to GLib; call once at start-up.
void install_glib_log_sink();

// Called with the text of a library's fatal error (g_error), after it was
// written out, in place of GLib's trace trap. It must not return. The
// first call puts GLib's own writer behind it, so make it before anything
// logs.
using FatalErrorReporter = void (*)(const char* message);
void set_fatal_error_reporter(FatalErrorReporter report);

// One line as a GLib structured entry: GLIB_DOMAIN "lumaret-<domain>",
// PRIORITY the syslog priority of the level, MESSAGE the text.
void write_to_glib(const log::Record& record);

}  // namespace lumaret::platform
