/*
 * Runs the program's top-level GTK window. An overlay fills it, a GtkLayout inside the overlay
 * carries the workspace views, and sidebar views float above as overlay children placed from
 * rectangles stored on the widgets themselves. Signal handlers don't call the program's event
 * sink: they queue event kinds through post(), and flush_events() delivers them later from the
 * main loop. An event carries no values, so the sink has to ask the window for its current size,
 * position or scale. Key presses are the exception, answered on the spot by the key filter because
 * GTK needs to know whether the key was used.
 */
#include "platform/gtk/gtk_window.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/gtk/icon_pixbuf.h"
#include "platform/gtk/weak_idle.h"
#include "util/log.h"

namespace lumaret::platform {
namespace {

// X11 cannot address windows beyond 16-bit coordinates.
constexpr int64_t kMaxCoordinate = 32767;

// Keeps a coordinate within -32768 to 32767, so 40000 becomes 32767 and the narrowing to int
// cannot change the value.
int clamp_position(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, -kMaxCoordinate - 1, kMaxCoordinate));
}
// The input is unsigned, so only the upper end needs a limit: 70000 becomes 32767 and 0 stays 0.
int clamp_length(uint64_t v) {
    return static_cast<int>(std::min<uint64_t>(v, static_cast<uint64_t>(kMaxCoordinate)));
}

// Key under which set_overlay_bounds() stores a widget's rectangle and on_child_position() finds
// it again. The static makes the string lookup happen once.
GQuark bounds_quark() {
    static const GQuark quark = g_quark_from_static_string("lumaret-view-bounds");
    return quark;
}

// The widget owns this heap copy: g_free runs when a later call replaces the rectangle or when the
// widget is finalised, so callers have nothing to release.
void set_overlay_bounds(GtkWidget* child, const Rect& bounds) {
    auto* rect = g_new0(GdkRectangle, 1);
    rect->x = clamp_position(bounds.x);
    rect->y = clamp_position(bounds.y);
    rect->width = clamp_length(bounds.width);
    rect->height = clamp_length(bounds.height);
    g_object_set_qdata_full(G_OBJECT(child), bounds_quark(), rect, g_free);
}

// State changes outside these three, such as gaining focus, do not make on_window_state() report a
// resize.
constexpr GdkWindowState kGeometryStates = static_cast<GdkWindowState>(
    GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);

}  // namespace

// Turns a key event into modifiers plus a key name. The name stays empty for keys that are neither
// F1 to F12, printable nor Escape, and on_key_press() relies on that to pass such keys on.
KeyChord key_chord(const GdkEventKey& event) {
    KeyChord chord;
    chord.ctrl = (event.state & GDK_CONTROL_MASK) != 0;
    chord.shift = (event.state & GDK_SHIFT_MASK) != 0;
    chord.alt = (event.state & GDK_MOD1_MASK) != 0;
    if (event.keyval >= GDK_KEY_F1 && event.keyval <= GDK_KEY_F12) {
        // The function keyvals are consecutive, so F5 lies 4 above F1 and gives 4 + 1, "F5".
        chord.key = "F" + std::to_string(event.keyval - GDK_KEY_F1 + 1);
        return chord;
    }
    // Yields 0 for a keyval with no character. The range test drops that along with control
    // characters and Delete (0x7F), while space (0x20) still counts as a key.
    const gunichar c = gdk_keyval_to_unicode(event.keyval);
    if (c >= 0x20 && c != 0x7F) {
        // g_unichar_to_utf8 writes at most six bytes and no terminator; the zero fill is what ends
        // the string.
        char utf8[8] = {};
        g_unichar_to_utf8(c, utf8);
        chord.key = utf8;
    } else if (event.keyval == GDK_KEY_Escape) {
        chord.key = "Escape";
    }
    return chord;
}

