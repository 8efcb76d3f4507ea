#pragma once
// Handing a staged update to the apply script, which replaces the program
// after it has quit and starts the new one.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process.h"
#include "util/result.h"

namespace lumaret::updater {

struct InstallRequest {
    std::filesystem::path staged;  // from download_update
    // The running program (/proc/self/exe); none when it could not be read.
    std::optional<std::filesystem::path> executable;
    // The running program's process; the script waits for it to end.
    long pid = 0;
};

inline constexpr const char* kShell = "/bin/sh";

// The script's text (a POSIX sh script).
std::string_view apply_script();

// Checks that the program's folder is writable, writes the script beside the
// staged executable and starts it detached. The caller quits right after a
// success; on failure nothing was started and the program is untouched.
Status start_update_install(const InstallRequest& request, platform::ProcessLauncher& launcher);

}  // namespace lumaret::updater
