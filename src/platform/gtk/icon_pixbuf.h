#pragma once
// GTK-side form of the drawn icon, for the window icon.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "icon/icon.h"

namespace lumaret::platform {

// A new RGBA pixbuf holding a copy of the pixels; the caller owns the
// reference. nullptr for an empty picture, a buffer that does not match its
// size, or when the pixbuf cannot be allocated.
GdkPixbuf* icon_to_pixbuf(const icon::IconPixels& icon);

}  // namespace lumaret::platform
