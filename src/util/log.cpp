/*
 * Passes each log record to one process-wide sink, or to standard error while none is set. The
 * sink sits behind a mutex in a shared pointer: write() copies the pointer under the lock and
 * calls the sink after releasing it, so replace_sink() can swap sinks while other threads are
 * logging.
 */
#include "util/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace lumaret::log {
namespace {

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;
};

// Never destroyed: lines may still come from static destructors.
SinkSlot& slot() {
    static auto* instance = new SinkSlot;
    return *instance;
}

std::string_view upper_level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warning:
            return "WARNING";
        case Level::Error:
            return "ERROR";
    }
    return "?";
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
    }
    return "?";
}

Sink replace_sink(Sink sink) {
    // An empty sink is stored as a null pointer, which write() takes as the default.
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    SinkSlot& s = slot();
    std::shared_ptr<const Sink> previous;
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.sink, std::move(next));
    }
    // Copied rather than moved, as another thread may still be calling the old sink.
    return previous ? *previous : Sink{};
}

void write_to_stderr(const Record& record) {
    std::string line = "lumaret-web[";
    line += record.domain;
    line += "] ";
    line += upper_level_name(record.level);
    line += ": ";
    // One record, one line, whatever the text holds.
    for (char c : record.message) {
        // Each break becomes one space, so "a\r\nb" is printed with two spaces between the
        // letters.
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    // A single write, so lines from several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void write(Level level, std::string_view domain, std::string_view message) {
    // This copy keeps the sink alive if it is replaced during the call. With the lock released,
    // several threads may run the same sink at once.
    std::shared_ptr<const Sink> sink;
    {
        SinkSlot& s = slot();
        std::lock_guard lock(s.mutex);
        sink = s.sink;
    }
    const Record record{level, domain, message};
    if (sink) {
        (*sink)(record);
    } else {
        write_to_stderr(record);
    }
}

}  // namespace lumaret::log
