#pragma once
// Cookie import and export through a profile's cookie manager, and the
// conversions between the program's cookies and libsoup's.

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/web_view.h"
#include "util/result.h"

namespace lumaret::platform {

// nullptr for a cookie the store cannot take (no name, no domain).
SoupCookie* to_soup_cookie(const ViewCookie& cookie);
ViewCookie from_soup_cookie(SoupCookie* soup);

// Adds the cookies (a refused one is skipped) and calls `done` once every
// one was handled, from the main loop and never inside this call. The
// operations hold `manager` until they are over; `cancellable` cuts them
// short, and `done` still runs.
void add_cookies(const GObjectPtr<WebKitWebsiteDataManager>& manager, GCancellable* cancellable,
                 const std::vector<ViewCookie>& cookies, std::function<void()> done);

// Every cookie of the profile, or why it could not be read; as above.
void read_cookies(const GObjectPtr<WebKitWebsiteDataManager>& manager, GCancellable* cancellable,
                  std::function<void(Result<std::vector<ViewCookie>>)> done);

}  // namespace lumaret::platform
