/*
 * Replaces or creates files so that a reader of the target finds either the old state or the
 * complete new content. write_temp fills a temporary file in the target's own folder, because
 * rename and link cannot cross file systems. write_file_atomically then renames it over the
 * target, while create_file_atomically links it and leaves an existing target alone. With the
 * durable option the data is flushed before the target's name changes and the folder after it.
 */
#include "util/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include "util/fd.h"
#include "util/log.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;

// Enough tries that only a folder we cannot create in at all runs out.
constexpr int kTempNameAttempts = 100;

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

Error io_error(std::string_view what, const fs::path& path, int err) {
    return make_error(std::string(what) + " " + path.string() + ": " + describe(err));
}

std::string random_suffix() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One engine per thread, seeded on first use, needs no lock. The names only have to collide
    // rarely, as O_EXCL catches a collision.
    thread_local std::mt19937 engine{std::random_device{}()};
    // The bounds are inclusive and sizeof counts the closing null: 62 characters make 63 bytes, so
    // the last index is 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    std::string suffix(6, 'X');
    for (char& c : suffix) {
        c = kChars[pick(engine)];
    }
    return suffix;
}

void report(const AtomicWriteOptions& options, FileStep step, const fs::path& path) {
    if (options.after_step) {
        options.after_step(step, path);
    }
}

fs::path folder_of(const fs::path& target) {
    // A bare file name has an empty parent, which cannot be opened as a folder; "." names the same
    // place.
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

int open_new(const fs::path& path, mode_t mode) {
    // O_NOFOLLOW: a link planted under the temporary name must not redirect
    // the write.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

// Writes the complete temporary file and returns its path; on failure none
// of it remains.
Result<fs::path> write_temp(const fs::path& target, std::string_view bytes, mode_t mode,
                            const AtomicWriteOptions& options) {
    // A target that ends in "/" names a folder, and there would be no file name to build on.
    if (!target.has_filename()) {
        return io_error("Could not write", target, EISDIR);
    }
    const fs::path folder = target.parent_path();
    fs::path temp;
    int raw = -1;
    if (!options.temp_name.empty()) {
        temp = folder / options.temp_name;
        // With a fixed name, a file left by an interrupted run would make the exclusive open fail,
        // so it is removed first.
        if (::unlink(temp.c_str()) == 0) {
            report(options, FileStep::Removed, temp);
        } else if (errno != ENOENT) {
            return io_error("Could not write", temp, errno);
        }
        raw = open_new(temp, mode);
        if (raw < 0) {
            return io_error("Could not write", temp, errno);
        }
    } else {
        // "settings.json" becomes something like ".settings.json.k3Xw9Q", hidden by its leading
        // dot.
        const std::string prefix = "." + target.filename().string() + ".";
        for (int attempt = 1;; ++attempt) {
            temp = folder / (prefix + random_suffix());
            raw = open_new(temp, mode);
            if (raw >= 0) {
                break;
            }
            // Only a taken name is worth another try; an error such as a missing permission would
            // come back for any name.
            if (errno != EEXIST || attempt == kTempNameAttempts) {
                return io_error("Could not write", temp, errno);
            }
        }
    }
    Fd fd(raw);
    report(options, FileStep::Created, temp);
    // Takes the error as a value, since unlink may overwrite errno before the message is built.
    auto fail = [&temp](int err) {
        (void)::unlink(temp.c_str());
        return io_error("Could not write", temp, err);
    };
    if (int err = write_all(fd.get(), bytes); err != 0) {
        return fail(err);
    }
    report(options, FileStep::Written, temp);
    // The flush comes before the caller's rename or link. Otherwise a power cut could keep the new
    // name but lose the content behind it.
    if (options.durable) {
        if (::fsync(fd.get()) != 0) {
            return fail(errno);
        }
        report(options, FileStep::Flushed, temp);
    }
    // close() can report a delayed write error.
    if (int err = fd.close(); err != 0) {
        return fail(err);
    }
    return temp;
}

// Makes a finished rename survive a power cut. Some file systems cannot sync
// a folder; the file is in place all the same, so that is no failure.
void sync_folder(const fs::path& folder, const AtomicWriteOptions& options) {
    if (int err = flush_folder(folder.c_str()); err != 0) {
        log::debug(log::kFiles, "Could not flush the folder ", folder, ": ", describe(err));
        return;
    }
    report(options, FileStep::FolderFlushed, folder);
}

}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode,
                             const AtomicWriteOptions& options) {
    const fs::path temp = TRY(write_temp(target, bytes, mode, options));
    // At this point the temporary file is complete and closed, and the target is still unchanged.
    if (options.before_rename) {
        options.before_rename();
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved at once because unlink below can change errno.
        const int err = errno;
        // With this option the complete new content stays in the folder under its temporary name
        // after a failed rename.
        if (!options.keep_temp_if_rename_fails) {
            (void)::unlink(temp.c_str());
        }
        return io_error("Could not replace", target, err);
    }
    report(options, FileStep::Renamed, target);
    if (options.durable) {
        sync_folder(folder_of(target), options);
    }
    return ok_status();
}

Result<bool> create_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode,
                                    const AtomicWriteOptions& options) {
    Result<fs::path> temp = write_temp(target, bytes, mode, options);
    if (!temp) {
        return std::move(temp).release_error();
    }
    if (options.before_rename) {
        options.before_rename();
    }
    // link(2), unlike rename(2), fails on an existing name instead of
    // replacing it.
    const bool linked = ::link(temp->c_str(), target.c_str()) == 0;
    // Read before unlink can change it, and meaningful only if the link failed. The temporary name
    // goes in both cases: after a success the target is a second name for the same file, so the
    // content stays.
    const int err = errno;
    (void)::unlink(temp->c_str());
    if (!linked) {
        // An existing target is an ordinary answer, false, and its content is not touched.
        if (err == EEXIST) {
            return false;
        }
        return io_error("Could not create", target, err);
    }
    // Reported as Renamed although a link was made, so after_step sees the same closing step from
    // both functions.
    report(options, FileStep::Renamed, target);
    if (options.durable) {
        sync_folder(folder_of(target), options);
    }
    return true;
}

}  // namespace lumaret
