#pragma once
// Browser views on WebKitGTK. Every view has a browser profile of its own: its
// own website data manager (data and cache folders, cookie file, proxy) and
// its own web context with the web-process sandbox on. Views must be put into
// a GtkMainWindow.

#include <memory>

#include "platform/web_view.h"

namespace lumaret::platform {

class GtkWebViewHost final : public WebViewHost {
  public:
    Result<std::unique_ptr<WebView>> create_view(MainWindow& window, const WebViewSpec& spec,
                                                 WebViewCallbacks callbacks) override;
};

}  // namespace lumaret::platform
