// The built-in sidebar page in a real browser view: snapshots made from an
// App, user actions as DOM events (real pointer input for drag and drop),
// and every posted command parsed the way the host parses it.

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "fakes/commands.h"
#include "sidebar_page_harness.h"

namespace lumaret::testing {
namespace {

using workspaces::RunState;
using Cmds = std::vector<sidebar::Command>;
using namespace std::string_literals;

// a (shown, the active one), b (loaded in the background), c (resting).
App three_workspaces() {
    App app;
    // add_workspace picks each colour by the number of accounts already present, so these three
    // calls give the workspaces palette entries 0, 1 and 2 (wrapped by the palette's size).
    // Changing the order of the calls changes the row order and the colours together. Each call
    // also fills app.workspaces, which holds the run state and the unread count.
    add_workspace(app, "a", "Alpha", RunState::Visible);
    add_workspace(app, "b", "Beta", RunState::Background);
    add_workspace(app, "c", "Gamma", RunState::Resting);
    // The active workspace is a separate setting from RunState::Visible, and add_workspace does
    // not set it. Both have to name the same workspace for a consistent snapshot, so a test that
    // moves the active one must change the id and the two run states together.
    app.config.active_account_id = "a";
    return app;
}

// Fixture that owns one page for each test. The page is made by open() inside the test and not in
// a SetUp, because tests choose different options (no ipc, a narrow view). Whatever the test did,
// TearDown then asks the page for script errors and checks that it tried to navigate nowhere, so a
// test need not check these itself.
class SidebarPageTest : public ::testing::Test {
  protected:
    // Loads a page and hands out a reference that stays good until page_ is replaced or reset.
    // Loading can fail without an exception: SidebarPage records the failure and leaves ok()
    // false, so callers assert page.ok() before they touch the view, which may not exist.
    SidebarPage& open(SidebarPage::Options options = {}) {
        page_ = std::make_unique<SidebarPage>(options);
        return *page_;
    }
    void TearDown() override {
        // page_ is null if the test never opened a page or has destroyed it itself, as the last
        // test does. A page that is not ok may have no view to run a script in, so it is not asked
        // either; its constructor has already recorded the failure.
        if (page_ && page_->ok()) {
            // This is a probe run inside the page, so it has to come before the reset below. An
            // empty array means that neither an error event nor an unhandled rejection was
            // recorded since the page's first script ran.
            EXPECT_EQ(page_->page_errors(), nlohmann::json::array());
            EXPECT_TRUE(page_->refused_navigations().empty())
                << ::testing::PrintToString(page_->refused_navigations());
        }
        page_.reset();
    }
    std::unique_ptr<SidebarPage> page_;
};

// ---- loading ----

TEST_F(SidebarPageTest, PostsReadyOnceWhenLoaded) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    // No waiting is needed here: the constructor ended with a probe whose answer came through the
    // same channel as the page's posts, so a message sent before that probe is already in
    // posted(). The raw text is compared, so key order and spacing count too, and a second "ready"
    // would make the vector too long.
    EXPECT_EQ(page.posted(), std::vector<std::string>{R"({"action":"ready"})"});
    // The host answers with a snapshot; rendering it sends nothing more.
    page.render(three_workspaces());
    // The same snapshot again meets a list that is already filled. If rendering appended rows
    // without matching them to the old ones, the count below would be 6 and not 3.
    page.render(three_workspaces());
    EXPECT_EQ(page.eval("return document.querySelectorAll('.acc-row').length;"), 3);
    // commands() makes a probe round trip before it reads, so anything posted by the two renders
    // would be included. The "ready" from loading is still there because nothing has taken it.
    EXPECT_EQ(page.commands(), Cmds{command("ready")});
}

// ---- language ----

struct PageTexts {
    std::string search;      // the search field's placeholder
    std::string empty;       // the note when nothing matches
    std::string add_title;   // the new-workspace modal's title
    std::string active;      // the active row's meta line
    std::string background;  // a background row's meta line
    std::string resting;     // a resting row's meta line
    std::string notif_act;   // a settings label
    std::string reload;      // the first context-menu item
};

// The values are matched to the members of PageTexts by position alone. All members are strings,
// so two swapped lines still compile and show up only as a failing comparison; a new member needs
// its text at the same place in both tables.
const PageTexts kEnglish{"Search workspaces...",
                         "No matching workspaces",
                         "New Workspace",
                         "Active",
                         "Ready in background",
                         "Resting",
                         "Alert even when window is focused",
                         "Reload Page"};
const PageTexts kVietnamese{"Tìm tài khoản...",
                            "Không tìm thấy tài khoản",
                            "Thêm tài khoản mới",
                            "Đang mở",
                            "Chạy nền",
                            "Đang nghỉ",
                            "Báo ngay cả khi đang mở cửa sổ",
                            "Tải lại trang"};

// Covers how the language setting and the system language combine. A setting of "en" or "vi" wins
// in either letter case, "auto" follows the system, and so does a language the page has no texts
// for: {"fr", "vi"} expects Vietnamese. That last case follows an English one, so texts merely
// left standing would fail it.
TEST_F(SidebarPageTest, LanguageComesFromTheSettingOrTheSystem) {
    struct Case {
        std::string language;
        std::string system_lang;
        const PageTexts* expected;
    };
    // Alternating, so a text left over from the previous snapshot shows.
    const std::vector<Case> cases = {
        {"auto", "vi", &kVietnamese}, {"EN", "vi", &kEnglish},    {"vi", "en", &kVietnamese},
        {"auto", "en", &kEnglish},    {"VI", "en", &kVietnamese}, {"en", "vi", &kEnglish},
        {"fr", "vi", &kVietnamese},
    };
    auto& page = open();
    ASSERT_TRUE(page.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE("language " + c.language + ", system " + c.system_lang);
        App app = three_workspaces();
        app.config.settings.language = c.language;
        app.system_lang = c.system_lang;
        page.render(app);
        // One probe visits every place that shows a text and puts the page back afterwards: the
        // modal is cancelled, the menu closed with Escape and the search cleared, so the next case
        // starts from the full list. The meta lines are read first, before the search empties the
        // list. The menu is opened on the first row, the active one, because a resting row does
        // not start its menu with the reload item.
        const auto seen = page.eval(R"JS(
            const $ = id => document.getElementById(id);
            const metas = Array.from(document.querySelectorAll('.acc-row .acc-meta'))
                .map(m => m.textContent);
            window.__openAddModal();
            const addTitle = $('accModalTitle').textContent;
            $('btnAccCancel').click();
            const row = document.querySelector('.acc-row');
            const box = row.getBoundingClientRect();
            row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true,
                clientX: box.x + 20, clientY: box.y + 10, button: 2 }));
            const reload = document.querySelector('#ctxMenu .ctx-item').textContent;
            document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
            $('searchInput').value = 'no such workspace';
            $('searchInput').dispatchEvent(new Event('input', { bubbles: true }));
            const note = document.querySelector('#accountsList .empty-note');
            const empty = note ? note.textContent : null;
            $('searchClear').click();
            return { search: $('searchInput').placeholder, empty: empty, add_title: addTitle,
                     metas: metas, notif_act: $('lblNotifActive').textContent, reload: reload };
        )JS");
        const PageTexts& want = *c.expected;
        EXPECT_EQ(seen["search"], want.search);
        EXPECT_EQ(seen["empty"], want.empty);
        EXPECT_EQ(seen["add_title"], want.add_title);
        // The order is that of three_workspaces(): visible, background, resting. One comparison
        // therefore checks both the three wordings and that each row got the wording for its own
        // state.
        EXPECT_EQ(seen["metas"], nlohmann::json({want.active, want.background, want.resting}));
        EXPECT_EQ(seen["notif_act"], want.notif_act);
        EXPECT_EQ(seen["reload"], want.reload);
    }
}

// The guide lists every shortcut of the window, in the language of the
// snapshot, below its own words on them; the buttons that do what a
// shortcut does name it in their (untranslated) tooltips.
TEST_F(SidebarPageTest, TheGuideListsTheShortcutsAndTheButtonsNameTheirs) {
    using Rows = std::vector<std::pair<std::vector<std::string>, std::string>>;
    // Each row is a list of key names and a text, since one action may have two shortcuts: the
    // guide's row holds both F1 and Ctrl+Shift+H. A std::pair converts to a two-element JSON
    // array, which is the shape the script builds with [keys, text], so the tables can be compared
    // directly, order included.
    const Rows english = {
        {{"Alt+1..9"}, "Switch to workspace 1 to 9"},
        {{"Ctrl+Shift+N"}, "Add a workspace"},
        {{"Ctrl+Shift+S"}, "Rest the background workspaces"},
        {{"Ctrl+Shift+B"}, "Collapse or expand the sidebar"},
        {{"F1", "Ctrl+Shift+H"}, "Open this guide"},
        {{"Ctrl+F"}, "Find in the page"},
        {{"Ctrl+P"}, "Print the page"},
        {{"Ctrl+Plus"}, "Zoom the page in"},
        {{"Ctrl+Minus"}, "Zoom the page out"},
        {{"Ctrl+0"}, "Reset the page's zoom"},
    };
    const Rows vietnamese = {
        {{"Alt+1..9"}, "Chuyển sang tài khoản 1 đến 9"},
        {{"Ctrl+Shift+N"}, "Thêm tài khoản"},
        {{"Ctrl+Shift+S"}, "Cho các tài khoản chạy nền nghỉ"},
        {{"Ctrl+Shift+B"}, "Thu gọn hoặc mở rộng thanh bên"},
        {{"F1", "Ctrl+Shift+H"}, "Mở hướng dẫn này"},
        {{"Ctrl+F"}, "Tìm trong trang"},
        {{"Ctrl+P"}, "In trang"},
        {{"Ctrl+Plus"}, "Phóng to trang"},
        {{"Ctrl+Minus"}, "Thu nhỏ trang"},
        {{"Ctrl+0"}, "Đặt lại mức thu phóng của trang"},
    };
    struct Case {
        std::string language;
        const Rows* rows;
        std::string words;  // the guide's own line on shortcuts, kept as it was
    };
    // English comes back in the third case on purpose. It fails if the Vietnamese rows stay in
    // place, or if each snapshot adds rows to the list where it should replace them.
    const std::vector<Case> cases = {
        {"en", &english,
         "Alt + 1..9 switches workspaces • Ctrl + Shift + N adds workspace • Ctrl + Shift + B "
         "collapses sidebar."},
        {"vi", &vietnamese,
         "Alt + 1..9 chuyển nhanh tài khoản • Ctrl + Shift + N thêm tài khoản • Ctrl + Shift + "
         "B thu gọn thanh bên."},
        {"en", &english,
         "Alt + 1..9 switches workspaces • Ctrl + Shift + N adds workspace • Ctrl + Shift + B "
         "collapses sidebar."},
    };
    // Each inner pair starts with a string, so nlohmann::json builds an object from this list, not
    // an array of arrays. That matches the titles object collected by the script. The texts stay
    // English for the Vietnamese case as well, which is why the table stands outside the cases.
    const nlohmann::json tooltips = {
        {"btnAdd", "New Workspace (Ctrl+Shift+N)"},
        {"btnCollapse", "Toggle Sidebar (Ctrl+Shift+B)"},
        {"btnBackupAll", "Backup All"},
        {"btnImport", "Import Backup"},
        {"btnSleepBg", "Rest Inactive (Ctrl+Shift+S)"},
        {"btnHelp", "Guide (F1, Ctrl+Shift+H)"},
        {"btnSettings", "Settings"},
    };
    constexpr const char* kRead = R"JS(
        const $ = id => document.getElementById(id);
        const rows = Array.from(document.querySelectorAll('#shortcutList .shortcut-row')).map(
            r => [Array.from(r.querySelectorAll('kbd')).map(k => k.textContent),
                  r.querySelector('.shortcut-text').textContent]);
        const titles = {};
        for (const id of ['btnAdd', 'btnCollapse', 'btnBackupAll', 'btnImport', 'btnSleepBg',
                          'btnHelp', 'btnSettings']) titles[id] = $(id).title;
        return { rows: rows, words: $('hTip2D').textContent, titles: titles };
    )JS";
    auto& page = open();
    ASSERT_TRUE(page.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        App app = three_workspaces();
        app.config.settings.language = c.language;
        page.render(app);
        // Opened by its button in every case, after the render, so the rows are read as the user
        // would find them at that moment. The Escape at the end of the loop closes the guide
        // again, so each round opens it from the closed state.
        page.eval(click_js("btnHelp"));
        const auto seen = page.eval(kRead);
        EXPECT_EQ(seen["rows"], nlohmann::json(*c.rows));
        EXPECT_EQ(seen["words"], c.words);
        // Named once, whatever the snapshots did.
        EXPECT_EQ(seen["titles"], tooltips);
        page.eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));");
    }
}

