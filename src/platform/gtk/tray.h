#pragma once
// The tray backend: a StatusNotifierItem through libayatana-appindicator3.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tray.h"

namespace lumaret::platform {

// `icon_dir` is where the icon pictures go (the indicator takes icons by path
// only): a folder of our own, created with mode 0700, normally
// $XDG_RUNTIME_DIR/lumaret-web-tray. Each picture gets a new file name, since
// tray hosts cache icons by path. A tray is created only while a
// StatusNotifierWatcher owns its name on the session bus.
std::unique_ptr<TrayFactory> make_gtk_tray_factory(std::filesystem::path icon_dir);

namespace detail {

// The tooltip budget of the Windows tray, kept so texts look the same on both.
inline constexpr size_t kTooltipUnits = 128;

// The longest prefix of `utf8` that fits in `units` UTF-16 code units, never
// splitting a character. Invalid bytes are replaced first (D-Bus strings must
// be valid UTF-8).
std::string cut_to_utf16_units(std::string_view utf8, size_t units);

}  // namespace detail

}  // namespace lumaret::platform
