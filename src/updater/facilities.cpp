/*
 * Gathers the process id, the machine's folders and the executable's path into the plain values
 * that staging and installation take, so neither has to look them up.
 */
#include "updater/facilities.h"

#include <unistd.h>

namespace lumaret::updater {

long current_pid() {
    return static_cast<long>(::getpid());
}

StagingPlace staging_place(const platform::Machine& machine) {
    return StagingPlace{machine.runtime_dir(), machine.temp_dir()};
}

InstallRequest install_request(const StagedUpdate& staged, const platform::Machine& machine) {
    InstallRequest request;
    request.staged = staged;
    request.executable = machine.executable_path();
    request.pid = current_pid();
    return request;
}

}  // namespace lumaret::updater