// ---- the list ----

TEST_F(SidebarPageTest, UnreadBadgeShowsTheCountUpTo99) {
    // nullptr stands for a row without any badge element, which differs from a badge with an empty
    // text. The values sit on both sides of the limits: 99 is shown as it is, 100 already becomes
    // "99+", 1 gets a badge and 0 gets none. They are not sorted, so a badge given to a
    // neighbouring row is noticed.
    const std::vector<std::pair<uint32_t, nlohmann::json>> cases = {
        {150, "99+"}, {0, nullptr}, {99, "99"}, {100, "99+"}, {1, "1"},
    };
    App app;
    for (size_t i = 0; i < cases.size(); ++i) {
        add_workspace(app, "w" + std::to_string(i), "Workspace " + std::to_string(i),
                      RunState::Background, cases[i].first);
    }
    auto& page = open();
    ASSERT_TRUE(page.ok());
    page.render(app);
    // Gives one entry for each row in list order: null for no badge, the text for exactly one, and
    // 'several' if a row holds more. The last value equals none of the expected ones, so a doubled
    // badge cannot pass as a correct one.
    const auto badges = page.eval(R"JS(
        return Array.from(document.querySelectorAll('.acc-row')).map(row => {
            const badges = row.querySelectorAll('.badge');
            return badges.length === 0 ? null : badges.length === 1 ? badges[0].textContent
                                                                   : 'several';
        });
    )JS");
    // A fatal check, since the loop below indexes badges by position. badges is const, and reading
    // a const JSON array past its end is undefined and not a null.
    ASSERT_EQ(badges.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(badges[i], cases[i].second) << "unread " << cases[i].first;
    }
}

TEST_F(SidebarPageTest, SearchFiltersByNameIgnoringCaseAndStopsDragging) {
    App app;
    add_workspace(app, "t", "Alpha Team");
    add_workspace(app, "b", "beta");
    add_workspace(app, "p", "ALPHABET");
    // A name outside ASCII: the query "ĐỨC" has to find it, which works only if both sides are
    // folded to one case with Unicode rules and not letter by letter from A to Z.
    add_workspace(app, "d", "Đức Anh");
    auto& page = open();
    ASSERT_TRUE(page.ok());
    page.render(app);

    // Reads the list and also tries to drag its first row. dispatchEvent returns false when a
    // handler cancelled the event, so started is true only if dragstart was allowed and the row
    // took the 'dragging' class; with no rows it stays null. The dragend afterwards clears what a
    // successful start left, so look can be run again and again.
    const char* look = R"JS(
        const rows = Array.from(document.querySelectorAll('#accountsList .acc-row'));
        const note = document.querySelector('#accountsList .empty-note');
        // A drag that starts anyway (the row under the pointer) must not take.
        let started = null;
        if (rows.length > 0) {
            const dt = new DataTransfer();
            const go = rows[0].dispatchEvent(new DragEvent('dragstart',
                { bubbles: true, cancelable: true, dataTransfer: dt }));
            started = go && rows[0].classList.contains('dragging');
            rows[0].dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: dt }));
        }
        return { ids: rows.map(r => r.dataset.id), draggable: rows.map(r => r.draggable),
                 started: started, note: note ? note.textContent : null,
                 clear: document.getElementById('searchClear').classList.contains('show') };
    )JS";
    // Sets the field and sends the input event by hand, because assigning a value from script
    // raises none. dump() turns the query into a quoted, escaped script string, so blanks and
    // non-ASCII letters arrive unchanged. look is appended to the same probe and supplies its
    // return value.
    auto type = [&](const std::string& query) {
        return page.eval("const f = document.getElementById('searchInput'); f.value = " +
                         nlohmann::json(query).dump() +
                         "; f.dispatchEvent(new Event('input', { bubbles: true }));\n" + look);
    };

    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"alpha", {"t", "p"}}, {"ALPHA", {"t", "p"}}, {"  BeTa ", {"b"}},
        {"ĐỨC", {"d"}},        {"team", {"t"}},       {"lphab", {"p"}},
    };
    // Matches keep their list order, so "alpha" gives t before p. "  BeTa " finds b only if the
    // blanks around it are ignored, and "lphab" finds "ALPHABET" only if a match may begin inside
    // the name.
    for (const Case& c : cases) {
        SCOPED_TRACE("query '" + c.query + "'");
        const auto seen = type(c.query);
        EXPECT_EQ(seen["ids"], nlohmann::json(c.ids));
        // One false for each expected row: for two matches the page must answer [false, false].
        // While a filter hides rows, a drop could not describe the whole order, and started must
        // be false as well in case the event is raised regardless of the attribute.
        EXPECT_EQ(seen["draggable"], nlohmann::json(std::vector<bool>(c.ids.size(), false)));
        EXPECT_EQ(seen["started"], false);
        EXPECT_EQ(seen["note"], nullptr);
        EXPECT_EQ(seen["clear"], true);
    }

    // A new snapshot keeps the filter.
    auto seen = type("zzz");
    EXPECT_EQ(seen["ids"], nlohmann::json::array());
    EXPECT_EQ(seen["note"], "No matching workspaces");
    // Goes back to a filter with two hits before the same snapshot is sent again. The "zzz" filter
    // would not tell as much, because an empty list can also come from a render that lost its
    // rows.
    type("alpha");
    page.render(app);
    EXPECT_EQ(page.eval(look)["ids"], nlohmann::json({"t", "p"}));

    // Clearing brings every row back, draggable again.
    seen = page.eval(std::string("document.getElementById('searchClear').click();\n") + look);
    EXPECT_EQ(seen["ids"], nlohmann::json({"t", "b", "p", "d"}));
    EXPECT_EQ(seen["draggable"], nlohmann::json({true, true, true, true}));
    EXPECT_EQ(seen["started"], true);
    EXPECT_EQ(seen["clear"], false);
    EXPECT_EQ(page.eval("return document.getElementById('searchInput').value;"), "");
    // Filtering, clearing and the drag that started and ended without a drop are all matters of
    // the page alone; none of them may post a command.
    EXPECT_EQ(page.commands(), Cmds{command("ready")});
}

// ---- drag and drop, with the real pointer ----

void xdotool(const std::vector<std::string>& args) {
    // g_spawn_sync takes an array of non-const pointers, hence the casts. The pointers lead into
    // the strings of args, which stay alive for the whole call because the call returns only when
    // the program has ended.
    std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
    for (const auto& a : args) {
        argv.push_back(const_cast<gchar*>(a.c_str()));
    }
    // The argument vector has no length of its own; the null pointer marks its end.
    argv.push_back(nullptr);
    gint status = 0;
    GError* error = nullptr;
    // Blocks until the tool has ended, and the main loop does not run meanwhile, so the page has
    // not yet seen the input when this returns; callers drain the loop or wait for an effect. The
    // ASSERT leaves only this function on failure. A test that must stop there wraps its call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             nullptr, nullptr, &status, &error))
        << error->message;
    // The check above only says that the program was started. This one fails when it ended with an
    // error or by a signal, and prints the arguments to show which step it was.
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << ::testing::PrintToString(args);
}

// Takes screen coordinates, as SidebarPage::screen_point gives them. Draining the main loop after
// each move lets GTK pass that motion on before the next one is made, so a series of small moves
// is seen as a series and not as one jump.
void move_pointer(std::pair<int, int> to) {
    xdotool({"mousemove", std::to_string(to.first), std::to_string(to.second)});
    drain_main_loop();
}

// A drag with the real pointer, in stages, each waited for until the page
// has seen it.
class PointerDrag {
  public:
    // The stages have to run in the order start, move_onto, release, since the button stays down
    // in between. Between start and release a test may send snapshots to the page. The page is
    // held by reference and must outlive the drag.
    explicit PointerDrag(SidebarPage& page) : page_(page) {}

    // Presses on row `id` and moves a little, until the page drags that row.
    void start(const std::string& id) {
        at_ = row_point(id);
        move_pointer(at_);
        xdotool({"mousedown", "1"});
        // A press that hardly moves is a click, so the pointer goes 4 times 3 pixels down, 12 in
        // all, to make it a drag. The steps stay small so that the pointer is still on the pressed
        // row when the drag begins.
        for (int i = 1; i <= 4; ++i) {
            at_.second += 3;
            move_pointer(at_);
        }
        ASSERT_TRUE(page_.wait_for("const row = " + row_js(id) +
                                   "; return row !== null && row.classList.contains('dragging');"));
    }

    // Moves in small steps onto row `id`; `marked`: until the page marks it
    // as the drop target.
    void move_onto(const std::string& id, bool marked = true) {
        const auto from = at_;
        // The target is looked up now, not at the start of the drag, because a snapshot may have
        // moved the rows in between. The start point is copied because at_ changes in the loop.
        const auto to = row_point(id);
        for (int i = 1; i <= 8; ++i) {
            // Multiplying before dividing keeps the rounding from adding up, and step 8 lands
            // exactly on the target. From y 60 to y 200 the difference is 140: step 1 gives 60 +
            // 17 = 77, step 2 gives 95, step 8 gives 200.
            at_ = {from.first + (to.first - from.first) * i / 8,
                   from.second + (to.second - from.second) * i / 8};
            move_pointer(at_);
        }
        // With marked false the call returns right after the last move. The caller then needs its
        // own sign that the page saw the pointer arrive, since the absence of a mark proves
        // nothing yet.
        if (marked) {
            ASSERT_TRUE(
                page_.wait_for("return " + row_js(id) + ".classList.contains('drag-over');"));
        }
    }

    // Lets go and waits until no row is marked any more.
    void release() {
        // Waits for the marks to go, not for a command. A test that expects a new order waits for
        // posted() to fill as well, and a test where no mark exists to begin with has to wait for
        // the drop by other means.
        xdotool({"mouseup", "1"});
        ASSERT_TRUE(page_.wait_for(
            "return document.querySelector('.acc-row.dragging, .acc-row.drag-over') === null;"));
    }

    // Gives a script expression, not a statement, so callers can append a property or a method
    // call. For the id a it reads document.querySelector('.acc-row[data-id="' + "a" + '"]'). The
    // value is null when there is no such row.
    static std::string row_js(const std::string& id) {
        return "document.querySelector('.acc-row[data-id=\"' + " + nlohmann::json(id).dump() +
               " + '\"]')";
    }

  private:
    std::pair<int, int> row_point(const std::string& id) {
        // A point 40 pixels in from the row's left edge and halfway down it, away from the button
        // at its right end. The page answers in its own coordinates and screen_point adds the
        // place of the view and the window.
        const auto p =
            page_.eval("const b = " + row_js(id) +
                       ".getBoundingClientRect(); return [b.x + 40, b.y + b.height / 2];");
        return page_.screen_point(p[0].get<double>(), p[1].get<double>());
    }

    SidebarPage& page_;
    // Where the pointer was last put, in screen coordinates. start() leaves it 12 pixels below the
    // press, and move_onto() begins its path from there.
    std::pair<int, int> at_{0, 0};
};

// Turns a position in the list as it stands now into an id. A missing row is recorded as a failure
// and gives an empty id, which no row carries, so a later wait fails too and no wrong row is
// dragged.
std::string row_id_at(SidebarPage& page, int index) {
    const auto id = page.eval("const r = document.querySelectorAll('.acc-row')[" +
                              std::to_string(index) + "]; return r ? r.dataset.id : null;");
    EXPECT_TRUE(id.is_string()) << "no row " << index;
    return id.is_string() ? id.get<std::string>() : "";
}

// Presses on row `from`, moves in small steps onto row `to` and lets go.
void drag_row(SidebarPage& page, int from, int to) {
    PointerDrag drag(page);
    // Positions become ids before each stage, because PointerDrag finds its rows by id. The
    // target's position is read while the drag is already running.
    drag.start(row_id_at(page, from));
    drag.move_onto(row_id_at(page, to));
    drag.release();
}

