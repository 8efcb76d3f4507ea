// What saving the settings modal does at once: each changed setting runs the
// effects its row declares, and nothing else runs.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "config/fields.h"
#include "config/json.h"
#include "fakes/app_harness.h"

namespace lumaret::app {
namespace {

using config::AppSettings;
using config::SettingEffect;
using enum config::SettingEffect;

// The harness on an English, light desktop with two live workspaces; the
// background one shows its "stopped" page, which follows theme and language.
struct Fixture {
    // The order matters here: the desktop is pinned first, then both workspaces are woken, then
    // their records are looked up, and last the start-up traces are wiped. After that, whatever a
    // record holds was caused by the save under test.
    Fixture() {
        // The cases that pick "light" or "en" outright rely on these two values: they expect no
        // page reload because the look and language on screen already match.
        h.ctx.app.system_lang = "en";
        h.ctx.app.system_dark = false;
        // The fake view shares this record with the fixture, so the test can still read it after
        // the view itself has been handed to the context.
        sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
        h.wake("a");
        h.wake("b");
        // Both lookups must come after the wakes, since live_view returns null when no view is
        // alive and the loop below dereferences the results.
        a = live_view("Work a");
        b = live_view("Work b");
        h.entry("b").recovery.page = workspaces::LocalPage::Stopped;
        // Waking may itself run scripts, load pages or set spelling languages. Without this
        // clearing, seen() would count that work as an effect of the save.
        for (auto* view : {a.get(), b.get()}) {
            view->scripts.clear();
            view->loads.clear();
            view->spell_languages.clear();
        }
        h.window->dark_title.reset();
    }

    std::shared_ptr<testing::ViewRecord> live_view(const std::string& folder) const {
        // Records of closed views can be in the list too, so the first one still alive is taken.
        for (const auto& view : h.views.for_dir("/profiles/" + folder + "/")) {
            if (view->alive) {
                return view;
            }
        }
        return nullptr;
    }

    void save(const AppSettings& settings) {
        // The message carries the whole settings object and not just the changed member, so the
        // effects that run must come from comparing it with the settings already held.
        const nlohmann::json message = {
            {"action", "save_settings"},
            {"settings", nlohmann::json::parse(config::settings_to_json(settings).dump())}};
        LoopEvent ev(AppEvent(events::SidebarMessage{message.dump()}));
        handle_event(h.ctx, ev);
    }

    // The effects the fakes saw, each by what it leaves behind.
    SettingEffect seen() const {
        SettingEffect effects = None;
        // Having a value is what counts, not which one. Choosing "light" on a light desktop writes
        // false here and is still seen as TitleBar.
        if (h.window->dark_title.has_value()) {
            effects = effects | TitleBar;
        }
        // Workspace b stands on its local "stopped" page, so a new load there is the trace of that
        // page being drawn again.
        if (!b->loads.empty()) {
            effects = effects | LocalPageLook;
        }
        // Both views must have received languages. An update that reached one workspace alone does
        // not count as the effect.
        if (!a->spell_languages.empty() && !b->spell_languages.empty()) {
            effects = effects | SpellLanguages;
        }
        // The search is for the flag's name in the script text, whatever value it is given. The
        // test compares the stored shortcuts_enabled separately.
        for (const auto& script : a->scripts) {
            if (script.find("__lumShortcutsEnabled") != std::string::npos) {
                effects = effects | ShortcutsFlag;
            }
        }
        return effects;
    }

