#pragma once
// The system's file and folder choosers, and questions the program asks.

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

// A question with two answers; `no` is the one Enter and Escape give.
struct QuestionSpec {
    std::string title;
    std::string text;
    std::string yes;
    std::string no;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // Shows a modal chooser over `window` and returns at once; `done` runs
    // later on the UI thread with the chosen path, or none when the user
    // cancelled or the chooser could not be shown.
    virtual void choose(MainWindow& window, const ChooserSpec& spec,
                        std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // Asks the question in a modal dialog over `window` and returns at
    // once; `done` runs later on the UI thread: true for yes; false for no,
    // a closed dialog, or one that could not be shown.
    virtual void ask(MainWindow& window, const QuestionSpec& spec,
                     std::function<void(bool yes)> done) = 0;
};

}  // namespace lumaret::platform