TEST_F(SidebarPageTest, DroppingARowOnAnotherPostsTheWholeNewOrder) {
    struct Case {
        int from;
        int to;
        std::vector<std::string> ids;
    };
    // The expected order is traced from a, b, c each time. Dragging a down onto c takes it out,
    // leaving b, c, and puts it behind c: b, c, a. Dragging c up onto a puts it in front: c, a, b.
    // The cases can share one page because a drop does not move the rows until a snapshot does.
    const std::vector<Case> cases = {
        {0, 2, {"b", "c", "a"}},  // down: after the target
        {2, 0, {"c", "a", "b"}},  // up: before it
        // Neighbours: the marker must hold while the pointer crosses the
        // target's own avatar and texts.
        {1, 0, {"b", "a", "c"}},
    };
    auto& page = open();
    ASSERT_TRUE(page.ok());
    page.render(three_workspaces());
    // Takes away the "ready" from loading. Without this the wait for a non-empty posted() in the
    // loop would be met at once, before the drop was handled.
    page.take_commands();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " onto " + std::to_string(c.to));
        drag_row(page, c.from, c.to);
        // The drop reaches the page as real input, in its own time, so the test waits for the
        // first post. take_commands() then makes one more round trip, so a second command sent for
        // the same drop would be caught too.
        ASSERT_TRUE(wait_until([&] { return !page.posted().empty(); }));
        EXPECT_EQ(page.take_commands(), Cmds{command("reorder_accounts", {{"ids", c.ids}})});
        // The page waits for the host's snapshot instead of moving rows itself.
        EXPECT_EQ(page.eval("return Array.from(document.querySelectorAll('.acc-row'))"
                            ".map(r => r.dataset.id);"),
                  nlohmann::json({"a", "b", "c"}));
    }
}

// ---- context menu ----

// Opens the menu of row `id` with a right click at the row's left part and
// returns what it shows; "-" stands for the separator, "!" marks danger.
nlohmann::json menu_of(SidebarPage& page, const std::string& id) {
    // Sends the event itself, so browser_menu is what dispatchEvent returned: false means the page
    // cancelled the event and the browser's own menu stays away. inside asks for 8 free pixels at
    // the right and bottom edges and none at the left and top. Later callers use the function just
    // to open the menu.
    return page.eval(R"JS(
        const row = document.querySelector('.acc-row[data-id="' + )JS" +
                     nlohmann::json(id).dump() + R"JS( + '"]');
        const box = row.getBoundingClientRect();
        const shown = row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true,
            cancelable: true, clientX: box.x + 30, clientY: box.y + 10, button: 2 }));
        const menu = document.getElementById('ctxMenu');
        const m = menu.getBoundingClientRect();
        return {
            browser_menu: shown,
            open: menu.classList.contains('show'),
            inside: m.left >= 0 && m.top >= 0 && m.right <= window.innerWidth - 8 &&
                    m.bottom <= window.innerHeight - 8,
            items: Array.from(menu.children).map(el =>
                el.classList.contains('ctx-sep') ? '-'
                    : (el.classList.contains('danger') ? '!' : '') + el.textContent)
        };
    )JS");
}

void choose(SidebarPage& page, const std::string& id, const std::string& item) {
    // Opens the menu anew and clicks the item whose text matches exactly, without the "!" that
    // menu_of puts before dangerous items. If there is no such item, item is undefined, the click
    // throws and eval reports the failure with the script.
    menu_of(page, id);
    page.eval(R"JS(
        const item = Array.from(document.querySelectorAll('#ctxMenu .ctx-item'))
            .find(el => el.textContent === )JS" +
              nlohmann::json(item).dump() + R"JS();
        item.click();
    )JS");
}

TEST_F(SidebarPageTest, ContextMenuOffersWhatSuitsTheWorkspace) {
    using Items = std::vector<std::string>;
    auto& page = open();
    ASSERT_TRUE(page.ok());
    page.render(three_workspaces());
    page.take_commands();
    struct Case {
        std::string id;
        Items items;
    };
    const std::vector<Case> cases = {
        // The active one cannot be sent to rest.
        {"a",
         {"Reload Page", "Back Up to Cloud", "Restore from Backup", "-", "Edit Workspace",
          "!Remove Workspace"}},
        {"b",
         {"Reload Page", "Back Up to Cloud", "Restore from Backup", "Rest Workspace", "-",
          "Edit Workspace", "!Remove Workspace"}},
        // Nothing to reload or rest in a resting one.
        {"c",
         {"Back Up to Cloud", "Restore from Backup", "-", "Edit Workspace", "!Remove Workspace"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto menu = menu_of(page, c.id);
        EXPECT_EQ(menu["browser_menu"], false);
        EXPECT_EQ(menu["open"], true);
        EXPECT_EQ(menu["inside"], true);
        EXPECT_EQ(menu["items"], nlohmann::json(c.items));
    }

    // The more button opens the same menu; a click elsewhere and Escape close it.
    const auto more = page.eval(R"JS(
        const menu = document.getElementById('ctxMenu');
        document.body.click();
        const closedByClick = !menu.classList.contains('show');
        document.querySelector('.acc-row[data-id="b"] .more-btn').click();
        const items = Array.from(menu.querySelectorAll('.ctx-item')).map(el => el.textContent);
        const openedByMore = menu.classList.contains('show');
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        return { closedByClick, openedByMore, items,
                 closedByEscape: !menu.classList.contains('show') };
    )JS");
    EXPECT_EQ(more["closedByClick"], true);
    EXPECT_EQ(more["openedByMore"], true);
    // The list was built from '.ctx-item' elements, which leaves the separator out. For the
    // background workspace b the entries are reload 0, back up 1, restore 2 and rest 3, so index 3
    // shows that the button opened the menu for its own row.
    EXPECT_EQ(more["items"][3], "Rest Workspace");
    EXPECT_EQ(more["closedByEscape"], true);
    // A more-button click never switches; Escape closes the modals too.
    EXPECT_EQ(page.take_commands(), Cmds{command("set_modal", {{"open", false}})});

    // Each item sends its command for that workspace, after closing the menu.
    const std::vector<std::pair<std::string, sidebar::Command>> actions = {
        {"Reload Page", command("reload_account", {{"id", "b"s}})},
        {"Back Up to Cloud", command("backup_account", {{"id", "b"s}})},
        {"Restore from Backup", command("restore_account", {{"id", "b"s}, {"choose_file", true}})},
        {"Rest Workspace", command("sleep_account", {{"id", "b"s}})},
    };
    // The second name of the binding hides the helper function command() inside this loop; here it
    // is the command expected for the item. It has to be the only one sent: in the full-width
    // column neither opening nor closing the menu posts set_modal.
    for (const auto& [item, command] : actions) {
        SCOPED_TRACE(item);
        choose(page, "b", item);
        EXPECT_EQ(page.eval("return document.getElementById('ctxMenu').classList"
                            ".contains('show');"),
                  false);
        EXPECT_EQ(page.take_commands(), Cmds{command});
    }

    // Removing asks twice; the second answer decides about the data.
    struct Removal {
        std::vector<bool> answers;
        Cmds sent;
    };
    // The number of answers is the number of questions the page may ask. {false} stops after the
    // first and sends nothing; {true, false} removes the workspace and keeps its folder; {true,
    // true} removes both. So the second answer sets delete_data and cannot call the removal off.
    const std::vector<Removal> removals = {
        {{false}, {}},
        {{true, false}, {command("delete_account", {{"id", "c"s}, {"delete_data", false}})}},
        {{true, true}, {command("delete_account", {{"id", "c"s}, {"delete_data", true}})}},
    };
    for (const Removal& r : removals) {
        SCOPED_TRACE(::testing::PrintToString(r.answers));
        // Replaces the page's confirm() with one that notes the question and takes the next
        // prepared answer, so no dialog of the host appears and the probes keep running. An
        // unplanned extra question would be given undefined, which counts as no, and would
        // lengthen the noted list.
        page.eval("window.__asked = []; const answers = " + nlohmann::json(r.answers).dump() +
                  "; window.confirm = (q) => { window.__asked.push(q); return answers.shift(); };");
        choose(page, "c", "Remove Workspace");
        std::vector<std::string> asked = {"Remove this workspace from Lumaret Web?"};
        if (r.answers.front()) {
            asked.push_back("Also delete its saved sign-in folder from disk?");
        }
        // The page asks once the closed menu is painted.
        page.wait_for("return window.__asked.length === " + std::to_string(asked.size()) + ";");
        // wait_for returned as soon as the count was right; this compares the wording and the
        // order. The commands are read after it, when the last answer has been given.
        EXPECT_EQ(page.eval("return window.__asked;"), nlohmann::json(asked));
        EXPECT_EQ(page.take_commands(), r.sent);
    }

    // A single workspace can be removed from nowhere: not the menu, not its modal.
    App one;
    add_workspace(one, "a", "Alpha", RunState::Visible);
    one.config.active_account_id = "a";
    page.render(one);
    EXPECT_EQ(menu_of(page, "a")["items"],
              nlohmann::json(Items{"Reload Page", "Back Up to Cloud", "Restore from Backup", "-",
                                   "Edit Workspace"}));
    // The modal is reached through the menu item that is still offered, so the hidden remove
    // button is checked in the state a user would meet, with the form filled from this workspace.
    choose(page, "a", "Edit Workspace");
    const auto modal = page.eval(R"JS(
        const $ = id => document.getElementById(id);
        return { open: $('accModal').classList.contains('show'),
                 title: $('accModalTitle').textContent, name: $('accName').value,
                 remove: getComputedStyle($('btnDeleteAcc')).display };
    )JS");
    EXPECT_EQ(modal["open"], true);
    EXPECT_EQ(modal["title"], "Edit Workspace");
    EXPECT_EQ(modal["name"], "Alpha");
    EXPECT_EQ(modal["remove"], "none");
    EXPECT_EQ(page.take_commands(), Cmds{command("set_modal", {{"open", true}})});
}

// ---- the list across snapshots ----

config::AccountProfile& account(App& app, const std::string& id) {
    // Finds a workspace's configuration by id. The reference points into the accounts vector, so
    // it must not be kept across add_workspace, remove_workspace or reorder, which change that
    // vector. A wrong id in a test table throws and gtest reports it as a failure of that test.
    auto it = std::find_if(app.config.accounts.begin(), app.config.accounts.end(),
                           [&](const config::AccountProfile& a) { return a.id == id; });
    if (it == app.config.accounts.end()) {
        throw std::out_of_range("no workspace " + id);
    }
    return *it;
}

void remove_workspace(App& app, const std::string& id) {
    // The counterpart of add_workspace: the configuration and the runtime registry each hold an
    // entry, and both have to go so that the snapshot matches a real removal. An id that is not
    // there is ignored in both.
    std::erase_if(app.config.accounts, [&](const config::AccountProfile& a) { return a.id == id; });
    app.workspaces.erase(id);
}

void reorder(App& app, const std::vector<std::string>& ids) {
    // Builds the new list completely before it is assigned, since account() searches the very list
    // that is being replaced. Every workspace to keep must be named: one left out of ids is
    // dropped from the configuration while its runtime entry stays. An unknown id throws before
    // anything has changed.
    std::vector<config::AccountProfile> accounts;
    for (const auto& id : ids) {
        accounts.push_back(account(app, id));
    }
    app.config.accounts = accounts;
}

// Marks every row's node, so a node made anew shows.
constexpr const char* kTagRows =
    "for (const r of document.querySelectorAll('.acc-row')) r.__tag = r.dataset.id;";

// What the list holds, child by child; `kept`: the node was there before the
// last kTagRows.
constexpr const char* kDescribeList = R"JS(
    return Array.from(document.getElementById('accountsList').children).map(el => {
        if (!el.classList.contains('acc-row')) return { note: el.textContent };
        const q = s => el.querySelector(s);
        const badges = el.querySelectorAll('.badge');
        return { id: el.dataset.id, kept: el.__tag === el.dataset.id,
                 name: q('.acc-name').textContent, letter: q('.avatar').textContent,
                 colour: getComputedStyle(q('.avatar')).backgroundColor,
                 dot: q('.status-dot').className, meta: q('.acc-meta').textContent,
                 badge: badges.length === 0 ? null
                     : badges.length === 1 ? badges[0].textContent : 'several',
                 active: el.classList.contains('active'), draggable: el.draggable,
                 children: Array.from(el.children).map(c => c.className) };
    });
)JS";

// Each listed field of each row as expected, and no row more or less.
void expect_rows(const nlohmann::json& seen, const nlohmann::json& expected) {
    ASSERT_TRUE(seen.is_array());
    // The loop below reads seen by the positions of expected, so the lengths must agree first. On
    // failure the whole list is printed, as the number alone would not tell which row is missing
    // or extra.
    ASSERT_EQ(seen.size(), expected.size()) << seen.dump(1);
    for (size_t i = 0; i < expected.size(); ++i) {
        // Goes through the fields of the expected row, not those of the page's answer. A case can
        // thus name just what its change is about, and the remaining fields of the row are left
        // unchecked.
        for (const auto& [field, value] : expected[i].items()) {
            EXPECT_EQ(seen[i][field], value) << "row " << i << ", " << field;
        }
    }
}

// a (active, no unread), b (150 unread), c (resting, 3 unread).
App list_base() {
    App app = three_workspaces();
    // Three different kinds of badge to start from: none on a, the capped "99+" for 150 on b and a
    // plain "3" on c. A change to any of them in a case is then visible as a different text.
    app.workspaces["b"].unread = 150;
    app.workspaces["c"].unread = 3;
    return app;
}

TEST_F(SidebarPageTest, ASnapshotUpdatesTheRowsItKeeps) {
    using nlohmann::json;
    struct Case {
        std::string what;
        // Alters a fresh copy of list_base(), so what one case does cannot reach the next. The
        // page does carry over, and is brought back to the base by a render at the start of each
        // round.
        std::function<void(App&)> change;
        json rows;  // only the listed fields are compared
    };
    const std::vector<Case> cases = {
        {"badges and a name",
         [](App& app) {
             // One badge appears, one disappears and one stays. The row for c lists its children
             // in order, to show that the badge still sits between the texts and the more button
             // after its row was updated.
             app.workspaces["a"].unread = 7;
             app.workspaces["b"].unread = 0;
             account(app, "c").name = "delta";
         },
         json::parse(R"J([
             {"id": "a", "kept": true, "name": "Alpha", "badge": "7"},
             {"id": "b", "kept": true, "name": "Beta", "badge": null},
             {"id": "c", "kept": true, "name": "delta", "letter": "D", "badge": "3",
              "children": ["avatar-wrap", "acc-info", "badge", "more-btn"]}])J")},
        {"the active workspace and the states",
         [](App& app) {
             // The active id and the run states are moved together. The row for a must lose the
             // active mark and b gain it on the nodes that exist, so both directions of the change
             // are covered.
             app.config.active_account_id = "b";
             app.workspaces["a"].state = RunState::Background;
             app.workspaces["b"].state = RunState::Visible;
             app.workspaces["c"].state = RunState::Background;
         },
         json::parse(R"J([
             {"id": "a", "kept": true, "active": false, "dot": "status-dot background",
              "meta": "Ready in background"},
             {"id": "b", "kept": true, "active": true, "dot": "status-dot active", "meta": "Active"},
             {"id": "c", "kept": true, "active": false, "dot": "status-dot background"}])J")},
        {"colours and a proxy",
         [](App& app) {
             // The browser reports computed colours in decimal, so the expected text is converted:
             // FF is 255, 3B is 59 and 30 is 48.
             account(app, "a").color = "#FF3B30";
             // Not a colour: the default one, not the one shown before.
             account(app, "b").color = "not a colour";
             auto& proxy = account(app, "c").proxy;
             proxy.kind = config::ProxyKind::Http;
             proxy.host = "127.0.0.2";
             proxy.port = "8080";
         },
         json::parse(R"J([
             {"id": "a", "kept": true, "colour": "rgb(255, 59, 48)"},
             {"id": "b", "kept": true, "colour": "rgb(10, 132, 255)"},
             {"id": "c", "kept": true, "meta": "Resting • HTTP 127.0.0.2:8080"}])J")},
        {"a new order",
         [](App& app) {
             reorder(app, {"c", "a", "b"});
         },
         json::parse(R"J([{"id": "c", "kept": true, "badge": "3"},
                         {"id": "a", "kept": true, "active": true},
                         {"id": "b", "kept": true, "badge": "99+"}])J")},
        {"one goes, one comes",
         [](App& app) {
             remove_workspace(app, "b");
             // The new workspace is added at the end and then brought to the front by reorder(),
             // so its new node has to be inserted before the kept ones. It has no tag, which makes
             // its kept value false, while a and c must still be their old nodes.
             add_workspace(app, "d", "Delta", RunState::Background, 2);
             reorder(app, {"d", "a", "c"});
         },
         json::parse(R"J([{"id": "d", "kept": false, "name": "Delta", "badge": "2",
                          "active": false, "draggable": true},
                         {"id": "a", "kept": true}, {"id": "c", "kept": true}])J")},
        {"none left", [](App& app) { app.config.accounts.clear(); },
         json::parse(R"J([{"note": "No matching workspaces"}])J")},
    };

    auto& page = open();
    ASSERT_TRUE(page.ok());
    // Rows come back after the empty note, and the note goes.
    App none = list_base();
    none.config.accounts.clear();
    // The empty snapshot first, then the full one. This is the reverse of the "none left" case, in
    // which the rows go and the note comes.
    page.render(none);
    page.render(list_base());
    expect_rows(page.eval(kDescribeList),
                json::parse(R"J([{"id": "a", "name": "Alpha", "badge": null, "active": true},
                                {"id": "b", "name": "Beta", "badge": "99+"},
                                {"id": "c", "name": "Gamma", "badge": "3"}])J"));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page.render(list_base());
        // Tagged after the base render and before the change, so a tag still found at the end
        // belongs to a node that lived through the change. kept compares the tag with the row's
        // present id: a node tagged a but reused to show c would count as not kept.
        page.eval(kTagRows);
        App app = list_base();
        c.change(app);
        page.render(app);
        expect_rows(page.eval(kDescribeList), c.rows);
    }
    EXPECT_EQ(page.commands(), Cmds{command("ready")});
}