    testing::AppHarness h;
    std::shared_ptr<testing::ViewRecord> sidebar;
    std::shared_ptr<testing::ViewRecord> a;
    std::shared_ptr<testing::ViewRecord> b;
};

// Turns a set of effects into text so that a failed comparison prints names instead of a number.
// The order is that of the table, so equal sets give equal text: TitleBar | LocalPageLook becomes
// "title bar, local page look", and an empty set becomes "none".
std::string effect_names(SettingEffect effects) {
    static const std::pair<SettingEffect, const char*> names[] = {
        {TitleBar, "title bar"},
        {LocalPageLook, "local page look"},
        {SpellLanguages, "spell languages"},
        {ShortcutsFlag, "shortcuts flag"},
    };
    std::string out;
    for (const auto& [effect, name] : names) {
        if (config::has_effect(effects, effect)) {
            out += out.empty() ? name : std::string(", ") + name;
        }
    }
    return out.empty() ? "none" : out;
}

// When `alone` is true, `setting` must be spelled exactly like the row's name in the settings
// table, because the second test looks the case up by it. Otherwise it is just a label for the
// failure trace.
struct Case {
    const char* setting;  // the one setting the case changes, or a note
    std::function<void(AppSettings&)> change;
    SettingEffect expected;
    bool alone = true;  // a row of the table off its default, alone
};

const std::vector<Case>& cases() {
    // The list is static so that repeated calls return the same vector. The table test takes
    // begin() and end() from separate calls, which is valid only for one container.
    static const std::vector<Case> all = {
        {"notifications_enabled", [](AppSettings& s) { s.notifications_enabled = false; }, None},
        {"notify_when_active", [](AppSettings& s) { s.notify_when_active = true; }, None},
        {"auto_sleep_minutes", [](AppSettings& s) { s.auto_sleep_minutes = 0; }, None},
        {"low_memory_background", [](AppSettings& s) { s.low_memory_background = false; }, None},
        {"theme", [](AppSettings& s) { s.theme = "dark"; }, TitleBar | LocalPageLook},
        {"language", [](AppSettings& s) { s.language = "vi"; }, LocalPageLook | SpellLanguages},
        {"shortcuts_enabled", [](AppSettings& s) { s.shortcuts_enabled = false; }, ShortcutsFlag},
        {"default_backup_dir", [](AppSettings& s) { s.default_backup_dir = "/b"; }, None},
        {"auto_backup_on_exit", [](AppSettings& s) { s.auto_backup_on_exit = true; }, None},
        {"close_to_tray", [](AppSettings& s) { s.close_to_tray = false; }, None},
        {"spell_check", [](AppSettings& s) { s.spell_check = false; }, SpellLanguages},
        {"keep_alive_hours", [](AppSettings& s) { s.keep_alive_hours = 24; }, None},
        {"stable_user_agent", [](AppSettings& s) { s.stable_user_agent = true; }, None},
        // A change the views would not see is not sent to them.
        {"theme light on a light desktop", [](AppSettings& s) { s.theme = "light"; }, TitleBar,
         false},
        {"language en on an English desktop", [](AppSettings& s) { s.language = "en"; }, None,
         false},
        {"a folder of white space only", [](AppSettings& s) { s.default_backup_dir = " \t"; }, None,
         false},
        {"nothing", [](AppSettings&) {}, None, false},
        {"theme, spelling and shortcuts at once",
         [](AppSettings& s) {
             // The expected value is the union of the three single cases: theme gives TitleBar and
             // LocalPageLook, spell_check gives SpellLanguages, and shortcuts_enabled gives
             // ShortcutsFlag.
             s.theme = "dark";
             s.spell_check = false;
             s.shortcuts_enabled = false;
         },
         TitleBar | LocalPageLook | SpellLanguages | ShortcutsFlag, false},
    };
    return all;
}

TEST(SettingsEffects, EachChangeRunsExactlyTheEffectsItsRowDeclares) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.setting);
        // A new fixture for each case keeps settings and records from leaking into the next one.
        Fixture f;
        // Starting from a copy of the settings in force means that the case's own change is the
        // sole difference in the message.
        AppSettings update = f.h.ctx.app.config.settings;
        c.change(update);
        f.save(update);
        EXPECT_EQ(effect_names(f.seen()), effect_names(c.expected));
        EXPECT_EQ(f.h.ctx.app.config.settings.shortcuts_enabled, update.shortcuts_enabled);
    }
}

