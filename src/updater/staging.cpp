/*
 * Provides the folder and files in which an update waits for installation. make_staging_folder
 * prefers the runtime folder and falls back to a fresh temporary one; write_private_file relies on
 * that folder being closed to other users. discard_staged undoes both steps, first the file and
 * then the folder, which it recognises by the kFolderName prefix that both kinds share.
 */
#include "updater/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "util/fd.h"
#include "util/log.h"

namespace lumaret::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "lumaret-web-update";

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// A folder of this user's that nobody else can enter or change.
bool is_private_folder(const fs::path& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder fails the S_ISDIR test.
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    // The mask covers the group and other bits: 0700 leaves 0 and passes, while 0750 leaves 050
    // and is refused.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Result<fs::path> in_runtime_dir(const fs::path& runtime) {
    fs::path folder = runtime / kFolderName;
    // An existing name is accepted for now, as an earlier update may have made it; the check below
    // decides whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_error("Could not create " + folder.string() + ": " + describe(errno));
    }
    if (!is_private_folder(folder)) {
        return make_error(folder.string() + " is not a private folder of this user");
    }
    return folder;
}

Result<fs::path> fresh_temp_folder(const fs::path& temp) {
    std::string pattern = (temp / (std::string(kFolderName) + "-XXXXXX")).string();
    // mkdtemp creates the folder with mode 0700 and writes the name it chose into pattern.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return make_error("Could not create a folder in " + temp.string() + ": " + describe(errno));
    }
    return fs::path(pattern);
}

}  // namespace

Result<fs::path> make_staging_folder(const StagingPlace& place) {
    if (place.runtime_dir) {
        auto folder = in_runtime_dir(*place.runtime_dir);
        if (folder) {
            return folder;
        }
        log::warning(log::kUpdater, folder.error(), "; staging in ", place.temp_dir, " instead");
    }
    return fresh_temp_folder(place.temp_dir);
}

Status write_private_file(const fs::path& folder, const std::string& name, std::string_view bytes,
                          mode_t mode) {
    const fs::path path = folder / name;
    // Only this user can enter the folder, so the name is free once removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return make_error(describe(errno));
    }
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
        return make_error(describe(errno));
    }
    int err = write_all(fd.get(), bytes);
    // Closing can report a late write error, so success needs both; on failure the partial file is
    // removed.
    if (err == 0) {
        err = fd.close();
    }
    if (err != 0) {
        ::unlink(path.c_str());
        return make_error(describe(err));
    }
    return ok_status();
}

void discard_staged(const fs::path& staged) {
    if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
        log::warning(log::kUpdater, "Could not remove ", staged, ": ", describe(errno));
    }
    // Only a folder made for staging goes, and only when nothing else is in it.
    const fs::path folder = staged.parent_path();
    // rmdir takes only empty folders, so one still holding another file stays without a warning.
    // POSIX allows either ENOTEMPTY or EEXIST for that case.
    if (folder.filename().string().starts_with(kFolderName) && ::rmdir(folder.c_str()) != 0 &&
        errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
        log::warning(log::kUpdater, "Could not remove ", folder, ": ", describe(errno));
    }
}

// With "_apply_", 4242 and ".sh" this gives "lumaret-web_apply_4242.sh"; the process id keeps
// running instances apart in a shared folder.
std::string staged_name(const char* infix, long pid, const char* suffix) {
    return std::string("lumaret-web") + infix + std::to_string(pid) + suffix;
}

}  // namespace lumaret::updater
