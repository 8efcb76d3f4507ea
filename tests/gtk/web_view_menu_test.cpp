// Context menus and the spell checker of real WebKit views, asked for with
// real pointer events.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/web_view.h"
#include "view_test_support.h"
#include "workspaces/context_menu.h"
#include "workspaces/registry.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::FixtureServer;
using lumaret::testing::TempDir;
using lumaret::testing::wait_until;

const std::string kIpcScript = workspaces::ipc_definition_script();
using lumaret::testing::kPassAllChannel;

// Where the fixture page (webview_menu.html) puts what, in view pixels.
struct Point {
    int x;
    int y;
};
constexpr Point kOnLink{40, 25};
constexpr Point kOnImage{350, 50};
constexpr Point kOnText{40, 175};  // the first typed word
constexpr Point kOnNothing{700, 500};

// One menu as WebKit was left to show it.
struct ShownItem {
    WebKitContextMenuAction action;
    std::string label;
};

std::string item_label(WebKitContextMenuItem* item) {
    // The 4.1 API names an item's text only through its GtkAction.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    const char* label = action != nullptr ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return label != nullptr ? label : "";
}

// Every context menu WebKit asks about (an emission hook runs before any
// handler), and what is left of it once the view has answered.
class MenuProbe {
  public:
    explicit MenuProbe(WebKitWebView* view) {
        signal_ = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
        hook_ = g_signal_add_emission_hook(signal_, 0, &MenuProbe::on_emission, this, nullptr);
        // After the view's own handler: reached only when the view lets a
        // menu show. Answered TRUE, so the test never grabs the pointer.
        shown_handler_ = SignalConnection(view, "context-menu", G_CALLBACK(on_shown), this);
    }
    ~MenuProbe() { g_signal_remove_emission_hook(signal_, hook_); }
    MenuProbe(const MenuProbe&) = delete;
    MenuProbe& operator=(const MenuProbe&) = delete;

    size_t asked = 0;
    std::vector<std::vector<ShownItem>> shown;
    // The program's items of the last menu shown, to be picked.
    std::vector<GObjectPtr<GObject>> actions;

  private:
    static gboolean on_emission(GSignalInvocationHint*, guint, const GValue*, gpointer self) {
        ++static_cast<MenuProbe*>(self)->asked;
        return TRUE;
    }
    static gboolean on_shown(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                             WebKitHitTestResult*, gpointer data) {
        auto* self = static_cast<MenuProbe*>(data);
        std::vector<ShownItem> items;
        self->actions.clear();
        for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
            if (webkit_context_menu_item_is_separator(item)) {
                items.push_back({WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, "-"});
                continue;
            }
            items.push_back({webkit_context_menu_item_get_stock_action(item), item_label(item)});
            if (GAction* action = webkit_context_menu_item_get_gaction(item);
                action != nullptr && webkit_context_menu_item_get_stock_action(item) ==
                                         WEBKIT_CONTEXT_MENU_ACTION_CUSTOM) {
                self->actions.push_back(GObjectPtr<GObject>::ref(G_OBJECT(action)));
            }
        }
        self->shown.push_back(std::move(items));
        return TRUE;
    }

    guint signal_ = 0;
    gulong hook_ = 0;
    SignalConnection shown_handler_;
};

// A menu popped up anywhere in the program.
bool a_menu_is_showing() {
    bool showing = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        showing = showing || (child != nullptr && GTK_IS_MENU(child) &&
                              gtk_widget_get_mapped(GTK_WIDGET(it->data)));
    }
    g_list_free(toplevels);
    return showing;
}

std::vector<WebKitContextMenuAction> actions_of(const std::vector<ShownItem>& items) {
    std::vector<WebKitContextMenuAction> out;
    for (const auto& item : items) {
        out.push_back(item.action);
    }
    return out;
}

// The text field of the fixture page, in view pixels.
constexpr int kTextTop = 150;
constexpr int kTextBottom = 250;
constexpr int kTextRight = 600;

