#pragma once
// The settings as one table of fields, and the field readers shared by the
// configuration file and the sidebar's commands.

#include <span>
#include <string_view>
#include <variant>

#include "config/model.h"
#include "util/json_fields.h"

namespace lumaret::config {

// How the sidebar's settings modal sends a setting.
enum class InUpdate {
    No,        // only the host changes it
    Required,  // always sent
    Optional,  // may be left out; then it takes the default
};

using SettingMember =
    std::variant<bool AppSettings::*, uint32_t AppSettings::*, std::string AppSettings::*,
                 std::optional<std::string> AppSettings::*,
                 std::optional<WindowBounds> AppSettings::*>;

// One setting: its JSON name, where it lives, and how the modal sends it.
// The default is the record's own initial value.
struct SettingField {
    std::string_view name;
    SettingMember member;
    InUpdate update;
};

// In the file's key order.
std::span<const SettingField> setting_fields();

// Every field of the table that is present in `f`'s object; absent ones keep
// their values.
bool read_settings(JsonFields& f, AppSettings& settings);
// The modal's payload: its required fields must be there, an absent
// optional one takes the default. Fields only the host changes are refused
// silently (left at their defaults).
bool read_settings_update(JsonFields& f, AppSettings& update);
// Copies the fields the modal sends from `update` into `settings`.
void apply_settings_update(AppSettings& settings, const AppSettings& update);

// "kind", "host", "port", "username", "password"; absent keys keep their
// values, an unknown kind fails.
bool read_proxy_fields(JsonFields& f, ProxySettings& proxy);

}  // namespace lumaret::config
