// Any text either fails to parse or parses to the same command with white
// space around it, and never with text after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sidebar/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = lumaret::sidebar::parse_sidebar_cmd(text);
    if (!parsed.ok()) {
        if (parsed.error().empty()) {
            std::abort();
        }
        return 0;
    }
    auto padded = lumaret::sidebar::parse_sidebar_cmd(" \r\n" + std::string(text) + "\t ");
    if (!padded.ok() || !(*padded == *parsed)) {
        std::abort();
    }
    if (lumaret::sidebar::parse_sidebar_cmd(std::string(text) + " x").ok()) {
        std::abort();
    }
    return 0;
}
