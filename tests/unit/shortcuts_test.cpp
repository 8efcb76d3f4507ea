/*
 * Checks that the window's keyboard shortcuts agree in three places: the matching function, the
 * list the sidebar page shows, and the running program. The first tests call match_shortcut
 * directly with the setting on and off. The next expands the page's written chords into key
 * presses and compares both ways, so neither side may know a chord the other lacks. The last group
 * starts the program on fakes with two accounts, sends keys through the window's filter while the
 * loop runs, and then reads what the views recorded.
 */
#include "workspaces/shortcuts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/startup.h"
#include "config/storage.h"
#include "fakes/fakes.h"
#include "fakes/startup_harness.h"

namespace lumaret {
namespace {

using platform::KeyChord;
using workspaces::match_shortcut;
using workspaces::ShortcutMsg;

// The flags are in the order ctrl, shift, alt, so chord("1", false, false, true) is Alt+1.
KeyChord chord(std::string key, bool ctrl = false, bool shift = false, bool alt = false) {
    return KeyChord{std::move(key), ctrl, shift, alt};
}

TEST(Shortcuts, OneTableForEveryKey) {
    struct Case {
        KeyChord key;
        std::optional<ShortcutMsg> expected;
    };
    // Digits give a zero-based index: Alt+1 is 0 and Alt+9 is 8, while Alt+0 matches nothing.
    // Letters match in either case, and an extra modifier makes a chord a different one, except
    // for Shift with F1.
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
    // The second argument is the shortcuts setting. Turned off, it releases Alt with a digit but
    // not the other chords tried here.
    EXPECT_EQ(match_shortcut(chord("3", false, false, true), false), std::nullopt);
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(match_shortcut(chord("B", true, true), false),
              (ShortcutMsg{"toggle_sidebar", std::nullopt}));
    EXPECT_EQ(match_shortcut(chord("f", true), false), (ShortcutMsg{"find", std::nullopt}));
}

// ---- the page's list ----

const std::filesystem::path kPageDir =
    std::filesystem::path(LUMARET_SOURCE_DIR) / "src/sidebar/page";

nlohmann::json page_json(const std::string& name) {
    // A file that does not parse gives a discarded value instead of a throw, and the assertions on
    // its content then fail.
    return nlohmann::json::parse(testing::read_file(kPageDir / name), nullptr,
                                 /*allow_exceptions=*/false);
}

// A chord as the page writes it ("Ctrl+Shift+N", "Alt+1..9", "F1"), as the
// key presses it stands for.
struct Listed {
    std::string action;
    KeyChord key;
    std::optional<uint64_t> index;
};

std::vector<Listed> presses(const std::string& action, const std::string& text) {
    KeyChord base;
    std::string rest = text;
    // Modifiers are cut off at each "+" that has something after it, so a final "+" would remain
    // as the key. "Ctrl+Shift+N" sets ctrl and shift and leaves "N".
    for (size_t plus; (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
        const std::string modifier = rest.substr(0, plus);
        rest = rest.substr(plus + 1);
        if (modifier == "Ctrl") {
            base.ctrl = true;
        } else if (modifier == "Shift") {
            base.shift = true;
        } else if (modifier == "Alt") {
            base.alt = true;
        } else {
            // Records the failure but keeps going, so the remaining parts of the chord are still
            // read.
            ADD_FAILURE() << "unknown modifier in " << text;
        }
    }
    std::vector<Listed> out;
    // One written chord stands for nine presses with the indexes match_shortcut should return: '3'
    // - '1' gives 2 for Alt+3.
    if (rest == "1..9") {
        for (char d = '1'; d <= '9'; ++d) {
            KeyChord k = base;
            k.key = std::string(1, d);
            out.push_back({action, k, static_cast<uint64_t>(d - '1')});
        }
    } else if (rest.size() == 1 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        // Either case: Shift or Caps Lock decides which one the key gives.
        for (char c :
             {static_cast<char>(std::tolower(rest[0])), static_cast<char>(std::toupper(rest[0]))}) {
            KeyChord k = base;
            k.key = std::string(1, c);
            out.push_back({action, k, std::nullopt});
        }
    } else {
        // Named keys such as "F1", and single characters that are not letters, are taken as
        // written.
        base.key = rest;
        out.push_back({action, base, std::nullopt});
    }
    return out;
}

bool function_key(const std::string& key) {
    // The digit tells "F1" from the plain letter "F".
    return key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]));
}

