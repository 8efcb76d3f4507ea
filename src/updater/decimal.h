#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaret::updater {

// ASCII digits with one optional leading "+", at most `max`; nothing else.
inline std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace lumaret::updater
