/*
 * Takes a staged executable to the point where a detached shell script can swap it in with one
 * rename. start_update_install first probes the program's folder, then copy_beside clears old
 * copies, checks the free space, copies the update next to the program and reads it back to
 * compare size and digest. Only then is the script written and launched. Two scope guards own the
 * files meanwhile: NextCopy the copy, Discard the staged executable. Each early return therefore
 * cleans up, and both guards are released only once the script has started.
 */
#include "updater/install.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <system_error>

#include "util/fd.h"
#include "util/hex.h"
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
    // With O_NOFOLLOW a symbolic link of this name makes the open fail instead of truncating the
    // file it points to.
    Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return errno;
    }
    int err = 0;
    if (::write(fd.get(), "ok", 2) != 2) {
        err = errno != 0 ? errno : EIO;
    }
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error already explains the failure.
    int closed = fd.close();
    if (err == 0) {
        err = closed;
    }
    if (::unlink(probe.c_str()) != 0) {
        log::info(log::kUpdater, "Could not remove ", probe, ": ", describe(errno));
    }
    return err;
}

// Copies of earlier attempts that never reached their rename: a script that
// was killed, a machine that went down. None of them was checked for this
// attempt, and on a nearly full disk they hold the room the new copy needs.
void remove_leftovers(const fs::path& folder) {
    std::error_code ec;
    // The error_code overloads keep a folder that cannot be read from throwing; the loop just
    // ends, as clearing leftovers is not a condition for installing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!path.filename().string().starts_with(kNextPrefix)) {
            continue;
        }
        // Removes the name itself, so a link with this prefix goes without touching its target.
        if (::unlink(path.c_str()) == 0) {
            log::info(log::kUpdater, "Removed the leftover update copy ", path);
        } else {
            log::warning(log::kUpdater, "Could not remove the leftover update copy ", path, ": ",
                         describe(errno));
        }
    }
}

struct DigestCloser {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct FileFacts {
    uint64_t size = 0;
    std::string sha256;
};

// Reads `fd` to its end; 0 or the errno.
int read_facts(int fd, FileFacts& facts) {
    std::unique_ptr<EVP_MD_CTX, DigestCloser> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return ENOMEM;
    }
    std::array<char, 65536> buffer;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal has delivered nothing and is simply repeated; other
        // errors end the digest.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
        facts.size += static_cast<uint64_t>(n);
    }
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
        return EIO;
    }
    // The buffer fits the largest digest OpenSSL has, but SHA-256 fills only 32 bytes of it;
    // length keeps the text to 64 digits.
    facts.sha256 = to_hex(std::span<const uint8_t>(digest.data(), length));
    return 0;
}

// Copies `from` into the new file `to_fd` and makes it durable; 0 or the errno.
int copy_contents(const fs::path& from, int to_fd) {
    Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) {
        return errno;
    }
    std::array<char, 65536> buffer;
    while (true) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            break;
        }
        if (int err = write_all(to_fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
            err != 0) {
            return err;
        }
    }
    // mkostemp creates the file as 0600, which could not be executed, and fchmod sets 0755
    // regardless of the umask. The fsync comes before any rename, so that a crash afterwards
    // cannot leave the program's name on a file whose data never reached the disk.
    if (::fchmod(to_fd, 0755) != 0 || ::fsync(to_fd) != 0) {
        return errno;
    }
    return 0;
}

// The copy of the update beside the program, removed again unless kept.
class NextCopy {
  public:
    NextCopy() = default;
    // Two objects holding the same path would both unlink it, and one could remove a copy the
    // other had kept.
    NextCopy(const NextCopy&) = delete;
    NextCopy& operator=(const NextCopy&) = delete;
    ~NextCopy() {
        // An empty path means nothing was created or keep() was called. A file that is already
        // gone is no reason for a warning.
        if (!path_.empty() && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            log::warning(log::kUpdater, "Could not remove ", path_, ": ", describe(errno));
        }
    }
    // Creates the file and fills it; 0 or the errno.
    int make(const fs::path& folder, const fs::path& from) {
        std::string name = (folder / (std::string(kNextPrefix) + "XXXXXX")).string();
        // mkostemp replaces the six X's in place, so the string must be writable and afterwards
        // holds the real name, for example ".lumaret-web_next_a1B2c3".
        Fd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd.valid()) {
            return errno;
        }
        // Recorded before the copying starts, so the destructor also removes a half-written file
        // when copy_contents fails.
        path_ = name;
        int err = copy_contents(from, fd.get());
        int closed = fd.close();
        return err != 0 ? err : closed;
    }
    const fs::path& path() const { return path_; }
    void keep() { path_.clear(); }

  private:
    fs::path path_;
};

std::string manual(const std::string& text) {
    return text + ". Please update manually.";
}

