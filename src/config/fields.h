#pragma once
// The settings as one table of fields, and the field readers shared by the
// configuration file and the sidebar's commands.

#include <cstdint>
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

// What a change of a setting does at once, beyond saving and telling the
// page; a bit set. Anything else reads the setting when it needs it.
enum class SettingEffect : uint32_t {
    None = 0,
    TitleBar = 1u << 0,        // the window's title bar follows the theme
    LocalPageLook = 1u << 1,   // the workspaces' own pages follow theme and language
    SpellLanguages = 1u << 2,  // live views take the spell checker's new dictionaries
    ShortcutsFlag = 1u << 3,   // live views learn whether Alt+1..9 is theirs
};
inline constexpr SettingEffect kAllSettingEffects[] = {
    SettingEffect::TitleBar, SettingEffect::LocalPageLook, SettingEffect::SpellLanguages,
    SettingEffect::ShortcutsFlag};

constexpr SettingEffect operator|(SettingEffect a, SettingEffect b) {
    return static_cast<SettingEffect>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool has_effect(SettingEffect set, SettingEffect one) {
    return (static_cast<uint32_t>(set) & static_cast<uint32_t>(one)) != 0;
}

// Where the sidebar's settings modal shows a setting: the id of its control,
// the id of its label and the dictionary key of the label's text. Empty where
// there is none (a setting only the host changes has neither).
struct SettingControl {
    std::string_view element;
    std::string_view label;
    std::string_view text_key;
};

// One setting: its JSON name, where it lives, how the modal sends and shows
// it, and what a change does. The default is the record's own initial value.
struct SettingField {
    std::string_view name;
    SettingMember member;
    InUpdate update;
    SettingControl control;
    SettingEffect effects = SettingEffect::None;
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
// The effects of the fields that differ between `before` and `after`.
SettingEffect changed_effects(const AppSettings& before, const AppSettings& after);

// "kind", "host", "port", "username", "password"; absent keys keep their
// values, an unknown kind fails.
bool read_proxy_fields(JsonFields& f, ProxySettings& proxy);

}  // namespace lumaret::config
