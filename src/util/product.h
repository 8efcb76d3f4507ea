#pragma once
// The program's names, as the desktop and users see them.

namespace lumaret {

inline constexpr const char* kProductName = "Lumaret Web";
inline constexpr const char* kAppId = "QuorrelVane.LumaretWeb";

}  // namespace lumaret
