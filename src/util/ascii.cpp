/*
 * Trims and lower-cases with explicit character tests, so the locale has no influence and bytes
 * outside ASCII pass through unchanged.
 */
#include "util/ascii.h"

#include <algorithm>

namespace lumaret {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string trim_ascii(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    // The bound b < e stops at the end of a text of nothing but white space, which gives an empty
    // string.
    while (b < e && is_space(text[b])) {
        ++b;
    }
    while (e > b && is_space(text[e - 1])) {
        --e;
    }
    return std::string(text.substr(b, e - b));
}

std::string trim_lower_ascii(std::string_view text) {
    std::string out = trim_ascii(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

}  // namespace lumaret
