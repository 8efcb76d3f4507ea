#pragma once
// Handing a staged update to the apply script, which replaces the program
// after it has quit and starts the new one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/process.h"
#include "updater/staging.h"
#include "util/result.h"

namespace lumaret::updater {

// Bytes this user may still write in the file system of `folder`; none when
// that cannot be told.
std::optional<uint64_t> free_space_in(const std::filesystem::path& folder);

struct InstallRequest {
    StagedUpdate staged;  // from download_update
    // The running program (/proc/self/exe); none when it could not be read.
    std::optional<std::filesystem::path> executable;
    // The running program's process; the script waits for it to end.
    long pid = 0;
    std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space = free_space_in;
};

inline constexpr const char* kShell = "/bin/sh";
// The copy of the update beside the program: this prefix and a unique end.
inline constexpr const char* kNextPrefix = ".lumaret-web_next_";

// The script's text (a POSIX sh script).
std::string_view apply_script();

// Checks that the program's folder is writable and has room, copies the
// staged executable into it under a temporary name and checks the copy's
// size and digest, then writes the script beside the staged executable and
// starts it detached; the script only renames that copy over the program.
// The caller quits right after a success. On failure nothing was started,
// the program is untouched, no copy is left and the staged files are gone.
Status start_update_install(const InstallRequest& request, platform::ProcessLauncher& launcher);

}  // namespace lumaret::updater
