#pragma once
// The system's file and folder choosers.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/main_window.h"

namespace lumaret::platform {

struct ChooserSpec {
    enum class Kind { Folder, OpenFile } kind = Kind::Folder;
    std::string title;
    std::optional<std::filesystem::path> start_folder;
    // OpenFile only: one filter, e.g. "Lumaret Web Backup" for "*.zip".
    std::string filter_name;
    std::string filter_pattern;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // Shows a modal chooser over `window` and returns at once; `done` runs
    // later on the UI thread with the chosen path, or none when the user
    // cancelled or the chooser could not be shown.
    virtual void choose(MainWindow& window, const ChooserSpec& spec,
                        std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace lumaret::platform
