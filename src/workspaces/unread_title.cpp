#include "workspaces/unread_title.h"

#include <string>

#include "platform/text.h"

namespace lumaret::workspaces {

uint32_t unread_from_title(std::string_view title) {
    std::string t = platform::text::strip_white(title);
    if (t.empty() || t[0] != '(') {
        return 0;
    }
    size_t close = t.find(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::string inner = platform::text::strip_white(std::string_view(t).substr(1, close - 1));
    while (!inner.empty() && inner.back() == '+') {
        inner.pop_back();
    }
    std::string_view digits = inner;
    if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return 0;
    }
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return 0;
        }
    }
    return static_cast<uint32_t>(value);
}

}  // namespace lumaret::workspaces
