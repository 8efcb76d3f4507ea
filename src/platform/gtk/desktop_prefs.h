#pragma once
// The decisions behind the desktop preferences, kept apart from the calls
// that gather their inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret::platform {

// The Settings portal's org.freedesktop.appearance color-scheme values.
inline constexpr uint32_t kColorSchemeNoPreference = 0;
inline constexpr uint32_t kColorSchemePreferDark = 1;
inline constexpr uint32_t kColorSchemePreferLight = 2;

// True when a GTK theme name selects a dark theme: it ends in "-dark"
// (Adwaita-dark) or names GTK_THEME's dark variant (Adwaita:dark), in any case.
bool theme_name_is_dark(std::string_view theme_name);

// `portal_value` is the color-scheme read from the portal, absent when no
// portal answered. An explicit preference wins; without one (absent, or "no
// preference") the theme name decides; light when neither says dark.
bool dark_from(std::optional<uint32_t> portal_value, std::string_view theme_name);

// "vi" when the first of the user's language names is Vietnamese ("vi",
// "vi_VN", "vi.UTF-8", "vi@..."), else "en".
std::string language_from(std::string_view first_name);

}  // namespace lumaret::platform
