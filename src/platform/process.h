#pragma once
// Starting a program that outlives this one, and what the processes this
// one started hold.

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace lumaret::platform {

class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;
    // Starts `program` with `args` as its argument vector (no shell reads
    // them), in a session of its own, with standard input and output on
    // /dev/null and no other descriptor of this process; does not wait for
    // it. Fails when the program could not be started.
    virtual Status start_detached(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) = 0;
};

ProcessLauncher& system_launcher();

// Whether a process this one started, directly or not (the browser engine's
// helpers), has a file below `folder` open. False when nothing can be told
// (no /proc).
bool descendants_hold_files_below(const std::filesystem::path& folder);

}  // namespace lumaret::platform
