/*
 * Checks that the action table, the sources that name actions and the runner that carries them out
 * agree with each other. One group of tests gathers what the page's script, the key matcher and
 * the tray can produce, resolves each entry to a row, and then walks the table the other way for
 * rows that nothing reaches. The other group runs actions in an AppHarness with a fake sidebar
 * view and reads the results back from it: save timers, the view's bounds and the pushed
 * snapshots. A row's effects depend on its handler's result, so both are varied together.
 */
#include "app/actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/tray_menu.h"
#include "app/window_ops.h"
#include "fakes/app_harness.h"
#include "fakes/pushed_state.h"
#include "workspaces/shortcuts.h"

namespace lumaret::app {
namespace {

// Hands the event straight to handle_event, so its results can be checked as soon as this returns,
// with no loop running.
void send(testing::AppHarness& h, AppEvent e) {
    LoopEvent ev(std::move(e));
    handle_event(h.ctx, ev);
}

// Every shortcut a key press can be: every key the window can report, with
// every modifier, the workspace keys on and off.
std::vector<workspaces::ShortcutMsg> every_shortcut() {
    std::vector<std::string> keys;
    // Covers the 95 printable ASCII characters. After '~' the counter becomes 127, which still
    // fits a signed char, so the loop ends without overflow.
    for (char c = ' '; c <= '~'; ++c) {
        keys.emplace_back(1, c);
    }
    for (int f = 1; f <= 12; ++f) {
        keys.push_back("F" + std::to_string(f));
    }
    for (const char* k : {"plus", "minus", "equal", "KP_Add", "KP_Subtract", "KP_0", "Escape",
                          "Return", "Tab", "BackSpace", "Delete"}) {
        keys.emplace_back(k);
    }
    std::vector<workspaces::ShortcutMsg> out;
    for (const auto& key : keys) {
        // Each of the three low bits stands for one modifier, so 0 to 7 covers all combinations:
        // 5, for example, sets the first and third flags. With 118 keys and the switch keys on and
        // off, 1888 chords are tried.
        for (int mods = 0; mods < 8; ++mods) {
            for (bool switch_keys : {false, true}) {
                platform::KeyChord chord{key, (mods & 1) != 0, (mods & 2) != 0, (mods & 4) != 0};
                if (auto shortcut = workspaces::match_shortcut(chord, switch_keys)) {
                    out.push_back(*shortcut);
                }
            }
        }
    }
    return out;
}

// The action names the sidebar page sends, read from its script.
std::set<std::string> page_actions() {
    const std::string script = testing::read_file(std::filesystem::path(LUMARET_SOURCE_DIR) /
                                                  "src/sidebar/page/sidebar.js");
    // Finds names written as a quoted literal right after "action:", in lower-case letters and
    // underscores. A name with a digit, or one held in a variable, would not be seen, so the
    // page's script has to keep to this form.
    const std::regex sent(R"(action:\s*['"]([a-z_]+)['"])");
    std::set<std::string> out;
    // The iterators point into script and sent, so both must be named locals that outlive the
    // loop.
    for (auto it = std::sregex_iterator(script.begin(), script.end(), sent);
         it != std::sregex_iterator(); ++it) {
        out.insert((*it)[1].str());
    }
    return out;
}

TEST(ActionTable, EveryActionHasOneRowAndTheSidebarsCommandsLeadIt) {
    const auto rows = action_rows();
    const auto last = static_cast<size_t>(ActionId::Quit);
    // The count is taken from Quit, so Quit has to stay the last ActionId, with the ids running
    // from 0 without gaps.
    ASSERT_EQ(rows.size(), last + 1);
    std::set<std::string_view> names;
    for (size_t i = 0; i <= last; ++i) {
        const auto id = static_cast<ActionId>(i);
        EXPECT_EQ(action_row(id).id, id) << "action " << i;
        // insert reports false in second when the name is already there, which is how a duplicate
        // shows up.
        EXPECT_TRUE(names.insert(action_row(id).spec.action).second)
            << "two rows named " << action_row(id).spec.action;
        EXPECT_NE(action_row(id).handler, nullptr) << action_row(id).spec.action;
    }
    // The reader's row numbers index the table itself.
    const auto commands = command_rows();
    // An equal start address means the commands are the front part of the table and not a copy, so
    // a row number means the same row in both. The loop below then checks that the sidebar flag is
    // set for that front part and for no row after it.
    EXPECT_EQ(commands.data(), rows.data());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].sidebar, i < commands.size()) << rows[i].spec.action;
    }
}

