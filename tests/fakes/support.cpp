/*
 * Implements the file-based and data protection helpers of the fakes. Protection is a reversible
 * byte transform with a two-byte header that ties a blob to its user tag. The file helpers report
 * trouble as a non-fatal test failure, so the test carries on after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fakes/fakes.h"

namespace lumaret::testing {

namespace {
constexpr uint8_t kMagic = 0xA5;

// The environment variable wins over the built-in path, even when it is set but empty.
std::filesystem::path env_dir(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::filesystem::path(v != nullptr ? v : fallback);
}
}  // namespace

Result<std::vector<uint8_t>> FakeDataProtection::protect(std::span<const uint8_t> plain) {
    if (fail_protect) {
        return make_error("protection unavailable");
    }
    // For user 1 the byte 0x41 becomes 0x41 ^ 0x5C ^ 0x01 = 0x1C, giving the blob A5 01 1C. The
    // same XOR in unprotect() restores 0x41.
    std::vector<uint8_t> blob{kMagic, user_};
    for (uint8_t b : plain) {
        blob.push_back(static_cast<uint8_t>(b ^ 0x5C ^ user_));
    }
    return blob;
}

Result<std::vector<uint8_t>> FakeDataProtection::unprotect(std::span<const uint8_t> blob) {
    // The size is tested first, since the header bytes are read next. A blob of just the header is
    // valid and yields empty data.
    if (blob.size() < 2 || blob[0] != kMagic || blob[1] != user_) {
        return make_error("blob was not protected for this user");
    }
    std::vector<uint8_t> plain;
    for (size_t i = 2; i < blob.size(); ++i) {
        plain.push_back(static_cast<uint8_t>(blob[i] ^ 0x5C ^ user_));
    }
    return plain;
}

TempDir::TempDir() {
    // mkdtemp() replaces the X characters in place, so it needs a writable string and leaves the
    // final name in it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumaret-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overloads keep filesystem errors from being thrown out of the destructor.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Done before the iterator advances, because advancing opens this entry if it is a folder.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::filesystem::path golden_dir() {
    return env_dir("LUMARET_GOLDEN_DIR", LUMARET_GOLDEN_DIR);
}
std::filesystem::path fixture_dir() {
    return env_dir("LUMARET_FIXTURE_DIR", LUMARET_FIXTURE_DIR);
}
std::filesystem::path artifact_dir() {
    auto dir = env_dir("LUMARET_ARTIFACT_DIR", LUMARET_ARTIFACT_DIR);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace lumaret::testing
