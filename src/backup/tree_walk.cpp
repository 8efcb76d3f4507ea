/*
 * Collects the regular files below a root folder for a backup, using an explicit stack of
 * half-read folders instead of recursion. Each folder's names are read in full before any are
 * visited, so no directory handle stays open while the walk descends. Every entry is examined with
 * lstat, then skipped, pushed as a new folder or added to the result. A folder that cannot be
 * listed ends the walk with an error, while an entry that cannot be examined is only logged.
 */
#include "backup/tree_walk.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "backup/archive_format.h"
#include "util/log.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

Error listing_error(const fs::path& shown, int err) {
    return make_error(ErrorCode::Io,
                      "Could not read directory " + shown.string() + ": " + describe(err));
}

Result<std::vector<std::string>> list_names(const fs::path& real, const fs::path& shown) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(real.c_str()), ::closedir);
    if (!dir) {
        return listing_error(shown, errno);
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return listing_error(shown, errno);
            }
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
}

// With a null buffer realpath allocates the result, hence the free. On nullopt errno still holds
// the reason, and callers read it at once.
std::optional<fs::path> resolved(const fs::path& path) {
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), ::free);
    if (!real) {
        return std::nullopt;
    }
    return fs::path(real.get());
}

// Both paths must already be resolved, as this compares plain text. The character after the prefix
// decides: with root "/a/b", "/a/b/c" is inside but "/a/bc" is not. A root of "/" already ends in
// the separator.
bool is_inside(const fs::path& path, const fs::path& root) {
    const std::string& p = path.native();
    const std::string& r = root.native();
    if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) {
        return false;
    }
    return p.size() == r.size() || r.back() == '/' || p[r.size()] == '/';
}

// Why a link is not followed, for the log.
std::string link_note(const fs::path& link, const fs::path& root) {
    const auto target = resolved(link);
    if (!target) {
        return "it leads nowhere (" + describe(errno) + ")";
    }
    if (!is_inside(*target, root)) {
        return "it leads out of the profile";
    }
    return "what it leads to is stored under its own name";
}

// One level of the walk; `next` is the index in `names` to resume at once a sub-folder is done.
struct Folder {
    fs::path real;    // free of links
    std::string rel;  // from the root, "" for the root itself
    std::vector<std::string> names;
    size_t next = 0;
};

}  // namespace

Result<std::vector<SourceFile>> list_tree(const fs::path& root) {
    // The root itself may be a link (a profile moved to another disk); below
    // it, none is followed. A link inside the tree adds nothing the walk does
    // not find under the real name, and one leading out must not pull
    // foreign files into a backup.
    const auto root_real = resolved(root);
    if (!root_real) {
        return listing_error(root, errno);
    }
    struct stat st {};
    if (::stat(root_real->c_str(), &st) != 0) {
        return listing_error(root, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return listing_error(root, ENOTDIR);
    }
    // Bind mounts can make a folder its own descendant.
    std::set<std::pair<dev_t, ino_t>> walked{{st.st_dev, st.st_ino}};

    std::vector<SourceFile> files;
    std::vector<Folder> stack;
    stack.push_back(Folder{*root_real, "", TRY(list_names(*root_real, root))});
    while (!stack.empty()) {
        Folder& folder = stack.back();
        if (folder.next == folder.names.size()) {
            stack.pop_back();
            continue;
        }
        // `next` moves on before the entry is handled, so every `continue` below still makes
        // progress.
        const std::string name = folder.names[folder.next++];
        const fs::path real = folder.real / name;
        const std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
        if (::lstat(real.c_str(), &st) != 0) {
            // Saved first, since logging may change errno.
            const int err = errno;
            log::info(log::kBackup, "Passed over ", root / rel, ": ", describe(err));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            log::info(log::kBackup, "Passed over the link ", root / rel, ": ",
                      link_note(real, *root_real));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (is_excluded_dir_name(name)) {
                continue;
            }
            // An inode number is unique only within its device, so the pair identifies a folder.
            // Excluded folders never get here and so do not count as walked.
            if (!walked.insert({st.st_dev, st.st_ino}).second) {
                log::info(log::kBackup, "Passed over ", root / rel,
                          ": that folder was walked already");
                continue;
            }
            auto names = TRY(list_names(real, root / rel));
            stack.push_back(Folder{real, rel, std::move(names)});  // `folder` is stale from here
            continue;
        }
        if (S_ISREG(st.st_mode) && !is_excluded_file_name(name)) {
            // The size is the one lstat saw during the walk; the file may change before it is
            // read.
            files.push_back(
                SourceFile{real, tree_entry_name(rel), static_cast<uint64_t>(st.st_size)});
        }
    }
    return files;
}

}  // namespace lumaret::backup
