#pragma once
// Where downloaded updates wait for the installer: a folder only this user
// can enter, so no other local user can plant or swap the program that the
// apply script will start.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace lumaret::updater {

// A verified executable waiting in a staging folder: what the installer
// checks its copy beside the program against.
struct StagedUpdate {
    std::filesystem::path path;
    uint64_t size = 0;
    std::string sha256;  // of the executable itself, lower-case hex
};

struct StagingPlace {
    std::optional<std::filesystem::path> runtime_dir;  // $XDG_RUNTIME_DIR
    std::filesystem::path temp_dir;
};

// "lumaret-web-update" in the runtime folder (made 0700, or reused when it
// is a real folder of this user that nobody else may enter); otherwise a
// fresh folder made by mkdtemp in the temporary folder.
Result<std::filesystem::path> make_staging_folder(const StagingPlace& place);

// Creates `folder`/`name` with `bytes` and `mode`: an earlier file of that
// name is removed first, and the new one is created exclusively without
// following links. The error names the system's reason.
Status write_private_file(const std::filesystem::path& folder, const std::string& name,
                          std::string_view bytes, mode_t mode);

// Removes a staged executable that will not be installed, and its folder
// once empty. Failures are logged.
void discard_staged(const std::filesystem::path& staged);

// "lumaret-web" + `infix` + the process id + `suffix`.
std::string staged_name(const char* infix, long pid, const char* suffix = "");

}  // namespace lumaret::updater