// Moves a view that is already in the window, choosing the method by its container. A widget
// without a parent is left alone and the bounds are not remembered, so they must be given again
// when it is added.
void place_view_widget(GtkWidget* child, const Rect& bounds) {
    GtkWidget* parent = gtk_widget_get_parent(child);
    if (parent == nullptr) {
        return;
    }
    if (GTK_IS_OVERLAY(parent)) {
        set_overlay_bounds(child, bounds);
        // The overlay asks for the rectangle again when it allocates.
        gtk_widget_queue_allocate(parent);
        return;
    }
    if (GTK_IS_LAYOUT(parent)) {
        // GtkLayout takes only a position for a child and sizes it by what the child asks for,
        // hence the separate size request.
        gtk_layout_move(GTK_LAYOUT(parent), child, clamp_position(bounds.x),
                        clamp_position(bounds.y));
        gtk_widget_set_size_request(child, clamp_length(bounds.width), clamp_length(bounds.height));
    }
}

GtkMainWindow::GtkMainWindow(WindowEventSink events) : events_(std::move(events)) {}

// Builds the widget tree, applies the initial geometry, connects the signals and shows the window
// last, so the first configure and allocation already reach the handlers.
Result<std::unique_ptr<GtkMainWindow>> GtkMainWindow::create(const WindowSpec& spec,
                                                             WindowEventSink events) {
    if (gdk_display_get_default() == nullptr) {
        return make_error("No display is available");
    }
    std::unique_ptr<GtkMainWindow> self(new GtkMainWindow(std::move(events)));

    // GTK keeps toplevels alive itself; this reference is ours on top of it.
    self->window_ = GObjectPtr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = self->gtk_window();
    gtk_window_set_title(window, spec.title.c_str());

    // Both widgets are held by our own references besides their containers' ones, so the
    // destructor can still use the pointers while it takes the tree apart.
    self->overlay_ = GObjectPtr<GtkWidget>::adopt(gtk_overlay_new());
    self->layout_ = GObjectPtr<GtkWidget>::adopt(gtk_layout_new(nullptr, nullptr));
    gtk_container_add(GTK_CONTAINER(self->overlay_.get()), self->layout_.get());
    gtk_container_add(GTK_CONTAINER(window), self->overlay_.get());
    // The overlay is the client area: its minimum is the window's minimum.
    gtk_widget_set_size_request(self->overlay_.get(), clamp_length(spec.min_width),
                                clamp_length(spec.min_height));
    // If either dimension is 0 no default is set and GTK picks the size. Otherwise the minimum
    // wins: a width of 800 with a minimum of 960 opens at 960.
    if (spec.width > 0 && spec.height > 0) {
        gtk_window_set_default_size(window, clamp_length(std::max(spec.width, spec.min_width)),
                                    clamp_length(std::max(spec.height, spec.min_height)));
    }
    if (spec.position) {
        gtk_window_move(window, clamp_position(spec.position->x), clamp_position(spec.position->y));
    }
    if (spec.maximized) {
        gtk_window_maximize(window);
    }
    if (spec.icon) {
        self->set_icon(*spec.icon);
    }

    // Handlers get a raw pointer. It stays valid because the object lives on the heap, so moving
    // the unique_ptr does not move it, and the destructor disconnects the handlers first.
    auto* data = self.get();
    auto& s = self->signals_;
    s.emplace_back(window, "delete-event", G_CALLBACK(on_delete), data);
    // Before the focused widget: the program's shortcuts work wherever the
    // focus is, in the sidebar, a chat page or a page of the program's own.
    self->key_filter_ = spec.key_filter;
    s.emplace_back(window, "key-press-event", G_CALLBACK(on_key_press), data);
    s.emplace_back(window, "configure-event", G_CALLBACK(on_configure), data);
    s.emplace_back(window, "window-state-event", G_CALLBACK(on_window_state), data);
    s.emplace_back(window, "notify::is-active", G_CALLBACK(on_active), data);
    s.emplace_back(window, "notify::scale-factor", G_CALLBACK(on_scale), data);
    s.emplace_back(self->overlay_.get(), "size-allocate", G_CALLBACK(on_content_allocate), data);
    s.emplace_back(self->overlay_.get(), "get-child-position", G_CALLBACK(on_child_position),
                   nullptr);
    // The layout's GdkWindow is created by the default realize handler, so the callback that
    // lowers it has to run afterwards.
    s.emplace_back(self->layout_.get(), "realize", G_CALLBACK(on_layout_realize), data,
                   G_CONNECT_AFTER);

    gtk_widget_show_all(GTK_WIDGET(window));
    return self;
}

