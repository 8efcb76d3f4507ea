// Zoom keys and Ctrl+wheel on real WebKit views: caught before the page,
// reported, and applied to that view alone.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/gtk/gtk_window.h"
#include "platform/gtk/web_view.h"
#include "view_test_support.h"
#include "workspaces/registry.h"
#include "workspaces/zoom.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::FixtureServer;
using lumaret::testing::kPassAllChannel;
using lumaret::testing::TempDir;
using lumaret::testing::wait_until;

// One view and what it told; its zoom gestures are applied as the program
// applies them.
struct ZoomedView {
    std::vector<std::string> messages;
    std::vector<ZoomGesture> gestures;
    workspaces::ZoomState zoom;
    // The callbacks set in open() keep a reference to this struct, so it has to stay at one
    // address for as long as the view lives.
    std::unique_ptr<WebView> view;

    bool said(const std::string& m) const {
        return std::find(messages.begin(), messages.end(), m) != messages.end();
    }
    // rfind with start position 0 can match only at the very beginning, so a prefix found further
    // into a message does not count.
    bool said_starting(const std::string& prefix) const {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    }
};

// Each test gets a fresh 900x600 window. Input goes in through GDK, and results are read from two
// sides: what the page posts back as messages, and what zoom level the engine holds.
class WebViewZoomTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        window = lumaret::testing::open_mapped_window("zoom", 900, 600);
        ASSERT_NE(window, nullptr);
    }
    // The views sit inside the window's workspace area, so they go first and the window after
    // them.
    void TearDown() override {
        left.view.reset();
        right.view.reset();
        window.reset();
    }

    // Creates a view whose level and bookkeeping start from the same percent. The lambdas capture
    // v by reference, so v must outlive its view; the fixture's members do.
    void open(ZoomedView& v, const TempDir& dir, Rect bounds, int percent) {
        WebViewSpec spec;
        spec.data_dir = dir / "EBWebView";
        spec.cache_dir = dir / "EBWebView" / "Cache";
        spec.user_scripts = {workspaces::ipc_definition_script()};
        spec.channel_scripts = {kPassAllChannel};
        spec.bounds = bounds;
        spec.zoom_level = workspaces::zoom_factor(percent);
        // next_zoom counts on from this value, so it must agree with the level in the spec. For a
        // view opened at 150, leaving it at another percent would make the first gesture jump.
        v.zoom.percent = percent;
        WebViewCallbacks cb;
        cb.message = [&v](const std::string& m) { v.messages.push_back(m); };
        // The gesture is recorded and the new level set within one callback, so a test that sees
        // the gesture count grow can read the level straight away. The callback uses v.view, which
        // is filled only once create_view has returned.
        cb.zoom_gesture = [&v](const ZoomGesture& g) {
            v.gestures.push_back(g);
            v.zoom = workspaces::next_zoom(v.zoom, g);
            v.view->set_zoom_level(workspaces::zoom_factor(v.zoom.percent));
        };
        auto made = host.create_view(*window, spec, std::move(cb));
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller has
        // to check the view pointer itself.
        ASSERT_TRUE(made.ok()) << made.error();
        v.view = std::move(made).value();
    }

    // The engine's own idea of each view's zoom.
    std::vector<double> engine_levels() {
        // Asks the WebKit widgets directly instead of WebView::zoom_level(), skipping children
        // that are not web views. The tests compare the result with the left view first, which
        // relies on the container listing the views in the order they were created.
        std::vector<double> out;
        GList* children = gtk_container_get_children(GTK_CONTAINER(window->workspace_area()));
        for (GList* it = children; it != nullptr; it = it->next) {
            if (WEBKIT_IS_WEB_VIEW(it->data)) {
                out.push_back(webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(it->data)));
            }
        }
        // The caller owns the list cells but not the widgets in them, so only the list is freed.
        g_list_free(children);
        return out;
    }

    GdkWindow* gdk_window() { return gtk_widget_get_window(GTK_WIDGET(window->gtk_window())); }
    // True means that both events were sent, not that anything has handled them; tests wait for
    // the effect afterwards. If the press fails, no release is sent.
    bool key(guint keyval, GdkModifierType mods) {
        return gdk_test_simulate_key(gdk_window(), -1, -1, keyval, mods, GDK_KEY_PRESS) &&
               gdk_test_simulate_key(gdk_window(), -1, -1, keyval, mods, GDK_KEY_RELEASE);
    }
    // The keypad's 0 as a NumLock keyboard gives it: gdk_test_simulate_key
    // would add Shift to reach that level, which turns it back into Insert.
    void keypad_zero(GdkModifierType mods) {
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        // gdk_event_free drops a reference on the event's window, so the event needs one of its
        // own.
        event->key.window = GDK_WINDOW(g_object_ref(gdk_window()));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = mods;
        event->key.keyval = GDK_KEY_KP_0;
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        // The keycode comes from the first keymap entry that yields this keyval. Without an entry
        // it stays 0 and the event carries the keyval alone.
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                              GDK_KEY_KP_0, &keys, &n) &&
            n > 0) {
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        }
        g_free(keys);
        // An event built by hand has no device until one is set, so it is given the seat's
        // keyboard.
        gdk_event_set_device(
            event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        // Hands the event straight to GTK without a trip through the display server. Only a press
        // is delivered, with no release.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    // On X11 a wheel notch is a button click: 4 is up, 5 is down. The coordinates are relative to
    // the window and decide which view is hit: x 200 lies in the left one, x 700 in the right.
    bool wheel(int x, int y, guint button, GdkModifierType mods) {
        return gdk_test_simulate_button(gdk_window(), x, y, button, mods, GDK_BUTTON_PRESS) &&
               gdk_test_simulate_button(gdk_window(), x, y, button, mods, GDK_BUTTON_RELEASE);
    }

    std::unique_ptr<GtkMainWindow> window;
    GtkWebViewHost host;
    ZoomedView left;
    ZoomedView right;
};

