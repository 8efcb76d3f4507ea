/*
 * Locates the user's folders and the running executable from environment variables, GLib and the
 * proc file system. A folder variable counts only when it holds an absolute path; otherwise the
 * data and configuration folders are built on the home folder, and an empty optional means no
 * location was found. The one shared object keeps no state of its own.
 */
#include "platform/machine.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

namespace lumaret::platform {
namespace {

// Unset, empty and relative values all give nullopt, so callers need a single test before falling
// back.
std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    // The XDG base directory rules ignore relative values.
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

class LinuxMachine final : public Machine {
  public:
    std::optional<std::filesystem::path> executable_path() const override {
        std::error_code ec;
        // The error_code overload reports a failed read through ec instead of throwing.
        auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec || path.empty()) {
            return std::nullopt;
        }
        return path;
    }

    // Unlike env_path, a variable set to nothing comes back as an empty string, so callers can
    // tell it from an unset one.
    std::optional<std::string> env(const std::string& name) const override {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    }

    std::optional<std::filesystem::path> user_data_dir() const override {
        if (auto xdg = env_path("XDG_DATA_HOME")) {
            return xdg;
        }
        if (auto home = home_dir()) {
            return *home / ".local" / "share";
        }
        return std::nullopt;
    }

    std::optional<std::filesystem::path> user_config_dir() const override {
        if (auto xdg = env_path("XDG_CONFIG_HOME")) {
            return xdg;
        }
        if (auto home = home_dir()) {
            return *home / ".config";
        }
        return std::nullopt;
    }

    std::optional<std::filesystem::path> home_dir() const override {
        if (auto home = env_path("HOME")) {
            return home;
        }
        const char* home = g_get_home_dir();
        if (home == nullptr || *home == '\0') {
            return std::nullopt;
        }
        return std::filesystem::path(home);
    }

    std::optional<std::filesystem::path> runtime_dir() const override {
        return env_path("XDG_RUNTIME_DIR");
    }

    std::filesystem::path temp_dir() const override { return g_get_tmp_dir(); }
};

}  // namespace

Machine& system_machine() {
    static LinuxMachine machine;
    return machine;
}

}  // namespace lumaret::platform
