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
    // How long an update check may take in all: a server that trickles its
    // answer must not keep it, and the checks after it, waiting for good.
    platform::Millis check_deadline{60000};
};

long current_pid();
StagingPlace staging_place(const platform::Machine& machine);
// The installation of `staged` over this program.
InstallRequest install_request(const StagedUpdate& staged, const platform::Machine& machine);

}  // namespace lumaret::updater
