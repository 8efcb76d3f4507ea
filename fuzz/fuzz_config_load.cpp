// Start-up's loading of "config.json" from a scratch data folder. Loading
// never fails or throws and always ends with a workspace that is active,
// unique ids and unique folder names a file system takes; a file kept aside
// holds the original bytes; and a configuration that loaded (and may have
// been saved) loads again the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config/json.h"
#include "config/load.h"
#include "config/storage.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using lumaret::fuzz::require;

// Reversible and keyless: enough to carry passwords through a save.
class PrefixProtection : public lumaret::platform::DataProtection {
  public:
    lumaret::Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain) override {
        std::vector<uint8_t> out = {'k', ':'};
        out.insert(out.end(), plain.begin(), plain.end());
        return out;
    }
    lumaret::Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) override {
        if (blob.size() < 2 || blob[0] != 'k' || blob[1] != ':') {
            return lumaret::make_error(lumaret::ErrorCode::DataDamaged, "not ours");
        }
        return std::vector<uint8_t>(blob.begin() + 2, blob.end());
    }
};

class NoSleep : public lumaret::platform::Sleeper {
  public:
    void sleep_for(lumaret::platform::Millis) override {}
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path& scratch() {
    // Memory-backed when there is one: every input saves and flushes.
    static const fs::path root = [] {
        std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        std::string pattern = base + "/lumaret-fuzz-config-XXXXXX";
        require(mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
        std::atexit([] { fs::remove_all(scratch()); });
        // Loading logs every problem it absorbs; here they are the point.
        lumaret::log::replace_sink([](const lumaret::log::Record&) {});
        return fs::path(pattern);
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path folder = scratch() / "data";
    fs::remove_all(folder);
    fs::create_directory(folder);
    {
        std::ofstream out(folder / lumaret::config::kConfigFile, std::ios::binary);
        out << bytes;
    }

    PrefixProtection protection;
    NoSleep sleeper;
    lumaret::config::LoadReport report;
    const auto config = lumaret::config::load_config(folder, protection, sleeper, &report);

    require(!config.accounts.empty(), "a workspace is always there");
    bool active_known = false;
    std::set<std::string> ids;
    std::set<std::string> folders;
    for (const auto& account : config.accounts) {
        active_known = active_known || account.id == config.active_account_id;
        require(ids.insert(account.id).second, "ids are unique");
        require(account.folder_name.has_value() && !account.folder_name->empty(),
                "every workspace has a folder");
        require(account.folder_name->size() <= lumaret::config::kMaxFolderNameBytes,
                "a folder name fits in a file system's name");
        require(folders.insert(*account.folder_name).second, "folder names are unique");
    }
    require(active_known, "the active workspace is one of them");
    if (report.kept_copy) {
        require(read_file(folder / *report.kept_copy) == bytes, "a kept copy is byte for byte");
    }
    if (report.kept_copy || report.keep_in_place || report.save_error) {
        return 0;
    }
    // An empty list gets a first workspace of a new id, by design unsaved
    // until the user changes something.
    auto parsed = lumaret::config::parse_config_json(bytes);
    if (parsed.ok() && parsed->accounts.empty()) {
        return 0;
    }

    lumaret::config::LoadReport second;
    const auto again = lumaret::config::load_config(folder, protection, sleeper, &second);
    require(again == config, "a configuration that loaded loads again the same");
    require(!second.kept_copy && !second.keep_in_place && !second.save_error,
            "loading again finds nothing to report");
    return 0;
}
