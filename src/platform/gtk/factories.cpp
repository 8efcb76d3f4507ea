/*
 * Creates a new GTK backend object on each call and returns it, owned by the caller, through its
 * abstract interface.
 */
#include "platform/gtk/factories.h"

#include "platform/gtk/gtk_window.h"
#include "platform/gtk/web_view.h"

namespace lumaret::platform {

std::unique_ptr<WindowFactory> make_gtk_window_factory() {
    return std::make_unique<GtkWindowFactory>();
}

std::unique_ptr<WebViewHost> make_gtk_web_view_host() {
    return std::make_unique<GtkWebViewHost>();
}

}  // namespace lumaret::platform
