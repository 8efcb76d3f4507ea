#include "platform/gtk/log.h"

#include <glib.h>

#include <atomic>
#include <cstring>
#include <mutex>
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

std::atomic<FatalErrorReporter> fatal_reporter{nullptr};

GLogWriterOutput write_entry(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                             gpointer data) {
    GLogWriterOutput written = g_log_writer_default(level, fields, n_fields, data);
    if ((level & G_LOG_LEVEL_ERROR) == 0) {
        return written;
    }
    // Only the first fatal error reports; one raised while reporting ends
    // the program the usual way.
    FatalErrorReporter report = fatal_reporter.exchange(nullptr);
    if (report == nullptr) {
        return written;
    }
    const char* message = "";
    for (gsize i = 0; i < n_fields; ++i) {
        if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
            message = static_cast<const char*>(fields[i].value);
        }
    }
    report(message);
    return written;
}

}  // namespace

void set_fatal_error_reporter(FatalErrorReporter report) {
    fatal_reporter.store(report);
    // GLib takes one writer per process, for good.
    static std::once_flag writer;
    std::call_once(writer, [] { g_log_set_writer_func(&write_entry, nullptr, nullptr); });
}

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
