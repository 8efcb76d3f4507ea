#pragma once
// Factories for the window and view backends, usable without GTK headers.

#include <memory>

#include "platform/main_window.h"
#include "platform/web_view.h"

namespace lumaret::platform {

std::unique_ptr<WindowFactory> make_gtk_window_factory();
std::unique_ptr<WebViewHost> make_gtk_web_view_host();

}  // namespace lumaret::platform
