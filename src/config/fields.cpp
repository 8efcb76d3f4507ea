/*
 * Moves application settings between JSON and AppSettings through one table, whose rows tie a JSON
 * key to a member pointer, its part in an update and the effects of changing it. Reading, applying
 * and comparing loop over that table, and std::visit picks the code for the member's type, so a
 * new row reaches them all. An update is read into an AppSettings of its own, which
 * apply_settings_update then copies over the current one. Proxy fields stand outside the table and
 * are read by hand.
 */
#include "config/fields.h"

#include "util/overloaded.h"

namespace lumaret::config {
namespace {

using enum SettingEffect;

// InUpdate::No keeps a row out of both reading and applying an update, so the sidebar state and
// window bounds in use survive one. With Optional the key may be missing from the update; with
// Required that fails the read.
constexpr SettingField kSettingFields[] = {
    {"sidebar_collapsed", &AppSettings::sidebar_collapsed, InUpdate::No, {}},
    {"notifications_enabled",
     &AppSettings::notifications_enabled,
     InUpdate::Required,
     {"setNotif", "lblNotif", "notif"}},
    {"notify_when_active",
     &AppSettings::notify_when_active,
     InUpdate::Required,
     {"setNotifActive", "lblNotifActive", "notif_act"}},
    {"auto_sleep_minutes",
     &AppSettings::auto_sleep_minutes,
     InUpdate::Required,
     {"setSleepMins", "lblSleepMins", "sleep_mins"}},
    {"low_memory_background",
     &AppSettings::low_memory_background,
     InUpdate::Required,
     {"setLowMem", "lblLowMem", "low_mem"}},
    {"theme",
     &AppSettings::theme,
     InUpdate::Required,
     {"segTheme", "lblTheme", "theme"},
     TitleBar | LocalPageLook},
    {"language",
     &AppSettings::language,
     InUpdate::Required,
     {"segLang", "lblLang", "lang"},
     LocalPageLook | SpellLanguages},
    {"shortcuts_enabled",
     &AppSettings::shortcuts_enabled,
     InUpdate::Required,
     {"setShortcuts", "lblShortcuts", "shortcuts"},
     ShortcutsFlag},
    // The folder's field has no label of its own, only an untranslated hint.
    {"default_backup_dir",
     &AppSettings::default_backup_dir,
     InUpdate::Optional,
     {"setDefaultBackupDir", "", ""}},
    {"auto_backup_on_exit",
     &AppSettings::auto_backup_on_exit,
     InUpdate::Required,
     {"setAutoBackup", "lblAutoBackupExit", "auto_backup"}},
    {"close_to_tray",
     &AppSettings::close_to_tray,
     InUpdate::Required,
     {"setCloseTray", "lblCloseTray", "close_tray"}},
    {"spell_check",
     &AppSettings::spell_check,
     InUpdate::Required,
     {"setSpellCheck", "lblSpellCheck", "spell_check"},
     SpellLanguages},
    {"keep_alive_hours",
     &AppSettings::keep_alive_hours,
     InUpdate::Required,
     {"setKeepAlive", "lblKeepAlive", "keep_alive"}},
    // Sent, always off, by a modal without a control for it.
    {"stable_user_agent", &AppSettings::stable_user_agent, InUpdate::Optional, {}},
    {"window_bounds", &AppSettings::window_bounds, InUpdate::No, {}},
};

// Has three good outcomes: a missing key leaves `out` as it is, null clears it, and an object
// replaces it whole.
bool read_bounds(JsonFields& f, std::optional<WindowBounds>& out) {
    bool present = false;
    const auto* object = f.object("window_bounds", Need::Optional, true, present);
    // Checked before `present` and the pointer, since a failed read could otherwise pass for a
    // missing key or null and return true.
    if (!f.ok()) {
        return false;
    }
    if (!present) {
        return true;
    }
    if (object == nullptr) {
        out.reset();  // null
        return true;
    }
    std::string error;
    // The nested reader reports into its own `error`, with the parent's path in its names; f.fail
    // below hands that text to the outer reader.
    JsonFields b(*object, f.child_path("window_bounds"), error);
    // Filled aside and assigned only once all five values are read, so a failure halfway leaves
    // `out` untouched.
    WindowBounds bounds;
    bool ok = b.i32("x", bounds.x, Need::Required) && b.i32("y", bounds.y, Need::Required) &&
              b.u32("width", bounds.width, Need::Required) &&
              b.u32("height", bounds.height, Need::Required) &&
              b.boolean("maximized", bounds.maximized, Need::Required);
    if (!ok) {
        return f.fail(error);
    }
    out = bounds;
    return true;
}

// Reads straight into the member of `s`. The variant needs a lambda here for each of its member
// types, or the visit does not compile. `need` has no bearing on window bounds, which are always
// optional.
bool read_field(JsonFields& f, const SettingField& field, AppSettings& s, Need need) {
    const std::string key(field.name);
    return std::visit(
        Overloaded{
            [&](bool AppSettings::*m) { return f.boolean(key.c_str(), s.*m, need); },
            [&](uint32_t AppSettings::*m) { return f.u32(key.c_str(), s.*m, need); },
            [&](std::string AppSettings::*m) { return f.text(key.c_str(), s.*m, need); },
            [&](std::optional<std::string> AppSettings::*m) {
                return f.text_or_null(key.c_str(), s.*m, need);
            },
            [&](std::optional<WindowBounds> AppSettings::*m) { return read_bounds(f, s.*m); },
        },
        field.member);
}

}  // namespace

std::span<const SettingField> setting_fields() {
    return kSettingFields;
}

// Treats every key as optional, even those an update requires, so a text lacking some of them
// still loads. It stops at the first bad field, and `settings` may by then hold the values read
// before it.
bool read_settings(JsonFields& f, AppSettings& settings) {
    for (const auto& field : kSettingFields) {
        if (!read_field(f, field, settings, Need::Optional)) {
            return false;
        }
    }
    return true;
}

// Fields marked No are not looked at, so their presence in the JSON is no error and changes
// nothing.
bool read_settings_update(JsonFields& f, AppSettings& update) {
    for (const auto& field : kSettingFields) {
        if (field.update == InUpdate::No) {
            continue;
        }
        Need need = field.update == InUpdate::Required ? Need::Required : Need::Optional;
        if (!read_field(f, field, update, need)) {
            return false;
        }
    }
    return true;
}

// Copies Required and Optional fields alike, with no knowledge of which keys the JSON held: an
// Optional field takes whatever value `update` carries.
void apply_settings_update(AppSettings& settings, const AppSettings& update) {
    for (const auto& field : kSettingFields) {
        if (field.update == InUpdate::No) {
            continue;
        }
        std::visit([&](auto member) { settings.*member = update.*member; }, field.member);
    }
}

// Unites the effects of the rows whose values differ, those marked No included. If theme and
// language both change, TitleBar | LocalPageLook and LocalPageLook | SpellLanguages combine to all
// three.
SettingEffect changed_effects(const AppSettings& before, const AppSettings& after) {
    SettingEffect effects = SettingEffect::None;
    for (const auto& field : kSettingFields) {
        if (std::visit([&](auto member) { return before.*member != after.*member; },
                       field.member)) {
            effects = effects | field.effects;
        }
    }
    return effects;
}

// Without a "kind" key proxy.kind stays as it was; an unknown name is an error. The kind is stored
// before the other fields are read, so after a false return `proxy` may be partly changed.
bool read_proxy_fields(JsonFields& f, ProxySettings& proxy) {
    std::string kind_name;
    if (f.has("kind")) {
        if (!f.text("kind", kind_name, Need::Required)) {
            return false;
        }
        auto kind = parse_proxy_kind(kind_name);
        if (!kind) {
            return f.fail("unknown proxy kind in " + f.name("kind"));
        }
        proxy.kind = *kind;
    }
    return f.text("host", proxy.host) && f.text("port", proxy.port) &&
           f.text_or_null("username", proxy.username) && f.text_or_null("password", proxy.password);
}

}  // namespace lumaret::config
