// Any text either fails to parse with a reason or survives a write and a
// second read unchanged, and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config/json.h"

using lumaret::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = lumaret::config::parse_config_json(text);
    if (!parsed.ok()) {
        require(!parsed.error().empty(), "a refused configuration has a reason");
        return 0;
    }
    std::string written = lumaret::config::config_to_json(*parsed);
    auto again = lumaret::config::parse_config_json(written);
    require(again.ok() && *again == *parsed, "a configuration written back reads the same");
    require(lumaret::config::config_to_json(*again) == written, "writing is stable");
    return 0;
}