// A kept row acts on what the newest snapshot says about its workspace.
TEST_F(SidebarPageTest, AKeptRowActsOnTheNewestSnapshot) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    page.render(three_workspaces());
    page.eval(kTagRows);
    App app = three_workspaces();
    // The run states of b and c are exchanged as well as the names changed. A click handler still
    // holding the first snapshot would offer reload and rest for neither row correctly: b has gone
    // to rest, c has been loaded.
    account(app, "b").name = "Bravo";
    app.workspaces["b"].state = RunState::Resting;
    account(app, "c").name = "Charlie";
    app.workspaces["c"].state = RunState::Background;
    page.render(app);
    page.take_commands();
    // Makes sure the node for b is the old one. On a newly built row the rest of the test would
    // pass without saying anything about stale data in kept rows, so it stops here otherwise.
    ASSERT_EQ(page.eval("return " + PointerDrag::row_js("b") + ".__tag;"), "b");

    EXPECT_EQ(menu_of(page, "b")["items"],
              nlohmann::json({"Back Up to Cloud", "Restore from Backup", "-", "Edit Workspace",
                              "!Remove Workspace"}));
    EXPECT_EQ(menu_of(page, "c")["items"][0], "Reload Page");
    choose(page, "b", "Edit Workspace");
    EXPECT_EQ(page.eval("return document.getElementById('accName').value;"), "Bravo");
    page.eval(click_js("btnAccCancel"));
    page.eval(PointerDrag::row_js("c") + ".click();");
    // Three actions in their order: Edit opens the modal, Cancel closes it, and the click on row c
    // switches to that workspace. The two menus opened before them leave no trace in the list.
    EXPECT_EQ(page.take_commands(),
              (Cmds{command("set_modal", {{"open", true}}), command("set_modal", {{"open", false}}),
                    command("switch", {{"id", "c"s}})}));
}

// A snapshot in the middle of a drag with the real pointer leaves the dragged
// row in place and the drop acts on the newest order.
TEST_F(SidebarPageTest, ADragGoesOnThroughASnapshot) {
    struct Case {
        std::string what;
        std::string dragged;
        std::function<void(App&)> change;  // the snapshot sent while dragging
        std::string onto;
        std::vector<std::string> sent;
    };
    // The drop is worked out on the order of the snapshot sent during the drag. In "the dragged
    // one moves" c stood last and now stands first, so b lies below it and c goes behind b: a, b,
    // c. Judged by the old order it would be moving up and land in front of b: a, c, b.
    const std::vector<Case> cases = {
        {"badges, names and states",
         "a",
         [](App& app) {
             app.workspaces["a"].unread = 4;
             account(app, "a").name = "Aleph";
             app.workspaces["b"].state = RunState::Resting;
             account(app, "c").name = "Gimel";
         },
         "c",
         {"b", "c", "a"}},
        {"the others move",
         "a",
         [](App& app) {
             reorder(app, {"a", "c", "b"});
         },
         "b",
         {"c", "b", "a"}},
        {"the dragged one moves",
         "c",
         [](App& app) {
             reorder(app, {"c", "a", "b"});
         },
         "b",
         {"a", "b", "c"}},
        {"one goes, one comes",
         "a",
         [](App& app) {
             remove_workspace(app, "b");
             add_workspace(app, "d", "Delta");
         },
         "d",
         {"c", "d", "a"}},
    };
    auto& page = open();
    ASSERT_TRUE(page.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page.render(three_workspaces());
        page.take_commands();
        PointerDrag drag(page);
        // An ASSERT inside start() leaves only start(). The wrapper ends the test too, since the
        // later stages mean nothing if no row is being dragged.
        ASSERT_NO_FATAL_FAILURE(drag.start(c.dragged));
        const std::string dragged = PointerDrag::row_js(c.dragged);
        // Tagged once the drag has begun. After the snapshot the tag shows whether the very node
        // that the browser is dragging is still in the list, which a lookup by id could not tell.
        page.eval(dragged + ".__tag = 'dragged';");

        App app = three_workspaces();
        c.change(app);
        page.render(app);
        const auto seen =
            page.eval("const row = " + dragged +
                      "; return { tag: (row && row.__tag) || null, dragging: !!row && "
                      "row.classList.contains('dragging'), name: row && "
                      "row.querySelector('.acc-name').textContent, ids: Array.from("
                      "document.querySelectorAll('.acc-row')).map(r => r.dataset.id) };");
        ASSERT_TRUE(seen.is_object());
        EXPECT_EQ(seen["tag"], "dragged");
        EXPECT_EQ(seen["dragging"], true);
        // Compared with the name in the changed App: "Aleph" in the first case and the unchanged
        // one in the others. The dragged row must be brought up to date, not merely left alone
        // until the drop.
        EXPECT_EQ(seen["name"], account(app, c.dragged).name);
        std::vector<std::string> ids;
        for (const auto& a : app.config.accounts) {
            ids.push_back(a.id);
        }
        EXPECT_EQ(seen["ids"], nlohmann::json(ids));

        ASSERT_NO_FATAL_FAILURE(drag.move_onto(c.onto));
        ASSERT_NO_FATAL_FAILURE(drag.release());
        ASSERT_TRUE(wait_until([&] { return !page.posted().empty(); }));
        EXPECT_EQ(page.take_commands(), Cmds{command("reorder_accounts", {{"ids", c.sent}})});
    }
}

