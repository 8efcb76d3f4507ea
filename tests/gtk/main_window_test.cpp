/*
 * Checks GtkMainWindow on a live GDK display, mostly through a fixture that builds a window from a
 * WindowSpec and records the event kinds it reports. A test adjusts the spec, calls create(), acts
 * through the window's own methods or raw GTK calls, and then waits for the state or event it
 * expects. Sizes and positions go in unscaled and are expected back multiplied by the GTK scale
 * factor. Where events are counted after an action, the list is cleared just before it, so earlier
 * events cannot satisfy the check.
 */
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "platform/gtk/gtk_window.h"
#include "view_test_support.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::drain_main_loop;
using lumaret::testing::wait_until;

// The event callback captures this fixture, so the window must not outlive it; tests keep the
// window in a local, which is destroyed before the fixture is.
class MainWindowTest : public ::testing::Test {
  protected:
    // The default size lies above the minimum in both directions, so a test that changes nothing
    // sees 900 by 600 without clamping.
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        spec.title = "Lumaret Web";
        spec.min_width = 780;
        spec.min_height = 520;
        spec.width = 900;
        spec.height = 600;
    }

    // Gives the caller a window that has been waited on until mapped, or null after recording a
    // failure, so tests follow it with ASSERT_TRUE. Changes to spec count only if made before this
    // call.
    std::unique_ptr<GtkMainWindow> create() {
        auto window =
            GtkMainWindow::create(spec, [this](WindowEventKind kind) { events.push_back(kind); });
        EXPECT_TRUE(window.ok());
        if (!window.ok()) {
            return nullptr;
        }
        auto w = std::move(window).value();
        // A timeout here is recorded as a failure, but the window is still returned.
        EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }));
        return w;
    }

    size_t count(WindowEventKind kind) const {
        return static_cast<size_t>(std::count(events.begin(), events.end(), kind));
    }

    WindowSpec spec;
    std::vector<WindowEventKind> events;
};

// Widened to 64 bits for the products in the tests: at scale 2, a requested width of 900 is
// expected from client_size() as 1800.
int64_t scale_of(GtkMainWindow& w) {
    return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
}

TEST_F(MainWindowTest, CreatesVisibleWindowWithTitleSizeAndPosition) {
    spec.position = PhysicalPoint{40, 30};
    auto w = create();
    ASSERT_TRUE(w);
    EXPECT_STREQ(gtk_window_get_title(w->gtk_window()), "Lumaret Web");
    EXPECT_TRUE(w->is_visible());
    EXPECT_FALSE(w->is_minimized());
    EXPECT_FALSE(w->is_maximized());
    const int64_t s = scale_of(*w);
    EXPECT_EQ(w->scale_factor(), static_cast<double>(s));
    // The final size may settle after mapping, hence the wait on the width; the height is then
    // read without another wait.
    ASSERT_TRUE(wait_until([&] { return w->client_size().width == 900 * s; }));
    EXPECT_EQ(w->client_size().height, 600 * s);
    // Without a window manager the frame is where it was asked to be.
    EXPECT_EQ(w->outer_position().x, 40 * s);
    EXPECT_EQ(w->outer_position().y, 30 * s);
}

TEST_F(MainWindowTest, DefaultSizeBelowMinimumIsRaisedToIt) {
    spec.width = 300;
    spec.height = 200;
    auto w = create();
    ASSERT_TRUE(w);
    const int64_t s = scale_of(*w);
    // GTK gives an unallocated widget a size of 1 by 1, so a larger width means a real size has
    // arrived. Waiting for 780 itself would turn a wrong size into a bare timeout instead of
    // showing the value.
    ASSERT_TRUE(wait_until([&] { return w->client_size().width > 1; }));
    EXPECT_EQ(w->client_size().width, 780 * s);
    EXPECT_EQ(w->client_size().height, 520 * s);
}

TEST_F(MainWindowTest, ResizeReportsResizedAndNewClientSize) {
    auto w = create();
    ASSERT_TRUE(w);
    const int64_t s = scale_of(*w);
    ASSERT_TRUE(wait_until([&] { return w->client_size().width == 900 * s; }));
    // Events left over from creation must be delivered before the list is cleared, or one of them
    // could pass for the result of the resize below.
    drain_main_loop();
    events.clear();

    gtk_window_resize(w->gtk_window(), 1000, 700);
    ASSERT_TRUE(wait_until([&] { return count(WindowEventKind::Resized) > 0; }));
    ASSERT_TRUE(wait_until([&] { return w->client_size().width == 1000 * s; }));
    EXPECT_EQ(w->client_size().height, 700 * s);

    // The minimum inner size holds against a smaller request.
    events.clear();
    gtk_window_resize(w->gtk_window(), 400, 300);
    ASSERT_TRUE(wait_until([&] { return count(WindowEventKind::Resized) > 0; }));
    EXPECT_EQ(w->client_size().width, 780 * s);
    EXPECT_EQ(w->client_size().height, 520 * s);
}

