// The window's own keys, the find bar and printing on real WebKit views.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/gtk/gtk_window.h"
#include "platform/gtk/web_view.h"
#include "platform/gtk/web_view_find.h"
#include "view_test_support.h"
#include "workspaces/registry.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::FixtureServer;
using lumaret::testing::kPassAllChannel;
using lumaret::testing::TempDir;
using lumaret::testing::wait_until;

// The strings fill the fields by position. In "{n} matches" the count replaces {n}, as in "3
// matches", while a single match has a text of its own.
const FindBarTexts kTexts{"Find in page",   "{n} matches", "1 match", "No matches",
                          "Previous match", "Next match",  "Close"};

TEST(KeyChords, AsAPageWouldNameThem) {
    lumaret::testing::ensure_gtk();
    struct Case {
        guint keyval;
        guint state;
        KeyChord expected;
    };
    // The three flags follow Control, Shift and Mod1, in that order. Mod2 must leave no trace:
    // keypad 1 with Mod1 and Mod2 gives the same chord as plain 1 with Mod1. Shift shows twice, in
    // its flag and in the capital N. Return yields an empty key name, while ä keeps its own
    // character.
    const Case cases[] = {
        {GDK_KEY_n, GDK_CONTROL_MASK, {"n", true, false, false}},
        {GDK_KEY_N, GDK_CONTROL_MASK | GDK_SHIFT_MASK, {"N", true, true, false}},
        {GDK_KEY_1, GDK_MOD1_MASK, {"1", false, false, true}},
        {GDK_KEY_KP_1, GDK_MOD1_MASK | GDK_MOD2_MASK, {"1", false, false, true}},
        {GDK_KEY_F1, 0, {"F1", false, false, false}},
        {GDK_KEY_F12, GDK_SHIFT_MASK, {"F12", false, true, false}},
        {GDK_KEY_Escape, 0, {"Escape", false, false, false}},
        {GDK_KEY_Return, 0, {"", false, false, false}},
        {GDK_KEY_adiaeresis, 0, {"ä", false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(gdk_keyval_name(c.keyval));
        GdkEventKey event{};
        event.type = GDK_KEY_PRESS;
        event.keyval = c.keyval;
        event.state = c.state;
        EXPECT_EQ(key_chord(event), c.expected);
    }
}

class WindowKeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        // The handler's result decides who gets the key: true keeps it in the window, false lets
        // it go on to the page. It records the chord first, so kept and passed keys both end up in
        // chords.
        window = lumaret::testing::open_mapped_window("keys", 900, 600, [this](const KeyChord& k) {
            chords.push_back(k);
            return k.ctrl && k.shift && k.key == "B";
        });
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        // The callbacks of the view and the window write into messages and chords, which are
        // declared last and so would be destroyed first. Resetting here ends both while those
        // vectors still exist, the view before the window that holds it.
        view.reset();
        window.reset();
    }

    void open(const std::string& uri) {
        WebViewSpec spec;
        spec.data_dir = dir / "EBWebView";
        spec.cache_dir = dir / "EBWebView" / "Cache";
        spec.user_scripts = {workspaces::ipc_definition_script()};
        spec.channel_scripts = {kPassAllChannel};
        // Starting at x 200, a width of 700 fills the rest of the 900 wide window. The key test
        // waits for "ready width 700:page", so the two numbers must change together.
        spec.bounds = Rect{200, 0, 700, 600};
        WebViewCallbacks cb;
        cb.message = [this](const std::string& m) { messages.push_back(m); };
        auto made = host.create_view(*window, spec, std::move(cb));
        ASSERT_TRUE(made.ok()) << made.error();
        view = std::move(made).value();
        view->load_uri(uri);
    }
    bool said(const std::string& m) const {
        return std::find(messages.begin(), messages.end(), m) != messages.end();
    }
    GdkWindow* gdk_window() { return gtk_widget_get_window(GTK_WIDGET(window->gtk_window())); }
    // A true result means that press and release were sent, not that a widget has handled them, so
    // tests wait for the effect afterwards. The release is skipped when the press fails.
    bool key(guint keyval, GdkModifierType mods) {
        return gdk_test_simulate_key(gdk_window(), -1, -1, keyval, mods, GDK_KEY_PRESS) &&
               gdk_test_simulate_key(gdk_window(), -1, -1, keyval, mods, GDK_KEY_RELEASE);
    }
    WebKitWebView* webkit_view() {
        WebKitWebView* found = nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(window->workspace_area()));
        for (GList* it = children; it != nullptr; it = it->next) {
            if (WEBKIT_IS_WEB_VIEW(it->data)) {
                found = WEBKIT_WEB_VIEW(it->data);
            }
        }
        g_list_free(children);
        return found;
    }

    // The find bar's field and count, found in the window's overlay.
    struct Bar {
        GtkWidget* frame = nullptr;
        GtkWidget* entry = nullptr;
        GtkWidget* count = nullptr;
    };
    // Walks down the widget tree and fills bar as it meets matching widgets. Only the container
    // branch descends, and a later match overwrites an earlier one.
    static void collect(GtkWidget* w, Bar& bar) {
        if (GTK_IS_SEARCH_ENTRY(w)) {
            bar.entry = w;
        } else if (GTK_IS_LABEL(w)) {
            bar.count = w;
        } else if (GTK_IS_CONTAINER(w)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList* it = children; it != nullptr; it = it->next) {
                collect(GTK_WIDGET(it->data), bar);
            }
            g_list_free(children);
        }
    }
    // Looks the bar up afresh on each call. Without a frame in the overlay all three pointers stay
    // null, which is how the tests see that no bar exists.
    Bar find_bar() {
        Bar bar;
        GList* children = gtk_container_get_children(GTK_CONTAINER(window->overlay()));
        for (GList* it = children; it != nullptr; it = it->next) {
            if (GTK_IS_FRAME(it->data)) {
                bar.frame = GTK_WIDGET(it->data);
                collect(bar.frame, bar);
            }
        }
        g_list_free(children);
        return bar;
    }
    std::string count_text(const Bar& bar) { return gtk_label_get_text(GTK_LABEL(bar.count)); }

    // Declared first, so it is destroyed last, after the view whose data and cache folders lie in
    // it.
    TempDir dir;
    std::unique_ptr<GtkMainWindow> window;
    GtkWebViewHost host;
    std::unique_ptr<WebView> view;
    std::vector<KeyChord> chords;
    std::vector<std::string> messages;
};