TEST_F(WebViewZoomTest, ZoomKeysAndCtrlWheelZoomTheirOwnViewAndNeverReachThePage) {
    FixtureServer server;
    TempDir left_dir;
    TempDir right_dir;
    // Different starting levels make a gesture applied to the wrong view show up in the pair of
    // levels.
    open(left, left_dir, Rect{0, 0, 450, 600}, 100);
    open(right, right_dir, Rect{450, 0, 450, 600}, 150);
    ASSERT_TRUE(left.view && right.view);
    left.view->load_uri(server.page("webview_zoom.html", "name=left"));
    right.view->load_uri(server.page("webview_zoom.html", "name=right"));
    // The level given at creation holds from the first load: 450 px at
    // 150 % are 300 CSS pixels.
    ASSERT_TRUE(wait_until([&] {
        return left.said("ready width 450:left") && right.said("ready width 300:right");
    })) << ::testing::PrintToString(left.messages)
        << ::testing::PrintToString(right.messages);
    EXPECT_EQ(engine_levels(), (std::vector<double>{1.0, 1.5}));
    EXPECT_EQ(right.view->zoom_level(), 1.5);

    window->present();
    // Simulated keys need an active window, and the view needs focus within it, before the first
    // key is sent.
    ASSERT_TRUE(wait_until([&] { return window->is_active(); }));
    left.view->focus();
    // An ordinary key reaches the page, so one that does not was caught.
    ASSERT_TRUE(key(GDK_KEY_a, static_cast<GdkModifierType>(0)));
    ASSERT_TRUE(wait_until([&] { return left.said("key a:left"); }))
        << ::testing::PrintToString(left.messages);

    struct Press {
        guint keyval;
        GdkModifierType mods;
        double level;  // after it
    };
    const auto ctrl = GDK_CONTROL_MASK;
    // The levels build on each other, so the order matters. Each reset to 1.0 starts from 1.1, so
    // it has a visible effect, and the last press leaves the left view at 1.1 for the width and
    // wheel checks below.
    const Press presses[] = {
        {GDK_KEY_equal, ctrl, 1.1},
        {GDK_KEY_plus, static_cast<GdkModifierType>(ctrl | GDK_SHIFT_MASK), 1.2},
        {GDK_KEY_KP_Add, ctrl, 1.3},
        {GDK_KEY_minus, ctrl, 1.2},
        {GDK_KEY_KP_Subtract, ctrl, 1.1},
        {GDK_KEY_0, ctrl, 1.0},
        {GDK_KEY_KP_Add, ctrl, 1.1},
        // The keypad's 0 is 0 with NumLock on (Mod2 here), which the check
        // of the modifiers leaves aside.
        {GDK_KEY_KP_0, static_cast<GdkModifierType>(ctrl | GDK_MOD2_MASK), 1.0},
        {GDK_KEY_plus, static_cast<GdkModifierType>(ctrl | GDK_SHIFT_MASK), 1.1},
    };
    for (const auto& p : presses) {
        SCOPED_TRACE(gdk_keyval_name(p.keyval));
        const size_t before = left.gestures.size();
        if (p.keyval == GDK_KEY_KP_0) {
            keypad_zero(p.mods);
        } else {
            ASSERT_TRUE(key(p.keyval, p.mods));
        }
        ASSERT_TRUE(wait_until([&] { return left.gestures.size() > before; }));
        // One press and its release must give exactly one gesture.
        EXPECT_EQ(left.gestures.size(), before + 1);
        EXPECT_EQ(engine_levels(), (std::vector<double>{p.level, 1.5}));
    }
    // The page lays out at its new width (450 / 1.1) and never saw a key.
    ASSERT_TRUE(wait_until([&] { return left.said("width 409:left"); }))
        << ::testing::PrintToString(left.messages);
    // A key sent after them arrives after them: had the page seen one, it
    // would have said so by now.
    ASSERT_TRUE(key(GDK_KEY_b, static_cast<GdkModifierType>(0)));
    ASSERT_TRUE(wait_until([&] { return left.said("key b:left"); }));
    EXPECT_FALSE(left.said_starting("key Control")) << "(modifier presses are the page's)";
    // The page marks a key pressed with Ctrl by " ctrl" after its name, as in "key = ctrl:s", so
    // this covers all the zoom keys at once.
    for (const auto& m : left.messages) {
        EXPECT_EQ(m.find(" ctrl"), std::string::npos) << m;
    }
    EXPECT_TRUE(right.gestures.empty());
    EXPECT_EQ(right.view->zoom_level(), 1.5);

    // Ctrl+wheel up over the left view zooms it; the page neither scrolls
    // nor sees the wheel.
    const size_t before = left.gestures.size();
    ASSERT_TRUE(wheel(200, 300, 4, ctrl));
    ASSERT_TRUE(wait_until([&] { return left.gestures.size() > before; }));
    ASSERT_EQ(left.gestures.back().kind, ZoomGesture::Kind::Wheel);
    EXPECT_EQ(left.gestures.back().wheel_dy, -1);
    // One notch up takes the left view from 1.1 to 1.2, while the right keeps 1.5.
    EXPECT_EQ(engine_levels(), (std::vector<double>{1.2, 1.5}));
    // Down over the right view zooms that one out.
    ASSERT_TRUE(wheel(700, 300, 5, ctrl));
    ASSERT_TRUE(wait_until([&] { return !right.gestures.empty(); }));
    EXPECT_EQ(right.gestures.back().wheel_dy, 1);
    EXPECT_EQ(engine_levels(), (std::vector<double>{1.2, 1.4}));
    // Without Ctrl the wheel is the page's: it scrolls, zoom unchanged.
    ASSERT_TRUE(wheel(200, 300, 5, static_cast<GdkModifierType>(0)));
    ASSERT_TRUE(wait_until([&] { return left.said("scrolled:left"); }))
        << ::testing::PrintToString(left.messages);
    EXPECT_TRUE(left.said("wheel:left"));
    EXPECT_FALSE(left.said("wheel ctrl:left"));
    EXPECT_FALSE(right.said_starting("wheel"));
    EXPECT_EQ(engine_levels(), (std::vector<double>{1.2, 1.4}));
}