TEST_F(MainWindowTest, MoveReportsMovedAndNewPosition) {
    // Starts away from the target so that the move to 120, 90 is a real change with something to
    // report.
    spec.position = PhysicalPoint{10, 10};
    auto w = create();
    ASSERT_TRUE(w);
    const int64_t s = scale_of(*w);
    drain_main_loop();
    events.clear();
    gtk_window_move(w->gtk_window(), 120, 90);
    ASSERT_TRUE(wait_until([&] { return count(WindowEventKind::Moved) > 0; }));
    EXPECT_EQ(w->outer_position().x, 120 * s);
    EXPECT_EQ(w->outer_position().y, 90 * s);
    EXPECT_EQ(count(WindowEventKind::Resized), 0u);
}

TEST_F(MainWindowTest, CloseRequestIsReportedAndWindowStays) {
    auto w = create();
    ASSERT_TRUE(w);
    drain_main_loop();
    events.clear();
    // GTK handles this close request later, from the main loop, so the result has to be waited
    // for.
    gtk_window_close(w->gtk_window());
    ASSERT_TRUE(wait_until([&] { return count(WindowEventKind::CloseRequested) == 1; }));
    // Gives a destruction that might follow the event the chance to happen before the window is
    // checked.
    drain_main_loop();
    EXPECT_TRUE(w->is_visible());
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())));
    EXPECT_FALSE(gtk_widget_in_destruction(GTK_WIDGET(w->gtk_window())));
}

TEST_F(MainWindowTest, HideAndPresentChangeVisibilityAndFocus) {
    auto w = create();
    ASSERT_TRUE(w);
    w->present();
    ASSERT_TRUE(wait_until([&] { return w->is_active(); }));
    EXPECT_TRUE(wait_until([&] { return count(WindowEventKind::FocusGained) > 0; }));

    events.clear();
    w->hide();
    // Visibility and activity are read straight after hide(), with no main loop run between, so
    // both must change within the call. The FocusLost event may come later.
    EXPECT_FALSE(w->is_visible());
    EXPECT_FALSE(w->is_active());
    ASSERT_TRUE(wait_until([&] { return count(WindowEventKind::FocusLost) > 0; }));

    events.clear();
    w->present();
    EXPECT_TRUE(w->is_visible());
    ASSERT_TRUE(wait_until([&] { return w->is_active(); }));
    EXPECT_TRUE(wait_until([&] { return count(WindowEventKind::FocusGained) > 0; }));
}

TEST_F(MainWindowTest, HiddenWindowComesBackWhereItWas) {
    spec.position = PhysicalPoint{200, 150};
    auto w = create();
    ASSERT_TRUE(w);
    const auto before = w->outer_position();
    w->hide();
    drain_main_loop();
    w->present();
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }));
    drain_main_loop();
    EXPECT_EQ(w->outer_position().x, before.x);
    EXPECT_EQ(w->outer_position().y, before.y);
}

// The urgency flag as the window manager sees it: WM_HINTS' XUrgencyHint.
bool x_urgency_hint(GtkWindow* window) {
    // The GDK window exists only once the widget is realized; create() has waited for mapping,
    // which implies that.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    GdkAtom type{};
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gdk_window, gdk_atom_intern_static_string("WM_HINTS"), GDK_NONE, 0, 64,
                          FALSE, &type, &format, &length, &data) ||
        data == nullptr) {
        // A window without the property counts as not urgent, not as an error.
        return false;
    }
    // Format-32 properties come back as C longs; flags is the first one.
    const long flags = reinterpret_cast<long*>(data)[0];
    g_free(data);
    // Bit 8 is XUrgencyHint, so flags of 0x101 give true and 0x001 gives false.
    return (flags & (1L << 8)) != 0;
}

TEST_F(MainWindowTest, UrgentSetsAndClearsTheUrgencyHint) {
    auto w = create();
    ASSERT_TRUE(w);
    EXPECT_FALSE(x_urgency_hint(w->gtk_window()));
    w->set_urgent(true);
    // Makes the X server process the queued requests before the property is read back.
    gdk_display_sync(gdk_display_get_default());
    EXPECT_TRUE(x_urgency_hint(w->gtk_window()));
    w->set_urgent(false);
    gdk_display_sync(gdk_display_get_default());
    EXPECT_FALSE(x_urgency_hint(w->gtk_window()));
}

TEST_F(MainWindowTest, CreatedMaximizedReportsMaximized) {
    spec.maximized = true;
    auto w = create();
    ASSERT_TRUE(w);
    ASSERT_TRUE(wait_until([&] { return w->is_maximized(); }));
    EXPECT_FALSE(w->is_minimized());
}

TEST_F(MainWindowTest, DarkTitleBarSetsThePreferDarkSetting) {
    auto w = create();
    ASSERT_TRUE(w);
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w->gtk_window()));
    for (bool dark : {true, false, true}) {
        w->set_dark_title_bar(dark);
        // Starts as the opposite of the expected value, so a read that leaves it untouched fails
        // the check.
        gboolean value = !dark;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
        EXPECT_EQ(value != FALSE, dark);
    }
}

