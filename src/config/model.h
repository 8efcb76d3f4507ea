#pragma once
// The configuration records. Everything persistent lives in one AppConfig,
// stored as "config.json" in the data folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret::config {

enum class ProxyKind { None, Http, Socks5 };

struct ProxySettings {
    ProxyKind kind = ProxyKind::None;
    std::string host;
    std::string port;  // as typed by the user; always a JSON string
    std::optional<std::string> username;
    // Plain text in memory; protected only in the file.
    std::optional<std::string> password;
    // The stored protected text of a password that no key opens in this run
    // (keyring locked, key elsewhere). Kept byte for byte and written back
    // while `password` is absent, so the password is there again once the
    // key is; never used as a credential nor shown. (The initialiser lets
    // five-member brace initialisation leave it out without a warning.)
    std::optional<std::string> locked_password = std::nullopt;

    bool operator==(const ProxySettings&) const = default;
};

struct AccountProfile {
    std::string id;
    std::string name;
    std::optional<std::string> folder_name;
    std::string color = "#0A84FF";
    ProxySettings proxy;
    bool auto_wake = false;
    std::optional<std::string> backup_dir;
    std::optional<std::string> last_backup_at;

    bool operator==(const AccountProfile&) const = default;
};

struct WindowBounds {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool maximized = false;

    bool operator==(const WindowBounds&) const = default;
};

struct AppSettings {
    bool sidebar_collapsed = false;
    bool notifications_enabled = true;
    bool notify_when_active = false;
    uint32_t auto_sleep_minutes = 15;
    bool low_memory_background = true;
    std::string theme = "auto";
    std::string language = "auto";
    bool shortcuts_enabled = true;
    std::optional<std::string> default_backup_dir;
    bool auto_backup_on_exit = false;
    bool close_to_tray = true;
    bool spell_check = true;
    uint32_t keep_alive_hours = 12;
    bool stable_user_agent = false;
    std::optional<WindowBounds> window_bounds;

    bool operator==(const AppSettings&) const = default;
};

struct AppConfig {
    std::optional<std::string> active_account_id;
    std::vector<AccountProfile> accounts;
    AppSettings settings;

    bool operator==(const AppConfig&) const = default;
};

inline constexpr std::array<std::string_view, 8> kPalette = {
    "#0A84FF", "#32ADE6", "#34C759", "#5E5CE6", "#FF9F0A", "#FF3B30", "#FF2D55", "#30B0C7"};

std::string_view palette_color(size_t index);
std::string_view proxy_kind_name(ProxyKind kind);
std::optional<ProxyKind> parse_proxy_kind(std::string_view name);

// A new workspace record with a fresh 12-digit id.
AccountProfile new_account(std::string name, size_t palette_index);
AppConfig default_config();

bool is_proxy_active(const ProxySettings& proxy);
// What keeps a proxy of kind HTTP or SOCKS5 from ever being used: no host,
// or a port that is not a number from 1 to 65535. None for a good one and
// for a direct connection.
enum class ProxyProblem { MissingHost, BadPort };
std::optional<ProxyProblem> proxy_problem(const ProxySettings& proxy);

// The proxy an edit stores. An edit without a password of its own (the form
// could not show the locked one) keeps the locked password; a new password,
// even an empty one, replaces it.
ProxySettings edited_proxy(const ProxySettings& before, ProxySettings edited);

// Longest folder name, in bytes of UTF-8: what one name may hold on the
// file systems the data folder lives on (NAME_MAX).
inline constexpr size_t kMaxFolderNameBytes = 255;

// At most kMaxFolderNameBytes: a longer name is cut on a character boundary.
std::string sanitize_folder_name(std::string_view name);
// A sanitised folder name cut on a character boundary to at most `limit`
// bytes, without the white space, "." and " " the cut leaves at its end.
// Unchanged when it fits.
std::string fit_folder_name(std::string_view name, size_t limit);
std::string account_folder(const AccountProfile& account);
std::filesystem::path profile_dir(const std::filesystem::path& data_folder,
                                  const AccountProfile& account);

// Unicode lower case, for comparing folder names.
std::string fold_case(std::string_view text);

}  // namespace lumaret::config
