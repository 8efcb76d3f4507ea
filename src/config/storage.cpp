#include "config/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "config/data_folder.h"
#include "config/json.h"
#include "platform/text.h"
#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/log.h"

namespace lumaret::config {
namespace {

namespace fs = std::filesystem;

std::string describe(int err) {
    return std::strerror(err);
}

Error io_error(const std::string& what, const fs::path& path, int err) {
    return make_error(ErrorCode::Io, what + " " + path.string() + ": " + describe(err));
}

ConfigUnreadable untouchable(std::string reason) {
    return ConfigUnreadable{ConfigUnreadable::Kind::Untouchable, std::move(reason)};
}

ConfigUnreadable broken(std::string reason) {
    return ConfigUnreadable{ConfigUnreadable::Kind::Broken, std::move(reason)};
}

std::string too_large(const fs::path& file, uint64_t size) {
    return file.string() + " holds " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kMaxConfigBytes / (1024 * 1024)) + " MiB a configuration can have";
}

std::string not_a_file(const fs::path& file, mode_t mode) {
    const std::string start = file.string() + " is ";
    if (S_ISDIR(mode)) {
        return start + "a folder, not a file (" + describe(EISDIR) + ")";
    }
    if (S_ISFIFO(mode)) {
        return start + "a FIFO, not a file";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return start + "a device, not a file";
    }
    if (S_ISSOCK(mode)) {
        return start + "a socket, not a file";
    }
    return start + "not a regular file";
}

// A regular file open for reading (the caller closes it) and its size.
struct Opened {
    int fd = -1;
    uint64_t size = 0;
};

// Opens `file` only when it is, or links to, a regular file: anything else
// is refused before open(2) could wait on a FIFO or act on a device.
std::variant<Opened, ConfigAbsent, ConfigUnreadable> open_regular(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return ConfigAbsent{};
        }
        return untouchable("Could not read " + file.string() + ": " + describe(errno));
    }
    if (S_ISLNK(st.st_mode) && ::stat(file.c_str(), &st) != 0) {
        return untouchable(file.string() + " is a link that leads nowhere (" + describe(errno) +
                           ")");
    }
    if (!S_ISREG(st.st_mode)) {
        return untouchable(not_a_file(file, st.st_mode));
    }
    // O_NONBLOCK: should a FIFO take the file's place meanwhile, opening it
    // does not wait for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return untouchable("Could not read " + file.string() + ": " + describe(errno));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        return untouchable(S_ISREG(st.st_mode)
                               ? "Could not read " + file.string() + ": " + describe(err)
                               : not_a_file(file, st.st_mode));
    }
    return Opened{fd, static_cast<uint64_t>(st.st_size)};
}

constexpr size_t kChunk = 1 << 16;