// Pixels of the spell checker's red underlines in the text field, as the
// view last painted it; nullopt when no snapshot could be had.
std::optional<size_t> spelling_marks(WebKitWebView* view) {
    struct Shot {
        cairo_surface_t* surface = nullptr;
        bool done = false;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            s->done = true;
        },
        &shot);
    if (!lumaret::testing::wait_until([&] { return shot.done; }) || shot.surface == nullptr) {
        return std::nullopt;
    }
    cairo_surface_flush(shot.surface);
    const unsigned char* data = cairo_image_surface_get_data(shot.surface);
    const int stride = cairo_image_surface_get_stride(shot.surface);
    const int width = std::min(cairo_image_surface_get_width(shot.surface), kTextRight);
    const int height = std::min(cairo_image_surface_get_height(shot.surface), kTextBottom);
    size_t marks = 0;
    for (int y = kTextTop; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t pixel = 0;
            std::memcpy(&pixel, data + y * stride + x * 4, sizeof pixel);
            const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
            marks += r > 180 && g < 100 && b < 100 ? 1 : 0;
        }
    }
    cairo_surface_destroy(shot.surface);
    return marks;
}

size_t count_of(const std::vector<ShownItem>& items, WebKitContextMenuAction action) {
    return static_cast<size_t>(std::count_if(
        items.begin(), items.end(), [&](const ShownItem& i) { return i.action == action; }));
}

std::string read_fixture(const std::string& name) {
    std::ifstream in(lumaret::testing::fixture_dir() / "site" / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class WebViewMenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        window = lumaret::testing::open_mapped_window("menus", 900, 600);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        view.reset();
        window.reset();
    }

    WebViewSpec spec(ViewLayer layer) {
        WebViewSpec s;
        s.layer = layer;
        s.data_dir = dir.path() / "EBWebView";
        s.cache_dir = dir.path() / "EBWebView" / "Cache";
        s.user_scripts = {kIpcScript};
        s.channel_scripts = {kPassAllChannel};
        // The whole window, as the sidebar is while a modal is open.
        s.bounds = Rect{0, 0, 900, 600};
        return s;
    }

    WebViewCallbacks callbacks(const workspaces::MenuPolicy& policy) {
        WebViewCallbacks cb;
        cb.message = [this](const std::string& m) { messages.push_back(m); };
        cb.allow_navigation = [this](const std::string& url, bool) {
            asked_navigation.push_back(url);
            // As the sidebar's and the chat pages' policies both answer.
            return url == "about:blank" || url.rfind("data:", 0) == 0 ||
                   url.rfind(server.origin(), 0) == 0;
        };
        cb.load_committed = [this](const std::string&) { ++commits; };
        cb.context_menu = [this, policy](const std::vector<MenuAction>& stock,
                                         const MenuTarget& target) {
            last_stock.clear();
            for (MenuAction a : stock) {
                last_stock.push_back(static_cast<int>(a));
            }
            return workspaces::context_menu_items(stock, target, policy);
        };
        cb.open_in_browser = [this](const std::string& uri) { opened.push_back(uri); };
        return cb;
    }

    void open(const WebViewSpec& s, const workspaces::MenuPolicy& policy) {
        auto created = host.create_view(*window, s, callbacks(policy));
        ASSERT_TRUE(created.ok()) << created.error();
        view = std::move(created).value();
        widget = find_widget(s.layer);
        ASSERT_NE(widget, nullptr);
        probe = std::make_unique<MenuProbe>(widget);
    }

    WebKitWebView* find_widget(ViewLayer layer) {
        GtkWidget* container =
            layer == ViewLayer::Sidebar ? window->overlay() : window->workspace_area();
        GList* children = gtk_container_get_children(GTK_CONTAINER(container));
        WebKitWebView* found = nullptr;
        for (GList* it = children; it != nullptr; it = it->next) {
            if (WEBKIT_IS_WEB_VIEW(it->data)) {
                found = WEBKIT_WEB_VIEW(it->data);
            }
        }
        g_list_free(children);
        return found;
    }

    bool has_message(const std::string& m) const {
        return std::find(messages.begin(), messages.end(), m) != messages.end();
    }

    // Runs a page function and waits for the message it answers with.
    void call_page(const std::string& script, const std::string& answer) {
        messages.clear();
        view->run_script(script);
        ASSERT_TRUE(wait_until([&] { return has_message(answer); })) << script;
    }

    // A right click, sent again while it reaches no one (a view just shown
    // may drop it); returns once WebKit has asked about its menu.
    void right_click(Point at) {
        GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
        const size_t before = probe->asked;
        bool asked = false;
        for (int attempt = 0; attempt < 5 && !asked; ++attempt) {
            ASSERT_TRUE(gdk_test_simulate_button(
                target, at.x, at.y, 3, static_cast<GdkModifierType>(0), GDK_BUTTON_PRESS));
            ASSERT_TRUE(gdk_test_simulate_button(
                target, at.x, at.y, 3, static_cast<GdkModifierType>(0), GDK_BUTTON_RELEASE));
            asked = wait_until([&] { return probe->asked > before; }, std::chrono::seconds(4));
        }
        ASSERT_TRUE(asked) << "no menu was asked for at " << at.x << "," << at.y;
        lumaret::testing::drain_main_loop();
    }

    FixtureServer server;
    TempDir dir;
    std::unique_ptr<GtkMainWindow> window;
    GtkWebViewHost host;
    std::unique_ptr<WebView> view;
    WebKitWebView* widget = nullptr;
    std::unique_ptr<MenuProbe> probe;
    std::vector<std::string> messages;
    std::vector<std::string> asked_navigation;
    std::vector<std::string> opened;
    std::vector<int> last_stock;  // the engine's items of the latest menu, for failures
    int commits = 0;
};

