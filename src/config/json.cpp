#include "config/json.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/strict_json.h"

namespace lumaret::config {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- writing

ordered_json text_or_null(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json proxy_to_json(const ProxySettings& proxy) {
    ordered_json out = ordered_json::object();
    out["kind"] = std::string(proxy_kind_name(proxy.kind));
    out["host"] = proxy.host;
    out["port"] = proxy.port;
    out["username"] = text_or_null(proxy.username);
    out["password"] = text_or_null(proxy.password);
    return out;
}

namespace {

ordered_json account_to_json(const AccountProfile& account) {
    ordered_json out = ordered_json::object();
    out["id"] = account.id;
    out["name"] = account.name;
    out["folder_name"] = text_or_null(account.folder_name);
    out["color"] = account.color;
    out["proxy"] = proxy_to_json(account.proxy);
    out["auto_wake"] = account.auto_wake;
    out["backup_dir"] = text_or_null(account.backup_dir);
    out["last_backup_at"] = text_or_null(account.last_backup_at);
    return out;
}

ordered_json bounds_to_json(const std::optional<WindowBounds>& bounds) {
    if (!bounds) {
        return nullptr;
    }
    ordered_json out = ordered_json::object();
    out["x"] = bounds->x;
    out["y"] = bounds->y;
    out["width"] = bounds->width;
    out["height"] = bounds->height;
    out["maximized"] = bounds->maximized;
    return out;
}

}  // namespace

ordered_json settings_to_json(const AppSettings& s) {
    ordered_json out = ordered_json::object();
    out["sidebar_collapsed"] = s.sidebar_collapsed;
    out["notifications_enabled"] = s.notifications_enabled;
    out["notify_when_active"] = s.notify_when_active;
    out["auto_sleep_minutes"] = s.auto_sleep_minutes;
    out["low_memory_background"] = s.low_memory_background;
    out["theme"] = s.theme;
    out["language"] = s.language;
    out["shortcuts_enabled"] = s.shortcuts_enabled;
    out["default_backup_dir"] = text_or_null(s.default_backup_dir);
    out["auto_backup_on_exit"] = s.auto_backup_on_exit;
    out["close_to_tray"] = s.close_to_tray;
    out["keep_alive_hours"] = s.keep_alive_hours;
    out["stable_user_agent"] = s.stable_user_agent;
    out["window_bounds"] = bounds_to_json(s.window_bounds);
    return out;
}

namespace {

// ---------------------------------------------------------------- reading

// Reads the checked document into the records; the first problem wins.
class ConfigReader {
  public:
    std::optional<AppConfig> read(const json& root) {
        if (!root.is_object()) {
            return fail("the root value is not an object");
        }
        AppConfig config;
        if (!text_or_null(root, "active_account_id", "", config.active_account_id)) {
            return std::nullopt;
        }

        auto accounts = root.find("accounts");
        if (accounts == root.end()) {
            return fail("missing \"accounts\"");
        }
        if (!accounts->is_array()) {
            return fail("\"accounts\" must be an array");
        }
        for (size_t i = 0; i < accounts->size(); ++i) {
            AccountProfile account;
            if (!read_account((*accounts)[i], "accounts[" + std::to_string(i) + "]", account)) {
                return std::nullopt;
            }
            config.accounts.push_back(std::move(account));
        }

        if (auto settings = root.find("settings"); settings != root.end()) {
            if (!settings->is_object()) {
                return fail("\"settings\" must be an object");
            }
            if (!read_settings(*settings, config.settings)) {
                return std::nullopt;
            }
        }
        return config;
    }

    const std::string& error() const { return error_; }

  private:
    std::nullopt_t fail(std::string message) {
        error_ = std::move(message);
        return std::nullopt;
    }

    static std::string name_of(const std::string& where, const char* key) {
        return "\"" + (where.empty() ? std::string(key) : where + "." + key) + "\"";
    }

    bool missing(const std::string& where, const char* key) {
        fail("missing " + name_of(where, key));
        return false;
    }

    bool wrong(const std::string& where, const char* key, const char* expected) {
        fail(name_of(where, key) + " must be " + expected);
        return false;
    }

    // Each getter leaves `out` alone when the key is absent and returns false
    // (with the error set) when the value does not fit.
    bool boolean(const json& obj, const char* key, const std::string& where, bool& out) {
        auto it = obj.find(key);
        if (it == obj.end()) {
            return true;
        }
        if (!it->is_boolean()) {
            return wrong(where, key, "true or false");
        }
        out = it->get<bool>();
        return true;
    }

    bool text(const json& obj, const char* key, const std::string& where, std::string& out) {
        auto it = obj.find(key);
        if (it == obj.end()) {
            return true;
        }
        if (!it->is_string()) {
            return wrong(where, key, "a string");
        }
        out = it->get<std::string>();
        return true;
    }

    bool required_text(const json& obj, const char* key, const std::string& where,
                       std::string& out) {
        if (!obj.contains(key)) {
            return missing(where, key);
        }
        return text(obj, key, where, out);
    }

    bool text_or_null(const json& obj, const char* key, const std::string& where,
                      std::optional<std::string>& out) {
        auto it = obj.find(key);
        if (it == obj.end()) {
            return true;
        }
        if (it->is_null()) {
            out.reset();
            return true;
        }
        if (!it->is_string()) {
            return wrong(where, key, "a string or null");
        }
        out = it->get<std::string>();
        return true;
    }

    // Only JSON integers count; 15.0 and 1e1 are floats and rejected.
    bool integer(const json& obj, const char* key, const std::string& where, int64_t min,
                 int64_t max, int64_t& out, bool& present) {
        present = false;
        auto it = obj.find(key);
        if (it == obj.end()) {
            return true;
        }
        if (it->is_number_unsigned()) {
            auto v = it->get<uint64_t>();
            if (v > static_cast<uint64_t>(max)) {
                return out_of_range(where, key);
            }
            out = static_cast<int64_t>(v);
        } else if (it->is_number_integer()) {
            auto v = it->get<int64_t>();
            if (v < min || v > max) {
                return out_of_range(where, key);
            }
            out = v;
        } else {
            return wrong(where, key, "an integer");
        }
        present = true;
        return true;
    }

    bool out_of_range(const std::string& where, const char* key) {
        fail(name_of(where, key) + " is out of range");
        return false;
    }

    bool u32(const json& obj, const char* key, const std::string& where, uint32_t& out) {
        int64_t v = 0;
        bool present = false;
        if (!integer(obj, key, where, 0, std::numeric_limits<uint32_t>::max(), v, present)) {
            return false;
        }
        if (present) {
            out = static_cast<uint32_t>(v);
        }
        return true;
    }

    bool required_u32(const json& obj, const char* key, const std::string& where, uint32_t& out) {
        if (!obj.contains(key)) {
            return missing(where, key);
        }
        return u32(obj, key, where, out);
    }

    bool required_i32(const json& obj, const char* key, const std::string& where, int32_t& out) {
        if (!obj.contains(key)) {
            return missing(where, key);
        }
        int64_t v = 0;
        bool present = false;
        if (!integer(obj, key, where, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max(), v, present)) {
            return false;
        }
        out = static_cast<int32_t>(v);
        return true;
    }

    bool required_boolean(const json& obj, const char* key, const std::string& where, bool& out) {
        if (!obj.contains(key)) {
            return missing(where, key);
        }
        return boolean(obj, key, where, out);
    }

    bool read_proxy(const json& obj, const std::string& where, ProxySettings& proxy) {
        if (auto it = obj.find("kind"); it != obj.end()) {
            if (!it->is_string()) {
                return wrong(where, "kind", "a string");
            }
            auto kind = parse_proxy_kind(it->get_ref<const std::string&>());
            if (!kind) {
                fail("unknown proxy kind in " + name_of(where, "kind"));
                return false;
            }
            proxy.kind = *kind;
        }
        return text(obj, "host", where, proxy.host) && text(obj, "port", where, proxy.port) &&
               text_or_null(obj, "username", where, proxy.username) &&
               text_or_null(obj, "password", where, proxy.password);
    }

    bool read_account(const json& obj, const std::string& where, AccountProfile& account) {
        if (!obj.is_object()) {
            fail("\"" + where + "\" must be an object");
            return false;
        }
        if (!required_text(obj, "id", where, account.id) ||
            !required_text(obj, "name", where, account.name) ||
            !text_or_null(obj, "folder_name", where, account.folder_name) ||
            !text(obj, "color", where, account.color)) {
            return false;
        }
        if (auto proxy = obj.find("proxy"); proxy != obj.end()) {
            if (!proxy->is_object()) {
                return wrong(where, "proxy", "an object");
            }
            if (!read_proxy(*proxy, where + ".proxy", account.proxy)) {
                return false;
            }
        }
        return boolean(obj, "auto_wake", where, account.auto_wake) &&
               text_or_null(obj, "backup_dir", where, account.backup_dir) &&
               text_or_null(obj, "last_backup_at", where, account.last_backup_at);
    }

    bool read_bounds(const json& obj, std::optional<WindowBounds>& out) {
        const std::string where = "settings.window_bounds";
        WindowBounds bounds;
        if (!required_i32(obj, "x", where, bounds.x) || !required_i32(obj, "y", where, bounds.y) ||
            !required_u32(obj, "width", where, bounds.width) ||
            !required_u32(obj, "height", where, bounds.height) ||
            !required_boolean(obj, "maximized", where, bounds.maximized)) {
            return false;
        }
        out = bounds;
        return true;
    }

    bool read_settings(const json& obj, AppSettings& s) {
        const std::string where = "settings";
        if (!boolean(obj, "sidebar_collapsed", where, s.sidebar_collapsed) ||
            !boolean(obj, "notifications_enabled", where, s.notifications_enabled) ||
            !boolean(obj, "notify_when_active", where, s.notify_when_active) ||
            !u32(obj, "auto_sleep_minutes", where, s.auto_sleep_minutes) ||
            !boolean(obj, "low_memory_background", where, s.low_memory_background) ||
            !text(obj, "theme", where, s.theme) || !text(obj, "language", where, s.language) ||
            !boolean(obj, "shortcuts_enabled", where, s.shortcuts_enabled) ||
            !text_or_null(obj, "default_backup_dir", where, s.default_backup_dir) ||
            !boolean(obj, "auto_backup_on_exit", where, s.auto_backup_on_exit) ||
            !boolean(obj, "close_to_tray", where, s.close_to_tray) ||
            !u32(obj, "keep_alive_hours", where, s.keep_alive_hours) ||
            !boolean(obj, "stable_user_agent", where, s.stable_user_agent)) {
            return false;
        }
        if (auto bounds = obj.find("window_bounds"); bounds != obj.end()) {
            if (bounds->is_null()) {
                s.window_bounds.reset();
            } else if (!bounds->is_object()) {
                return wrong(where, "window_bounds", "an object or null");
            } else if (!read_bounds(*bounds, s.window_bounds)) {
                return false;
            }
        }
        return true;
    }

    std::string error_;
};

}  // namespace

std::string config_to_json(const AppConfig& config) {
    ordered_json root = ordered_json::object();
    root["active_account_id"] = text_or_null(config.active_account_id);
    ordered_json accounts = ordered_json::array();
    for (const auto& account : config.accounts) {
        accounts.push_back(account_to_json(account));
    }
    root["accounts"] = std::move(accounts);
    root["settings"] = settings_to_json(config.settings);
    // Invalid UTF-8 in a field becomes U+FFFD, so the file always reads back.
    return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<AppConfig> parse_config_json(std::string_view text) {
    // nlohmann skips a byte-order mark silently; the file must not have one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return make_error(ErrorCode::InvalidData, "the file starts with a byte-order mark");
    }
    // The strict reader also refuses NUL bytes and repeated keys.
    StrictJson document = TRY(parse_strict_json(text));
    ConfigReader reader;
    try {
        if (auto config = reader.read(document.value)) {
            return std::move(*config);
        }
    } catch (const std::exception&) {
        return make_error(ErrorCode::InvalidData, "not a valid configuration");
    }
    return make_error(ErrorCode::InvalidData, reader.error());
}

}  // namespace lumaret::config