// The dragged workspace goes away mid-drag: nothing can be dropped, and the
// next drag starts afresh.
TEST_F(SidebarPageTest, ADragWhoseWorkspaceGoesDropsNothing) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    page.render(three_workspaces());
    page.take_commands();
    // What the drag events on row c found.
    page.eval(R"JS(
        window.__onC = { over: 0, marked: false, drops: 0 };
        const onC = e => e.target instanceof Element && e.target.closest('.acc-row[data-id="c"]');
        document.addEventListener('dragover', e => {
            if (!onC(e)) return;
            window.__onC.over++;
            // After the row's own handler: whether it marked itself.
            window.__onC.marked = window.__onC.marked || onC(e).classList.contains('drag-over');
        });
        // Capturing: the row's own handler stops the drop going further.
        document.addEventListener('drop', e => { if (onC(e)) window.__onC.drops++; }, true);
    )JS");

    PointerDrag drag(page);
    ASSERT_NO_FATAL_FAILURE(drag.start("b"));
    App app = three_workspaces();
    remove_workspace(app, "b");
    page.render(app);
    EXPECT_EQ(page.eval("return document.querySelectorAll('.acc-row').length;"), 2);
    // No mark is expected, because the workspace being dragged no longer exists. The wait for a
    // dragover on row c follows at once and proves that the pointer, still dragging, did reach the
    // row; without it the check for no mark would pass even if nothing had arrived.
    ASSERT_NO_FATAL_FAILURE(drag.move_onto("c", /*marked=*/false));
    ASSERT_TRUE(page.wait_for("return window.__onC.over > 0;"));
    // The button is let go directly and not with release(), whose condition, no marked row,
    // already holds here and would return too early. The counter of drop events tells when the
    // page has really received the drop.
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(page.wait_for("return window.__onC.drops > 0;"));
    EXPECT_EQ(page.eval("return window.__onC.marked;"), false);
    EXPECT_EQ(page.eval("return document.querySelectorAll('.drag-over, .dragging').length;"), 0);
    EXPECT_TRUE(page.take_commands().empty());

    // Two rows are left, a and c, so position 0 onto 1 moves a behind c. The order sent must not
    // contain b, and a drag state left over from the lost row would spoil this one.
    drag_row(page, 0, 1);
    ASSERT_TRUE(wait_until([&] { return !page.posted().empty(); }));
    EXPECT_EQ(page.take_commands(),
              (Cmds{command("reorder_accounts", {{"ids", std::vector<std::string>{"c", "a"}}})}));
}

// ---- workspace modal ----

TEST_F(SidebarPageTest, BlankNameSendsNothingAndKeepsTheModalOpen) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    page.render(three_workspaces());
    page.eval("document.getElementById('btnAdd').click();");
    // The name field takes the focus shortly after opening.
    page.wait_for("return document.activeElement === document.getElementById('accName');");
    EXPECT_EQ(page.take_commands(),
              (Cmds{command("ready"), command("set_modal", {{"open", true}})}));

    // Each round takes the focus off the name field before saving, so finding it focused
    // afterwards shows that the refused save put it back. The three values cover an empty name,
    // plain blanks and blanks with a tab.
    for (const std::string name : {"", "   ", " \t "}) {
        SCOPED_TRACE("name '" + name + "'");
        const auto after = page.eval(R"JS(
            const $ = id => document.getElementById(id);
            $('accName').value = )JS" +
                                     nlohmann::json(name).dump() +
                                     R"JS(;
            $('accName').blur();
            $('btnAccSave').click();
            return { open: $('accModal').classList.contains('show'),
                     focused: document.activeElement === $('accName') };
        )JS");
        EXPECT_EQ(after["open"], true);
        EXPECT_EQ(after["focused"], true);
        EXPECT_TRUE(page.take_commands().empty());
    }

    // A real name goes out trimmed, with the next palette colour, and closes the modal.
    const auto open_after = page.eval(R"JS(
        const $ = id => document.getElementById(id);
        $('accName').value = '  Sales  ';
        $('btnAccSave').click();
        return $('accModal').classList.contains('show');
    )JS");
    EXPECT_EQ(open_after, false);
    // The save goes out before the modal reports itself closed. The command carries no id, since
    // this workspace is new; the two blanks on either side of the name are gone.
    EXPECT_EQ(page.take_commands(),
              (Cmds{command("save_account", {{"name", "Sales"s}, {"color", "#5E5CE6"s}}),
                    command("set_modal", {{"open", false}})}));
}

TEST_F(SidebarPageTest, AProxyThatCanNeverBeUsedIsNamedInTheFormAndNothingIsSent) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    page.render(three_workspaces());
    page.eval("document.getElementById('btnAdd').click();");
    page.take_commands();
    struct Case {
        const char* kind;
        const char* host;
        const char* port;
        const char* error;    // shown under the fields; empty: sent
        const char* focused;  // the field that takes the focus
    };
    // The sendable case has to stay last: a refused save keeps the modal open for the next round,
    // while a successful one closes it. The ports 0 and 65536 lie just outside the range at its
    // two ends, and an empty port is refused with the same message.
    const Case cases[] = {
        {"http", "  ", "3128", "Enter the proxy server's address.", "proxyHost"},
        {"socks5", "127.0.0.1", "0", "The port must be a number from 1 to 65535.", "proxyPort"},
        {"socks5", "127.0.0.1", "65536", "The port must be a number from 1 to 65535.", "proxyPort"},
        {"http", "127.0.0.1", "", "The port must be a number from 1 to 65535.", "proxyPort"},
        {"http", "127.0.0.1", "3128", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " [" + c.host + "] [" + c.port + "]");
        const auto after = page.eval(std::string(R"JS(
            const $ = id => document.getElementById(id);
            $('accName').value = 'Shop';
            $('proxyKind').value = )JS") +
                                     nlohmann::json(c.kind).dump() + R"JS(;
            $('proxyKind').dispatchEvent(new Event('change'));
            $('proxyHost').value = )JS" +
                                     nlohmann::json(c.host).dump() +
                                     R"JS(;
            $('proxyPort').value = )JS" +
                                     nlohmann::json(c.port).dump() +
                                     R"JS(;
            $('btnAccSave').click();
            const error = $('proxyError');
            return { open: $('accModal').classList.contains('show'),
                     error: getComputedStyle(error).display === 'none' ? '' : error.textContent,
                     focused: document.activeElement ? document.activeElement.id : '' };
        )JS");
        const bool sent = std::string(c.error).empty();
        EXPECT_EQ(after["open"], !sent);
        EXPECT_EQ(after["error"], c.error);
        if (!sent) {
            EXPECT_EQ(after["focused"], c.focused);
            EXPECT_TRUE(page.take_commands().empty());
        }
    }
    // Only the last case leaves commands behind: the save, then the set_modal that reports the
    // closing. The size is asserted first because the next line reads the first element.
    const auto commands = page.take_commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].action, "save_account");
    EXPECT_EQ(page.page_errors(), nlohmann::json::array());
}

// ---- settings modal ----

TEST_F(SidebarPageTest, SavingSettingsSendsTheFormAndNeverTheStableAgent) {
    struct Case {
        uint32_t stored_minutes;
        bool stored_stable;
        std::string shown;  // the select's value
        uint32_t sent_minutes;
    };
    // The second column alternates so that the flags derived from it below are sent both as true
    // and as false. For 20 minutes the select has no matching option, its value becomes the empty
    // string and 0 goes out; 30 and 0 are offered and come back as they were.
    const std::vector<Case> cases = {
        {20, true, "", 0},  // not an offered value: empty select, 0 sent
        {30, false, "30", 30},
        {0, true, "0", 0},
    };
    auto& page = open();
    ASSERT_TRUE(page.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE("stored " + std::to_string(c.stored_minutes));
        App app = three_workspaces();
        auto& s = app.config.settings;
        s.auto_sleep_minutes = c.stored_minutes;
        s.stable_user_agent = c.stored_stable;
        s.theme = "dark";
        s.language = "en";
        s.keep_alive_hours = 24;
        s.notifications_enabled = false;
        s.notify_when_active = true;
        // Several switches are tied to stored_stable or to its opposite. Two form fields mixed up
        // with each other would then differ in at least one case, which equal values everywhere
        // would hide.
        s.low_memory_background = c.stored_stable;
        s.shortcuts_enabled = !c.stored_stable;
        s.close_to_tray = c.stored_stable;
        s.auto_backup_on_exit = !c.stored_stable;
        s.default_backup_dir = "/home/me/Backups";
        s.sidebar_collapsed = false;
        page.render(app);
        page.take_commands();
        // Opens and saves without touching a field, so what is sent is the form as the snapshot
        // filled it. The select is read before the save closes the modal.
        const auto shown = page.eval(R"JS(
            const $ = id => document.getElementById(id);
            $('btnSettings').click();
            const value = $('setSleepMins').value;
            $('btnSetSave').click();
            return value;
        )JS");
        EXPECT_EQ(shown, c.shown);
        config::AppSettings sent;
        sent.theme = "dark";
        sent.language = "en";
        sent.shortcuts_enabled = s.shortcuts_enabled;
        sent.notifications_enabled = false;
        sent.notify_when_active = true;
        sent.low_memory_background = s.low_memory_background;
        sent.auto_sleep_minutes = c.sent_minutes;
        sent.default_backup_dir = "/home/me/Backups";
        sent.auto_backup_on_exit = s.auto_backup_on_exit;
        sent.close_to_tray = s.close_to_tray;
        sent.keep_alive_hours = 24;
        // Stays false also in the cases where the stored value is true: the page has to send false
        // whatever the snapshot said about it.
        sent.stable_user_agent = false;
        EXPECT_EQ(page.take_commands(), (Cmds{command("set_modal", {{"open", true}}),
                                              command("save_settings", {{"settings", sent}}),
                                              command("set_modal", {{"open", false}})}));
    }
    // The host takes a missing stable_user_agent as false too; the page
    // sends the key all the same.
    page.eval(
        "document.getElementById('btnSettings').click();"
        "document.getElementById('btnSetSave').click();");
    page.settle();
    // One opening and one saving give three posts: set_modal, save_settings, set_modal. Index 1 is
    // the save. The raw text is parsed here because the parsed command cannot tell a missing key
    // from one that is false.
    ASSERT_EQ(page.posted().size(), 3u);
    const auto raw = nlohmann::json::parse(page.posted()[1]);
    EXPECT_EQ(raw["action"], "save_settings");
    EXPECT_EQ(raw["settings"]["stable_user_agent"], false);

    // The data folder's path stands beside its button, for a desktop where
    // nothing opens folders.
    App app = three_workspaces();
    app.data_dir = "/home/me/.local/share/LumaretWeb/data";
    page.render(app);
    EXPECT_EQ(page.eval(R"JS(
        document.getElementById('btnSettings').click();
        return document.getElementById('lblDataDirPath').textContent;
    )JS"),
              "/home/me/.local/share/LumaretWeb/data");
}

// ---- banner ----

TEST_F(SidebarPageTest, SecondBannerReplacesTheFirstAndGetsItsFullTime) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    const char* look = R"JS(
        const b = document.getElementById('toastBanner');
        return { cls: b.className, text: document.getElementById('toastText').textContent,
                 shown: getComputedStyle(b).display !== 'none', at: performance.now() };
    )JS";
    App app = three_workspaces();
    app.backup_toast = Banner{"Backed up 3 workspaces", true};
    page.render(app);
    auto seen = page.eval(look);
    // The times are taken from the page's own clock, read right after the banner was shown, so
    // delays between the test and the web process do not shift them much. The test counts 4500 ms
    // as the time a banner stays.
    const double first_at = seen["at"];
    EXPECT_EQ(seen["cls"], "toast-banner show ok");
    EXPECT_EQ(seen["text"], "Backed up 3 workspaces");
    EXPECT_EQ(seen["shown"], true);

    // A snapshot without a banner leaves the shown one alone.
    app.backup_toast.reset();
    // The banner belongs to one snapshot, not to the state of the page: an ordinary update that
    // follows must not take it away before its time is over.
    page.render(app);
    EXPECT_EQ(page.eval(look)["cls"], "toast-banner show ok");

    page.wait_page_time(first_at + 2000);
    app.backup_toast = Banner{"Backup failed: the folder is read-only", false};
    page.render(app);
    seen = page.eval(look);
    const double second_at = seen["at"];
    EXPECT_EQ(seen["cls"], "toast-banner show err");
    EXPECT_EQ(seen["text"], "Backup failed: the folder is read-only");

    // Well after the first banner's time would have run out: still there.
    page.wait_page_time(first_at + 4500 + 1000);
    seen = page.eval(look);
    // The check is only meaningful inside a window. With the first banner at 0 and the second at
    // about 2000, the page is looked at around 5500: after 4500, when the first timer would have
    // fired, and before 6500, when the second may. If the answer came later than that, a hidden
    // banner would prove nothing.
    ASSERT_LT(seen["at"].get<double>(), second_at + 4500) << "the page was too slow to tell";
    EXPECT_EQ(seen["shown"], true);
    EXPECT_EQ(seen["text"], "Backup failed: the folder is read-only");

    // Well after its own time: gone.
    page.wait_page_time(second_at + 4500 + 1000);
    seen = page.eval(look);
    EXPECT_EQ(seen["shown"], false);
    // Only the class that shows the banner is taken away; the one for its kind stays until another
    // banner sets it.
    EXPECT_EQ(seen["cls"], "toast-banner err");
}