// The spec is built by hand because open() always sets zoom_gesture. With no zoom level given
// either, the view starts at 1.0, so the page reports the full 900 pixels.
TEST_F(WebViewZoomTest, WithoutAZoomCallbackThePageGetsTheKeys) {
    FixtureServer server;
    TempDir dir;
    WebViewSpec spec;
    spec.data_dir = dir / "EBWebView";
    spec.cache_dir = dir / "EBWebView" / "Cache";
    spec.user_scripts = {workspaces::ipc_definition_script()};
    spec.channel_scripts = {kPassAllChannel};
    spec.bounds = Rect{0, 0, 900, 600};
    WebViewCallbacks cb;
    cb.message = [this](const std::string& m) { left.messages.push_back(m); };
    auto made = host.create_view(*window, spec, std::move(cb));
    ASSERT_TRUE(made.ok());
    left.view = std::move(made).value();
    left.view->load_uri(server.page("webview_zoom.html", "name=s"));
    ASSERT_TRUE(wait_until([&] { return left.said("ready width 900:s"); }));
    window->present();
    ASSERT_TRUE(wait_until([&] { return window->is_active(); }));
    left.view->focus();
    ASSERT_TRUE(key(GDK_KEY_equal, GDK_CONTROL_MASK));
    ASSERT_TRUE(wait_until([&] { return left.said("key = ctrl:s"); }))
        << ::testing::PrintToString(left.messages);
    // The same key took the left view to 1.1 in the test above; here nothing acts on it, so the
    // level stays put.
    EXPECT_EQ(left.view->zoom_level(), 1.0);
}

}  // namespace
}  // namespace lumaret::platform