// Puts a checked copy of the staged executable beside the program.
Status copy_beside(const InstallRequest& request, const fs::path& exe, const fs::path& folder,
                   NextCopy& next) {
    const StagedUpdate& staged = request.staged;
    // Goes before the space is measured, so the room held by old copies counts as free.
    remove_leftovers(folder);
    const auto free = request.free_space ? request.free_space(folder) : std::nullopt;
    // Refuses early when the size is known not to fit: an update of 50,000,000 bytes with
    // 40,000,000 free stops here. Without a free_space function, or when it gives no value, the
    // copy is tried and a full disk shows up as its error.
    if (free && *free < staged.size) {
        return make_error(manual("Application folder " + folder.string() +
                                 " has too little free space for the update (" +
                                 std::to_string(staged.size) + " bytes needed, " +
                                 std::to_string(*free) + " free)"));
    }
    if (int err = next.make(folder, staged.path); err != 0) {
        return make_error(manual("Could not copy the update into " + folder.string() + " (" +
                                 describe(err) + ")"));
    }
    FileFacts facts;
    // Opened again by name, so the digest is taken from the file the script will rename, not from
    // the bytes that were meant to go into it.
    Fd check(::open(next.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    int err = check.valid() ? read_facts(check.get(), facts) : errno;
    if (err != 0) {
        return make_error(manual("Could not copy the update into " + folder.string() + " (" +
                                 describe(err) + ")"));
    }
    if (facts.size != staged.size || facts.sha256 != staged.sha256) {
        log::warning(log::kUpdater, "The copy ", next.path(), " holds ", facts.size,
                     " bytes with SHA-256 ", facts.sha256, "; the update has ", staged.size,
                     " bytes with SHA-256 ", staged.sha256);
        return make_error(manual("The copy of the update in " + folder.string() +
                                 " does not match the downloaded update"));
    }
    // The script's one rename must not turn into a copy over the program.
    struct stat of_exe;
    struct stat of_copy;
    // A rename works only within one file system. The device numbers can differ although the copy
    // lies in the same folder, for example when the program file is itself a mount point.
    if (::stat(exe.c_str(), &of_exe) == 0 && ::fstat(check.get(), &of_copy) == 0 &&
        of_exe.st_dev != of_copy.st_dev) {
        return make_error(
            manual("The program " + exe.string() + " is on another file system than its folder"));
    }
    // The fsync in copy_contents covers the file's data, not its entry in the folder. A failure
    // here is only logged, as the copy has already been verified.
    if (int flushed = flush_folder(folder.c_str()); flushed != 0) {
        log::info(log::kUpdater, "Could not flush ", folder, ": ", describe(flushed));
    }
    return ok_status();
}

}  // namespace

std::optional<uint64_t> free_space_in(const fs::path& folder) {
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) != 0) {
        log::info(log::kUpdater, "Could not read the free space of ", folder, ": ",
                  describe(errno));
        return std::nullopt;
    }
    // f_bavail leaves out blocks reserved for the superuser and is counted in units of f_frsize:
    // 1000 blocks of 4096 bytes give 4,096,000. The cast makes the product 64 bits wide.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string_view apply_script() {
    return resources::apply_sh();
}

Status start_update_install(const InstallRequest& request, platform::ProcessLauncher& launcher) {
    // A refused installation leaves nothing behind.
    struct Discard {
        // A reference suffices because the request outlives this guard.
        const fs::path& staged;
        bool keep = false;
        ~Discard() {
            if (!keep) {
                discard_staged(staged);
            }
        }
    } discard{request.staged.path};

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
    // A bare file name has no parent folder, and a path ending in "/" has no file name; neither
    // tells where to put the copy.
    if (folder.empty() || !exe.has_filename()) {
        return make_error("Invalid executable directory");
    }
    if (int err = probe_writable(folder); err != 0) {
        return make_error("Application folder " + folder.string() + " is not writable (" +
                          describe(err) + "). Please update manually.");
    }
    // Declared after the Discard guard and so destroyed before it; from here on, each failing
    // return removes the copy first and then the staged executable.
    NextCopy next;
    if (auto copied = copy_beside(request, exe, folder, next); !copied) {
        return copied;
    }

    const fs::path staging = request.staged.path.parent_path();
    const std::string script_name = staged_name("_apply_", request.pid, ".sh");
    if (auto written = write_private_file(staging, script_name, apply_script(), 0700); !written) {
        return make_error("Could not create updater helper script: " + written.error());
    }
    const fs::path script = staging / script_name;
    // The script receives these by position, so their order must match what it reads: $1 script,
    // $2 staged executable, $3 program, $4 process id, $5 copy, $6 size, $7 digest.
    auto started = launcher.start_detached(
        kShell,
        {script.string(), request.staged.path.string(), exe.string(), std::to_string(request.pid),
         next.path().string(), std::to_string(request.staged.size), request.staged.sha256});
    // The script is removed before the return, because Discard runs afterwards and can remove the
    // staging folder only when it is empty.
    if (!started) {
        ::unlink(script.c_str());
        return make_error("Could not launch updater script: " + started.error());
    }
    // The script owns the staged file and the copy from here on.
    next.keep();
    discard.keep = true;
    return ok_status();
}

}  // namespace lumaret::updater