// ---- no host ----

TEST_F(SidebarPageTest, WithoutIpcItRendersAndSendsNothing) {
    // Answers come back through the page title here.
    auto& page = open({.ipc = false});
    ASSERT_TRUE(page.ok());
    App app = three_workspaces();
    app.backup_toast = Banner{"Saved", true};
    app.update_info = updater::UpdateInfo{"2.1.0", 210, "", "", "", "", ""};
    page.render(app);
    // One long probe that uses every control which would talk to the host. Reaching the return
    // statement is part of the test, because an exception in any handler called directly by the
    // script, or an item that is not found, would fail it. The texts are read first, before the
    // clicks change the page.
    const auto seen = page.eval(R"JS(
        const $ = id => document.getElementById(id);
        const out = { ipc: typeof window.ipc,
                      rows: Array.from(document.querySelectorAll('.acc-row'))
                          .map(r => r.querySelector('.acc-name').textContent),
                      banner: $('toastText').textContent,
                      pill: $('updatePillText').textContent };
        // Everything that would send something.
        const esc = () => document.dispatchEvent(
            new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        document.querySelector('.acc-row').click();
        for (const id of ['btnCollapse', 'btnBackupAll', 'btnImport', 'btnSleepBg']) $(id).click();
        $('btnAdd').click();
        $('btnPickAccDir').click();
        $('accName').value = 'New one';
        $('btnAccSave').click();
        $('btnSettings').click();
        out.settings = $('settingsModal').classList.contains('show');
        for (const id of ['btnPickDefDir', 'btnOpenDataDir', 'btnCheckUpd', 'btnInstallUpd',
                          'btnSetSave']) $(id).click();
        window.__openHelpModal();
        out.help = $('helpModal').classList.contains('show');
        $('btnHelpClose').click();
        window.__openAddModal();
        esc();
        window.confirm = () => true;
        for (const label of ['Reload Page', 'Back Up to Cloud', 'Restore from Backup',
                             'Rest Workspace', 'Remove Workspace']) {
            document.querySelector('.acc-row[data-id="b"] .more-btn').click();
            Array.from(document.querySelectorAll('#ctxMenu .ctx-item'))
                .find(el => el.textContent === label).click();
        }
        window.__setDefaultBackupDir('/backups');
        window.__setAccountBackupDir(null);
        return out;
    )JS");
    EXPECT_EQ(seen["ipc"], "undefined");
    EXPECT_EQ(seen["rows"], nlohmann::json({"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(seen["banner"], "Saved");
    EXPECT_EQ(seen["pill"], "New update: v2.1.0");
    EXPECT_EQ(seen["settings"], true);
    EXPECT_EQ(seen["help"], true);
    // The message channel itself is there: the only text through it is ours.
    page.view().run_script("window.dispatchEvent(new CustomEvent('" +
                           std::string(workspaces::kChannelEvent) +
                           "', {detail: 'only this one'}))");
    // Probe answers travel by the title here while this text uses the message channel, so a
    // settled probe says nothing about whether it has arrived; it is awaited on its own. The exact
    // comparison afterwards also shows that none of the earlier clicks had put a message in before
    // it.
    ASSERT_TRUE(wait_until([&] { return !page.posted().empty(); }));
    page.settle();
    EXPECT_EQ(page.posted(), std::vector<std::string>{"only this one"});
}

// ---- modals and the host ----

TEST_F(SidebarPageTest, OpeningAModalTellsTheHostAndClosingTellsItAgain) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    // Lists all modals that are open, not just the one in question, so the comparisons below also
    // fail if a second one is open at the same time.
    const std::string shown_js =
        "return ['accModal', 'settingsModal', 'helpModal'].filter(id => "
        "document.getElementById(id).classList.contains('show'));";
    page.take_commands();

    // Before the first snapshot the settings modal has nothing to show.
    page.eval(click_js("btnSettings"));
    EXPECT_EQ(page.eval(shown_js), nlohmann::json::array());
    EXPECT_TRUE(page.take_commands().empty());

    App app = three_workspaces();
    // The snapshot carries an update because one of the cases opens the settings with the update
    // pill, which has nothing to show otherwise.
    app.update_info = updater::UpdateInfo{"2.1.0", 210, "", "", "", "", ""};
    page.render(app);
    const std::string escape =
        "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));";
    auto head_close = [](const std::string& modal) {
        return "document.querySelector('#" + modal + " .modal-head .icon-btn').click();";
    };
    struct Case {
        std::string opener;
        std::string modal;
        std::string closer;
    };
    // Each modal is opened by more than one way and closed by a different one each time: its head
    // button, its cancel or close button, or Escape. Whatever the pair, exactly one set_modal must
    // go out on opening and one on closing.
    const std::vector<Case> cases = {
        {click_js("btnAdd"), "accModal", head_close("accModal")},
        {"window.__openAddModal();", "accModal", click_js("btnAccCancel")},
        {click_js("btnSettings"), "settingsModal", click_js("btnSetCancel")},
        {click_js("updatePill"), "settingsModal", escape},
        {click_js("btnHelp"), "helpModal", click_js("btnHelpClose")},
        {"window.__openHelpModal();", "helpModal", head_close("helpModal")},
        {click_js("btnHelp"), "helpModal", escape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opener + " / " + c.closer);
        page.eval(c.opener);
        EXPECT_EQ(page.eval(shown_js), nlohmann::json({c.modal}));
        EXPECT_EQ(page.take_commands(), Cmds{command("set_modal", {{"open", true}})});
        page.eval(c.closer);
        EXPECT_EQ(page.eval(shown_js), nlohmann::json::array());
        EXPECT_EQ(page.take_commands(), Cmds{command("set_modal", {{"open", false}})});
    }
    // Closing tells the host even when nothing was open.
    page.eval(escape);
    EXPECT_EQ(page.take_commands(), Cmds{command("set_modal", {{"open", false}})});
}

// ---- what it looks like ----

struct Rgb {
    int r;
    int g;
    int b;
    bool operator==(const Rgb&) const = default;
};

// gtest finds this by the argument's namespace and uses it for failure messages, so a wrong pixel
// is printed as a colour. EXPECT_PRED2 prints its arguments the same way.
void PrintTo(const Rgb& c, std::ostream* os) {
    *os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// One opaque pixel of a snapshot.
Rgb pixel(cairo_surface_t* surface, int x, int y) {
    // Mapping gives access to the pixels even if the surface is not an image surface itself. Each
    // mapping has to be undone before the surface is used again, which is why the value is copied
    // out and the surface unmapped before the result is built.
    cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
    cairo_surface_flush(image);
    const unsigned char* row =
        cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image);
    uint32_t argb = 0;
    // A pixel is 4 bytes holding one 32-bit number in the machine's byte order, so it is copied as
    // a whole and then split by shifts: 0xFFF2F2F7 gives 242, 242, 247. Rows are found by the
    // stride, which may be larger than 4 times the width. The colours are premultiplied by alpha,
    // so the result is right for opaque pixels only.
    std::memcpy(&argb, row + x * 4, 4);
    cairo_surface_unmap_image(surface, image);
    return Rgb{static_cast<int>((argb >> 16) & 0xff), static_cast<int>((argb >> 8) & 0xff),
               static_cast<int>(argb & 0xff)};
}

// Takes the snapshot, saves it and checks its size.
std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> shoot(SidebarPage& page,
                                                                         const std::string& name,
                                                                         int width) {
    // Animations are allowed to end first; a picture taken during a transition would differ from
    // run to run and its ground colour would not match. If no picture could be taken the pointer
    // is null, the failure has been recorded, and callers assert on it before reading pixels.
    page.let_paint();
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> shot(page.snapshot(),
                                                                            cairo_surface_destroy);
    if (shot) {
        // Saved before the size is checked, so a picture of the wrong size is there to be looked
        // at.
        save_artifact(shot.get(), name);
        cairo_surface_t* image = cairo_surface_map_to_image(shot.get(), nullptr);
        EXPECT_EQ(cairo_image_surface_get_width(image), width) << name;
        EXPECT_EQ(cairo_image_surface_get_height(image), static_cast<int>(kPageWindowHeight))
            << name;
        cairo_surface_unmap_image(shot.get(), image);
    }
    return shot;
}

App showcase() {
    App app;
    app.data_dir = "/home/me/.local/share/LumaretWeb/data";
    add_workspace(app, "support", "Support Team", RunState::Visible, 3);
    // The reference points into the accounts vector, and the next add_workspace may move its
    // contents. All fields of this workspace are therefore set before the sales one is added.
    auto& personal = add_workspace(app, "personal", "Personal", RunState::Background, 150);
    personal.proxy.kind = config::ProxyKind::Http;
    personal.proxy.host = "127.0.0.2";
    personal.proxy.port = "8080";
    personal.proxy.username = "me";
    personal.proxy.password = "secret";
    personal.backup_dir = "/home/me/Dropbox/Lumaret";
    // A name too long for the column, with letters beyond ASCII, so that the pictures show how it
    // is shortened. It also makes a difference between rows of one height and rows that would
    // wrap.
    add_workspace(app, "sales", "Sales and marketing, Hồ Chí Minh City office", RunState::Resting);
    add_workspace(app, "design", "Design", RunState::Background, 12);
    add_workspace(app, "duc", "Đức Anh", RunState::Resting);
    app.config.active_account_id = "support";
    app.cloud_locations = {{"dropbox", "Dropbox", "/home/me/Dropbox"},
                           {"gdrive", "Google Drive", "/home/me/Google Drive"}};
    app.update_info = updater::UpdateInfo{"2.1.0", 210, "", "", "", "", ""};
    return app;
}

TEST_F(SidebarPageTest, Screenshots) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    // Keep the pointer off the page, so no row shows its hover state.
    move_pointer({static_cast<int>(kPageWindowWidth) + 20, 10});
    App app = showcase();
    app.config.settings.theme = "light";
    page.render(app);

    // Theme grounds, read where the list is empty.
    const Rgb light_bg{0xF2, 0xF2, 0xF7};
    const Rgb dark_bg{0x1C, 0x1C, 0x1E};
    // This height has to lie below the last row and above whatever stands at the foot of the
    // column. It fits the five workspaces of showcase(); with more of them the pixel could fall on
    // a row and the ground check would fail.
    const int empty_y = 560;
    auto light = shoot(page, "sidebar_expanded_light.png", kExpandedWidth);
    ASSERT_TRUE(light);
    EXPECT_EQ(pixel(light.get(), 120, empty_y), light_bg);

    app.config.settings.theme = "dark";
    page.render(app);
    auto dark = shoot(page, "sidebar_expanded_dark.png", kExpandedWidth);
    ASSERT_TRUE(dark);
    EXPECT_EQ(pixel(dark.get(), 120, empty_y), dark_bg);

    // Collapsed: only avatars, dots, badges and icon buttons.
    app.config.settings.theme = "light";
    app.config.settings.sidebar_collapsed = true;
    page.render(app);
    // This test does not follow the host's layout, so a snapshot that says "collapsed" changes
    // only what the page draws. The view has to be narrowed separately, and set_width waits until
    // the page has noticed.
    page.set_width(kCollapsedWidth);
    const auto hidden = page.eval(R"JS(
        const gone = el => !el || getComputedStyle(el).display === 'none';
        const all = sel => Array.from(document.querySelectorAll(sel));
        const badge = document.querySelector('.acc-row .badge').getBoundingClientRect();
        const avatar = document.querySelector('.acc-row .avatar').getBoundingClientRect();
        return {
            texts: all('.acc-info, .more-btn, .brand-title, .search-wrap, .update-pill')
                .every(gone),
            badge_on_avatar: badge.right > avatar.right - 12 && badge.top < avatar.top + 6,
            scroll_x: document.getElementById('accountsList').scrollWidth <=
                document.getElementById('accountsList').clientWidth
        };
    )JS");
    EXPECT_EQ(hidden["texts"], true);
    EXPECT_EQ(hidden["badge_on_avatar"], true);
    EXPECT_EQ(hidden["scroll_x"], true);
    auto collapsed = shoot(page, "sidebar_collapsed.png", kCollapsedWidth);
    ASSERT_TRUE(collapsed);
    EXPECT_EQ(pixel(collapsed.get(), 36, empty_y), light_bg);

    // The modals, over the whole window as the host shows them.
    app.config.settings.sidebar_collapsed = false;
    page.render(app);
    page.set_width(kPageWindowWidth);
    // The backdrop dims the page: rgba(0, 0, 0, 0.42) over the light ground.
    const Rgb dimmed{static_cast<int>(0xF2 * 0.58 + 0.5), static_cast<int>(0xF2 * 0.58 + 0.5),
                     static_cast<int>(0xF7 * 0.58 + 0.5)};
    // Allows a difference of 2 in each channel, as the browser may round the blend in another way
    // than the sum above.
    auto near = [](Rgb a, Rgb b) {
        return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
    };
    struct Shot {
        std::string opener;
        std::string modal;
        std::string file;
    };
    const std::vector<Shot> shots = {
        {"", "accModal", "sidebar_modal_workspace.png"},
        {click_js("btnSettings"), "settingsModal", "sidebar_modal_settings.png"},
        {click_js("btnHelp"), "helpModal", "sidebar_modal_help.png"},
    };
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.file);
        // The workspace modal has no script opener here: it is reached through the menu of a
        // workspace that has a proxy and a backup folder, so its fields are filled. Its name field
        // gets the focus a little later, and the picture waits for that.
        if (s.opener.empty()) {
            choose(page, "personal", "Edit Workspace");
            page.wait_for("return document.activeElement === document.getElementById('accName');");
        } else {
            page.eval(s.opener);
        }
        // The sheet fits the window, centred, with room around it.
        const auto sheet = page.eval("const r = document.querySelector('#" + s.modal +
                                     " .modal-sheet').getBoundingClientRect();"
                                     "return [r.left, r.top, r.right, r.bottom];");
        EXPECT_GE(sheet[0].get<double>(), 20);
        EXPECT_GE(sheet[1].get<double>(), 20);
        EXPECT_LE(sheet[2].get<double>(), kPageWindowWidth - 20.0);
        EXPECT_LE(sheet[3].get<double>(), kPageWindowHeight - 20.0);
        // For a centred sheet the left and right margins are equal, so its two edges add up to the
        // window's width: 370 and 870, for example, give 1240. The tolerance of 2 leaves room for
        // half pixels.
        EXPECT_NEAR(sheet[0].get<double>() + sheet[2].get<double>(), kPageWindowWidth, 2);
        auto shot = shoot(page, s.file, kPageWindowWidth);
        ASSERT_TRUE(shot);
        // A point 8 pixels from the left and bottom edges. The sheet keeps at least 20 pixels away
        // from every edge, as checked above, so this pixel belongs to the dimmed ground.
        EXPECT_PRED2(near, pixel(shot.get(), 8, kPageWindowHeight - 8), dimmed);
        // The scroll position is set far beyond the end and the browser limits it to the largest
        // possible one, so the second picture shows the end of the body however long it is.
        if (s.modal == "settingsModal") {
            // The body scrolls under a fixed head and foot; its end too.
            page.eval("document.querySelector('#settingsModal .modal-body').scrollTop = 1e6;");
            shoot(page, "sidebar_modal_settings_end.png", kPageWindowWidth);
        }
        page.eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));");
    }
}

