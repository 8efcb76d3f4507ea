#include "config/data_folder.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/text.h"
#include "util/log.h"

namespace lumaret::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDataFolder = "data";
constexpr const char* kWriteProbe = ".lumaret_write_test";

// Anything at all, a dangling link included; an unreadable status counts as
// nothing there.
bool something_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A build tree (".../target/...", any letter case) must never become a
// portable installation. The folder's own last component counts too.
bool is_developer_build(const fs::path& folder) {
    std::string text = platform::text::make_valid_utf8(folder.string()) + "/";
    return platform::text::to_lower(text).find("/target/") != std::string::npos;
}

bool folder_is_writable(const fs::path& folder) {
    const fs::path probe = folder / kWriteProbe;
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
        out.write("ok", 2);
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(probe, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::remove(probe, ec);
    return true;
}

std::optional<fs::path> portable_folder(const platform::Machine& machine) {
    auto exe = machine.executable_path();
    if (!exe) {
        return std::nullopt;
    }
    fs::path folder = exe->parent_path();
    if (folder.empty()) {
        return std::nullopt;
    }
    fs::path portable = folder / kDataFolder;
    if (something_exists(portable)) {
        return portable;
    }
    if (is_developer_build(folder) || !folder_is_writable(folder)) {
        return std::nullopt;
    }
    return portable;
}

fs::path per_user_folder(const platform::Machine& machine) {
    auto base = machine.user_data_dir();
    if (!base) {
        return fs::path(kDataFolder);
    }
    fs::path current = *base / "LumaretWeb" / kDataFolder;
    if (something_exists(current)) {
        return current;
    }
    // The earlier edition's folder moves over once; if that fails the new,
    // empty location is used and the old one stays untouched.
    fs::path earlier = *base / "Parlorum" / kDataFolder;
    if (something_exists(earlier)) {
        std::error_code ec;
        fs::create_directories(current.parent_path(), ec);
        if (ec) {
            log::warning(log::kConfig, "Could not create ", current.parent_path(), ": ",
                         ec.message());
        }
        fs::rename(earlier, current, ec);
        if (ec) {
            log::warning(log::kConfig, "Could not move ", earlier, " to ", current, ": ",
                         ec.message(), "; starting with an empty data folder");
        }
    }
    return current;
}

}  // namespace

fs::path choose_data_folder(const platform::Machine& machine) {
    fs::path folder;
    try {
        auto portable = portable_folder(machine);
        folder = portable ? *portable : per_user_folder(machine);
    } catch (const std::exception& e) {
        // Only allocation can throw here; fall back to the simplest choice.
        log::error(log::kConfig, "Could not choose the data folder: ", e.what());
        folder = fs::path(kDataFolder);
    }
    std::error_code ec;
    fs::create_directories(folder / "profiles", ec);
    if (ec) {
        log::warning(log::kConfig, "Could not create ", folder / "profiles", ": ", ec.message());
    }
    return folder;
}

}  // namespace lumaret::config
