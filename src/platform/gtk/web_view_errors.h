#pragma once
// What a failed main-frame load was, from the engine's error.

#include <glib.h>

#include <optional>

#include "platform/web_view.h"

namespace lumaret::platform {

// nullopt: not a failure the user is told about (a cancelled or replaced
// load, a download, a refusal of the program's own policy). `via_proxy`:
// the view reaches the network through a proxy, so a connection that could
// not be made is the proxy's.
std::optional<LoadFailureKind> classify_load_error(GQuark domain, int code, bool via_proxy);

// A main resource answered with `status` (400 or above).
LoadFailureKind classify_http_status(unsigned status);

}  // namespace lumaret::platform
