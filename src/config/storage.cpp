#include "config/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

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

Result<std::string> read_whole_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        return io_error("Could not read", path, errno);
    }
    std::string out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return io_error("Could not read", path, errno);
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

bool starts_with_prefix(const std::string& text) {
    return std::string_view(text).starts_with(kProtectedPrefix);
}

}  // namespace

Status save_config(const fs::path& data_folder, const AppConfig& config,
                   platform::DataProtection& protection, SaveHooks* hooks) {
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    if (ec) {
        return make_error(ErrorCode::Io,
                          "Could not create " + data_folder.string() + ": " + ec.message());
    }
    // create_directories accepts an existing path without saying what it is.
    if (!fs::is_directory(data_folder, ec)) {
        return make_error(ErrorCode::Io,
                          "Could not create " + data_folder.string() + ": " + describe(ENOTDIR));
    }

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
            log::warning(log::kConfig, "The proxy password of workspace ", account.id,
                         " is not saved: ", protected_text.error());
            password.reset();
        }
    }
    const std::string bytes = config_to_json(copy);

    // 0600: the file holds user names and protected passwords. Only this
    // process writes here, so the temporary name can be fixed; a failed
    // rename leaves it for the next save to overwrite.
    AtomicWriteOptions options;
    options.temp_name = kConfigTempFile;
    options.keep_temp_if_rename_fails = true;
    if (hooks != nullptr) {
        options.before_rename = [hooks] { hooks->after_temp_written(); };
    }
    return write_file_atomically(data_folder / kConfigFile, bytes, 0600, options);
}

ConfigFileRead read_config_file(const fs::path& data_folder) {
    const fs::path file = data_folder / kConfigFile;
    std::error_code ec;
    fs::file_status status = fs::symlink_status(file, ec);
    if (status.type() == fs::file_type::not_found) {
        return ConfigAbsent{};
    }
    if (ec) {
        return ConfigUnreadable{"Could not read " + file.string() + ": " + ec.message()};
    }
    Result<std::string> text = read_whole_file(file);
    if (!text) {
        return ConfigUnreadable{text.error()};
    }
    if (!platform::text::is_valid_utf8(*text)) {
        return ConfigUnreadable{file.string() + " is not valid UTF-8"};
    }
    return std::move(text).value();
}

void set_aside_unreadable_config(const fs::path& data_folder) {
    Result<std::string> bytes = read_whole_file(data_folder / kConfigFile);
    if (!bytes) {
        log::warning(log::kConfig,
                     "The unreadable configuration is not set aside: ", bytes.error());
        return;
    }
    // Through a temporary name, so a failed copy never replaces a good older one.
    AtomicWriteOptions options;
    options.temp_name = std::string(kConfigCorruptFile) + ".tmp";
    Status copied = write_file_atomically(data_folder / kConfigCorruptFile, *bytes, 0600, options);
    if (!copied) {
        log::warning(log::kConfig,
                     "The unreadable configuration is not set aside: ", copied.error());
    }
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
