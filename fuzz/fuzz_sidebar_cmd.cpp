// Any text either fails to parse or parses to the same command with white
// space around it, and never with text after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = lumaret::app::parse_sidebar_command(text);
    if (!parsed.ok()) {
        if (parsed.error().empty()) {
            std::abort();
        }
        return 0;
    }
    auto padded = lumaret::app::parse_sidebar_command(" \r\n" + std::string(text) + "\t ");
    if (!padded.ok() || !(*padded == *parsed)) {
        std::abort();
    }
    if (lumaret::app::parse_sidebar_command(std::string(text) + " x").ok()) {
        std::abort();
    }
    return 0;
}