workspaces::MenuPolicy sidebar_policy() {
    workspaces::MenuPolicy p;
    p.sidebar = true;
    return p;
}

TEST_F(WebViewMenuTest, SidebarViewNeverShowsAMenu) {
    auto s = spec(ViewLayer::Sidebar);
    s.program_page_only = true;
    s.developer_tools = true;  // not even where the engine would offer its tools
    ASSERT_NO_FATAL_FAILURE(open(s, sidebar_policy()));
    view->load_html(read_fixture("webview_menu.html"));
    ASSERT_TRUE(wait_until([&] { return has_message("ready"); }));
    ASSERT_NO_FATAL_FAILURE(call_page("typeWords('Helllo wrold ')", "typed"));

    struct Case {
        const char* name;
        Point at;
    };
    for (const Case& c : {Case{"empty space", kOnNothing}, Case{"link", kOnLink},
                          Case{"image", kOnImage}, Case{"text field", kOnText}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(right_click(c.at));
        EXPECT_TRUE(probe->shown.empty());
        EXPECT_FALSE(a_menu_is_showing());
    }
}

// Every decision WebKit asks for, as it asks (before any handler answers).
class PolicyProbe {
  public:
    PolicyProbe() {
        signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        hook_ = g_signal_add_emission_hook(signal_, 0, &PolicyProbe::on_emission, this, nullptr);
    }
    ~PolicyProbe() { g_signal_remove_emission_hook(signal_, hook_); }
    PolicyProbe(const PolicyProbe&) = delete;
    PolicyProbe& operator=(const PolicyProbe&) = delete;

    std::vector<WebKitNavigationType> navigations;

  private:
    static gboolean on_emission(GSignalInvocationHint*, guint n, const GValue* values,
                                gpointer self) {
        if (n < 3 ||
            g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return TRUE;
        }
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
        static_cast<PolicyProbe*>(self)->navigations.push_back(
            webkit_navigation_action_get_navigation_type(
                webkit_navigation_policy_decision_get_navigation_action(decision)));
        return TRUE;
    }
    guint signal_ = 0;
    gulong hook_ = 0;
};

// What a menu's Reload (or a key, or the page) would do to the sidebar: it
// must never replace the program's page.
TEST_F(WebViewMenuTest, SidebarPageIsNeverReplacedButByTheProgram) {
    auto s = spec(ViewLayer::Sidebar);
    s.program_page_only = true;
    ASSERT_NO_FATAL_FAILURE(open(s, sidebar_policy()));
    PolicyProbe policy;
    int starts = 0;
    SignalConnection load(widget, "load-changed",
                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                              *static_cast<int*>(count) += event == WEBKIT_LOAD_STARTED ? 1 : 0;
                          }),
                          &starts);
    const std::string page =
        "<!doctype html><title>ours</title><script>window.__marker = String(Math.random());"
        "window.addEventListener('load', () => window.ipc.postMessage('ready'));</script>";
    view->load_html(page);
    ASSERT_TRUE(wait_until([&] { return has_message("ready") && commits == 1; }));
    messages.clear();
    view->run_script("window.ipc.postMessage('marker:' + window.__marker)");
    ASSERT_TRUE(wait_until([&] { return !messages.empty(); }));
    const std::string marker = messages.back();
    ASSERT_EQ(marker.rfind("marker:", 0), 0u);

    struct Case {
        const char* name;
        std::function<void()> attempt;
        WebKitNavigationType kind;
    };
    const std::vector<Case> cases = {
        {"the engine's reload", [&] { webkit_web_view_reload(widget); },
         WEBKIT_NAVIGATION_TYPE_RELOAD},
        {"a reload past the cache", [&] { webkit_web_view_reload_bypass_cache(widget); },
         WEBKIT_NAVIGATION_TYPE_RELOAD},
        {"the page's reload", [&] { view->run_script("location.reload()"); },
         WEBKIT_NAVIGATION_TYPE_RELOAD},
        {"the page's own inline page",
         [&] { view->run_script("location.href = 'data:text/html,<title>theirs</title>'"); },
         WEBKIT_NAVIGATION_TYPE_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t asked = policy.navigations.size();
        const int starts_before = starts;
        c.attempt();
        ASSERT_TRUE(wait_until([&] { return policy.navigations.size() > asked; }));
        EXPECT_EQ(policy.navigations.back(), c.kind);
        // The answer went out inside the question; a load it let start
        // would be reported before this script's answer comes back.
        messages.clear();
        view->run_script("window.ipc.postMessage('marker:' + window.__marker)");
        ASSERT_TRUE(wait_until([&] { return !messages.empty(); }));
        EXPECT_EQ(messages.back(), marker);
        EXPECT_EQ(starts, starts_before);
        EXPECT_EQ(commits, 1);
    }
    // The page's address was still put to the policy (to be opened
    // outside), and refused though the policy keeps inline pages.
    ASSERT_FALSE(asked_navigation.empty());
    EXPECT_EQ(asked_navigation.back(), "data:text/html,<title>theirs</title>");

    // The program's own load still goes through.
    view->load_html(page);
    ASSERT_TRUE(wait_until([&] { return commits == 2; }));
}