// The order matters. Pending flushes are cut off and signals disconnected first, so nothing raised
// by the teardown calls into a half-destroyed object; views are then taken out before the window
// is destroyed.
GtkMainWindow::~GtkMainWindow() {
    weak_factory_.invalidate_weak_ptrs();
    signals_.clear();
    // Views are owned elsewhere and may outlive the window: hand them back
    // undamaged instead of letting the window's destruction dispose them.
    auto detach = [](GtkWidget* container, GtkWidget* keep) {
        // This list is a copy, so removing children while walking it is fine, and g_list_free
        // releases only the list nodes.
        GList* children = gtk_container_get_children(GTK_CONTAINER(container));
        for (GList* it = children; it != nullptr; it = it->next) {
            auto* child = static_cast<GtkWidget*>(it->data);
            // The layout is skipped in the overlay's pass because it is part of the window itself,
            // not a view; its own children go in the second pass.
            if (child != keep) {
                gtk_container_remove(GTK_CONTAINER(container), child);
            }
        }
        g_list_free(children);
    };
    detach(overlay_.get(), layout_.get());
    detach(layout_.get(), nullptr);
    gtk_widget_destroy(window_.get());
    layout_.reset();
    overlay_.reset();
    window_.reset();
}

PhysicalSize GtkMainWindow::client_size() const {
    // The window's last configured size, not the content's allocation: the
    // allocation only catches up on GTK's next layout pass, so a close handled
    // right after a resize would record the old size.
    int width = 0;
    int height = 0;
    gtk_window_get_size(gtk_window(), &width, &height);
    // GTK reports logical pixels, so 800x600 at scale 2 is returned as 1600x1200. The 64-bit scale
    // makes the multiplication 64-bit too.
    const int64_t scale = gtk_widget_get_scale_factor(window_.get());
    return PhysicalSize{width * scale, height * scale};
}

PhysicalPoint GtkMainWindow::outer_position() const {
    int x = 0;
    int y = 0;
    gtk_window_get_position(gtk_window(), &x, &y);
    const int64_t scale = gtk_widget_get_scale_factor(window_.get());
    return PhysicalPoint{x * scale, y * scale};
}

double GtkMainWindow::scale_factor() const {
    return gtk_widget_get_scale_factor(window_.get());
}

// An unrealised window has no GdkWindow yet. It reads as having no state bits, hence neither
// minimised nor maximised.
static GdkWindowState window_state(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    return gdk_window != nullptr ? gdk_window_get_state(gdk_window)
                                 : static_cast<GdkWindowState>(0);
}

