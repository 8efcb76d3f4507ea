/*
 * Checks, repairs, case-maps and trims UTF-8 text with GLib. All but the trimming walk the input
 * as pieces between NUL bytes, so embedded NULs survive. Trimming moves two pointers inward over
 * the original text and copies what lies between them.
 */
#include "platform/text.h"

#include <glib.h>

#include <memory>

namespace lumaret::platform::text {
namespace {

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// GLib returns NUL-terminated copies, so text with embedded NULs is mapped
// piece by piece.
template <typename Map>
std::string map_pieces(std::string_view text, Map map) {
    std::string out;
    size_t start = 0;
    // For "a\0b" the first pass finds the NUL at 1 and appends "a" and the NUL; start becomes 2
    // and the last pass appends "b".
    while (true) {
        size_t nul = text.find('\0', start);
        size_t len = nul == std::string_view::npos ? text.size() - start : nul - start;
        // An empty piece may come with a null data pointer, which GLib rejects.
        if (len > 0) {
            GCharPtr mapped(map(text.data() + start, static_cast<gssize>(len)));
            if (mapped) {
                out += mapped.get();
            }
        }
        if (nul == std::string_view::npos) {
            return out;
        }
        out += '\0';
        start = nul + 1;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    // GLib rejects NUL bytes, which are valid UTF-8.
    size_t start = 0;
    while (true) {
        size_t nul = bytes.find('\0', start);
        size_t len = nul == std::string_view::npos ? bytes.size() - start : nul - start;
        // Empty pieces are skipped, so empty text counts as valid.
        if (len > 0 && !g_utf8_validate_len(bytes.data() + start, len, nullptr)) {
            return false;
        }
        if (nul == std::string_view::npos) {
            return true;
        }
        start = nul + 1;
    }
}

std::string make_valid_utf8(std::string_view bytes) {
    return map_pieces(bytes, g_utf8_make_valid);
}

std::string to_lower(std::string_view utf8) {
    return map_pieces(utf8, g_utf8_strdown);
}

std::string to_upper(std::string_view utf8) {
    return map_pieces(utf8, g_utf8_strup);
}

// The GLib decoding calls do no checking, so the input must already be valid UTF-8. For " a "
// begin moves to 1 and end from 3 to 2; white space alone brings begin up to end and gives an
// empty string.
std::string strip_white(std::string_view utf8) {
    const char* begin = utf8.data();
    const char* end = begin + utf8.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) {
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (prev == nullptr || !g_unichar_isspace(g_utf8_get_char(prev))) {
            break;
        }
        end = prev;
    }
    return std::string(begin, static_cast<size_t>(end - begin));
}

}  // namespace lumaret::platform::text
