/*
 * Turns an AppConfig into JSON text and back. Writing builds an ordered_json tree from one small
 * function per record, with the settings taken from the field table, and then prints it. Reading
 * first parses the text strictly into a tree, then walks it with a JsonFields reader per object.
 * Those readers are given the same error string, and the walk ends at the first failure, so the
 * caller gets either a whole configuration or one message, never a partly filled record.
 */
#include "config/json.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/fields.h"
#include "util/json_fields.h"
#include "util/strict_json.h"

namespace lumaret::config {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- writing

ordered_json text_or_null(const std::optional<std::string>& value) {
    // Both branches are spelled as ordered_json because the conditional needs one common type. An
    // empty optional still produces its key, with null as the value.
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// Only `password` is written. A value held in locked_password is not looked at, so a caller that
// wants it in the output must put it into `password` beforehand.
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

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file.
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

// No bounds become null, which read_bounds turns back into an empty optional.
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

// One writer per member type of the settings table.
ordered_json setting_json(bool value) {
    return value;
}
ordered_json setting_json(uint32_t value) {
    return value;
}
ordered_json setting_json(const std::string& value) {
    return value;
}
ordered_json setting_json(const std::optional<std::string>& value) {
    return text_or_null(value);
}
ordered_json setting_json(const std::optional<WindowBounds>& value) {
    return bounds_to_json(value);
}

}  // namespace

// The member pointer's type selects the setting_json overload, so a new member type needs an
// overload above. Rows the modal does not send are written too.
ordered_json settings_to_json(const AppSettings& s) {
    ordered_json out = ordered_json::object();
    for (const SettingField& field : setting_fields()) {
        out[std::string(field.name)] =
            std::visit([&](auto member) { return setting_json(s.*member); }, field.member);
    }
    return out;
}

namespace {

// ---------------------------------------------------------------- reading

bool read_account(JsonFields& a, std::string& error, AccountProfile& account) {
    // Only the id and the name must be there; other absent keys leave the initial values of
    // AccountProfile. The chain stops at the first failure, which keeps that message in `error`.
    if (!a.text("id", account.id, Need::Required) ||
        !a.text("name", account.name, Need::Required) ||
        !a.text_or_null("folder_name", account.folder_name) || !a.text("color", account.color)) {
        return false;
    }
    bool present = false;
    if (const json* proxy = a.object("proxy", Need::Optional, false, present)) {
        // Passwords stay as stored; loading opens them or sets them aside.
        JsonFields p(*proxy, a.child_path("proxy"), error);
        // `p` reports into the same `error` as `a`, so a failure needs no copying here, unlike the
        // nested reader for the window bounds.
        if (!read_proxy_fields(p, account.proxy)) {
            return false;
        }
    }
    return a.boolean("auto_wake", account.auto_wake) &&
           a.text_or_null("backup_dir", account.backup_dir) &&
           a.text_or_null("last_backup_at", account.last_backup_at);
}

// Reads the checked document into the records; the first problem wins and
// lands in `error`.
std::optional<AppConfig> read_config(const json& root, std::string& error) {
    // Checked before a reader is built, because the lookups below work on an object's keys.
    if (!root.is_object()) {
        error = "the root value is not an object";
        return std::nullopt;
    }
    JsonFields f(root, "", error);
    AppConfig config;
    // These point into `root`, so the parsed document must stay alive and unchanged until the loop
    // below is done.
    std::vector<const json*> accounts;
    if (!f.text_or_null("active_account_id", config.active_account_id) ||
        !f.object_list("accounts", accounts, Need::Required)) {
        return std::nullopt;
    }
    // An empty list passes; load_config adds a workspace afterwards. Ids are not compared with
    // each other here.
    for (size_t i = 0; i < accounts.size(); ++i) {
        // The index becomes part of the path, so a message can name the account it is about.
        JsonFields a(*accounts[i], f.element_path("accounts", i), error);
        AccountProfile account;
        if (!read_account(a, error, account)) {
            return std::nullopt;
        }
        config.accounts.push_back(std::move(account));
    }
    bool present = false;
    if (const json* settings = f.object("settings", Need::Optional, false, present)) {
        JsonFields s(*settings, f.child_path("settings"), error);
        if (!read_settings(s, config.settings)) {
            return std::nullopt;
        }
    }
    // The block above is also skipped when "settings" is present but unusable. Without this check
    // such a file would load with default settings as if the key were absent.
    if (!f.ok()) {
        return std::nullopt;
    }
    return config;
}

}  // namespace

// Accounts keep their order in the vector, which matters on reading: loading falls back to the
// first one when the active id matches none.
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
    // Declared out here because the readers inside the try block fill it and the last return still
    // needs it.
    std::string error;
    try {
        // read_config holds pointers into document.value while it runs but returns a record of its
        // own.
        if (auto config = read_config(document.value, error)) {
            return std::move(*config);
        }
    } catch (const std::exception&) {
        return make_error(ErrorCode::InvalidData, "not a valid configuration");
    }
    // Reached when read_config gave nothing back; `error` then says what was wrong and where.
    return make_error(ErrorCode::InvalidData, error);
}

}  // namespace lumaret::config
