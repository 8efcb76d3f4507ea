#pragma once
// Reading backup archives with other people's tools: Python's zipfile
// (through Debian's /usr/bin/python3), Info-ZIP's unzip and zipinfo.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "backup/archive.h"

namespace lumaret::backup::testing {

struct CommandResult {
    // Stays -1 when the command could not be started or did not exit normally, for example when a
    // signal ended it.
    int exit_code = -1;
    std::string output;  // standard output and standard error
};

inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    // The redirection is added to the end of the text, so in a list such as "a; b" it covers b
    // alone.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return result;
    }
    std::array<char, 4096> block{};
    size_t n = 0;
    // Reads to the end before pclose; closing earlier could end a command that is still writing
    // and lose its output.
    while ((n = std::fread(block.data(), 1, block.size(), pipe)) > 0) {
        result.output.append(block.data(), n);
    }
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The names of the entries of `folder`.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

inline std::string quoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        // A quote inside single quotes has to close them, add an escaped quote and open them
        // again: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

struct ZipEntry {
    std::string name;  // the stored bytes
    unsigned flag = 0;
    unsigned method = 0;
    // Six numbers as zipfile gives them: year, month, day, hour, minute, second.
    std::vector<int> date_time;
    bool is_dir = false;
    std::string data;
    std::string extra;
    std::string comment;
};

struct ZipReport {
    // Stays false, with no entries, when the script failed.
    bool opened = false;
    bool all_crcs_good = false;  // zipfile.testzip() found nothing
    std::string comment;
    std::vector<ZipEntry> entries;

    // Gives the first entry of that name, so a duplicate shows up in names() but not here. The
    // pointer leads into entries and is valid while the report lives and entries is not changed.
    const ZipEntry* find(std::string_view name) const {
        for (const ZipEntry& e : entries) {
            if (e.name == name) {
                return &e;
            }
        }
        return nullptr;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const ZipEntry& e : entries) {
            out.push_back(e.name);
        }
        return out;
    }
};

inline std::string unhex(const std::string& hex) {
    std::string out;
    // Takes two digits at a time, so "4142" gives "AB"; a single digit left at the end is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Everything Python's zipfile sees in an archive.
inline ZipReport read_with_python(const std::filesystem::path& archive) {
    // The script encodes each name again with the character set that flag bit 0x800 selects, which
    // brings back the stored bytes. Hex is needed because JSON text cannot carry arbitrary bytes.
    // z.read raises on a bad CRC, so a damaged entry ends the script and lands in the failure
    // branch below.
    static const char* kScript = R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"testzip": z.testzip(), "comment": z.comment.hex(), "entries": []}
for i in z.infolist():
    raw = i.orig_filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
    out["entries"].append({
        "name": raw.hex(), "flag": i.flag_bits, "method": i.compress_type,
        "date": list(i.date_time), "dir": i.is_dir(), "data": z.read(i).hex(),
        "extra": i.extra.hex(), "comment": i.comment.hex()})
print(json.dumps(out))
)PY";
    ZipReport report;
    const CommandResult run =
        // The script goes on the command line: a shared file would race
        // between tests running at once.
        run_command("/usr/bin/python3 -c " + quoted(kScript) + " " + quoted(archive));
    if (run.exit_code != 0) {
        ADD_FAILURE() << "zipfile cannot read " << archive << ": " << run.output;
        return report;
    }
    // The output includes standard error, so even a warning from Python would make this parse
    // throw.
    const auto doc = nlohmann::json::parse(run.output);
    report.opened = true;
    report.all_crcs_good = doc["testzip"].is_null();
    report.comment = unhex(doc["comment"].get<std::string>());
    for (const auto& e : doc["entries"]) {
        ZipEntry entry;
        entry.name = unhex(e["name"].get<std::string>());
        entry.flag = e["flag"].get<unsigned>();
        entry.method = e["method"].get<unsigned>();
        entry.date_time = e["date"].get<std::vector<int>>();
        entry.is_dir = e["dir"].get<bool>();
        entry.data = unhex(e["data"].get<std::string>());
        entry.extra = unhex(e["extra"].get<std::string>());
        entry.comment = unhex(e["comment"].get<std::string>());
        report.entries.push_back(std::move(entry));
    }
    return report;
}

// Starts an archive in a new file.
inline std::unique_ptr<ArchiveWriter> new_archive(const std::filesystem::path& path,
                                                  WriteHook hook = {}) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    auto writer = ArchiveWriter::open(fd, std::move(hook));
    EXPECT_TRUE(writer.ok());
    // Null when the writer could not be opened. The expectations above record the failure but do
    // not stop the test.
    return writer.ok() ? std::move(writer).value() : nullptr;
}

// Whether this process has a mount namespace of its own, where mounts made
// by a test vanish with the process whatever happens. Needs root.
inline bool private_mount_namespace() {
    // Static, so the first call decides for the whole process. Making every mount private matters
    // after unshare: the new namespace may still share mount events with the old one, and a test's
    // mount would then appear there too.
    static const bool made = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

// A small tmpfs at an existing folder, unmounted again at the end.
class ScopedTmpfs {
  public:
    // Does not report a failed mount; callers have to ask mounted() before they rely on the size
    // or on make_read_only().
    ScopedTmpfs(const std::filesystem::path& at, const std::string& options) : at_(at) {
        mounted_ = private_mount_namespace() &&
                   ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~ScopedTmpfs() {
        if (mounted_) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same folder a second time.
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    // Changes the existing mount in place and keeps its files. Returns false if that fails, for
    // example while a file on it is open for writing.
    bool make_read_only() {
        return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace lumaret::backup::testing