workspaces::MenuPolicy chat_policy(bool developer_tools) {
    workspaces::MenuPolicy p;
    p.developer_tools = developer_tools;
    return p;
}

TEST_F(WebViewMenuTest, ChatPageMenuHoldsOnlyTheKeptItems) {
    using Items = std::vector<WebKitContextMenuAction>;
    constexpr auto Sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    constexpr auto Inspect = WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT;
    for (const bool test_build : {false, true}) {
        SCOPED_TRACE(test_build ? "test build" : "shipped");
        view.reset();
        probe.reset();
        messages.clear();
        opened.clear();
        auto s = spec(ViewLayer::Workspace);
        s.spell_languages = {"en_US"};
        s.developer_tools = test_build;
        ASSERT_NO_FATAL_FAILURE(open(s, chat_policy(test_build)));
        view->load_uri(server.page("webview_menu.html"));
        ASSERT_TRUE(wait_until([&] { return has_message("ready"); }));

        auto with_tools = [&](Items items) {
            if (test_build) {
                if (!items.empty()) {
                    items.push_back(Sep);
                }
                items.push_back(Inspect);
            }
            return items;
        };
        struct Case {
            const char* name;
            Point at;
            Items kept;  // empty: no menu at all
        };
        const std::vector<Case> cases = {
            {"empty space", kOnNothing, with_tools({})},
            {"link", kOnLink,
             with_tools({WEBKIT_CONTEXT_MENU_ACTION_CUSTOM,
                         WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD})},
            {"image", kOnImage,
             with_tools({WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
                         WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD})},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t shown = probe->shown.size();
            ASSERT_NO_FATAL_FAILURE(right_click(c.at));
            if (c.kept.empty()) {
                EXPECT_EQ(probe->shown.size(), shown);
                EXPECT_FALSE(a_menu_is_showing());
                continue;
            }
            ASSERT_EQ(probe->shown.size(), shown + 1);
            EXPECT_EQ(actions_of(probe->shown.back()), c.kept);
        }

        // The link's item opens the link outside, in the desktop's browser.
        right_click(kOnLink);
        ASSERT_FALSE(probe->shown.empty());
        EXPECT_EQ(probe->shown.back().front().label, "Open Link in Browser");
        ASSERT_EQ(probe->actions.size(), 1u);
        g_action_activate(G_ACTION(probe->actions.front().get()), nullptr);
        EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/outside"});

        // A misspelt word in a text field: the checker's guesses, then
        // editing, nothing else.
        ASSERT_NO_FATAL_FAILURE(call_page("typeWords('Helllo wrold ')", "typed"));
        right_click(kOnText);
        ASSERT_FALSE(probe->shown.empty());
        const auto& menu = probe->shown.back();
        EXPECT_GE(count_of(menu, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS), 1u);
        EXPECT_EQ(count_of(menu, WEBKIT_CONTEXT_MENU_ACTION_CUT), 1u);
        EXPECT_EQ(count_of(menu, WEBKIT_CONTEXT_MENU_ACTION_COPY), 1u);
        EXPECT_EQ(count_of(menu, WEBKIT_CONTEXT_MENU_ACTION_PASTE), 1u);
        EXPECT_EQ(count_of(menu, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL), 1u);
        const Items allowed = {Sep,
                               WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                               WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
                               WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
                               WEBKIT_CONTEXT_MENU_ACTION_CUT,
                               WEBKIT_CONTEXT_MENU_ACTION_COPY,
                               WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                               WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                               test_build ? Inspect : Sep};
        for (const auto& item : menu) {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), item.action), allowed.end())
                << "offered: " << item.action << " " << item.label;
        }
        EXPECT_NE(menu.front().action, Sep);
        EXPECT_NE(menu.back().action, Sep);
    }
}

