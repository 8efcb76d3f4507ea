#pragma once
// Facts about the machine and user that decide where files live.

#include <filesystem>
#include <optional>
#include <string>

namespace lumaret::platform {

class Machine {
  public:
    virtual ~Machine() = default;
    // Path of the running executable, when it can be found.
    virtual std::optional<std::filesystem::path> executable_path() const = 0;
    virtual std::optional<std::string> env(const std::string& name) const = 0;
    // The per-user application data folder ($XDG_DATA_HOME, else ~/.local/share).
    virtual std::optional<std::filesystem::path> user_data_dir() const = 0;
    // The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config).
    virtual std::optional<std::filesystem::path> user_config_dir() const = 0;
    virtual std::optional<std::filesystem::path> home_dir() const = 0;
    // Per-session runtime folder ($XDG_RUNTIME_DIR), when the session has one.
    virtual std::optional<std::filesystem::path> runtime_dir() const = 0;
    virtual std::filesystem::path temp_dir() const = 0;
};

Machine& system_machine();

}  // namespace lumaret::platform
