#include "config/data_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/text.h"
#include "util/fd.h"
#include "util/log.h"

namespace lumaret::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDataFolder = "data";
constexpr const char* kWriteProbe = ".lumaret_write_test";

// Anything at all, a dangling link included; an unreadable status counts as
// nothing there.
bool something_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A build tree (".../target/...", any letter case) must never become a
// portable installation. The folder's own last component counts too.
bool is_developer_build(const fs::path& folder) {
    std::string text = platform::text::make_valid_utf8(folder.string()) + "/";
    return platform::text::to_lower(text).find("/target/") != std::string::npos;
}

bool folder_is_writable(const fs::path& folder) {
    const fs::path probe = folder / kWriteProbe;
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
        out.write("ok", 2);
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(probe, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::remove(probe, ec);
    return true;
}

// `path` is `root` or lies below it, compared part by part ("/usr2" is not
// inside "/usr").
bool is_within(const fs::path& path, const fs::path& root) {
    const fs::path normal_root = root.lexically_normal();
    auto r = normal_root.begin();
    auto p = path.begin();
    for (; r != normal_root.end(); ++r, ++p) {
        if (r->empty()) {
            continue;  // the empty last part of a root written with a slash
        }
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

std::optional<fs::path> portable_folder(const platform::Machine& machine,
                                        const InstalledLocations& installed) {
    auto exe = machine.executable_path();
    if (!exe) {
        return std::nullopt;
    }
    fs::path folder = exe->parent_path();
    if (folder.empty()) {
        return std::nullopt;
    }
    fs::path portable = folder / kDataFolder;
    if (is_installed_copy(*exe, installed)) {
        if (something_exists(portable)) {
            log::info(log::kConfig, "Not using ", portable,
                      ": an installed program keeps its data in the user's folder");
        }
        return std::nullopt;
    }
    if (something_exists(portable)) {
        return portable;
    }
    if (is_developer_build(folder) || !folder_is_writable(folder)) {
        return std::nullopt;
    }
    return portable;
}

fs::path per_user_folder(const platform::Machine& machine) {
    auto base = machine.user_data_dir();
    if (!base) {
        return fs::path(kDataFolder);
    }
    fs::path current = *base / "LumaretWeb" / kDataFolder;
    if (something_exists(current)) {
        return current;
    }
    // The earlier edition's folder moves over once; if that fails the new,
    // empty location is used and the old one stays untouched.
    fs::path earlier = *base / "Parlorum" / kDataFolder;
    if (something_exists(earlier)) {
        if (Status created = create_private_folder(current.parent_path()); !created) {
            log::warning(log::kConfig, created.error());
        }
        std::error_code ec;
        fs::rename(earlier, current, ec);
        if (ec) {
            log::warning(log::kConfig, "Could not move ", earlier, " to ", current, ": ",
                         ec.message(), "; starting with an empty data folder");
        }
    }
    return current;
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What making folders private came to; a file system without modes (FAT on
// a stick) refuses every folder alike, so only the first refusal is logged.
struct Tightening {
    size_t tightened = 0;
    size_t failed = 0;
    std::string first_failure;

    void fail(const fs::path& folder, int err) {
        if (failed++ == 0) {
            first_failure = folder.string() + ": " + std::strerror(err);
        }
    }
};

// Takes group and other access away from a folder this user owns. A folder
// of another user was shared on purpose and stays as it is. Only the data
// folder itself may be reached through a link (a user may have moved it);
// below it a link is never followed.
void make_private(const fs::path& folder, bool follow_link, Tightening& out) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    if (!follow_link) {
        flags |= O_NOFOLLOW;
    }
    Fd fd(::open(folder.c_str(), flags));
    if (!fd.valid()) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            out.fail(folder, errno);
        }
        return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        out.fail(folder, errno);
        return;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) {
        return;
    }
    if (::fchmod(fd.get(), st.st_mode & 07700) != 0) {
        out.fail(folder, errno);
        return;
    }
    ++out.tightened;
}

}  // namespace

Status create_private_folder(const fs::path& folder) {
    fs::path current;
    for (const fs::path& part : folder) {
        current /= part;
        if (part.empty() || is_folder(current)) {
            continue;
        }
        // EEXIST: made meanwhile, or something that is not a folder.
        if (::mkdir(current.c_str(), 0700) != 0 && !(errno == EEXIST && is_folder(current))) {
            const int err = errno == EEXIST ? ENOTDIR : errno;
            return make_error(ErrorCode::Io,
                              "Could not create " + current.string() + ": " + std::strerror(err));
        }
    }
    return ok_status();
}

void secure_data_folder(const fs::path& data_folder) {
    const fs::path profiles = data_folder / kProfilesFolder;
    const fs::path sidebar = data_folder / kSidebarDataFolder;
    for (const fs::path& folder : {profiles, sidebar}) {
        if (Status created = create_private_folder(folder); !created) {
            // Shows up later, when views are created.
            log::warning(log::kConfig, created.error());
        }
    }
    Tightening result;
    make_private(data_folder, /*follow_link=*/true, result);
    make_private(profiles, false, result);
    make_private(sidebar, false, result);
    std::error_code ec;
    for (fs::directory_iterator it(profiles, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            make_private(it->path(), false, result);
        }
    }
    if (ec) {
        log::warning(log::kConfig, "Could not list ", profiles, ": ", ec.message());
    }
    if (result.tightened > 0) {
        log::info(log::kConfig, "Took group and other access away from ", result.tightened,
                  " folders of ", data_folder);
    }
    if (result.failed > 0) {
        log::warning(log::kConfig, "Could not make ", result.failed, " folders of ", data_folder,
                     " private, the first ", result.first_failure);
    }
}

InstalledLocations system_install_locations() {
    InstalledLocations where;
    where.roots = {"/usr", "/opt"};
#ifdef LUMARET_INSTALL_PREFIX
    where.roots.emplace_back(LUMARET_INSTALL_PREFIX);
#endif
#ifdef LUMARET_PACKAGE_PREFIX
    where.roots.emplace_back(LUMARET_PACKAGE_PREFIX);
#endif
    return where;
}

bool is_installed_copy(const fs::path& exe, const InstalledLocations& where) {
    if (!exe.is_absolute()) {
        return false;
    }
    const fs::path normal = exe.lexically_normal();
    for (const fs::path& root : where.roots) {
        // "/" as a root would make every copy an installed one.
        if (root.is_absolute() && !root.relative_path().empty() && is_within(normal, root)) {
            return true;
        }
    }
    return false;
}

bool running_installed_copy(const platform::Machine& machine) {
    return running_installed_copy(machine, system_install_locations());
}

bool running_installed_copy(const platform::Machine& machine, const InstalledLocations& where) {
    auto exe = machine.executable_path();
    return exe && is_installed_copy(*exe, where);
}

fs::path choose_data_folder(const platform::Machine& machine) {
    return choose_data_folder(machine, system_install_locations());
}

fs::path choose_data_folder(const platform::Machine& machine, const InstalledLocations& installed) {
    fs::path folder;
    try {
        auto portable = portable_folder(machine, installed);
        folder = portable ? *portable : per_user_folder(machine);
    } catch (const std::exception& e) {
        // Only allocation can throw here; fall back to the simplest choice.
        log::error(log::kConfig, "Could not choose the data folder: ", e.what());
        folder = fs::path(kDataFolder);
    }
    secure_data_folder(folder);
    return folder;
}

}  // namespace lumaret::config