// The spell checker of a chat page's text field, switched on and off while
// the page is open, with the dictionaries Debian's hunspell packages give:
// in a view made with it on, and in one made with it off. What the user sees
// of it is the underline of a misspelt word; in a view made with it on, the
// menu's guesses follow the switch too.
TEST_F(WebViewMenuTest, MisspeltWordIsReportedByTheSpellChecker) {
    lumaret::testing::LogCapture log;
    const std::vector<std::string> both = {"vi_VN", "en_US"};
    struct Step {
        const char* name;
        std::vector<std::string> languages;
    };
    struct Start {
        const char* name;
        std::vector<std::string> languages;  // the view's when it is made
        std::vector<Step> steps;
        bool menu_guesses;  // whether the menu's guesses are looked at
    };
    const std::vector<Start> starts = {
        {"made on", both, {{"on", both}, {"off", {}}}, true},
        {"made off", {}, {{"off", {}}, {"on", both}, {"off", {}}, {"on again", both}}, false},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        view.reset();
        probe.reset();
        messages.clear();
        auto s = spec(ViewLayer::Workspace);
        s.spell_languages = start.languages;
        ASSERT_NO_FATAL_FAILURE(open(s, chat_policy(false)));
        WebKitWebContext* context = webkit_web_view_get_context(widget);
        EXPECT_NE(context, webkit_web_context_get_default());
        // The dictionaries open once the first page has come.
        view->load_uri(server.page("webview_menu.html"));
        ASSERT_TRUE(wait_until([&] { return has_message("ready"); }));
        EXPECT_EQ(webkit_web_context_get_spell_checking_enabled(context) != FALSE,
                  !start.languages.empty());
        if (!start.languages.empty()) {
            const gchar* const* loaded = webkit_web_context_get_spell_checking_languages(context);
            ASSERT_NE(loaded, nullptr);
            std::vector<std::string> names;
            for (const gchar* const* it = loaded; *it != nullptr; ++it) {
                names.emplace_back(*it);
            }
            EXPECT_EQ(names, both);
        }

        for (const Step& step : start.steps) {
            SCOPED_TRACE(step.name);
            const bool on = !step.languages.empty();
            view->set_spell_languages(step.languages);
            EXPECT_EQ(webkit_web_context_get_spell_checking_enabled(context) != FALSE, on);
            // Typed afresh: what the checker marked before keeps its marks.
            ASSERT_NO_FATAL_FAILURE(call_page("typeWords('Helllo wrold ')", "typed"));
            if (on) {
                EXPECT_TRUE(wait_until([&] { return spelling_marks(widget).value_or(0) > 0; }));
            }
            // The menu's round trip through the page, after which the page
            // has long marked what it would.
            right_click(kOnText);
            ASSERT_FALSE(probe->shown.empty());
            if (!on) {
                EXPECT_EQ(spelling_marks(widget), std::optional<size_t>(0));
            }
            if (!start.menu_guesses) {
                continue;
            }
            const auto& menu = probe->shown.back();
            std::vector<std::string> guesses;
            for (const auto& item : menu) {
                if (item.action == WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) {
                    guesses.push_back(item.label);
                }
            }
            if (on) {
                EXPECT_NE(std::find(guesses.begin(), guesses.end(), "Hello"), guesses.end())
                    << ::testing::PrintToString(guesses);
                EXPECT_EQ(count_of(menu, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING), 1u);
            } else {
                EXPECT_TRUE(guesses.empty()) << ::testing::PrintToString(guesses);
                EXPECT_EQ(count_of(menu, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING), 0u);
            }
        }
    }
    EXPECT_EQ(log.count(log::kPlatform, "spelling dictionary"), 0u);
}

// A dictionary that is not installed costs its underlines and one log line.
TEST_F(WebViewMenuTest, MissingDictionaryIsLoggedOnceAndTheOthersStillWork) {
    lumaret::testing::LogCapture log;
    auto s = spec(ViewLayer::Workspace);
    s.spell_languages = {"xx_XX", "en_US"};
    ASSERT_NO_FATAL_FAILURE(open(s, chat_policy(false)));
    view->set_spell_languages({"xx_XX", "en_US"});
    EXPECT_EQ(log.count(log::kPlatform, "No spelling dictionary for xx_XX"), 1u);
    view->load_uri(server.page("webview_menu.html"));
    ASSERT_TRUE(wait_until([&] { return has_message("ready"); }));
    ASSERT_NO_FATAL_FAILURE(call_page("typeWords('Helllo wrold ')", "typed"));
    right_click(kOnText);
    ASSERT_FALSE(probe->shown.empty());
    EXPECT_GE(count_of(probe->shown.back(), WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS), 1u);
}

}  // namespace
}  // namespace lumaret::platform