// Whatever comes in from the page, a key, the tray, the signal or a second
// start has its row; and no row waits for a source that never sends it.
TEST(ActionTable, EverySourcesEntryReachesARow) {
    struct Source {
        const char* what;
        std::vector<std::string> entries;
        // The row an entry runs, or null.
        std::function<const ActionRow*(const std::string&)> resolve;
        // Rows this source must reach, each at least once.
        std::function<bool(const ActionRow&)> owns;
    };
    // The resolver below captures this vector by reference, so it must live as long as sources.
    const auto shortcuts = every_shortcut();
    Source sources[] = {
        {"sidebar page",
         {},
         [](const std::string& name) -> const ActionRow* {
             for (const auto& row : command_rows()) {
                 if (row.spec.action == name) {
                     return &row;
                 }
             }
             return nullptr;
         },
         // The protocol also keeps commands this page no longer sends.
         [](const ActionRow&) { return false; }},
        {"shortcuts",
         {},
         [&](const std::string& action) -> const ActionRow* {
             // Many chords can give the same action name; the first one found serves for all,
             // since the name and not the chord is looked up here.
             for (const auto& s : shortcuts) {
                 if (s.action == action) {
                     auto invocation = shortcut_action(s);
                     return invocation ? &action_row(invocation->id) : nullptr;
                 }
             }
             return nullptr;
         },
         [](const ActionRow& row) { return !row.shortcut.empty(); }},
    };
    for (const auto& name : page_actions()) {
        sources[0].entries.push_back(name);
    }
    for (const auto& s : shortcuts) {
        sources[1].entries.push_back(s.action);
    }
    // Without this floor, an empty or unmatched script would leave no entries and the loop below
    // would pass without checking anything.
    ASSERT_GE(sources[0].entries.size(), 15u) << "the page's script was not read";

    for (auto& source : sources) {
        SCOPED_TRACE(source.what);
        std::set<const ActionRow*> reached;
        for (const auto& entry : source.entries) {
            const ActionRow* row = source.resolve(entry);
            EXPECT_NE(row, nullptr) << entry;
            // A null row may go in as well; it has already failed the check above and cannot equal
            // the address of a real row.
            reached.insert(row);
        }
        for (const auto& row : action_rows()) {
            if (source.owns(row)) {
                EXPECT_EQ(reached.count(&row), 1u) << "nothing sends " << row.spec.action;
            }
        }
    }

    // A switch key's index is the row's argument.
    auto alt3 = shortcut_action(*workspaces::match_shortcut({"3", false, false, true}, true));
    ASSERT_TRUE(alt3);
    EXPECT_EQ(alt3->id, ActionId::SwitchIndex);
    // Indexes count from 0, so key 3 gives 2.
    EXPECT_EQ(alt3->args.index("index"), 2u);

    // The tray's items as its factory gets them, in both languages.
    for (bool vietnamese : {false, true}) {
        testing::FakeTrayFactory factory;
        testing::FakeEventLoop loop;
        auto queue = std::make_shared<EventQueue>(loop);
        ASSERT_TRUE(create_tray(factory, vietnamese, EventProxy(queue)).ok());
        size_t items = 0;
        for (const auto& item : factory.menu) {
            if (item.id.empty()) {
                continue;
            }
            ++items;
            const ActionRow* row = tray_action(item.id);
            ASSERT_NE(row, nullptr) << item.id;
            ASSERT_TRUE(row->tray);
            EXPECT_EQ(item.label, vietnamese ? row->tray->vietnamese : row->tray->english);
        }
        // The loop shows that each item has a row; comparing totals also catches a row with a tray
        // part for which no item was made.
        EXPECT_EQ(items, static_cast<size_t>(std::count_if(
                             action_rows().begin(), action_rows().end(),
                             [](const ActionRow& row) { return row.tray.has_value(); })));
        queue->close();
    }

    // The terminate signal and a second start: rows a tray item also runs.
    for (ActionId id : {ActionId::Quit, ActionId::ShowWindow}) {
        ASSERT_TRUE(action_row(id).tray);
        // Compares addresses, so the lookup has to return the table's own row.
        EXPECT_EQ(tray_action(action_row(id).tray->id), &action_row(id));
    }
}

// Makes the same change as collapse_unchanged and differs only in its result, so the pair shows
// that the runner goes by what the handler returns, not by whether the settings differ.
bool collapse_changed(AppContext& ctx, const sidebar::CommandArgs&) {
    ctx.app.config.settings.sidebar_collapsed = true;
    return true;
}
bool collapse_unchanged(AppContext& ctx, const sidebar::CommandArgs&) {
    ctx.app.config.settings.sidebar_collapsed = true;
    return false;
}