bool GtkMainWindow::is_minimized() const {
    return (window_state(window_.get()) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool GtkMainWindow::is_maximized() const {
    return (window_state(window_.get()) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

bool GtkMainWindow::is_visible() const {
    return gtk_widget_get_visible(window_.get());
}

bool GtkMainWindow::is_active() const {
    return gtk_window_is_active(gtk_window()) && is_visible() && !is_minimized();
}

// Brings the window back from hidden, minimised or covered. The position saved by hide() is
// applied before showing and then forgotten, so a later call does not drag a visible window back
// to an old place.
void GtkMainWindow::present() {
    GtkWindow* window = gtk_window();
    if (!gtk_widget_get_visible(window_.get()) && hidden_at_) {
        gtk_window_move(window, hidden_at_->first, hidden_at_->second);
    }
    hidden_at_.reset();
    gtk_widget_show(window_.get());
    gtk_window_deiconify(window);
    // Outside event handling this time is GDK_CURRENT_TIME (0), which tells GTK no user event is
    // known.
    gtk_window_present_with_time(window, gtk_get_current_event_time());
}

void GtkMainWindow::hide() {
    // Only a visible window records its position, so a second hide() keeps the one saved by the
    // first. It is stored in GTK's own units and goes back into gtk_window_move() unscaled.
    if (gtk_widget_get_visible(window_.get())) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(gtk_window(), &x, &y);
        hidden_at_ = std::make_pair(x, y);
    }
    gtk_widget_hide(window_.get());
}

void GtkMainWindow::set_urgent(bool on) {
    gtk_window_set_urgency_hint(gtk_window(), on);
}

void GtkMainWindow::set_dark_title_bar(bool dark) {
    // GtkSettings belongs to the screen, not to this window, so the change affects the program's
    // other GTK windows there as well.
    GtkSettings* settings = gtk_widget_get_settings(window_.get());
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    // Every set reloads the whole theme, which costs start-up about 10 ms.
    if ((current != FALSE) != dark) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
}

void GtkMainWindow::set_title(const std::string& title) {
    gtk_window_set_title(gtk_window(), title.c_str());
}

void GtkMainWindow::set_icon(const icon::IconPixels& pixels) {
    GdkPixbuf* pixbuf = icon_to_pixbuf(pixels);
    if (pixbuf == nullptr) {
        log::warning(log::kPlatform, "The window keeps its icon: the new one has no pixels");
        return;
    }
    gtk_window_set_icon(gtk_window(), pixbuf);
    // The window holds its own reference to the icon by now; this drops the one made by the
    // conversion.
    g_object_unref(pixbuf);
}

void GtkMainWindow::add_workspace_child(GtkWidget* child, const Rect& bounds) {
    gtk_layout_put(GTK_LAYOUT(layout_.get()), child, clamp_position(bounds.x),
                   clamp_position(bounds.y));
    gtk_widget_set_size_request(child, clamp_length(bounds.width), clamp_length(bounds.height));
}

void GtkMainWindow::add_sidebar_child(GtkWidget* child, const Rect& bounds) {
    // The bounds must be attached before the overlay first allocates the child; without them
    // on_child_position() declines and GTK falls back to the child's alignment.
    set_overlay_bounds(child, bounds);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_.get()), child);
}

// Queues an event for flush_events(). Size, move and scale events merge with one already waiting:
// Resized, FocusLost, Resized leaves Resized, FocusLost. Focus and close events are all kept, in
// order, since dropping one could leave the sink with the wrong final state.
void GtkMainWindow::post(WindowEventKind kind) {
    const bool coalesce = kind == WindowEventKind::Resized || kind == WindowEventKind::Moved ||
                          kind == WindowEventKind::ScaleChanged;
    if (coalesce && std::find(pending_.begin(), pending_.end(), kind) != pending_.end()) {
        return;
    }
    pending_.push_back(kind);
    if (!flush_scheduled_) {
        flush_scheduled_ = true;
        // Before GTK's next resize pass, so views moved in response to a
        // resize land in the same frame; never from inside GTK's own
        // allocation or event handling.
        call_when_idle(weak_factory_.get_weak_ptr(), &GtkMainWindow::flush_events,
                       G_PRIORITY_HIGH_IDLE);
    }
}

void GtkMainWindow::flush_events() {
    // Clearing the flag and swapping the queue out before any callback means an event posted by
    // the sink goes into a fresh batch with its own flush, and the loop below never walks a
    // changing container.
    flush_scheduled_ = false;
    std::deque<WindowEventKind> batch;
    batch.swap(pending_);
    // The sink may destroy the window.
    const auto weak_self = weak_factory_.get_weak_ptr();
    // A copy, because a sink that destroys the window also destroys events_ while it is still
    // being called. The weak pointer then stops the loop and the rest of the batch is dropped.
    const WindowEventSink sink = events_;
    for (WindowEventKind kind : batch) {
        if (!weak_self || !sink) {
            break;
        }
        sink(kind);
    }
}

// TRUE consumes the key; FALSE lets it travel on to the focused widget. Bare modifier presses and
// unnamed keys never reach the filter.
gboolean GtkMainWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* w = static_cast<GtkMainWindow*>(self);
    if (!w->key_filter_ || event->is_modifier) {
        return FALSE;
    }
    const KeyChord chord = key_chord(*event);
    return !chord.key.empty() && w->key_filter_(chord) ? TRUE : FALSE;
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkMainWindow*>(self)->post(WindowEventKind::CloseRequested);
    return TRUE;  // the program decides whether the window goes
}

