// Any text either fails to parse or survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = lumaret::config::parse_config_json(text);
    if (!parsed.ok()) {
        if (parsed.error().empty()) {
            std::abort();
        }
        return 0;
    }
    std::string written = lumaret::config::config_to_json(*parsed);
    auto again = lumaret::config::parse_config_json(written);
    if (!again.ok() || !(*again == *parsed)) {
        std::abort();
    }
    if (lumaret::config::config_to_json(*again) != written) {
        std::abort();
    }
    return 0;
}