// What a layout with the sidebar collapsed gives the sidebar's view.
platform::Rect collapsed_sidebar(testing::AppHarness& h) {
    return compute_layout(content_size(*h.window), true, false).sidebar;
}

size_t save_timers(testing::AppHarness& h) {
    auto periods = h.loop.timer_periods();
    // Timers are told apart by their period alone, so another timer with the same delay would be
    // counted as a save.
    return static_cast<size_t>(std::count(periods.begin(), periods.end(), kSaveDelay));
}

TEST(ActionRunner, AppliesTheRowsEffectsAfterAHandlerThatChangedSomething) {
    struct Case {
        uint8_t effects;
        bool changed;
    };
    const Case cases[] = {
        {0, true},
        {kSavesConfig, true},
        {kNeedsLayout, true},
        {kPushesState, true},
        {kSavesConfig | kNeedsLayout | kPushesState, true},
        {kLongWork, true},
        {kSavesConfig | kNeedsLayout | kPushesState, false},
    };
    for (const auto& c : cases) {
        // The cast matters: a uint8_t sent to a stream prints as a character.
        SCOPED_TRACE(::testing::Message()
                     << "effects " << int(c.effects) << ", changed " << c.changed);
        testing::AppHarness h;
        auto sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
        // The row is built here and is not in the table. It borrows the id Ready, but run_action
        // is given the row itself, so this handler and these effects are used.
        const ActionRow row{.id = ActionId::Ready,
                            .spec = {"probe", {}},
                            .handler = c.changed ? collapse_changed : collapse_unchanged,
                            .effects = c.effects};
        run_action(h.ctx, row);

        const bool applies = c.changed;
        const bool saves = applies && (c.effects & kSavesConfig) != 0;
        EXPECT_EQ(save_timers(h), saves ? 1u : 0u);
        EXPECT_EQ(h.saved(), saves);
        // Both handlers collapse the sidebar in the settings, so the bounds match the collapsed
        // layout only if a layout really ran.
        EXPECT_EQ(sidebar->bounds == collapsed_sidebar(h),
                  applies && (c.effects & kNeedsLayout) != 0);
        EXPECT_EQ(testing::pushed_snapshots(*sidebar).size(),
                  applies && (c.effects & kPushesState) != 0 ? 1u : 0u);
    }
}

// Each way into the sidebar's collapse runs its row once, with the row's
// save, layout and push.
TEST(ActionRunner, EverySourceOfARowGetsItsEffectsOnce) {
    struct Case {
        const char* what;
        AppEvent event;
    };
    // The page says toggle_collapse, the keys say toggle_sidebar and the typed event carries the
    // id, yet all three must end at the same row.
    const Case cases[] = {
        {"sidebar", events::SidebarMessage{R"({"action":"toggle_collapse"})"}},
        {"shortcut", events::ShortcutPressed{workspaces::ShortcutMsg{"toggle_sidebar", {}}}},
        {"typed event", events::Action{ActionId::ToggleCollapse}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::AppHarness h;
        auto sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
        send(h, c.event);
        EXPECT_TRUE(h.ctx.app.config.settings.sidebar_collapsed);
        EXPECT_EQ(save_timers(h), 1u);
        EXPECT_EQ(sidebar->bounds, collapsed_sidebar(h));
        const auto pushed = testing::pushed_snapshots(*sidebar);
        ASSERT_EQ(pushed.size(), 1u);
        EXPECT_TRUE(h.saved());
    }
}

// Arguments a source leaves out take the row's defaults; a switch key
// without its index runs nothing.
TEST(ActionRunner, MissingArgumentsTakeTheRowsDefaults) {
    testing::AppHarness h;
    // Starting on "b" makes the switch to "a" visible.
    h.ctx.app.config.active_account_id = "b";
    send(h, events::Action{ActionId::SwitchIndex});
    EXPECT_EQ(h.ctx.app.config.active_account_id, "a");  // index 0

    // The typed event above falls back to index 0, but a shortcut without its index must give no
    // invocation at all.
    EXPECT_FALSE(shortcut_action(workspaces::ShortcutMsg{"switch_index", std::nullopt}));
    EXPECT_FALSE(shortcut_action(workspaces::ShortcutMsg{"zoom_in", std::nullopt}));
}

}  // namespace
}  // namespace lumaret::app