TEST_F(SidebarPageTest, TheCollapsedSidebarNamesTheWorkspaceUnderThePointer) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    App app = three_workspaces();
    // Angle brackets and quotes would be swallowed or would cut the text short if the name were
    // pasted into markup. The title has to come back exactly as it was written.
    app.config.accounts[1].name = "Cửa hàng <Sales> \"VN\"";
    app.config.settings.sidebar_collapsed = true;
    page.render(app);
    // What a tooltip shows: the title nearest to the point at each avatar's
    // centre.
    const auto names = page.eval(R"JS(
        return [...document.querySelectorAll('.acc-row .avatar')].map(a => {
            const r = a.getBoundingClientRect();
            const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
            const titled = hit && hit.closest('[title]');
            return titled ? titled.title : null;
        });
    )JS");
    EXPECT_EQ(names, (nlohmann::json{"Alpha", "Cửa hàng <Sales> \"VN\"", "Gamma"}));
    // A new name follows with the next snapshot.
    app.config.accounts[0].name = "Home";
    // The row already exists when the new name arrives, so this checks that an update also reaches
    // the tooltip and not just the name in the row, which is hidden while the sidebar is
    // collapsed.
    page.render(app);
    EXPECT_EQ(page.eval("return document.querySelector('.acc-row .avatar-wrap').title;"), "Home");
}

// ---- menus and dialogs that fit ----

// The open menu: where it and each item are, and whether a click at an
// item's centre reaches that item.
constexpr const char* kDescribeMenu = R"JS(
    const menu = document.getElementById('ctxMenu');
    const box = el => {
        const r = el.getBoundingClientRect();
        return [r.left, r.top, r.right, r.bottom];
    };
    const inView = b => b[0] >= 0 && b[1] >= 0 && b[2] <= window.innerWidth &&
        b[3] <= window.innerHeight;
    const items = Array.from(menu.querySelectorAll('.ctx-item'));
    return {
        open: menu.classList.contains('show'),
        width: window.innerWidth,
        column: document.querySelector('.app').getBoundingClientRect().width,
        box: box(menu),
        inside: inView(box(menu)),
        reachable: items.map(el => {
            const b = box(el);
            return inView(b) &&
                document.elementFromPoint((b[0] + b[2]) / 2, (b[1] + b[3]) / 2) === el;
        }),
        items: items.map(el => el.textContent)
    };
)JS";

// The screen point of the centre of what `selector_js` (a script
// expression) finds in the page.
std::pair<int, int> centre_of(SidebarPage& page, const std::string& selector_js) {
    // selector_js is used as an expression and must give an element; null would throw inside the
    // probe. The point is asked for at the moment of the call, so a layout that is still changing
    // has to be waited for before.
    const auto b =
        page.eval("const b = " + selector_js +
                  ".getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2];");
    return page.screen_point(b[0].get<double>(), b[1].get<double>());
}

std::string menu_item_js(const std::string& label) {
    return "Array.from(document.querySelectorAll('#ctxMenu .ctx-item')).find(el => "
           "el.textContent === " +
           nlohmann::json(label).dump() + ")";
}

void click_at(std::pair<int, int> at, int button) {
    // Moves first and lets the page handle that, so hover effects and the target are settled
    // before the button goes down. Button 1 is the left one and 3 the right one. The click itself
    // is not waited for: callers wait for what it should bring about.
    move_pointer(at);
    xdotool({"click", std::to_string(button)});
}

TEST_F(SidebarPageTest, CollapsedMenuHasTheWholeWindowWhileOpen) {
    auto& page = open({.width = kCollapsedWidth});
    ASSERT_TRUE(page.ok());
    move_pointer({static_cast<int>(kPageWindowWidth) + 20, 10});
    App app = showcase();
    app.config.settings.theme = "light";
    app.config.settings.sidebar_collapsed = true;
    page.render(app);
    // From here on SidebarPage reacts to each set_modal like the host: open gives the view the
    // whole 1240 pixels, closed gives back the 72 of the column. The menu depends on this, as it
    // is wider than the collapsed column.
    page.follow_host_layout(true);
    page.take_commands();

    const auto open_cover = command("set_modal", {{"open", true}});
    const auto close_cover = command("set_modal", {{"open", false}});
    struct Case {
        std::string id;
        std::string choice;  // an item, or empty: a click on the workspace area
        Cmds sent;
        uint32_t width_after;
        std::string shot;
    };
    // The edit case must come last, because its modal stays open and covers the window, so no
    // further row could be clicked. For "Rest Workspace" the command stands between the two
    // set_modal messages: the window is handed back after the choice has been sent.
    const std::vector<Case> cases = {
        {"personal",
         "Rest Workspace",
         {open_cover, command("sleep_account", {{"id", "personal"s}}), close_cover},
         kCollapsedWidth,
         "sidebar_collapsed_menu.png"},
        // The last row: the menu stays above the window's bottom edge.
        {"duc",
         "Remove Workspace",
         {open_cover, close_cover},
         kCollapsedWidth,
         "sidebar_collapsed_menu_last.png"},
        {"design", "", {open_cover, close_cover}, kCollapsedWidth, ""},
        // A modal opened from the menu keeps the window without handing it back between.
        {"design", "Edit Workspace", {open_cover}, kPageWindowWidth, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " / " + c.choice);
        // A right click with the real pointer on the row's avatar.
        click_at(centre_of(page, PointerDrag::row_js(c.id) + ".querySelector('.avatar')"), 3);
        // The page asks for the window first and gets its new width from outside, so the test
        // waits for both the width and the menu. Looking right after the click could find the old
        // width or no menu.
        ASSERT_TRUE(
            page.wait_for("return window.innerWidth === " + std::to_string(kPageWindowWidth) +
                          " && document.getElementById('ctxMenu').classList.contains('show');"));
        const auto menu = page.eval(kDescribeMenu);
        EXPECT_EQ(menu["inside"], true) << menu.dump();
        EXPECT_EQ(menu["reachable"], nlohmann::json(std::vector<bool>(menu["items"].size(), true)))
            << menu.dump();
        // The right edge lies beyond the 72 pixels of the column, which shows that the menu does
        // need the larger view. The reachable check before it makes sure that no item is cut off
        // or lies under something else.
        EXPECT_GT(menu["box"][2].get<double>(), kCollapsedWidth);
        EXPECT_GE(menu["items"].size(), 4u);
        // The column keeps its width; only the view grew.
        EXPECT_EQ(menu["column"], kCollapsedWidth);
        if (!c.shot.empty()) {
            shoot(page, c.shot, kPageWindowWidth);
        }

        if (c.choice.empty()) {
            // A point well outside both column and menu. Such a click reaches the sidebar's page
            // only because its view covers the whole window at that time, and it has to close the
            // menu without doing anything else.
            click_at(page.screen_point(700, 400), 1);
        } else if (c.choice == "Remove Workspace") {
            // Asked in the host's dialog, which another test answers.
            page.eval("window.confirm = () => false;");
            click_at(centre_of(page, menu_item_js(c.choice)), 1);
            // The question comes some time after the menu has closed, and with the answer no it
            // leaves no trace to wait for. So 300 ms pass on the page's clock, enough for a
            // command sent by mistake to show up in the comparison below.
            page.wait_page_time(page.eval("return performance.now();").get<double>() + 300);
        } else {
            click_at(centre_of(page, menu_item_js(c.choice)), 1);
        }
        // The real click arrives in its own time: until the menu is gone.
        ASSERT_TRUE(page.wait_for(
            "return !document.getElementById('ctxMenu').classList.contains('show') && "
            "window.innerWidth === " +
            std::to_string(c.width_after) + ";"));
        EXPECT_EQ(page.take_commands(), c.sent);
    }
    EXPECT_EQ(page.eval("return document.getElementById('accModal').classList.contains('show');"),
              true);
    page.eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));");
    // Only now, with the modal closed, does the view go back to the column. That gives the single
    // closing message which the last case left outstanding.
    ASSERT_TRUE(
        page.wait_for("return window.innerWidth === " + std::to_string(kCollapsedWidth) + ";"));
    EXPECT_EQ(page.take_commands(), Cmds{close_cover});
}

