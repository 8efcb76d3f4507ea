// Any bytes either yield no cookie list or one that survives a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = lumaret::backup::parse_cookies(bytes);
    if (!parsed.ok()) {
        if (parsed.error().empty()) {
            std::abort();
        }
        return 0;
    }
    const std::string written = lumaret::backup::cookies_to_json(*parsed);
    auto again = lumaret::backup::parse_cookies(written);
    if (!again.ok() || !(*again == *parsed)) {
        std::abort();
    }
    if (lumaret::backup::cookies_to_json(*again) != written) {
        std::abort();
    }
    return 0;
}
