// Any bytes either yield no description or one that survives a write and a
// second read unchanged, its proxy password left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = lumaret::backup::parse_metadata(bytes);
    if (!parsed.ok()) {
        if (parsed.error().empty()) {
            std::abort();
        }
        return 0;
    }
    lumaret::backup::BackupMetadata want = *parsed;
    want.proxy.password.reset();
    const std::string written = lumaret::backup::metadata_to_json(*parsed);
    auto again = lumaret::backup::parse_metadata(written);
    if (!again.ok() || !(*again == want)) {
        std::abort();
    }
    if (lumaret::backup::metadata_to_json(*again) != written) {
        std::abort();
    }
    return 0;
}
