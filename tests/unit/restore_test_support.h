#pragma once
// Archives for restore tests: well-formed ones from the program's own
// writer, malformed ones from Python's zipfile with the headers patched
// afterwards, and a picture of a folder to compare before and after.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup/records.h"
#include "backup_test_support.h"
#include "fakes/fakes.h"

namespace lumaret::backup::testing {

struct RawEntry {
    std::string name;  // the stored bytes, NUL and all
    std::string data;
    uint64_t repeat = 0;  // instead of data: this many `fill` bytes, streamed
    int method = 8;       // 0 stored, 8 deflate, 14 LZMA
    unsigned flag_or = 0;
    bool bad_crc = false;
    std::optional<uint64_t> claimed_size = std::nullopt;  // patched into both headers
    std::optional<unsigned> unix_mode = std::nullopt;     // external attributes, made on Unix
    char fill = '\0';
};

struct RawArchive {
    std::vector<RawEntry> entries;
    bool streamed = false;                           // written to a pipe: data descriptors
    std::optional<long> truncate_to = std::nullopt;  // negative: from the end
};

inline std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

// Writes the archive with Python's zipfile. Names are written as
// placeholders of the same length and patched in, since zipfile refuses or
// rewrites some of the names a hostile archive carries.
inline void write_raw_archive(const std::filesystem::path& path, const RawArchive& archive) {
    static const char* kScript = R"PY(
import io, json, struct, sys, zipfile
out, spec = sys.argv[1], json.loads(sys.argv[2])
class Pipe:
    def __init__(self): self.buf = bytearray()
    def write(self, b): self.buf += b; return len(b)
    def flush(self): pass
sink = Pipe() if spec["streamed"] else io.BytesIO()
z = zipfile.ZipFile(sink, "w")
names = []
for i, e in enumerate(spec["entries"]):
    real = bytes.fromhex(e["name"])
    holder = ("~%d~" % i).encode().ljust(len(real), b"~") if len(real) >= len("~%d~" % i) else real
    names.append((holder, real))
    zi = zipfile.ZipInfo(holder.decode("latin-1"), (1980, 1, 1, 0, 0, 0))
    zi.compress_type = e["method"]
    # The fastest level: a bomb of zeros is made in a second.
    for attr in ("_compresslevel", "compress_level"):
        try:
            setattr(zi, attr, 1)
        except AttributeError:
            pass
    if e["unix_mode"] is not None:
        zi.create_system = 3
        zi.external_attr = e["unix_mode"] << 16
    with z.open(zi, "w", force_zip64=False) as f:
        if e["repeat"]:
            block = bytes([e["fill"]]) * (1 << 20)
            left = e["repeat"]
            while left > 0:
                n = min(left, len(block)); f.write(block[:n]); left -= n
        else:
            f.write(bytes.fromhex(e["data"]))
z.close()
data = bytearray(sink.buf if spec["streamed"] else sink.getvalue())
def headers(sig):
    i = data.find(sig)
    while i >= 0:
        yield i
        i = data.find(sig, i + 1)
local = list(headers(b"PK\x03\x04"))
central = list(headers(b"PK\x01\x02"))
for i, e in enumerate(spec["entries"]):
    lo, ce = local[i], central[i]
    if e["flag_or"]:
        struct.pack_into("<H", data, lo + 6, struct.unpack_from("<H", data, lo + 6)[0] | e["flag_or"])
        struct.pack_into("<H", data, ce + 8, struct.unpack_from("<H", data, ce + 8)[0] | e["flag_or"])
    if e["bad_crc"]:
        for at in (lo + 14, ce + 16):
            struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] ^ 0x5A5A5A5A)
    if e["claimed"] is not None:
        if not struct.unpack_from("<H", data, lo + 6)[0] & 8:
            struct.pack_into("<I", data, lo + 22, e["claimed"])
        struct.pack_into("<I", data, ce + 24, e["claimed"])
for holder, real in names:
    data = data.replace(holder, real)
if spec["truncate"] is not None:
    data = data[:spec["truncate"]]
open(out, "wb").write(data)
)PY";
    nlohmann::json spec;
    spec["streamed"] = archive.streamed;
    spec["truncate"] = archive.truncate_to ? nlohmann::json(*archive.truncate_to) : nullptr;
    spec["entries"] = nlohmann::json::array();
    for (const RawEntry& e : archive.entries) {
        spec["entries"].push_back({
            {"name", hex(e.name)},
            {"data", hex(e.data)},
            {"repeat", e.repeat},
            {"fill", static_cast<unsigned char>(e.fill)},
            {"method", e.method},
            {"flag_or", e.flag_or},
            {"bad_crc", e.bad_crc},
            {"claimed", e.claimed_size ? nlohmann::json(*e.claimed_size) : nullptr},
            {"unix_mode", e.unix_mode ? nlohmann::json(*e.unix_mode) : nullptr},
        });
    }
    const CommandResult run =
        run_command("/usr/bin/python3 -c " + testing::quoted(kScript) + " " +
                    testing::quoted(path) + " " + testing::quoted(spec.dump()));
    ASSERT_EQ(run.exit_code, 0) << run.output;
}

