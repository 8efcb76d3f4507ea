#pragma once
// The main window on GTK 3.
//
// Content: a GtkOverlay whose main child is the workspace area (a GtkLayout:
// children at explicit positions and sizes that, unlike GtkFixed's, never
// raise the window's minimum size), with the sidebar as an overlay child on
// top, placed at an exact rectangle so it can cover the whole window.

#include <gtk/gtk.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/geometry.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/main_window.h"
#include "util/weak_ptr.h"

namespace lumaret::platform {

class GtkMainWindow final : public MainWindow {
  public:
    // Creates the window and shows it.
    static Result<std::unique_ptr<GtkMainWindow>> create(const WindowSpec& spec,
                                                         WindowEventSink events);
    ~GtkMainWindow() override;
    GtkMainWindow(const GtkMainWindow&) = delete;
    GtkMainWindow& operator=(const GtkMainWindow&) = delete;

    PhysicalSize client_size() const override;
    PhysicalPoint outer_position() const override;
    double scale_factor() const override;
    bool is_minimized() const override;
    bool is_maximized() const override;
    bool is_visible() const override;
    bool is_active() const override;

    void present() override;
    void hide() override;
    void set_urgent(bool on) override;
    void set_dark_title_bar(bool dark) override;
    void set_title(const std::string& title) override;
    void set_icon(const icon::IconPixels& pixels) override;

    GtkWindow* gtk_window() const { return GTK_WINDOW(window_.get()); }
    // The workspace area (GtkLayout) and the sidebar layer (GtkOverlay).
    GtkWidget* workspace_area() const { return layout_.get(); }
    GtkWidget* overlay() const { return overlay_.get(); }

    // Puts a view into the workspace area / the sidebar layer at `bounds`.
    void add_workspace_child(GtkWidget* child, const Rect& bounds);
    void add_sidebar_child(GtkWidget* child, const Rect& bounds);

  private:
    GtkMainWindow(WindowEventSink events);

    void post(WindowEventKind kind);
    void flush_events();
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static void on_content_allocate(GtkWidget*, GdkRectangle*, gpointer self);
    static void on_active(GObject*, GParamSpec*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static void on_layout_realize(GtkWidget*, gpointer self);
    static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer);

    WindowEventSink events_;
    std::function<bool(const KeyChord&)> key_filter_;
    GObjectPtr<GtkWidget> window_;
    GObjectPtr<GtkWidget> overlay_;
    GObjectPtr<GtkWidget> layout_;
    std::vector<SignalConnection> signals_;
    std::deque<WindowEventKind> pending_;
    bool flush_scheduled_ = false;
    int last_width_ = -1;  // logical content size last reported
    int last_height_ = -1;
    int last_x_ = 0;  // logical frame position last reported
    int last_y_ = 0;
    // Where the window was when hidden, to put it back there when shown.
    std::optional<std::pair<int, int>> hidden_at_;
    WeakPtrFactory<GtkMainWindow> weak_factory_{this};  // last
};

// A GDK key press as the window's key filter gets it.
KeyChord key_chord(const GdkEventKey& event);

// Moves a view that was put in with add_workspace_child / add_sidebar_child.
// Works from the child alone, so views need not outlive the window or the
// other way round. Logical pixels.
void place_view_widget(GtkWidget* child, const Rect& bounds);

class GtkWindowFactory final : public WindowFactory {
  public:
    Result<std::unique_ptr<MainWindow>> create_main_window(const WindowSpec& spec,
                                                           WindowEventSink events) override;
    std::vector<Rect> screens() const override;
};

}  // namespace lumaret::platform