TEST_F(WindowKeysTest, TheWindowSeesEveryKeyBeforeThePageAndKeepsItsOwn) {
    FixtureServer server;
    open(server.page("webview_zoom.html", "name=page"));
    ASSERT_TRUE(wait_until([&] { return said("ready width 700:page"); }));
    window->present();
    ASSERT_TRUE(wait_until([&] { return window->is_active(); }));
    view->focus();
    // The plain a shows that keys reach the page at all; without it, the missing B could simply
    // mean a page without focus.
    ASSERT_TRUE(key(GDK_KEY_a, static_cast<GdkModifierType>(0)));
    ASSERT_TRUE(wait_until([&] { return said("key a:page"); }));
    ASSERT_TRUE(key(GDK_KEY_B, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    ASSERT_TRUE(key(GDK_KEY_c, static_cast<GdkModifierType>(0)));
    // Keys arrive in order: once the page has c, it would have had B.
    ASSERT_TRUE(wait_until([&] { return said("key c:page"); }));
    EXPECT_FALSE(said("key B ctrl:page"));
    const KeyChord b{"B", true, true, false};
    EXPECT_NE(std::find(chords.begin(), chords.end(), b), chords.end());
    EXPECT_NE(std::find(chords.begin(), chords.end(), KeyChord{"a", false, false, false}),
              chords.end());
}

TEST_F(WindowKeysTest, TheFindBarCountsMatchesAndEscClosesIt) {
    FixtureServer server;
    open(server.page("webview_find.html", ""));
    ASSERT_TRUE(wait_until([&] { return said("ready"); }));
    window->present();
    ASSERT_TRUE(wait_until([&] { return window->is_active(); }));
    EXPECT_EQ(find_bar().frame, nullptr);
    view->show_find_bar(kTexts);
    Bar bar = find_bar();
    ASSERT_NE(bar.frame, nullptr);
    ASSERT_NE(bar.entry, nullptr);
    ASSERT_NE(bar.count, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(bar.frame));
    ASSERT_TRUE(wait_until([&] { return gtk_widget_has_focus(bar.entry); }));
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(bar.entry)), "Find in page");

    struct Case {
        const char* text;
        const char* count;
    };
    // The count comes in after the search has run, hence the wait. Neighbouring cases expect
    // different counts, so a count left over from the previous text cannot satisfy the next wait.
    // Keep that when adding cases.
    for (const Case& c : {Case{"apple", "3 matches"}, Case{"banana", "1 match"},
                          Case{"cherry", "No matches"}, Case{"APPLE PIE", "1 match"}}) {
        SCOPED_TRACE(c.text);
        gtk_entry_set_text(GTK_ENTRY(bar.entry), c.text);
        ASSERT_TRUE(wait_until([&] { return count_text(bar) == c.count; })) << count_text(bar);
    }

    // Esc in the field closes the bar and gives the page the keys again.
    ASSERT_TRUE(key(GDK_KEY_Escape, static_cast<GdkModifierType>(0)));
    ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_visible(bar.frame); }));
    ASSERT_TRUE(wait_until([&] { return gtk_widget_has_focus(GTK_WIDGET(webkit_view())); }));

    // Opened again, the field holds the last search, selected; hiding the
    // view (another workspace shown) closes it.
    view->show_find_bar(kTexts);
    EXPECT_TRUE(gtk_widget_get_visible(bar.frame));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(bar.entry)), "APPLE PIE");
    view->set_visible(false);
    EXPECT_FALSE(gtk_widget_get_visible(bar.frame));

    // A view that goes takes its bar with it.
    view.reset();
    // The overlay has to be asked again, since the pointers in bar may refer to destroyed widgets
    // once the view is gone.
    EXPECT_EQ(find_bar().frame, nullptr);
}