// Reads up to `limit` + 1 bytes, so a file that grew past it shows.
Result<std::string> read_up_to(int fd, uint64_t expected, uint64_t limit) {
    std::string out;
    out.reserve(static_cast<size_t>(std::min(expected, limit)));
    char buffer[kChunk];
    while (out.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return make_error(ErrorCode::Io, describe(errno));
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

int pread_all(int fd, char* buffer, size_t size, off_t offset, size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buffer + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

// Whether the regular file at `path` holds exactly the bytes of `fd`.
bool same_bytes(int fd, uint64_t size, const fs::path& path) {
    Fd other(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!other.valid() || ::fstat(other.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != size) {
        return false;
    }
    std::vector<char> a(kChunk);
    std::vector<char> b(kChunk);
    for (off_t offset = 0;;) {
        size_t got_a = 0;
        size_t got_b = 0;
        if (pread_all(fd, a.data(), a.size(), offset, got_a) != 0 ||
            pread_all(other.get(), b.data(), b.size(), offset, got_b) != 0 || got_a != got_b ||
            std::memcmp(a.data(), b.data(), got_a) != 0) {
            return false;
        }
        if (got_a == 0) {
            return true;
        }
        offset += static_cast<off_t>(got_a);
    }
}

// Copies everything of `from` (from its start) to `to`; 0 or an errno.
int copy_all(int from, int to) {
    off_t offset = 0;
    // In the kernel where it can (no trip through this process's memory).
    for (;;) {
        const ssize_t n = ::copy_file_range(from, &offset, to, nullptr, kChunk * 16, 0);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return errno;
        }
        break;  // not on this file system: by hand from where it stopped
    }
    std::vector<char> buffer(kChunk);
    for (;;) {
        size_t got = 0;
        if (int err = pread_all(from, buffer.data(), buffer.size(), offset, got); err != 0) {
            return err;
        }
        if (got == 0) {
            return 0;
        }
        if (int err = write_all(to, std::string_view(buffer.data(), got)); err != 0) {
            return err;
        }
        offset += static_cast<off_t>(got);
    }
}

// Puts `temp` in place under `target` only if that name is free: EEXIST
// when it is taken, 0 when done.
int move_exclusively(const fs::path& temp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without RENAME_NOREPLACE: a link fails on a taken name too.
    if (::link(temp.c_str(), target.c_str()) != 0) {
        return errno;
    }
    (void)::unlink(temp.c_str());
    return 0;
}

void sync_folder(const fs::path& folder) {
    (void)flush_folder(folder.c_str());
}

bool starts_with_prefix(const std::string& text) {
    return std::string_view(text).starts_with(kProtectedPrefix);
}

}  // namespace

Status save_config(const fs::path& data_folder, const AppConfig& config,
                   platform::DataProtection& protection, SaveHooks* hooks,
                   PasswordsLeftOut* left_out) {
    PasswordsLeftOut unsaved;
    if (left_out != nullptr) {
        *left_out = {};
    }
    TRY(create_private_folder(data_folder));

    AppConfig copy = config;
    for (AccountProfile& account : copy.accounts) {
        std::optional<std::string>& password = account.proxy.password;
        if (!password) {
            // Not ours to drop: it opens again once its key is back.
            password = std::move(account.proxy.locked_password);
            continue;
        }
        // Memory only ever holds plain text (loading decrypts or sets aside
        // every stored form), so a password that merely begins with the
        // prefix is still a real password and must not reach the file
        // unprotected.
        if (password->empty()) {
            continue;
        }
        Result<std::string> protected_text = protect_password(protection, *password);
        if (protected_text) {
            password = std::move(protected_text).value();
        } else {
            // Better no password in the file than a plain one.
            if (left_out == nullptr) {
                log::warning(log::kConfig, "The proxy password of workspace ", account.id,
                             " is not saved: ", protected_text.error());
            }
            if (unsaved.account_ids.empty()) {
                unsaved.reason = protected_text.error();
            }
            unsaved.account_ids.push_back(account.id);
            password.reset();
        }
    }
    if (left_out != nullptr) {
        *left_out = std::move(unsaved);
    }
    const std::string bytes = config_to_json(copy);

    // 0600: the file holds user names and protected passwords. Only this
    // process writes here, so the temporary name can be fixed. A failed save
    // removes it: the in-memory configuration is what the next save writes.
    AtomicWriteOptions options;
    options.temp_name = kConfigTempFile;
    if (hooks != nullptr) {
        options.before_rename = [hooks] { hooks->after_temp_written(); };
        options.after_step = [hooks](FileStep step, const fs::path& path) {
            hooks->after_step(step, path);
        };
    }
    return write_file_atomically(data_folder / kConfigFile, bytes, 0600, options);
}

ConfigFileRead read_config_file(const fs::path& data_folder) {
    const fs::path file = data_folder / kConfigFile;
    auto opened = open_regular(file);
    if (auto* absent = std::get_if<ConfigAbsent>(&opened)) {
        return *absent;
    }
    if (auto* unreadable = std::get_if<ConfigUnreadable>(&opened)) {
        return std::move(*unreadable);
    }
    const Opened& o = std::get<Opened>(opened);
    Fd fd(o.fd);
    // By its size first: a file of any size is never read into memory.
    if (o.size > kMaxConfigBytes) {
        return broken(too_large(file, o.size));
    }
    Result<std::string> text = read_up_to(fd.get(), o.size, kMaxConfigBytes);
    if (!text) {
        return untouchable("Could not read " + file.string() + ": " + text.error());
    }
    if (text->size() > kMaxConfigBytes) {
        return broken(too_large(file, text->size()));
    }
    if (!platform::text::is_valid_utf8(*text)) {
        return broken(file.string() + " is not valid UTF-8");
    }
    return std::move(text).value();
}

std::string kept_copy_name(int n) {
    if (n <= 1) {
        return kConfigCorruptFile;
    }
    return std::string(kConfigFile) + ".corrupt-" + std::to_string(n) + ".bak";
}

Result<std::string> set_aside_unreadable_config(const fs::path& data_folder) {
    const fs::path file = data_folder / kConfigFile;
    auto opened = open_regular(file);
    if (std::holds_alternative<ConfigAbsent>(opened)) {
        return make_error(ErrorCode::NotFound, file.string() + " is gone");
    }
    if (auto* unreadable = std::get_if<ConfigUnreadable>(&opened)) {
        return make_error(ErrorCode::Io, unreadable->reason);
    }
    const Opened& o = std::get<Opened>(opened);
    Fd source(o.fd);

    // Earlier copies stay; one with these very bytes (the same broken file
    // at the next start) is named again instead of copied again.
    int first_free = 0;
    for (int n = 1; n <= kMaxKeptCopies; ++n) {
        const fs::path candidate = data_folder / kept_copy_name(n);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                first_free = n;
                break;
            }
            continue;
        }
        if (S_ISREG(st.st_mode) && same_bytes(source.get(), o.size, candidate)) {
            return kept_copy_name(n);
        }
    }
    if (first_free == 0) {
        return make_error(ErrorCode::Io, "every name from " + kept_copy_name(1) + " to " +
                                             kept_copy_name(kMaxKeptCopies) + " is taken");
    }

    // The whole copy under a private temporary name first, so a name in the
    // kept-copy series always holds a complete copy.
    std::string pattern =
        (data_folder / ("." + std::string(kConfigCorruptFile) + ".XXXXXX")).string();
    const int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (raw < 0) {
        return io_error("Could not write", pattern, errno);
    }
    const fs::path temp = pattern;
    Fd out(raw);
    auto fail = [&temp](const std::string& what, const fs::path& path, int err) {
        (void)::unlink(temp.c_str());
        return io_error(what, path, err);
    };
    if (int err = copy_all(source.get(), out.get()); err != 0) {
        return fail("Could not write", temp, err);
    }
    if (::fsync(out.get()) != 0) {
        return fail("Could not write", temp, errno);
    }
    if (int err = out.close(); err != 0) {
        return fail("Could not write", temp, err);
    }
    for (int n = first_free; n <= kMaxKeptCopies; ++n) {
        const fs::path target = data_folder / kept_copy_name(n);
        const int err = move_exclusively(temp, target);
        if (err == 0) {
            sync_folder(data_folder);
            return kept_copy_name(n);
        }
        if (err != EEXIST) {
            return fail("Could not create", target, err);
        }
    }
    return fail("Could not create", data_folder / kept_copy_name(kMaxKeptCopies), EEXIST);
}

Result<std::string> protect_password(platform::DataProtection& protection,
                                     const std::string& plain) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    std::vector<uint8_t> blob = TRY(protection.protect(bytes));
    return std::string(kProtectedPrefix) + to_hex(blob);
}

Result<std::optional<std::string>> unprotect_password(platform::DataProtection& protection,
                                                      const std::string& stored) {
    if (!starts_with_prefix(stored)) {
        return std::optional<std::string>(stored);
    }
    std::optional<std::vector<uint8_t>> blob =
        from_hex(std::string_view(stored).substr(std::strlen(kProtectedPrefix)));
    if (!blob) {
        return make_error(ErrorCode::DataDamaged,
                          "The protected password is not made of pairs of hexadecimal digits");
    }
    std::vector<uint8_t> plain = TRY(protection.unprotect(*blob));
    std::string text = platform::text::make_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (text.empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace lumaret::config
