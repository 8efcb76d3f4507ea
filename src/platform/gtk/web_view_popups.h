#pragma once
// Windows a page opens (window.open, target=_blank links): a related view of
// the opener, sharing its profile, scripts and handlers, in a top-level
// window of its own. They belong to the workspace view that (directly or
// not) opened them and close with it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "util/weak_ptr.h"

namespace lumaret::platform {

class PopupWindows {
  public:
    // Wires a new pop-up's view up like the opener's own.
    using Connect = std::function<void(WebKitWebView*, std::vector<SignalConnection>&)>;

    PopupWindows();
    ~PopupWindows();  // closes every pop-up still open
    PopupWindows(const PopupWindows&) = delete;
    PopupWindows& operator=(const PopupWindows&) = delete;

    // The answer to WebKit's "create": a view related to `opener`, in a
    // window transient for `parent` (when it is a window), shown once the
    // page is ready and destroyed when the page closes itself. WebKit keeps
    // no reference of its own; the window holds the view.
    GtkWidget* open(WebKitWebView* opener, GtkWidget* parent, const Connect& connect);

    void close_all();

  private:
    struct Popup;

    static void on_ready(WebKitWebView* view, gpointer popup);
    static void on_close(WebKitWebView*, gpointer popup);
    static void on_title(GObject* view, GParamSpec*, gpointer popup);
    static void on_destroyed(GtkWidget*, gpointer popup);
    void schedule_prune();
    void prune();

    std::list<std::unique_ptr<Popup>> popups_;
    bool prune_scheduled_ = false;
    WeakPtrFactory<PopupWindows> weak_factory_{this};  // last
};

}  // namespace lumaret::platform
