/*
 * Opens each pop-up as a related view in a hidden window, shows it when WebKit reports it ready,
 * and frees it after its window is destroyed. Closing has two stages: the window's "destroy" only
 * marks the entry as closed, and a later idle removes the marked entries. close_all skips the idle
 * and destroys the windows directly.
 */
#include "platform/gtk/web_view_popups.h"

#include <utility>

#include "platform/gtk/weak_idle.h"

namespace lumaret::platform {

struct PopupWindows::Popup {
    PopupWindows* owner = nullptr;
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<GtkWidget> window;
    std::vector<SignalConnection> signals;
    bool closed = false;

    ~Popup() {
        // Disconnecting first keeps the destroy below from calling on_destroyed for a pop-up that
        // is half gone. A closed pop-up's window was destroyed before, so only the references are
        // left to drop.
        signals.clear();
        if (window && !closed) {
            gtk_widget_destroy(window.get());
        }
    }
};

PopupWindows::PopupWindows() = default;

PopupWindows::~PopupWindows() {
    close_all();
}

void PopupWindows::close_all() {
    popups_.clear();
}

GtkWidget* PopupWindows::open(WebKitWebView* opener, GtkWidget* parent, const Connect& connect) {
    auto popup = std::make_unique<Popup>();
    popup->owner = this;
    popup->view = GObjectPtr<WebKitWebView>::adopt(
        WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener)));
    popup->window = GObjectPtr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (GTK_IS_WINDOW(parent)) {
        gtk_window_set_transient_for(GTK_WINDOW(popup->window.get()), GTK_WINDOW(parent));
    }
    gtk_window_set_default_size(GTK_WINDOW(popup->window.get()), 800, 600);
    gtk_container_add(GTK_CONTAINER(popup->window.get()), GTK_WIDGET(popup->view.get()));

    WebKitWebView* view = popup->view.get();
    Popup* raw = popup.get();
    // The opener's handlers are stored with the pop-up's own, so they are disconnected together
    // with it.
    connect(view, popup->signals);
    popup->signals.emplace_back(view, "ready-to-show", G_CALLBACK(on_ready), raw);
    popup->signals.emplace_back(view, "close", G_CALLBACK(on_close), raw);
    popup->signals.emplace_back(view, "notify::title", G_CALLBACK(on_title), raw);
    popup->signals.emplace_back(popup->window.get(), "destroy", G_CALLBACK(on_destroyed), raw);
    popups_.push_back(std::move(popup));
    return GTK_WIDGET(view);
}

void PopupWindows::on_ready(WebKitWebView* view, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    // Both sizes must be given: a page that asks for 400 by 300 gets that, while 400 by 0 keeps
    // the default 800 by 600.
    if (geometry.width > 0 && geometry.height > 0) {
        gtk_window_resize(GTK_WINDOW(popup->window.get()), geometry.width, geometry.height);
    }
    gtk_widget_show_all(popup->window.get());
}

void PopupWindows::on_close(WebKitWebView*, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    // The window's "destroy" marks the pop-up; it is freed from an idle, not
    // inside WebKit's own signal.
    gtk_widget_destroy(popup->window.get());
}

void PopupWindows::on_title(GObject* view, GParamSpec*, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    gtk_window_set_title(GTK_WINDOW(popup->window.get()), title != nullptr ? title : "");
}

void PopupWindows::on_destroyed(GtkWidget*, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    popup->closed = true;
    popup->owner->schedule_prune();
}

void PopupWindows::schedule_prune() {
    // Several windows closed before the idle runs share one prune. The idle gets a weak pointer
    // because this object may be destroyed before its turn comes.
    if (!prune_scheduled_) {
        prune_scheduled_ = true;
        call_when_idle(weak_factory_.get_weak_ptr(), &PopupWindows::prune);
    }
}

void PopupWindows::prune() {
    // Cleared before the removal, so that a window closed from here on schedules a new prune.
    prune_scheduled_ = false;
    popups_.remove_if([](const std::unique_ptr<Popup>& p) { return p->closed; });
}

}  // namespace lumaret::platform
