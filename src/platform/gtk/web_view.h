#pragma once
// Browser views on WebKitGTK. Every view has a browser profile of its own: its
// own website data manager (data and cache folders, cookie file, proxy) and
// its own web context with the web-process sandbox on. Views must be put into
// a GtkMainWindow.

#include <memory>
#include <string>

#include "platform/web_view.h"

namespace lumaret::platform {

// The address WebKit gets for a proxy: "http://host:port", or
// "socks5://[user:password@]host:port" with user and password
// percent-encoded (SOCKS5 proxies never challenge, so the credentials travel
// in the address). An IPv6 host is bracketed. A host or port that would
// change the address's meaning (user info, path, a port that is not a
// number in 1..65535) is an error.
Result<std::string> proxy_uri(const ProxySpec& proxy);

class GtkWebViewHost final : public WebViewHost {
  public:
    Result<std::unique_ptr<WebView>> create_view(MainWindow& window, const WebViewSpec& spec,
                                                 WebViewCallbacks callbacks) override;
};

}  // namespace lumaret::platform
