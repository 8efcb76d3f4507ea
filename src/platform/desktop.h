#pragma once
// Small desktop-session facilities: preferences read once at start-up, the
// default handler for folders and web addresses, and start-up error messages.

#include <filesystem>
#include <string>

namespace lumaret::platform {

class Desktop {
  public:
    virtual ~Desktop() = default;
    // Whether a display can be opened at all.
    virtual bool has_display() const = 0;
    // The desktop prefers dark applications.
    virtual bool system_dark() const = 0;
    // "vi" or "en".
    virtual std::string system_language() const = 0;
    // Opens a web address or a file:// address with the default handler.
    // Returns false when nothing could be started.
    virtual bool open_uri(const std::string& uri) = 0;
    virtual bool open_folder(const std::filesystem::path& folder) = 0;
    // A modal error dialog when a display exists, otherwise standard error.
    virtual void show_error(const std::string& caption, const std::string& text) = 0;
};

}  // namespace lumaret::platform