// The guide and the sidebar's tooltips show the page's table; it must name
// every chord match_shortcut takes, and nothing it does not.
TEST(Shortcuts, ThePagesListSaysWhatTheWindowMatches) {
    const auto table = page_json("shortcuts.json");
    ASSERT_TRUE(table.is_object() && table["rows"].is_array());
    const auto en = page_json("i18n_en.json");
    const auto vi = page_json("i18n_vi.json");
    // Filled from the page's rows and then used in the sweep below, where each match has to be
    // found in it.
    std::vector<Listed> listed;
    std::set<std::string> zoom;
    for (const auto& row : table["rows"]) {
        const std::string action = row.value("action", "");
        SCOPED_TRACE(action);
        // Its line in the guide, in both languages.
        EXPECT_TRUE(en.contains("sc_" + action));
        EXPECT_TRUE(vi.contains("sc_" + action));
        ASSERT_TRUE(row["keys"].is_array() && !row["keys"].empty());
        for (const auto& keys : row["keys"]) {
            const std::string text = keys.get<std::string>();
            // rfind with position 0 tests for a prefix.
            if (action.rfind("zoom_", 0) == 0) {
                // The chat page's zoom keys, which its view takes itself.
                zoom.insert(action + " " + text);
                continue;
            }
            for (auto& press : presses(action, text)) {
                SCOPED_TRACE(text + " as " + press.key.key);
                // The index is compared too, so a listed digit has to lead to its own workspace
                // and a letter has to give no index. This must come before the next line, which
                // moves the press away.
                EXPECT_EQ(match_shortcut(press.key, true), (ShortcutMsg{action, press.index}));
                listed.push_back(std::move(press));
            }
        }
    }
    // The zoom chords are not put to match_shortcut, so they are fixed here instead: a change to
    // them in the page's list must be repeated in this set.
    EXPECT_EQ(zoom, (std::set<std::string>{"zoom_in Ctrl+Plus", "zoom_out Ctrl+Minus",
                                           "zoom_reset Ctrl+0"}));

    // Every key with every combination of modifiers: what matches is listed.
    std::vector<std::string> keys = {"Escape", "Tab"};
    // The printable ASCII characters without the space, 94 in number. With the two named keys and
    // twelve function keys that makes 108 keys, each tried with eight modifier sets.
    for (int c = 0x21; c < 0x7F; ++c) {
        keys.emplace_back(1, static_cast<char>(c));
    }
    for (int f = 1; f <= 12; ++f) {
        keys.push_back("F" + std::to_string(f));
    }
    size_t matched = 0;
    for (const std::string& key : keys) {
        for (int mods = 0; mods < 8; ++mods) {
            // The bits stand for ctrl (1), shift (2) and alt (4), so mods 5 is Ctrl+Alt.
            const KeyChord press{key, (mods & 1) != 0, (mods & 2) != 0, (mods & 4) != 0};
            const auto shortcut = match_shortcut(press, true);
            if (!shortcut) {
                continue;
            }
            ++matched;
            SCOPED_TRACE(key + " mods " + std::to_string(mods) + " -> " + shortcut->action);
            // Shift adds nothing to a function key, as it adds nothing to a
            // letter beyond its case.
            const bool found = std::any_of(listed.begin(), listed.end(), [&](const Listed& l) {
                return l.action == shortcut->action && l.index == shortcut->index &&
                       l.key.key == press.key && l.key.ctrl == press.ctrl &&
                       l.key.alt == press.alt &&
                       (l.key.shift == press.shift || function_key(press.key));
            });
            EXPECT_TRUE(found);
        }
    }
    // The sweep may match more than is listed, because Shift+F1 matches without a line of its own.
    EXPECT_GE(matched, listed.size());
}

// ---- the program: the window's key filter ----

struct Harness : testing::StartupFakes {
    // The two accounts get the folders "W-a" and "W-b" from the first letter of their ids, and the
    // first one is active. Nothing is saved yet, so a test can still change config_ before it
    // calls start().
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
    // Saves the config, runs the whole program and calls `while_running` from inside its loop. The
    // window exists just for that time, so press() belongs in the callback. A failed ASSERT there
    // leaves the callback alone; quit still follows, and run_app returns.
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
        // Work that the key has queued is run before returning, so the caller can look at its
        // result straight away.
        loop.run_pending();
        return taken;
    }
    config::AppConfig config_;
};

TEST(WindowShortcuts, KeysPressedAnywhereReachTheProgram) {
    Harness h;
    // Each flag starts as the opposite of what is expected, so the test fails if the callback
    // never runs.
    bool alt2 = false;
    bool typed = true;
    std::optional<std::string> active_after;
    h.start([&] {
        ASSERT_TRUE(h.windows.last->spec.key_filter);
        alt2 = h.press(chord("2", false, false, true));
        // Alt+2 is index 1, the second account. The result separates three outcomes: no view at
        // all, a view that is not shown, and "b" for one on screen.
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
    // Stops here unless there is exactly one find bar, since the next lines read the first
    // element.
    ASSERT_EQ(active.back()->find_bars.size(), 1u);
    // The harness sets the language to Vietnamese, so these texts show that the find bar follows
    // the setting. The "{n}" is still unfilled when it reaches the view.
    EXPECT_EQ(active.back()->find_bars[0].placeholder, "Tìm trong trang");
    EXPECT_EQ(active.back()->find_bars[0].matches, "{n} kết quả");
    EXPECT_EQ(active.back()->prints, 1);
    // The background workspace may have no view at all, in which case there is nothing to check.
    for (const auto& other : h.views.for_dir("W-b")) {
        EXPECT_TRUE(other->find_bars.empty());
        EXPECT_EQ(other->prints, 0);
    }
}

TEST(WindowShortcuts, WithTheSettingOffAltDigitsAreThePages) {
    Harness h;
    // Has to be set before start(), which writes the config the program runs with.
    h.config_.settings.shortcuts_enabled = false;
    bool alt2 = true;
    bool collapse = false;
    h.start([&] {
        alt2 = h.press(chord("2", false, false, true));
        collapse = h.press(chord("B", true, true));
    });
    EXPECT_FALSE(alt2);
    EXPECT_TRUE(collapse);
    // The key was not taken, so the program must not have switched: no view of the second
    // workspace may be visible.
    for (const auto& b : h.views.for_dir("W-b")) {
        EXPECT_FALSE(b->visible);
    }
}

}  // namespace
}  // namespace lumaret
