#pragma once
// A browser profile on WebKitGTK: the website data manager (data and cache
// folders, persistent cookie file, proxy) and the web context every view of
// one workspace runs in.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/web_view.h"
#include "util/result.h"

namespace lumaret::platform {

struct BrowserProfile {
    // Declared in this order so the context goes first: the network
    // process, which holds the profile's files open, ends only when both
    // are released.
    GObjectPtr<WebKitWebsiteDataManager> data_manager;
    GObjectPtr<WebKitWebContext> context;
    std::filesystem::path data_dir;

    WebKitCookieManager* cookie_manager() const {
        return webkit_website_data_manager_get_cookie_manager(data_manager.get());
    }
};

// Never the default context: each workspace is a profile of its own, with
// the web-process sandbox on. Creates the data and cache folders; one that
// cannot be made or used is an error, as is an invalid proxy.
Result<BrowserProfile> create_browser_profile(const WebViewSpec& spec);

// The spell checker of the context's text fields: on with these
// dictionaries, in order, or off when there are none. A dictionary that is
// not installed costs only its underlines; it is logged once.
void set_spell_checking(WebKitWebContext* context, const std::vector<std::string>& languages);

// Calls `released` once both the context and the data manager have been
// finalised and no helper process holds a file below the data folder any
// more (or 10 s later): WebKit ends the profile's network process with the
// last reference to its data store, and the web processes with the
// context, but the network process closes its databases (and writes them)
// on its way out.
void notify_when_released(const BrowserProfile& profile, std::function<void()> released);

}  // namespace lumaret::platform
