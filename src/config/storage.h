#pragma once
// Moving AppConfig between memory and "config.json".

#include <filesystem>
#include <string>
#include <variant>

#include "config/model.h"
#include "platform/data_protection.h"
#include "util/result.h"

namespace lumaret::config {

inline constexpr const char* kConfigFile = "config.json";
inline constexpr const char* kConfigTempFile = "config.json.tmp";
inline constexpr const char* kConfigCorruptFile = "config.json.corrupt.bak";
inline constexpr const char* kProtectedPrefix = "dpapi:";

// Points where a save can be interrupted, for crash-safety tests.
struct SaveHooks {
    virtual ~SaveHooks() = default;
    virtual void after_temp_written() {}
};

// Writes through "config.json.tmp" and a rename, flushing the file and the
// folder so a power cut leaves the old or the new file. A locked password
// goes back to the file exactly as it was read.
Status save_config(const std::filesystem::path& data_folder, const AppConfig& config,
                   platform::DataProtection& protection, SaveHooks* hooks = nullptr);

struct ConfigAbsent {};
struct ConfigUnreadable {
    std::string reason;
};
using ConfigFileRead = std::variant<std::string, ConfigAbsent, ConfigUnreadable>;

// The file's text, or absent, or unreadable (I/O error or not UTF-8).
ConfigFileRead read_config_file(const std::filesystem::path& data_folder);

// Copies "config.json" to "config.json.corrupt.bak"; failure is ignored.
void set_aside_unreadable_config(const std::filesystem::path& data_folder);

// "dpapi:" + lowercase hex of the protected bytes, or an error.
Result<std::string> protect_password(platform::DataProtection& protection,
                                     const std::string& plain);
// Plain text for a stored value: unchanged without the prefix, nullopt for a
// protected empty text. Fails with KeyUnavailable when the key that would
// open it cannot be had now, and with DataDamaged when it is not a protected
// form this program reads or no key of this user opens it.
Result<std::optional<std::string>> unprotect_password(platform::DataProtection& protection,
                                                      const std::string& stored);

}  // namespace lumaret::config