gboolean GtkMainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    int x = 0;
    int y = 0;
    gtk_window_get_position(self->gtk_window(), &x, &y);
    // Configure events also arrive for pure size changes, so a move is reported only when the
    // position differs from the last one seen.
    if (x != self->last_x_ || y != self->last_y_) {
        self->last_x_ = x;
        self->last_y_ = y;
        self->post(WindowEventKind::Moved);
    }
    return FALSE;
}

gboolean GtkMainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // Minimising and restoring keep the size but change the geometry the
    // program records, as maximising does.
    if ((event->changed_mask & kGeometryStates) != 0) {
        static_cast<GtkMainWindow*>(data)->post(WindowEventKind::Resized);
    }
    return FALSE;
}

void GtkMainWindow::on_content_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    // GTK allocates again even at an unchanged size, for instance after place_view_widget() queues
    // it. Without this comparison, a sink that places views on each Resized would trigger itself
    // endlessly.
    if (allocation->width != self->last_width_ || allocation->height != self->last_height_) {
        self->last_width_ = allocation->width;
        self->last_height_ = allocation->height;
        self->post(WindowEventKind::Resized);
    }
}

void GtkMainWindow::on_active(GObject* window, GParamSpec*, gpointer data) {
    static_cast<GtkMainWindow*>(data)->post(gtk_window_is_active(GTK_WINDOW(window))
                                                ? WindowEventKind::FocusGained
                                                : WindowEventKind::FocusLost);
}

void GtkMainWindow::on_scale(GObject*, GParamSpec*, gpointer data) {
    static_cast<GtkMainWindow*>(data)->post(WindowEventKind::ScaleChanged);
}

void GtkMainWindow::on_layout_realize(GtkWidget* layout, gpointer) {
    // The overlay's child windows exist before the workspace area is
    // realised; a window created later would stack above them and take the
    // sidebar's clicks.
    if (GdkWindow* gdk_window = gtk_widget_get_window(layout)) {
        gdk_window_lower(gdk_window);
    }
}

// Answers the overlay's question of where a child goes. TRUE means the rectangle was filled in;
// FALSE leaves placement to GTK for children that have no stored bounds.
gboolean GtkMainWindow::on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out,
                                          gpointer) {
    auto* rect = static_cast<GdkRectangle*>(g_object_get_qdata(G_OBJECT(child), bounds_quark()));
    if (rect == nullptr) {
        return FALSE;
    }
    *out = *rect;
    return TRUE;
}

Result<std::unique_ptr<MainWindow>> GtkWindowFactory::create_main_window(const WindowSpec& spec,
                                                                         WindowEventSink events) {
    return std::unique_ptr<MainWindow>(TRY(GtkMainWindow::create(spec, std::move(events))));
}

// Lists usable monitor areas, empty when there is no display. Monitors without a usable area are
// skipped, so an index into the result is not necessarily GDK's monitor number.
std::vector<Rect> GtkWindowFactory::screens() const {
    std::vector<Rect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return out;
    }
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor == nullptr) {
            continue;
        }
        // Without the panels; in GDK's units, which are logical pixels.
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        // Also guards the unsigned casts below, where a width of -1 would turn into 4294967295.
        if (area.width > 0 && area.height > 0) {
            out.push_back(Rect{area.x, area.y, static_cast<uint32_t>(area.width),
                               static_cast<uint32_t>(area.height)});
        }
    }
    return out;
}

}  // namespace lumaret::platform
