#pragma once
// AES-256-GCM under a per-user key kept in the Secret Service keyring or, when
// no keyring answers, in a file only the user can read.

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data_protection.h"

namespace lumaret::platform {

inline constexpr const char* kKeySchemaName = "QuorrelVane.LumaretWeb.Key";
inline constexpr const char* kKeyFolderName = "lumaret-web";
inline constexpr const char* kKeyFileName = "key";
inline constexpr uint8_t kBlobVersion = 1;

class LinuxDataProtection final : public DataProtection {
  public:
    using Key = std::array<uint8_t, 32>;

    // `config_dir` is the user's configuration folder; the key file lives in
    // its "lumaret-web" sub-folder (an empty path means no key file).
    // `secret_timeout` bounds each keyring call, which a hung service would
    // otherwise hold for the bus's 25 s default.
    LinuxDataProtection(std::filesystem::path config_dir, bool use_secret_service,
                        std::chrono::milliseconds secret_timeout = std::chrono::seconds(5));
    ~LinuxDataProtection() override;
    LinuxDataProtection(const LinuxDataProtection&) = delete;
    LinuxDataProtection& operator=(const LinuxDataProtection&) = delete;

    Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain) override;
    Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) override;

    std::filesystem::path key_file_path() const;

  private:
    // Unused: the keyring is not asked at all (tests, or no keyring wanted).
    enum class Source { Unknown, Found, Missing, Failed, Unused };
    struct Slot {
        Source source = Source::Unknown;
        Key key{};
        std::string error;
    };

    void load_keys();
    Result<Key> key_for_protect();

    std::filesystem::path config_dir_;
    bool use_secret_service_;
    std::chrono::milliseconds secret_timeout_;
    std::mutex mutex_;
    bool loaded_ = false;
    Slot secret_;
    Slot file_;
};

}  // namespace lumaret::platform
