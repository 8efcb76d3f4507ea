#pragma once
// Keeps the log lines written while it lives, so a test can check that a
// failure was logged once, under the right domain, and that no secret was.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace lumaret::testing {

class LogCapture {
  public:
    struct Line {
        log::Level level;
        std::string domain;
        std::string message;
    };

    LogCapture() {
        previous_ = log::replace_sink([this](const log::Record& record) {
            std::lock_guard lock(mutex_);
            lines_.push_back(
                Line{record.level, std::string(record.domain), std::string(record.message)});
        });
    }
    ~LogCapture() { (void)log::replace_sink(std::move(previous_)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Lines of `domain` whose message contains `text`.
    size_t count(std::string_view domain, std::string_view text) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const Line& line : lines_) {
            if (line.domain == domain && line.message.find(text) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

    // Whether any line, whatever its domain, contains `text`.
    bool mentions(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const Line& line : lines_) {
            if (line.message.find(text) != std::string::npos ||
                line.domain.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    log::Sink previous_;
};

}  // namespace lumaret::testing
