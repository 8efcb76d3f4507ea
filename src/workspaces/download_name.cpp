/*
 * Makes a page's suggested file name fit for one folder, finds a free variant of it, and writes a
 * path as a file address. Cleaning runs in a fixed order: path parts are cut off, bytes are
 * checked and replaced, the ends are trimmed, and only then is the length limited. The search for
 * a free name splits off the extension by the same rule as the length limit, so numbering and
 * shortening both leave it at the end.
 */
#include "workspaces/download_name.h"

#include <cstdint>

namespace lumaret::workspaces {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    // `i` must be inside the text, because the lead byte is read before any length check.
    const uint8_t b = byte(i);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is invalid; this check also keeps the loop below
    // within bounds.
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // An overlong form spells a character in more bytes than it needs. C0 AF decodes to 0x2F, a
    // plain "/", but is refused since two bytes must give at least 0x80.
    const bool overlong =
        (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    // C1 controls (and NEL, a line break of its own) are controls too.
    if (cp >= 0x80 && cp <= 0x9F) {
        return 0;
    }
    return n;
}

// Cuts `s` to at most `limit` bytes without splitting a character.
std::string cut(std::string s, size_t limit) {
    if (s.size() <= limit) {
        return s;
    }
    // `end` is the first byte left out. If it is a continuation byte, the character it belongs to
    // began earlier, so the cut moves back to that lead byte: a three-byte character at 199 to 201
    // with limit 200 is dropped whole, leaving 199 bytes.
    size_t end = limit;
    while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) {
        --end;
    }
    s.resize(end);
    return s;
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Where the extension starts (its dot), or npos. A dot at the start is no
// extension's.
size_t extension_start(const std::string& name) {
    // The dot counts towards the limit, and only the last one matters: "a.tar.gz" has the
    // extension ".gz".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > kMaxDownloadExtensionBytes) {
        return std::string::npos;
    }
    return dot;
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    // Only what follows the last separator of either kind.
    const size_t slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        suggested.remove_prefix(slash + 1);
    }
    std::string name;
    for (size_t i = 0; i < suggested.size();) {
        const auto b = static_cast<uint8_t>(suggested[i]);
        const size_t n = utf8_sequence(suggested, i);
        // One bad byte costs one "_" and reading resumes at the next byte, so C2 85, an encoded
        // control, becomes "__".
        if (n == 0) {
            name += '_';
            ++i;
            continue;
        }
        if (n == 1 && (b < 0x20 || b == 0x7F)) {
            name += b == '\t' ? ' ' : '_';
        } else {
            name.append(suggested.substr(i, n));
        }
        i += n;
    }
    // Never hidden, never "." or "..", no spaces that hide the real start
    // or end.
    size_t start = 0;
    // Dots and spaces are stripped in one loop because they can alternate, as in ". .name". Tabs
    // have already become spaces by now.
    while (start < name.size() && (name[start] == '.' || is_space(name[start]))) {
        ++start;
    }
    name.erase(0, start);
    while (!name.empty() && (is_space(name.back()) || name.back() == '.')) {
        name.pop_back();
    }
    if (name.empty()) {
        return kDefaultDownloadName;
    }
    if (name.size() > kMaxDownloadNameBytes) {
        const size_t dot = extension_start(name);
        const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
        std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        // The extension is at most 16 bytes, so the subtraction cannot wrap. A 250-byte name
        // ending in ".pdf" has its stem cut to 196 bytes, 200 in all.
        stem = cut(std::move(stem), kMaxDownloadNameBytes - extension.size());
        // The cut can leave a space or dot at the new end of the stem, so it is trimmed again.
        while (!stem.empty() && (is_space(stem.back()) || stem.back() == '.')) {
            stem.pop_back();
        }
        name = (stem.empty() ? std::string(kDefaultDownloadName) : stem) + extension;
    }
    return name;
}

std::optional<std::string> unique_download_name(
    const std::string& name, const std::function<bool(const std::string&)>& taken) {
    if (!taken(name)) {
        return name;
    }
    const size_t dot = extension_start(name);
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    // Numbering starts at 2 because the plain name is the first copy: "a.tar.gz" is followed by
    // "a.tar (2).gz".
    for (int copy = 2; copy <= kMaxDownloadCopies; ++copy) {
        std::string candidate = stem + " (" + std::to_string(copy) + ")" + extension;
        if (!taken(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string file_uri(const std::filesystem::path& absolute) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char c : absolute.string()) {
        const auto b = static_cast<uint8_t>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                           (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~' ||
                           b == '/';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

}  // namespace lumaret::workspaces
