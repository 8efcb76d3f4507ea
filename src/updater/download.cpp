#include "updater/download.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <unzip.h>

#include <array>
#include <memory>
#include <optional>
#include <system_error>

#include "updater/manifest.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/log.h"

namespace lumaret::updater {
namespace {

namespace fs = std::filesystem;

// The signature of a ZIP entry header. An archive without entries begins with other bytes, so it
// is refused as not being an executable.
constexpr std::string_view kZipMagic("PK\x03\x04", 4);
// The literal is split because E is a hexadecimal digit: joined up, the escape would run on as
// \x7fE.
constexpr std::string_view kElfMagic(
    "\x7f"
    "ELF",
    4);

bool is_executable(std::string_view bytes) {
    // The upper bound matters for extracted files: extract_executable can return one byte more
    // than the limit, and this test is what refuses it.
    return bytes.size() >= kElfMagic.size() && bytes.size() <= kMaxExecutableBytes &&
           bytes.starts_with(kElfMagic);
}

std::string zip_error_text(int code) {
    switch (code) {
        case UNZ_ERRNO:
            // The cause is in errno here, so this must run before another call overwrites it.
            return std::error_code(errno, std::generic_category()).message();
        case UNZ_EOF:
            return "unexpected end of data";
        case UNZ_PARAMERROR:
            return "invalid parameter";
        case UNZ_BADZIPFILE:
            return "bad zip file";
        case UNZ_INTERNALERROR:
            return "internal error";
        case UNZ_CRCERROR:
            return "CRC error";
        default:
            return "zip error " + std::to_string(code);
    }
}

struct UnzipCloser {
    void operator()(void* f) const { unzClose(f); }
};
using Unzip = std::unique_ptr<void, UnzipCloser>;

// The last "/"-separated part of an entry name, ASCII lower-cased.
std::string last_part_lower(std::string_view name) {
    // "bin/Lumaret-Web" gives "lumaret-web". A folder entry ends in "/" and gives an empty string,
    // so it cannot match.
    size_t slash = name.rfind('/');
    std::string part(slash == std::string_view::npos ? name : name.substr(slash + 1));
    for (char& c : part) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return part;
}

// Positions `zip` on the first entry that is the executable; false if none.
bool find_executable(unzFile zip, bool& encrypted) {
    // The end of the list and a failed step both end the loop, and the caller sees either as a
    // missing executable.
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        std::array<char, 4096> name{};
        // An entry whose header cannot be read is passed over.
        if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size() - 1, nullptr, 0, nullptr,
                                    0) != UNZ_OK) {
            continue;
        }
        std::string_view entry_name(name.data(),
                                    std::min<size_t>(info.size_filename, name.size() - 1));
        if (last_part_lower(entry_name) == kExecutableName) {
            // Bit 0 of an entry's flags marks it as encrypted.
            encrypted = (info.flag & 1u) != 0;
            return true;
        }
    }
    return false;
}

// The executable out of the package at `package`.
Result<std::string> extract_executable(const fs::path& package) {
    {
        // Opening the file first gives the system's reason for a failure, which the null from
        // unzOpen64 does not carry. O_NOFOLLOW also makes a symbolic link at the last path
        // component fail.
        Fd probe(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!probe.valid()) {
            return make_error("Zip open failed: " +
                              std::error_code(errno, std::generic_category()).message());
        }
    }
    Unzip zip(unzOpen64(package.c_str()));
    if (!zip) {
        return make_error("Corrupt update zip: not a readable ZIP archive");
    }
    bool encrypted = false;
    if (!find_executable(zip.get(), encrypted)) {
        return make_error(std::string("Expected binary ") + kExecutableName +
                          " missing inside archive");
    }
    // An encrypted entry would open and yield garbage.
    if (encrypted) {
        return make_error("Failed extracting update binary: the entry is encrypted");
    }
    int rc = unzOpenCurrentFile(zip.get());
    if (rc != UNZ_OK) {
        return make_error(zip_error_text(rc));
    }
    std::string bytes;
    std::array<char, 65536> buffer;
    // One byte past the largest executable is enough to refuse it.
    while (bytes.size() <= kMaxExecutableBytes) {
        // For an entry over the limit, 2048 full reads of 65536 bytes reach exactly 134217728. The
        // loop then runs once more with `want` at 1, and that extra byte ends it. An entry of
        // exactly the limit gets 0 from that read and is accepted.
        size_t want = std::min(buffer.size(), kMaxExecutableBytes + 1 - bytes.size());
        int n = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(want));
        if (n < 0) {
            unzCloseCurrentFile(zip.get());
            return make_error("Failed extracting update binary: " + zip_error_text(n));
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<size_t>(n));
    }
    // Reports a CRC mismatch when the entry was read to its end.
    rc = unzCloseCurrentFile(zip.get());
    // An entry over the limit was not read to its end, so its close result is ignored and the
    // oversized bytes go back for the caller to refuse.
    if (rc != UNZ_OK && bytes.size() <= kMaxExecutableBytes) {
        return make_error("Failed extracting update binary: " + zip_error_text(rc));
    }
    return bytes;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    std::array<uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return to_hex(std::span<const uint8_t>(digest.data(), size));
}

Result<StagedUpdate> stage_update(std::string_view body, std::string_view expected_sha256,
                                  const StagingPlace& place, long pid) {
    if (body.size() < kMinPackageBytes) {
        return make_error("Downloaded update package is too small or invalid");
    }
    auto expected = normalise_digest(expected_sha256);
    if (!expected) {
        return make_error("Missing valid expected SHA-256 digest");
    }
    std::string got = sha256_hex(body);
    if (got != *expected) {
        return make_error("SHA-256 verification failed (expected " + *expected + ", got " + got +
                          ")");
    }

    const std::string staged = staged_name("_new_", pid);
    std::string_view executable = body;
    std::string extracted;
    std::optional<fs::path> folder;
    if (body.starts_with(kZipMagic)) {
        auto made = make_staging_folder(place);
        if (!made) {
            return make_error("Temp write failed: " + made.error());
        }
        folder = *made;
        const std::string package_name = staged_name("_pkg_", pid, ".zip");
        if (auto written = write_private_file(*folder, package_name, body, 0600); !written) {
            return make_error("Temp write failed: " + written.error());
        }
        auto out = extract_executable(*folder / package_name);
        if (!out) {
            // The package stays for a look at what arrived.
            return std::move(out).release_error();
        }
        extracted = std::move(*out);
        ::unlink((*folder / package_name).c_str());
        if (!is_executable(extracted)) {
            return make_error("Extracted file is not a valid Linux executable");
        }
        executable = extracted;
    } else if (!body.starts_with(kElfMagic)) {
        return make_error("Downloaded file is not a valid Linux executable");
    }

    if (!folder) {
        auto made = make_staging_folder(place);
        if (!made) {
            return make_error("Write staged exe failed: " + made.error());
        }
        folder = *made;
    }
    if (auto written = write_private_file(*folder, staged, executable, 0755); !written) {
        return make_error("Write staged exe failed: " + written.error());
    }
    return StagedUpdate{*folder / staged, executable.size(),
                        extracted.empty() ? std::move(got) : sha256_hex(executable)};
}

Result<StagedUpdate> download_update(platform::HttpClient& http, std::string_view url,
                                     std::string_view expected_sha256, const FetchOptions& options,
                                     const StagingPlace& place, long pid) {
    auto body = fetch_url(http, url, kMaxPackageBytes, options);
    if (!body) {
        return std::move(body).release_error();
    }
    return stage_update(*body, expected_sha256, place, pid);
}

}  // namespace lumaret::updater
