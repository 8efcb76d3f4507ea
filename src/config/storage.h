#pragma once
// Moving AppConfig between memory and "config.json".

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "config/model.h"
#include "platform/data_protection.h"
#include "util/file_steps.h"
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
    // After each step that changes the disk (see AtomicWriteOptions).
    virtual void after_step(FileStep /*step*/, const std::filesystem::path& /*path*/) {}
};

// The proxy passwords a save left out of the file because they could not be
// protected (no key could be had or made); everything else was written.
struct PasswordsLeftOut {
    std::vector<std::string> account_ids;  // in list order
    std::string reason;                    // the protection's, for the first
    bool operator==(const PasswordsLeftOut&) const = default;
};

// Writes through "config.json.tmp" and a rename, flushing the file and the
// folder so a power cut leaves the old or the new file; a failed save leaves
// no temporary file. A locked password goes back to the file exactly as it
// was read. A password that cannot be protected is never written in plain
// text: it is left out (the file holds none for that account) and named in
// `left_out`, whether or not the write then works; without `left_out`, that is
// logged. Creates a missing data folder with mode 0700.
Status save_config(const std::filesystem::path& data_folder, const AppConfig& config,
                   platform::DataProtection& protection, SaveHooks* hooks = nullptr,
                   PasswordsLeftOut* left_out = nullptr);

// Larger than any configuration this program writes (about 600 bytes a
// workspace): a bigger file is not read at all, only kept aside.
inline constexpr uint64_t kMaxConfigBytes = 16 * 1024 * 1024;
// Kept copies go by "config.json.corrupt.bak", "config.json.corrupt-2.bak",
// and so on up to this number.
inline constexpr int kMaxKeptCopies = 1000;

struct ConfigAbsent {};
struct ConfigUnreadable {
    enum class Kind {
        // A regular file whose bytes are no configuration (not UTF-8, or
        // larger than kMaxConfigBytes): it can be kept aside.
        Broken,
        // Not a regular file (a folder, FIFO, device, socket, a link to one
        // or to nothing), or its bytes could not be read: it is left exactly
        // as it is, and nothing may be saved over it.
        Untouchable,
    };
    Kind kind = Kind::Untouchable;
    std::string reason;
};
using ConfigFileRead = std::variant<std::string, ConfigAbsent, ConfigUnreadable>;

// The file's text, or absent, or unreadable. Never blocks: a FIFO or a
// device is recognised before it is opened and never read.
ConfigFileRead read_config_file(const std::filesystem::path& data_folder);

// The name of the free kept-copy slot `n` (1: "config.json.corrupt.bak").
std::string kept_copy_name(int n);

// Keeps the bytes of "config.json" byte for byte under the first free name
// of kept_copy_name (an earlier copy is never replaced; a copy with the same
// bytes is reused) and returns that name. The copy is complete before its
// name appears.
Result<std::string> set_aside_unreadable_config(const std::filesystem::path& data_folder);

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
