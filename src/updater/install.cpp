/*
 * Prepares and launches the shell script that puts a staged update in the place of the running
 * program. The checks on the executable's path and folder come first, then the script is written
 * beside the staged file, and the launch comes last, so a failure at any step leaves the installed
 * program as it was. Each failure is returned as a text that names the step.
 */
#include "updater/install.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "updater/staging.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/resources.h"

namespace lumaret::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbeName = ".lumaret-web_upd_probe.tmp";
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// 0 or the reason the folder cannot take a new file.
int probe_writable(const fs::path& folder) {
    const fs::path probe = folder / kProbeName;
    // Creating a real file also reveals read-only mounts and access lists, which permission bits
    // alone would not show. O_TRUNC accepts a probe left by an earlier run, and O_NOFOLLOW makes
    // the open fail on a link of that name.
    Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return errno;
    }
    int err = 0;
    if (::write(fd.get(), "ok", 2) != 2) {
        // A short write need not set errno, and returning 0 here would mean "writable", so EIO
        // stands in.
        err = errno != 0 ? errno : EIO;
    }
    int closed = fd.close();
    // The first error wins; the result of close counts only when the write succeeded.
    if (err == 0) {
        err = closed;
    }
    // A leftover probe is only logged, as the folder has already shown that it takes new files.
    if (::unlink(probe.c_str()) != 0) {
        log::info(log::kUpdater, "Could not remove ", probe, ": ", describe(errno));
    }
    return err;
}

}  // namespace

std::string_view apply_script() {
    return resources::apply_sh();
}

Status start_update_install(const InstallRequest& request, platform::ProcessLauncher& launcher) {
    if (!request.executable) {
        return make_error("Could not resolve current exe path: /proc/self/exe cannot be read");
    }
    const fs::path& exe = *request.executable;
    // The link names a removed file so; the script would create a new name.
    if (exe.native().ends_with(kDeletedSuffix)) {
        return make_error("Could not resolve current exe path: the running executable " +
                          exe.string() + " was removed");
    }
    const fs::path folder = exe.parent_path();
    // A bare name has no parent folder, and a path ending in "/" has no file name.
    if (folder.empty() || !exe.has_filename()) {
        return make_error("Invalid executable directory");
    }
    if (int err = probe_writable(folder); err != 0) {
        return make_error("Application folder " + folder.string() + " is not writable (" +
                          describe(err) + "). Please update manually.");
    }

    const fs::path staging = request.staged.parent_path();
    const std::string script_name = staged_name("_apply_", request.pid, ".sh");
    if (auto written = write_private_file(staging, script_name, apply_script(), 0700); !written) {
        return make_error("Could not create updater helper script: " + written.error());
    }
    const fs::path script = staging / script_name;
    // The order is part of the contract with the script's text: staged file, program path, process
    // id.
    auto started = launcher.start_detached(kShell, {script.string(), request.staged.string(),
                                                    exe.string(), std::to_string(request.pid)});
    // Nothing will run the script now, so it is removed; the staged update stays.
    if (!started) {
        ::unlink(script.c_str());
        return make_error("Could not launch updater script: " + started.error());
    }
    return ok_status();
}

}  // namespace lumaret::updater
