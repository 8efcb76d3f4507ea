/*
 * Converts bytes to hexadecimal text and back, with decoding passing each character through one
 * digit lookup whose negative result rejects the whole text.
 */
#include "util/hex.h"

namespace lumaret {
namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view digits) {
    // An even length keeps digits[i + 1] in range below; empty text passes and gives an empty
    // vector, not nullopt.
    if (digits.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = digit_value(digits[i]);
        int lo = digit_value(digits[i + 1]);
        // Must come before the shift, since a -1 would be cast into an ordinary-looking byte.
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // "3F" gives 3 << 4 | 15, which is 63.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace lumaret