// The cases above are what the table must say: a row with no case, or with
// other effects than its case sees, fails here.
TEST(SettingsEffects, TheTableDeclaresWhatEachChangeIsSeenToDo) {
    std::set<std::string> covered;
    for (const config::SettingField& field : config::setting_fields()) {
        const std::string name(field.name);
        SCOPED_TRACE(name);
        if (field.update == config::InUpdate::No) {
            EXPECT_EQ(field.effects, None);  // the modal never changes it
            continue;
        }
        const auto it = std::find_if(cases().begin(), cases().end(),
                                     [&](const Case& c) { return c.alone && c.setting == name; });
        // This must stop the test, not just record a failure, because the next line dereferences
        // the iterator.
        ASSERT_NE(it, cases().end());
        EXPECT_EQ(effect_names(field.effects), effect_names(it->expected));
        covered.insert(name);
    }
    // The check in the other direction: a case left behind after its row was renamed or removed,
    // or a misspelled one, fails here.
    for (const Case& c : cases()) {
        if (c.alone) {
            EXPECT_TRUE(covered.contains(c.setting)) << c.setting << " is no row the modal sends";
        }
    }
}

TEST(SettingsEffects, TheTableFlagsTheFieldsThatDiffer) {
    // These checks call the comparison directly, without views or a desktop, so they show what the
    // table flags rather than what finally reaches a view.
    EXPECT_EQ(config::changed_effects(AppSettings{}, AppSettings{}), None);
    AppSettings after;
    after.theme = "dark";
    after.close_to_tray = false;
    after.spell_check = false;
    // close_to_tray differs as well but adds nothing, since its row declares no effect. Theme
    // brings the first two names and spell_check the third.
    EXPECT_EQ(effect_names(config::changed_effects(AppSettings{}, after)),
              effect_names(TitleBar | LocalPageLook | SpellLanguages));
    // Host-only fields declare nothing.
    AppSettings collapsed;
    collapsed.sidebar_collapsed = true;
    collapsed.window_bounds = config::WindowBounds{1, 2, 3, 4, false};
    EXPECT_EQ(config::changed_effects(AppSettings{}, collapsed), None);
}

// The stored keys stay as the file has always had them: a hand-written
// settings object reads into the members it names and is written back the same.
TEST(SettingsEffects, TheStoredKeysReadAndWriteAsBefore) {
    // This text is compared byte for byte with dump(2) below, so key order, the two-space indent
    // and the unescaped UTF-8 in the folder name are all part of the test.
    const std::string stored = R"({
  "sidebar_collapsed": true,
  "notifications_enabled": false,
  "notify_when_active": true,
  "auto_sleep_minutes": 30,
  "low_memory_background": false,
  "theme": "dark",
  "language": "vi",
  "shortcuts_enabled": false,
  "default_backup_dir": "/home/u/Sao lưu",
  "auto_backup_on_exit": true,
  "close_to_tray": false,
  "spell_check": false,
  "keep_alive_hours": 6,
  "stable_user_agent": true,
  "window_bounds": {
    "x": -5,
    "y": 7,
    "width": 1024,
    "height": 700,
    "maximized": true
  }
})";
    AppSettings expected;
    expected.sidebar_collapsed = true;
    expected.notifications_enabled = false;
    expected.notify_when_active = true;
    expected.auto_sleep_minutes = 30;
    expected.low_memory_background = false;
    expected.theme = "dark";
    expected.language = "vi";
    expected.shortcuts_enabled = false;
    expected.default_backup_dir = "/home/u/Sao lưu";
    expected.auto_backup_on_exit = true;
    expected.close_to_tray = false;
    expected.spell_check = false;
    expected.keep_alive_hours = 6;
    expected.stable_user_agent = true;
    expected.window_bounds = config::WindowBounds{-5, 7, 1024, 700, true};

    // The stored object is spliced in unchanged, with an empty account list around it to make a
    // complete config.
    auto parsed = config::parse_config_json(R"({"accounts":[],"settings":)" + stored + "}");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->settings, expected);
    // Writing starts from `expected` and not from the parsed result, so an error in reading cannot
    // cancel out one in writing.
    EXPECT_EQ(config::settings_to_json(expected).dump(2), stored);
}

}  // namespace
}  // namespace lumaret::app