TEST_F(MainWindowTest, TitleAndIconCanChange) {
    icon::IconPixels icon;
    icon.size = 2;
    // Four RGBA pixels, row by row: red, green, blue, then one with alpha 40.
    icon.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 40};
    spec.icon = icon;
    auto w = create();
    ASSERT_TRUE(w);
    GdkPixbuf* first = gtk_window_get_icon(w->gtk_window());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(first), 2);
    const guchar* px = gdk_pixbuf_read_pixels(first);
    const int stride = gdk_pixbuf_get_rowstride(first);
    EXPECT_EQ(px[0], 255);
    // One row down, one 4-byte pixel across, then the fourth channel. The stride is queried
    // because pixbuf rows may be padded beyond 2 * 4 = 8 bytes.
    EXPECT_EQ(px[stride + 4 + 3], 40);  // bottom-right alpha

    icon::IconPixels other;
    other.size = 4;
    other.rgba.assign(4 * 4 * 4, 128);
    w->set_icon(other);
    ASSERT_NE(gtk_window_get_icon(w->gtk_window()), nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(gtk_window_get_icon(w->gtk_window())), 4);
    // A broken picture leaves the icon alone.
    icon::IconPixels broken;
    broken.size = 4;
    // A size of 4 calls for 4 * 4 * 4 = 64 bytes, and 3 are given.
    broken.rgba.assign(3, 0);
    w->set_icon(broken);
    EXPECT_EQ(gdk_pixbuf_get_width(gtk_window_get_icon(w->gtk_window())), 4);

    w->set_title("Lumaret Web (3)");
    EXPECT_STREQ(gtk_window_get_title(w->gtk_window()), "Lumaret Web (3)");
}

TEST_F(MainWindowTest, ChildrenArePlacedAtExactBounds) {
    auto w = create();
    ASSERT_TRUE(w);
    GtkWidget* workspace = gtk_drawing_area_new();
    GtkWidget* sidebar = gtk_drawing_area_new();
    // The two areas meet at x = 256 and together fill the window: 256 + 644 = 900.
    w->add_workspace_child(workspace, Rect{256, 0, 644, 600});
    w->add_sidebar_child(sidebar, Rect{0, 0, 256, 600});
    gtk_widget_show(workspace);
    gtk_widget_show(sidebar);
    auto allocation_is = [](GtkWidget* widget, const Rect& r) {
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        return a.x == r.x && a.y == r.y && a.width == static_cast<int>(r.width) &&
               a.height == static_cast<int>(r.height);
    };
    EXPECT_TRUE(wait_until([&] { return allocation_is(workspace, Rect{256, 0, 644, 600}); }));
    EXPECT_TRUE(wait_until([&] { return allocation_is(sidebar, Rect{0, 0, 256, 600}); }));

    // Modal open: the sidebar covers the whole window.
    place_view_widget(sidebar, Rect{0, 0, 900, 600});
    place_view_widget(workspace, Rect{72, 0, 828, 600});
    EXPECT_TRUE(wait_until([&] { return allocation_is(sidebar, Rect{0, 0, 900, 600}); }));
    EXPECT_TRUE(wait_until([&] { return allocation_is(workspace, Rect{72, 0, 828, 600}); }));

    // Children as big as the window do not stop it from shrinking.
    gtk_window_resize(w->gtk_window(), 800, 540);
    const int64_t s = scale_of(*w);
    EXPECT_TRUE(wait_until([&] { return w->client_size().width == 800 * s; }));
}

TEST_F(MainWindowTest, DestroyingTheWindowLeavesChildrenToTheirOwners) {
    auto w = create();
    ASSERT_TRUE(w);
    GtkWidget* child = gtk_drawing_area_new();
    // Turns the floating reference into one owned by the test. Otherwise the container would take
    // it over, and the child could be freed along with the window.
    g_object_ref_sink(child);
    w->add_workspace_child(child, Rect{0, 0, 10, 10});
    // Kept for comparing addresses after the reset; it must not be dereferenced then.
    GtkWindow* raw = w->gtk_window();
    w.reset();
    GList* toplevels = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_find(toplevels, raw), nullptr);
    g_list_free(toplevels);
    EXPECT_EQ(gtk_widget_get_parent(child), nullptr);
    EXPECT_FALSE(gtk_widget_in_destruction(child));
    g_object_unref(child);
}

TEST(WindowFactoryTest, CreatesAMainWindow) {
    lumaret::testing::ensure_gtk();
    GtkWindowFactory factory;
    WindowSpec spec;
    spec.title = "factory";
    spec.width = 800;
    spec.height = 600;
    auto window = factory.create_main_window(spec, [](WindowEventKind) {});
    ASSERT_TRUE(window.ok());
    // Borrowed from the result, which keeps ownership; the cast also proves which implementation
    // the factory chose.
    auto* gtk = dynamic_cast<GtkMainWindow*>(window.value().get());
    ASSERT_NE(gtk, nullptr);
    EXPECT_STREQ(gtk_window_get_title(gtk->gtk_window()), "factory");
}

}  // namespace
}  // namespace lumaret::platform
