#pragma once
// Putting a whole file in place at once: the bytes go to a temporary file
// beside the target, which is then renamed over it, so a reader (or a power
// cut) finds the old file or the new one, never a mix.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/file_steps.h"
#include "util/result.h"

namespace lumaret {

struct AtomicWriteOptions {
    // The temporary file's name in the target's folder. Empty: a fresh
    // "." + target name + ".XXXXXX", created exclusively. A fixed name suits a
    // file with a single writer; a leftover from an interrupted write is
    // replaced.
    std::string temp_name;
    // Flushes the file, then (after the rename) its folder, so the new file
    // survives a power cut. Off for files that do not outlive the session.
    bool durable = true;
    // A failed rename keeps the temporary file, complete, instead of removing
    // it.
    bool keep_temp_if_rename_fails = false;
    // Runs once the temporary file is complete, just before the rename.
    std::function<void()> before_rename;
    // Test hook: called after each step that changes the disk.
    FileStepHook after_step;
};

// Replaces (or creates) `target` with `bytes`. The new file gets `mode`, less
// the process's umask, as open(2) gives. On failure the target is as it was
// and the temporary file is gone (but see keep_temp_if_rename_fails); the
// error names the path and the system's reason.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             mode_t mode, const AtomicWriteOptions& options = {});

// Like write_file_atomically, but never replaces anything: the complete file
// is linked in under `target` only if that name is free. False when something
// is already there; it is left alone and nothing else remains (the
// temporary file never does, whatever keep_temp_if_rename_fails says).
Result<bool> create_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                    mode_t mode, const AtomicWriteOptions& options = {});

}  // namespace lumaret