// The most bytes the staging folder held, as the workers report them.
class HighWater {
  public:
    std::function<void(uint64_t)> hook() {
        return [this](uint64_t total) {
            uint64_t seen = most_.load();
            while (total > seen && !most_.compare_exchange_weak(seen, total)) {
            }
        };
    }
    uint64_t most() const { return most_.load(); }

  private:
    std::atomic<uint64_t> most_{0};
};

// Patches the Info-ZIP large-file entry `name` of an archive made by
// `zip -fz`: "crc" damages its checksum, "size" makes its large-file record
// claim `size` uncompressed bytes.
inline void patch_large_file_entry(const std::filesystem::path& archive, const std::string& name,
                                   const std::string& mode, uint64_t size = 0) {
    static const char* kPatch = R"PY(
import struct, sys
path, name, mode, size = sys.argv[1], sys.argv[2].encode(), sys.argv[3], int(sys.argv[4])
d = bytearray(open(path, "rb").read())
c = d.find(b"PK\x01\x02")
while d[c + 46:c + 46 + struct.unpack_from("<H", d, c + 28)[0]] != name:
    c = d.find(b"PK\x01\x02", c + 1)
lo = struct.unpack_from("<I", d, c + 42)[0]
if mode == "crc":
    for at in (c + 16, lo + 14):
        struct.pack_into("<I", d, at, struct.unpack_from("<I", d, at)[0] ^ 1)
else:
    at = c + 46 + len(name)
    while struct.unpack_from("<H", d, at)[0] != 1:
        at += 4 + struct.unpack_from("<H", d, at + 2)[0]
    struct.pack_into("<Q", d, at + 4, size)
open(path, "wb").write(d)
)PY";
    const CommandResult run =
        run_command("/usr/bin/python3 -c " + quoted(kPatch) + " " + quoted(archive) + " " +
                    quoted(std::filesystem::path(name)) + " " + mode + " " + std::to_string(size));
    ASSERT_EQ(run.exit_code, 0) << run.output;
}

// Info-ZIP's archive of `folder`'s EBWebView tree, with large-file records.
inline void zip_large_file_records(const std::filesystem::path& folder,
                                   const std::filesystem::path& archive,
                                   const std::string& options = "") {
    const CommandResult run = run_command("cd " + quoted(folder) + " && zip -q -r -fz " + options +
                                          " " + quoted(archive) + " EBWebView");
    ASSERT_EQ(run.exit_code, 0) << run.output;
}

inline BackupMetadata sample_metadata(std::string id = "a1b2c3d4e5f6", std::string name = "Alpha") {
    BackupMetadata m;
    m.account_id = std::move(id);
    m.name = std::move(name);
    m.folder_name = m.name;
    m.color = "#34C759";
    m.proxy.kind = config::ProxyKind::Socks5;
    m.proxy.host = "127.0.0.2";
    m.proxy.port = "1080";
    m.proxy.username = "bob";
    m.auto_wake = true;
    m.backed_up_at = "2026-03-04 05:06:07";
    return m;
}

inline std::vector<SavedCookie> sample_cookies() {
    SavedCookie session{"sid", "s3cr3t", "chat.zalo.me", "/", std::nullopt, true, true, "Lax"};
    SavedCookie lasting{"pref",     "vi",  "zalo.me", std::nullopt,
                        1893456000, false, false,     std::nullopt};
    return {session, lasting};
}

struct Named {
    std::string name;
    std::string bytes;
};

// An archive from the program's own writer, entries as given.
inline void write_backup(const std::filesystem::path& path, const std::vector<Named>& entries) {
    auto writer = new_archive(path);
    ASSERT_NE(writer, nullptr);
    for (const Named& e : entries) {
        ASSERT_TRUE(writer->add(e.name, e.bytes).ok()) << e.name;
    }
    ASSERT_TRUE(writer->finish(false).ok());
}

// Every file, folder and link below `root`: relative path -> content ("<dir>",
// "<link>" + target).
inline std::map<std::string, std::string> picture(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) {
        return out;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = std::filesystem::relative(it->path(), root).string();
        if (it->is_symlink()) {
            out[rel] = "<link>" + std::filesystem::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            out[rel] = lumaret::testing::read_file(it->path());
        }
    }
    return out;
}

}  // namespace lumaret::backup::testing
