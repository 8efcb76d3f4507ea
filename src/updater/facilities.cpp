/*
 * Packs the machine's folders, the executable's path and the process id into the values that
 * staging and installation take.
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

InstallRequest install_request(const std::filesystem::path& staged,
                               const platform::Machine& machine) {
    // The process id is read at this call.
    return InstallRequest{staged, machine.executable_path(), current_pid()};
}

}  // namespace lumaret::updater
