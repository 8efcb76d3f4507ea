#include "workspaces/shortcuts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "config/storage.h"
#include "fakes/startup_harness.h"

namespace lumaret {
namespace {

using platform::KeyChord;
using workspaces::match_shortcut;
using workspaces::ShortcutMsg;

KeyChord chord(std::string key, bool ctrl = false, bool shift = false, bool alt = false) {
    return KeyChord{std::move(key), ctrl, shift, alt};
}

TEST(Shortcuts, OneTableForEveryKey) {
    struct Case {
        KeyChord key;
        std::optional<ShortcutMsg> expected;
    };
    const std::vector<Case> cases = {
        {chord("1", false, false, true), ShortcutMsg{"switch_index", 0}},
        {chord("9", false, false, true), ShortcutMsg{"switch_index", 8}},
        {chord("0", false, false, true), std::nullopt},
        {chord("1", true, false, true), std::nullopt},  // Ctrl+Alt+1 is not ours
        {chord("1"), std::nullopt},
        {chord("N", true, true), ShortcutMsg{"open_add_modal", std::nullopt}},
        {chord("n", true, true), ShortcutMsg{"open_add_modal", std::nullopt}},
        {chord("n", true), std::nullopt},  // Ctrl+N alone stays the page's
        {chord("S", true, true), ShortcutMsg{"sleep_background", std::nullopt}},
        {chord("B", true, true), ShortcutMsg{"toggle_sidebar", std::nullopt}},
        {chord("H", true, true), ShortcutMsg{"open_help", std::nullopt}},
        {chord("F1"), ShortcutMsg{"open_help", std::nullopt}},
        {chord("F1", false, true), ShortcutMsg{"open_help", std::nullopt}},
        {chord("F1", true), std::nullopt},
        {chord("F2"), std::nullopt},
        {chord("f", true), ShortcutMsg{"find", std::nullopt}},
        {chord("F", true), ShortcutMsg{"find", std::nullopt}},
        {chord("f", true, true), std::nullopt},
        {chord("f"), std::nullopt},  // typing stays typing
        {chord("p", true), ShortcutMsg{"print", std::nullopt}},
        {chord("p", true, false, true), std::nullopt},
        {chord("Escape"), std::nullopt},
        {chord(""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.key + (c.key.ctrl ? " ctrl" : "") + (c.key.shift ? " shift" : "") +
                     (c.key.alt ? " alt" : ""));
        EXPECT_EQ(match_shortcut(c.key, true), c.expected);
    }
}

TEST(Shortcuts, TheSettingLeavesOnlyTheSwitchKeysToThePage) {
    EXPECT_EQ(match_shortcut(chord("3", false, false, true), false), std::nullopt);
    EXPECT_EQ(match_shortcut(chord("B", true, true), false),
              (ShortcutMsg{"toggle_sidebar", std::nullopt}));
    EXPECT_EQ(match_shortcut(chord("f", true), false), (ShortcutMsg{"find", std::nullopt}));
}

// ---- the program: the window's key filter ----

struct Harness : testing::StartupFakes {
    Harness() {
        config::AppConfig c;
        for (const char* id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}) {
            config::AccountProfile a;
            a.id = id;
            a.name = std::string("W-") + id[0];
            a.folder_name = a.name;
            c.accounts.push_back(a);
        }
        c.active_account_id = "aaaaaaaaaaaa";
        c.settings.language = "vi";
        config_ = c;
    }
    void start(const std::function<void()>& while_running) {
        ASSERT_TRUE(config::save_config(data(), config_, protection).ok());
        loop.on_run = [this, while_running] {
            while_running();
            loop.quit(0);
        };
        EXPECT_EQ(app::run_app(platform), 0);
    }
    bool press(const KeyChord& key) {
        const bool taken = windows.last->spec.key_filter(key);
        loop.run_pending();
        return taken;
    }
    config::AppConfig config_;
};

TEST(WindowShortcuts, KeysPressedAnywhereReachTheProgram) {
    Harness h;
    bool alt2 = false;
    bool typed = true;
    std::optional<std::string> active_after;
    h.start([&] {
        ASSERT_TRUE(h.windows.last->spec.key_filter);
        alt2 = h.press(chord("2", false, false, true));
        active_after = h.views.for_dir("W-b").empty()
                           ? std::nullopt
                           : std::optional<std::string>(
                                 h.views.for_dir("W-b").back()->visible ? "b" : "not shown");
        typed = h.press(chord("x"));
    });
    EXPECT_TRUE(alt2);
    EXPECT_EQ(active_after, "b");
    EXPECT_FALSE(typed);  // everything else goes on to the widget with the focus
}

TEST(WindowShortcuts, FindAndPrintGoToTheWorkspaceOnScreenInItsLanguage) {
    Harness h;
    h.start([&] {
        EXPECT_TRUE(h.press(chord("f", true)));
        EXPECT_TRUE(h.press(chord("p", true)));
    });
    const auto active = h.views.for_dir("W-a");
    ASSERT_FALSE(active.empty());
    ASSERT_EQ(active.back()->find_bars.size(), 1u);
    EXPECT_EQ(active.back()->find_bars[0].placeholder, "Tìm trong trang");
    EXPECT_EQ(active.back()->find_bars[0].matches, "{n} kết quả");
    EXPECT_EQ(active.back()->prints, 1);
    for (const auto& other : h.views.for_dir("W-b")) {
        EXPECT_TRUE(other->find_bars.empty());
        EXPECT_EQ(other->prints, 0);
    }
}

TEST(WindowShortcuts, WithTheSettingOffAltDigitsAreThePages) {
    Harness h;
    h.config_.settings.shortcuts_enabled = false;
    bool alt2 = true;
    bool collapse = false;
    h.start([&] {
        alt2 = h.press(chord("2", false, false, true));
        collapse = h.press(chord("B", true, true));
    });
    EXPECT_FALSE(alt2);
    EXPECT_TRUE(collapse);
    for (const auto& b : h.views.for_dir("W-b")) {
        EXPECT_FALSE(b->visible);
    }
}

}  // namespace
}  // namespace lumaret