TEST_F(SidebarPageTest, ExpandedMenuNearTheEdgesStaysInTheColumn) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    move_pointer({static_cast<int>(kPageWindowWidth) + 20, 10});
    // Enough workspaces for the list to scroll, so its last row sits at the bottom.
    App app = showcase();
    // With the five of showcase() this makes 21 rows. The last one, more16, is used below because
    // the list can be scrolled until it lies at the bottom of the window.
    for (int i = 1; i <= 16; ++i) {
        add_workspace(app, "more" + std::to_string(i), "Team " + std::to_string(i),
                      RunState::Background);
    }
    app.config.settings.theme = "light";
    struct Case {
        std::string language;
        bool more_button;
        std::string shot;
    };
    const std::vector<Case> cases = {
        {"en", false, "sidebar_expanded_menu_corner.png"},
        {"en", true, ""},
        {"vi", false, "sidebar_expanded_menu_corner_vi.png"},
        {"vi", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language + (c.more_button ? " / more button" : " / right click"));
        app.config.settings.language = c.language;
        page.render(app);
        // Places the view as the host does for the expanded sidebar. A set_modal posted by the
        // menu would then really widen the view, and the width checked below would not be 256 any
        // more.
        page.follow_host_layout(false);
        page.eval(
            "const list = document.getElementById('accountsList');"
            "list.scrollTop = list.scrollHeight;");
        page.let_paint();
        page.take_commands();
        const std::string last = PointerDrag::row_js("more16");
        const auto row = page.eval("const b = " + last +
                                   ".getBoundingClientRect(); return [b.right, b.bottom];");
        // A condition for the test to mean anything: the row has to end below y 680, or the menu
        // would fit under the pointer without being moved up.
        ASSERT_GT(row[1].get<double>(), kPageWindowHeight - 120.0) << "the last row is not low";
        if (c.more_button) {
            // The button shows while the pointer is on the row.
            move_pointer(centre_of(page, last));
            ASSERT_TRUE(page.wait_for("return getComputedStyle(" + last +
                                      ".querySelector('.more-btn')).display !== 'none';"));
            click_at(centre_of(page, last + ".querySelector('.more-btn')"), 1);
        } else {
            // The worst spot for the menu: 3 pixels inside the row's lower right corner, with room
            // neither to the right nor below. It has to be shifted both ways to keep the margins
            // checked afterwards, 248 at the right and 792 at the bottom.
            click_at(page.screen_point(row[0].get<double>() - 3, row[1].get<double>() - 3), 3);
        }
        ASSERT_TRUE(
            page.wait_for("return document.getElementById('ctxMenu').classList.contains('show');"));
        const auto menu = page.eval(kDescribeMenu);
        EXPECT_EQ(menu["width"], kExpandedWidth);
        EXPECT_LE(menu["box"][2].get<double>(), kExpandedWidth - 8.0) << menu.dump();
        EXPECT_LE(menu["box"][3].get<double>(), kPageWindowHeight - 8.0) << menu.dump();
        EXPECT_EQ(menu["inside"], true) << menu.dump();
        EXPECT_EQ(menu["reachable"], nlohmann::json(std::vector<bool>(menu["items"].size(), true)))
            << menu.dump();
        if (!c.shot.empty()) {
            shoot(page, c.shot, kExpandedWidth);
        }
        // It fits the column: the workspace stays on screen.
        EXPECT_TRUE(page.take_commands().empty());
        page.eval("document.body.click();");
        EXPECT_TRUE(page.take_commands().empty());
    }
}

// ---- the removal questions, in the host's own dialog ----

// The confirmation dialogs alive now, shown or not.
std::vector<GtkMessageDialog*> message_dialogs() {
    // GTK hands over a list that the caller frees, while the windows in it still belong to GTK.
    // The returned pointers are therefore good only until the dialog is destroyed, which can
    // happen whenever the main loop runs.
    std::vector<GtkMessageDialog*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next) {
        if (GTK_IS_MESSAGE_DIALOG(it->data)) {
            out.push_back(GTK_MESSAGE_DIALOG(it->data));
        }
    }
    g_list_free(all);
    return out;
}

// The one dialog on screen, or null.
GtkMessageDialog* shown_dialog() {
    // Dialogs that exist but are hidden are passed over. If two are on screen the test fails at
    // once, since the questions have to come one after the other; the later one in the list is
    // returned then.
    GtkMessageDialog* found = nullptr;
    for (GtkMessageDialog* d : message_dialogs()) {
        if (gtk_widget_get_mapped(GTK_WIDGET(d))) {
            EXPECT_EQ(found, nullptr) << "more than one dialog on screen";
            found = d;
        }
    }
    return found;
}

std::string dialog_text(GtkMessageDialog* dialog) {
    // g_object_get gives a copy of the text that has to be freed, so it is moved into a
    // std::string first. A dialog without a text gives an empty string.
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

GtkButton* dialog_button(GtkMessageDialog* dialog, int response) {
    // Looks the button up by its response and not by its label, so the labels can be checked
    // separately. The result is null if the dialog has no such button; button_label turns that
    // into an empty text.
    GtkWidget* w = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return GTK_IS_BUTTON(w) ? GTK_BUTTON(w) : nullptr;
}

std::string button_label(GtkMessageDialog* dialog, int response) {
    GtkButton* b = dialog_button(dialog, response);
    return b != nullptr && gtk_button_get_label(b) != nullptr ? gtk_button_get_label(b) : "";
}

// Where a window is on the screen and how big: x, y, width, height.
std::vector<int> screen_box(GtkWidget* window) {
    int x = 0;
    int y = 0;
    // The window must have been realised, as it has no GdkWindow before that. Position and size
    // are both in screen units, so the boxes of the dialog and the main window can be compared.
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    return {x, y, gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window)};
}

// Waits until the dialog has been drawn and the screen shows it.
void wait_drawn(GtkMessageDialog* dialog) {
    bool drawn = false;
    // Connected to run after the dialog's own drawing, and returning FALSE lets the signal go on
    // as usual. The handler writes to a local variable of this function, so it has to be
    // disconnected before the function returns, or a later redraw would write to a dead address.
    const gulong id = g_signal_connect_after(
        dialog, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return FALSE;
        }),
        &drawn);
    // The dialog may have been drawn before the handler was there, so one more drawing is asked
    // for; otherwise the wait could run out for a dialog that is already complete.
    gtk_widget_queue_draw(GTK_WIDGET(dialog));
    EXPECT_TRUE(wait_until([&] { return drawn; }));
    g_signal_handler_disconnect(dialog, id);
    // Waits until the display server has worked through everything sent to it. Without this a
    // picture of the screen could still show the state before the dialog.
    gdk_display_sync(gdk_display_get_default());
}

TEST_F(SidebarPageTest, RemovingAsksInADialogCentredOnTheWindow) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    move_pointer({static_cast<int>(kPageWindowWidth) + 20, 10});
    enum class Answer { Accept, Cancel, CloseWindow };
    struct Step {
        std::string question;
        std::string cancel;
        std::string accept;
        Answer answer;
    };
    struct Case {
        std::string name;
        std::string language;
        bool collapsed;
        std::string item;
        std::vector<Step> steps;
        Cmds sent;
    };
    // Has the answer Accept built in, as that leads on to the second question. The cases that stop
    // at the first one copy its three texts and put their own answer in place.
    const Step remove_en{"Remove this workspace from Lumaret Web?", "Cancel", "Remove",
                         Answer::Accept};
    const Step folder_en{"Also delete its saved sign-in folder from disk?", "Keep Folder",
                         "Delete Folder", Answer::Cancel};
    const auto removed = [](bool with_data) {
        return command("delete_account", {{"id", "c"s}, {"delete_data", with_data}});
    };
    // The number of steps is the number of dialogs that must appear. Cancelling and closing the
    // window both end with nothing sent. In the collapsed case the two set_modal messages come
    // from the menu, which needs the whole window, and both go out before the removal.
    const std::vector<Case> cases = {
        {"en_cancel",
         "en",
         false,
         "Remove Workspace",
         {{remove_en.question, remove_en.cancel, remove_en.accept, Answer::Cancel}},
         {}},
        {"en_keep_folder",
         "en",
         false,
         "Remove Workspace",
         {remove_en, folder_en},
         {removed(false)}},
        {"en_closed",
         "en",
         false,
         "Remove Workspace",
         {{remove_en.question, remove_en.cancel, remove_en.accept, Answer::CloseWindow}},
         {}},
        {"vi_collapsed",
         "vi",
         true,
         "Xóa tài khoản",
         {{"Xóa tài khoản này khỏi Lumaret Web?", "Hủy", "Xóa", Answer::Accept},
          {"Xóa luôn dữ liệu đăng nhập trên máy tính?", "Giữ lại", "Xóa dữ liệu", Answer::Accept}},
         {command("set_modal", {{"open", true}}), command("set_modal", {{"open", false}}),
          removed(true)}},
    };
    GtkWidget* main_window = GTK_WIDGET(page.window().gtk_window());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = three_workspaces();
        app.config.settings.theme = "light";
        app.config.settings.language = c.language;
        app.config.settings.sidebar_collapsed = c.collapsed;
        page.render(app);
        page.follow_host_layout(c.collapsed);
        page.take_commands();
        // This probe still gets its answer, although a question follows from the click: the page
        // asks only after the closed menu has been painted. If it asked inside the click, the
        // answer would be stuck behind the dialog.
        choose(page, "c", c.item);
        // The page now waits in confirm(): nothing more is asked of it until
        // the dialogs are answered. The test sees them from its own main
        // loop, so none runs nested inside a dialog.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(step.question);
            GtkMessageDialog* dialog = nullptr;
            // The text is part of the condition because the dialog of the step before may still be
            // on screen for a moment. Taking any visible dialog could press the button of the old
            // one.
            ASSERT_TRUE(wait_until([&] {
                dialog = shown_dialog();
                return dialog != nullptr && dialog_text(dialog) == step.question;
            }));
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), page.window().gtk_window());
            EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
            EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), step.cancel);
            EXPECT_EQ(button_label(dialog, GTK_RESPONSE_ACCEPT), step.accept);
            // Enter alone keeps everything.
            ASSERT_NE(dialog_button(dialog, GTK_RESPONSE_CANCEL), nullptr);
            EXPECT_TRUE(
                gtk_widget_has_default(GTK_WIDGET(dialog_button(dialog, GTK_RESPONSE_CANCEL))));
            // The sidebar has its column back behind the dialog.
            EXPECT_TRUE(wait_until([&] {
                return gtk_widget_get_allocated_width(GTK_WIDGET(page.widget())) ==
                       static_cast<int>(c.collapsed ? kCollapsedWidth : kExpandedWidth);
            }));
            wait_drawn(dialog);
            const auto box = screen_box(GTK_WIDGET(dialog));
            const auto parent = screen_box(main_window);
            // Compares the centres of the two windows. With the main window at x 0 and 1240 wide
            // the centre is 620, so a dialog 400 wide has to begin at about x 220. The 2 pixels
            // allow for rounding odd sizes.
            EXPECT_NEAR(box[0] + box[2] / 2.0, parent[0] + parent[2] / 2.0, 2.0);
            EXPECT_NEAR(box[1] + box[3] / 2.0, parent[1] + parent[3] / 2.0, 2.0);
            EXPECT_LT(box[2], parent[2]);
            // One picture for each case, of the first question. The file is named after the case,
            // so case names have to stay unique or one picture replaces another.
            if (i == 0) {
                std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> shot(
                    screen_shot(), cairo_surface_destroy);
                if (shot) {
                    save_artifact(shot.get(), "sidebar_confirm_" + c.name + ".png");
                }
            }
            switch (step.answer) {
                case Answer::Accept:
                    gtk_button_clicked(dialog_button(dialog, GTK_RESPONSE_ACCEPT));
                    break;
                case Answer::Cancel:
                    gtk_button_clicked(dialog_button(dialog, GTK_RESPONSE_CANCEL));
                    break;
                // Closing the window gives neither of the two button responses. The case that uses
                // it expects no command, so it must count as a no.
                case Answer::CloseWindow:
                    gtk_window_close(GTK_WINDOW(dialog));
                    break;
            }
        }
        // The last dialog has to be gone before the page is asked again, as take_commands() sends
        // a probe that the page can answer only when confirm() has returned.
        ASSERT_TRUE(wait_until([] { return message_dialogs().empty(); }));
        if (!c.sent.empty()) {
            // Waits for the expected number of posts, because the removal is sent only after the
            // last answer has travelled back to the page. The comparison that follows settles once
            // more and would find a surplus one.
            ASSERT_TRUE(wait_until([&] { return page.posted().size() >= c.sent.size(); }));
        }
        EXPECT_EQ(page.take_commands(), c.sent);
    }
}

// A question still open when its view goes is answered no and its dialog closed.
TEST_F(SidebarPageTest, AQuestionOpenWhenTheViewGoesClosesWithIt) {
    auto& page = open();
    ASSERT_TRUE(page.ok());
    page.render(three_workspaces());
    page.take_commands();
    choose(page, "c", "Remove Workspace");
    ASSERT_TRUE(wait_until([] { return shown_dialog() != nullptr; }));
    // Destroys the view while the page is still waiting for its answer. The local reference page
    // must not be used from here on. TearDown finds page_ empty and leaves out its probes, which
    // would have no page to run in.
    page_.reset();
    // Lets pending GTK work finish, so a dialog whose closing is completed by the main loop is
    // really gone before the list of windows is read.
    drain_main_loop();
    EXPECT_TRUE(message_dialogs().empty());
}

}  // namespace
}  // namespace lumaret::testing
