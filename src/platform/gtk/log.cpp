#include "platform/gtk/log.h"

#include <glib.h>

#include <string>

namespace lumaret::platform {
namespace {

// GLib's own error level aborts the program, so errors go out as criticals,
// still with the journal's "err" priority.
GLogLevelFlags glib_level(log::Level level) {
    switch (level) {
        case log::Level::Debug:
            return G_LOG_LEVEL_DEBUG;
        case log::Level::Info:
            return G_LOG_LEVEL_INFO;
        case log::Level::Warning:
            return G_LOG_LEVEL_WARNING;
        case log::Level::Error:
            return G_LOG_LEVEL_CRITICAL;
    }
    return G_LOG_LEVEL_WARNING;
}

// syslog(3) priorities, as the journal reads them.
const char* priority(log::Level level) {
    switch (level) {
        case log::Level::Debug:
            return "7";
        case log::Level::Info:
            return "6";
        case log::Level::Warning:
            return "4";
        case log::Level::Error:
            return "3";
    }
    return "4";
}

}  // namespace

void write_to_glib(const log::Record& record) {
    const std::string domain = "lumaret-" + std::string(record.domain);
    // GLib's writers read every field as a NUL-terminated text.
    const std::string message(record.message);
    const GLogField fields[] = {
        {"GLIB_DOMAIN", domain.c_str(), -1},
        {"PRIORITY", priority(record.level), -1},
        {"MESSAGE", message.c_str(), -1},
    };
    g_log_structured_array(glib_level(record.level), fields, G_N_ELEMENTS(fields));
}

void install_glib_log_sink() {
    (void)log::replace_sink(&write_to_glib);
}

}  // namespace lumaret::platform
