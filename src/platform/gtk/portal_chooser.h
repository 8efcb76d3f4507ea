#pragma once
// The desktop portal's file chooser (org.freedesktop.portal.FileChooser): the
// decisions and the messages, kept apart from the D-Bus calls that carry them.

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dialogs.h"

namespace lumaret::platform {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kFileChooserInterface = "org.freedesktop.portal.FileChooser";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// Whether the portal's chooser can show `kind`, given the version its
// FileChooser interface reported (none: the portal did not answer, or has no
// such interface). Choosing a folder came with version 3.
bool portal_can_choose(std::optional<uint32_t> version, ChooserSpec::Kind kind);

// The parent window's identifier for the portal: "x11:" and the window's XID
// in hexadecimal; empty when there is no X11 window to name.
std::string portal_parent_window(std::optional<unsigned long> x11_xid);

// The object path the portal gives the Request of a call made with
// `handle_token` by the connection whose unique name is `unique_name`
// (":1.42" -> ".../request/1_42/<token>"), so its Response can be awaited
// before the call is even made.
std::string portal_request_path(std::string_view unique_name, std::string_view handle_token);

// OpenFile's parameters (ssa{sv}): the parent window, the title, and the
// options that ask for what `spec` asks GTK's chooser for (a folder, or a
// file under the one filter, starting in the start folder). Floating.
GVariant* portal_open_file_parameters(const ChooserSpec& spec, const std::string& parent_window,
                                      const std::string& handle_token);

// What a Request's Response (its code and results) means for the chooser.
struct PortalAnswer {
    enum class Kind { Chosen, Cancelled, Failed } kind = Kind::Failed;
    std::filesystem::path path;  // Chosen
    std::string problem;         // Failed: what went wrong, for the log
};
PortalAnswer portal_answer(uint32_t response, GVariant* results);

}  // namespace lumaret::platform
