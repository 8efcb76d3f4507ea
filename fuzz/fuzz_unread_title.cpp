// The unread count of a page title: 0 unless the title opens with "(",
// and a count written as "(n)" or "(n+)" at its start always reads back,
// whatever follows it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/text.h"
#include "workspaces/unread_title.h"

using lumaret::fuzz::require;
using lumaret::workspaces::unread_from_title;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Titles come from the web engine and the JSON reader, both valid UTF-8.
    std::string title = lumaret::platform::text::make_valid_utf8(bytes);

    uint32_t n = unread_from_title(title);
    if (n != 0) {
        std::string stripped = lumaret::platform::text::strip_white(title);
        require(!stripped.empty() && stripped[0] == '(', "a count comes from an opening '('");
        require(stripped.find(std::to_string(n)) != std::string::npos,
                "the count's digits are in the title");
    }
    require(unread_from_title(" \t" + title) == n, "leading white space changes nothing");

    // The first four bytes make a count, the rest whatever follows it.
    uint32_t count = 0;
    if (size > 0) {
        std::memcpy(&count, data, size < 4 ? size : 4);
    }
    std::string rest =
        lumaret::platform::text::make_valid_utf8(bytes.substr(bytes.size() < 4 ? bytes.size() : 4));
    const std::string digits = std::to_string(count);
    require(unread_from_title("(" + digits + ") " + rest) == count, "(n) reads as n");
    require(unread_from_title("(" + digits + "+)" + rest) == count, "(n+) reads as n");
    if (!lumaret::platform::text::strip_white(rest).empty()) {
        require(unread_from_title(rest + "(" + digits + ")") == unread_from_title(rest + "(0)"),
                "a count after the start of the title is not read");
    }
    return 0;
}
