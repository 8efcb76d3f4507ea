#pragma once
// What the update commands need from the system.

#include <filesystem>

#include "platform/http.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "updater/install.h"
#include "updater/staging.h"
#include "updater/workers.h"

namespace lumaret::updater {

struct Facilities {
    platform::HttpClient& http;
    platform::ProcessLauncher& launcher;
    // The running executable, the runtime and the temporary folders.
    const platform::Machine& machine;
    Workers& workers;
};

long current_pid();
StagingPlace staging_place(const platform::Machine& machine);
// The installation of `staged` over this program.
InstallRequest install_request(const std::filesystem::path& staged,
                               const platform::Machine& machine);

}  // namespace lumaret::updater
