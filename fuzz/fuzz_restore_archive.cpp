// Any bytes as a backup archive, restored into a scratch profile beside a
// live tree and a file outside it. Whatever the bytes, no staging folder or
// old tree stays behind, nothing outside the profile changes, no link is
// made, a failed restore leaves the live tree as it was, and a restore
// stays within the limits.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "backup/restore.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A folder of its own for the whole run, removed at exit.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "fuzz_restore_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& scratch() {
    static const Scratch scratch;
    return scratch.dir;
}

// Every path below `root`, with file contents; links are reported as such.
std::map<std::string, std::string> picture(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            out[rel] = "<link>";
        } else if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            out[rel] = read_all(it->path());
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path root = scratch();
    fs::remove_all(root / "work");
    const fs::path work = root / "work";
    const fs::path profile = work / "profile";
    write_all(work / "in.zip", std::string(reinterpret_cast<const char*>(data), size));
    write_all(profile / "EBWebView/Local State", "live");
    write_all(work / "outside/keep", "keep");
    const auto live_before = picture(profile / "EBWebView");

    lumaret::backup::RestoreSeams seams;
    // Small limits, so that the fuzzer reaches them with small inputs.
    seams.max_files = 64;
    seams.max_bytes = uint64_t{1} << 20;
    std::atomic<uint64_t> most{0};
    seams.on_write = [&most](uint64_t total) {
        uint64_t seen = most.load();
        while (total > seen && !most.compare_exchange_weak(seen, total)) {
        }
    };
    auto result = lumaret::backup::restore_archive_into(work / "in.zip", profile, seams);

    if (most.load() > seams.max_bytes + 1) {
        std::abort();
    }
    if (fs::exists(profile / "_restore_staging") || fs::exists(profile / "EBWebView._old")) {
        std::abort();
    }
    auto everything = picture(work);
    for (auto it = everything.begin(); it != everything.end();) {
        it = it->first.starts_with("profile/EBWebView") ? everything.erase(it) : std::next(it);
    }
    const std::map<std::string, std::string> outside = {
        {"in.zip", std::string(reinterpret_cast<const char*>(data), size)},
        {"outside", "<dir>"},
        {"outside/keep", "keep"},
        {"profile", "<dir>"},
    };
    if (everything != outside) {
        std::abort();
    }
    const auto live_after = picture(profile / "EBWebView");
    for (const auto& [path, content] : live_after) {
        if (content == "<link>") {
            std::abort();
        }
    }
    if (!result.ok()) {
        if (result.error().empty() || live_after != live_before) {
            std::abort();
        }
    } else if (result->files > seams.max_files) {
        std::abort();
    }
    return 0;
}