TEST(FindBarTexts, CountsInTheInterfacesWords) {
    const FindBarTexts vi{
        "Tìm trong trang", "{n} kết quả", "1 kết quả", "Không tìm thấy", "", "", ""};
    // No value means there is no count to show and gives no text, which differs from a search that
    // found zero. 12 goes through the pattern and becomes "12 kết quả".
    EXPECT_EQ(find_matches_text(vi, std::nullopt), "");
    EXPECT_EQ(find_matches_text(vi, 0u), "Không tìm thấy");
    EXPECT_EQ(find_matches_text(vi, 1u), "1 kết quả");
    EXPECT_EQ(find_matches_text(vi, 12u), "12 kết quả");
}

GtkWidget* shown_print_dialog() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        // The visibility test makes a dialog that is hidden but not yet destroyed count as gone.
        if (GTK_IS_PRINT_UNIX_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            found = GTK_WIDGET(l->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

TEST_F(WindowKeysTest, PrintingAsksTheDesktopsDialogWhileTheLoopGoesOn) {
    FixtureServer server;
    open(server.page("webview_find.html", ""));
    ASSERT_TRUE(wait_until([&] { return said("ready"); }));
    view->print();
    // print() came back at once; the dialog shows while the loop runs.
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] { return (dialog = shown_print_dialog()) != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window->gtk_window());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // gtk_dialog_response runs the handlers before it returns, so the dialog must be gone here
    // without another turn of the loop.
    EXPECT_EQ(shown_print_dialog(), nullptr);

    // The view may be gone when the answer comes: nothing is printed then.
    view->print();
    ASSERT_TRUE(wait_until([&] { return (dialog = shown_print_dialog()) != nullptr; }));
    view.reset();
    // The dialog outlives the view that asked for it, so its response handler has to cope with a
    // missing view and still close the dialog.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    EXPECT_EQ(shown_print_dialog(), nullptr);
}

}  // namespace
}  // namespace lumaret::platform
