/*
 * Restores a backup ZIP in two passes over one open descriptor. The first pass opens each entry,
 * reads the two JSON records and checks the limits against the claimed sizes; the second unpacks
 * the tree's files on worker threads into a staging folder, under the same limits counted on real
 * bytes. The staged tree then takes the live tree's place by renames, with the live one kept aside
 * until that has worked. Restoring a workspace and importing a new one both go through this path
 * and change the configuration only after it succeeded. The start-up recovery relies on the order
 * of those renames to tell an interrupted restore from a finished one.
 */
#include "backup/restore.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backup/archive_format.h"
#include "backup/writer.h"
#include "config/profiles.h"
#include "platform/text.h"
#include "util/fd.h"
#include "util/log.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyBlock = size_t{64} << 10;
// How often progress is reported while the workers run.
constexpr std::chrono::milliseconds kProgressStep{50};
// Bit 0 of an entry's general-purpose flags, which the ZIP format sets for encrypted data.
constexpr uLong kEncryptedFlag = 1;
// The host number in the upper byte of "version made by". With this host the upper 16 bits of the
// external attributes hold a Unix file mode, which is what is_symlink() looks at.
constexpr unsigned kUnixHost = 3;

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// UNZ_ERRNO takes its text from errno as it stands at the call. Codes not listed get their number:
// zlib's Z_DATA_ERROR, -3, becomes "decompression failed (-3)".
std::string unzip_text(int code) {
    switch (code) {
        case UNZ_ERRNO:
            return describe(errno);
        case UNZ_EOF:
            return "unexpected end of data";
        case UNZ_PARAMERROR:
            return "invalid parameter";
        case UNZ_BADZIPFILE:
            return "damaged or unsupported archive data";
        case UNZ_INTERNALERROR:
            return "internal error of the ZIP reader";
        case UNZ_CRCERROR:
            return "checksum mismatch";
        default:
            break;
    }
    // A negative read result is zlib's own error code.
    return "decompression failed (" + std::to_string(code) + ")";
}

// Returns 0 or the errno value, the same convention commit() expects of `seams.rename`. rename(2)
// cannot cross file systems, so the staged, live and old trees have to stay on one.
int system_rename(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A failure is logged and not passed on, so callers go on as if the tree were gone. A missing path
// is no error, and a link is removed itself rather than what it leads to.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        log::warning(log::kBackup, "Could not remove ", path, ": ", ec.message());
    }
}

// lstat() looks at the name itself, so a link whose target is missing still counts as existing. An
// lstat() that fails for another reason also reads as "not there".
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A link to a folder is not a real folder here. Recovery and commit() use this so that what they
// move is the tree itself.
bool is_real_dir(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every handle on the archive reads the one descriptor opened at the start,
// each at its own offset: the workers need a handle each, and all of them
// must see the file that was checked, even if its path is replaced meanwhile.
struct ArchiveStream {
    // Small: the library seeks between a directory record, a local header
    // and the data, and reads the data itself in larger blocks.
    static constexpr size_t kBuffer = size_t{8} << 10;
    // Borrowed: closing the stream leaves the descriptor open for the other readers.
    int fd;
    // The stream's own offset. The descriptor's offset is neither used nor moved, which lets
    // several threads read through it at once.
    uint64_t pos = 0;
    // Sticky: set by a failed read or size query and not cleared afterwards, so the library still
    // finds it when it asks later.
    int error = 0;
    // The ZIP library reads headers a few bytes at a time.
    std::vector<char> buffer = std::vector<char>(kBuffer);
    // The buffer holds the file's bytes from `buffer_at` up to, but not including, `buffer_at +
    // buffered`; seeking leaves that window valid.
    uint64_t buffer_at = 0;
    size_t buffered = 0;

    // Up to `size` bytes at `at`; 0 at the end or on an error.
    size_t pread_some(char* out, size_t size, uint64_t at) {
        while (true) {
            const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                error = errno;
                return 0;
            }
            return static_cast<size_t>(n);
        }
    }

    // Returns fewer bytes than asked at the end of the file or after an error. A request for 4
    // bytes at offset 100 with an empty buffer loads up to 8192 bytes from 100, then copies 4 and
    // moves `pos` to 104; the next 4 bytes come from the buffer with a skip of 4.
    size_t read(char* out, size_t size) {
        size_t done = 0;
        while (done < size) {
            if (pos >= buffer_at && pos < buffer_at + buffered) {
                const size_t skip = static_cast<size_t>(pos - buffer_at);
                const size_t n = std::min(size - done, buffered - skip);
                std::memcpy(out + done, buffer.data() + skip, n);
                done += n;
                pos += n;
                continue;
            }
            size_t n = 0;
            // A request at least as large as the buffer goes straight into the caller's memory.
            // The buffer keeps its old window, which still matches the file because it is tied to
            // `buffer_at` and not to `pos`.
            if (size - done >= kBuffer) {
                n = pread_some(out + done, size - done, pos);
                done += n;
                pos += n;
            } else {
                // Only the buffer is filled here; `done` and `pos` move when the next round copies
                // from it. With nothing read, the check below ends the loop.
                n = pread_some(buffer.data(), kBuffer, pos);
                buffer_at = pos;
                buffered = n;
            }
            if (n == 0) {
                break;
            }
        }
        return done;
    }
};

// The name and mode are ignored: `opaque` points to the descriptor that Unzip::open() was given,
// and each reader gets a new stream over it starting at offset 0.
voidpf ZCALLBACK stream_open(voidpf opaque, const void* /*name*/, int /*mode*/) {
    return new (std::nothrow) ArchiveStream{*static_cast<const int*>(opaque)};
}

uLong ZCALLBACK stream_read(voidpf /*opaque*/, voidpf stream, void* buf, uLong size) {
    return static_cast<uLong>(
        static_cast<ArchiveStream*>(stream)->read(static_cast<char*>(buf), size));
}

// The library's callback table has a slot for writing; reporting 0 bytes written makes an attempt
// count as failed.
uLong ZCALLBACK stream_write(voidpf /*opaque*/, voidpf /*stream*/, const void* /*buf*/,
                             uLong /*size*/) {
    return 0;
}

ZPOS64_T ZCALLBACK stream_tell(voidpf /*opaque*/, voidpf stream) {
    return static_cast<ArchiveStream*>(stream)->pos;
}

// Moves `pos` without touching the file, except that seeking from the end needs the current size.
// A position past the end is accepted, and the next read there returns nothing.
long ZCALLBACK stream_seek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<ArchiveStream*>(stream);
    uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = s->pos;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        struct stat st {};
        if (::fstat(s->fd, &st) != 0) {
            s->error = errno;
            return -1;
        }
        base = static_cast<uint64_t>(st.st_size);
    } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
        return -1;
    }
    s->pos = base + offset;
    return 0;
}

int ZCALLBACK stream_close(voidpf /*opaque*/, voidpf stream) {
    delete static_cast<ArchiveStream*>(stream);
    return 0;
}

int ZCALLBACK stream_error(voidpf /*opaque*/, voidpf stream) {
    return static_cast<ArchiveStream*>(stream)->error;
}

// Owns one library handle and closes it on destruction, which also deletes its ArchiveStream
// through stream_close(). It may hold null, so get() has to be checked before use. Copying is
// deleted because two owners would close the handle twice.
class Unzip {
  public:
    // A reader over `fd`, which must outlive it; null when the bytes are no
    // ZIP archive.
    static unzFile open(const int& fd) {
        zlib_filefunc64_def io{};
        io.zopen64_file = stream_open;
        io.zread_file = stream_read;
        io.zwrite_file = stream_write;
        io.ztell64_file = stream_tell;
        io.zseek64_file = stream_seek;
        io.zclose_file = stream_close;
        io.zerror_file = stream_error;
        // The descriptor's address is passed, not its value, so the caller's variable must stay in
        // place. The const is cast off because the field is a plain void pointer; stream_open()
        // reads it as const again.
        io.opaque = const_cast<int*>(&fd);
        return unzOpen2_64("archive", &io);
    }

    explicit Unzip(unzFile file) : file_(file) {}
    ~Unzip() {
        if (file_ != nullptr) {
            unzClose(file_);
        }
    }
    Unzip(const Unzip&) = delete;
    Unzip& operator=(const Unzip&) = delete;
    unzFile get() const { return file_; }

  private:
    unzFile file_;
};

// What a 32-bit size field holds when the real size is in the large-file record.
constexpr uint64_t kNoSize = 0xFFFFFFFFu;

struct EntryInfo {
    std::string name;
    unz_file_info64 info{};
    // The uncompressed size the directory claims, large-file record read.
    uint64_t size = 0;

    // Either separator at the end marks a folder, whichever system wrote the archive. The empty
    // check comes first because back() on an empty string is undefined.
    bool is_dir_name() const {
        return !name.empty() && (name.back() == '/' || name.back() == '\\');
    }
    // With a version field of 0x031E the shift gives 3, the Unix host. A mode of octal 120777 in
    // the upper half of the attributes, masked with S_IFMT, leaves 120000, which is S_IFLNK.
    bool is_symlink() const {
        return (info.version >> 8) == kUnixHost &&
               ((info.external_fa >> 16) & S_IFMT) == static_cast<uLong>(S_IFLNK);
    }
};

// Reads `width` bytes with the lowest first: 34 12 (hex) gives 0x1234. The caller makes sure that
// `at + width` lies within the string. The cast to unsigned char keeps bytes from 0x80 up from
// spreading their sign over the higher bits.
uint64_t little_endian(const std::string& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

// The uncompressed size from a large-file record (id 1), where it comes
// first when the directory's own field says 0xFFFFFFFF. The ZIP library
// misses it in Info-ZIP's archives.
std::optional<uint64_t> large_file_size(const std::string& extra) {
    // Extra data is a row of records, each a 2-byte id, a 2-byte length and that many bytes of
    // data. A record with 5 bytes of data at offset 0 puts the next one at 9. Each step moves by
    // at least 4, so the loop ends even with empty records.
    size_t at = 0;
    while (at + 4 <= extra.size()) {
        const uint64_t id = little_endian(extra, at, 2);
        const uint64_t size = little_endian(extra, at + 2, 2);
        // A record that claims more than is left ends the search. Past this check a record of 8
        // bytes or more is wholly inside the string, so the 8-byte read below stays in range.
        if (at + 4 + size > extra.size()) {
            break;
        }
        if (id == 1 && size >= 8) {
            return little_endian(extra, at + 4, 8);
        }
        at += 4 + size;
    }
    return std::nullopt;
}

// Asks the library twice: first without buffers to learn the lengths, then with buffers of exactly
// those lengths. The name is kept at its full length, NUL bytes included, so that
// safe_entry_path() can see and refuse them.
Result<EntryInfo> current_entry(unzFile zip) {
    EntryInfo entry;
    unz_file_info64 info{};
    int rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) {
        return make_error(ErrorCode::InvalidData, "Zip read error: " + unzip_text(rc));
    }
    entry.name.resize(info.size_filename);
    std::string extra(info.size_file_extra, '\0');
    rc = unzGetCurrentFileInfo64(zip, &entry.info, entry.name.data(), entry.name.size(),
                                 extra.data(), extra.size(), nullptr, 0);
    if (rc != UNZ_OK) {
        return make_error(ErrorCode::InvalidData, "Zip read error: " + unzip_text(rc));
    }
    entry.size = entry.info.uncompressed_size;
    // An entry of 5 GiB has 0xFFFFFFFF in its plain field and 5368709120 in the record. Without a
    // usable record the marker itself stays as the size and counts as such against the limits.
    if (entry.size == kNoSize) {
        entry.size = large_file_size(extra).value_or(entry.size);
    }
    return entry;
}

// Opens the current entry; the reader would hand out an encrypted entry's
// bytes undecrypted, so encryption is refused here.
Status open_entry(unzFile zip, const EntryInfo& entry) {
    if ((entry.info.flag & kEncryptedFlag) != 0) {
        return make_error(ErrorCode::InvalidData, "Zip read error: encrypted entry " + entry.name);
    }
    // Opening also makes the library compare the entry's local header with the directory, which is
    // why the survey opens entries it has no use for. After success the caller has to close the
    // entry.
    const int rc = unzOpenCurrentFile(zip);
    if (rc != UNZ_OK) {
        return make_error(ErrorCode::InvalidData,
                          "Zip read error: " + unzip_text(rc) + " in " + entry.name);
    }
    return ok_status();
}

// One record entry, at most kMaxRecordBytes + 1 of it: a longer one is
// absent anyway. None when its data is damaged: a damaged record counts as
// absent too, like any other that does not fit.
Result<std::optional<std::string>> read_record(unzFile zip, const EntryInfo& entry) {
    // An entry that cannot be opened fails the whole read, while damaged data further down yields
    // an empty result and the archive stays usable.
    TRY(open_entry(zip, entry));
    std::string bytes;
    uLong crc = crc32(0, nullptr, 0);
    char block[kCopyBlock];
    bool ended = false;
    // 2097152 bytes are still within the limit, so the loop goes round once more at exactly that
    // length. A longer record leaves it with more than the limit and without `ended`; the parser
    // then refuses it for its length.
    while (bytes.size() <= kMaxRecordBytes) {
        const int n = unzReadCurrentFile(zip, block, sizeof block);
        if (n < 0) {
            unzCloseCurrentFile(zip);
            return std::optional<std::string>();
        }
        if (n == 0) {
            ended = true;
            break;
        }
        bytes.append(block, static_cast<size_t>(n));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block), static_cast<uInt>(n));
    }
    const int closed = unzCloseCurrentFile(zip);
    // Size and checksum can be judged only when the data was read to its end; for a record cut off
    // above, `crc` covers just the part that was read.
    if (ended && (closed != UNZ_OK || bytes.size() != entry.size || crc != entry.info.crc)) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(bytes));
}

// A file entry of the tree, found by the first pass.
struct TreeFile {
    EntryInfo entry;
    // The entry's place in the archive's directory, taken with the survey's reader and used by the
    // workers' own readers. That works because all of them read the same descriptor.
    unz64_file_pos pos{};
    fs::path target;  // relative to the staging folder
};

// Entries that land on the same file, in directory order: one worker takes
// them all, so that the later one wins as it would unpacked one by one.
struct FileGroup {
    std::vector<size_t> files;  // indices into Survey::files
};

struct Survey {
    std::optional<BackupMetadata> metadata;
    std::vector<SavedCookie> cookies;
    // Set by a folder, a link or a file past the limits too, not only by files that get unpacked.
    // It is enough for the archive to count as a backup.
    bool tree_seen = false;
    // Kept instead of returned at once: the survey still opens the remaining entries, so damage
    // further on is reported in preference to the limit.
    std::optional<std::string> limit_error;
    // Kept only while the limits hold.
    std::vector<TreeFile> files;
    std::set<fs::path> folders;  // of directory entries, relative to staging
    uint64_t links = 0;
};

// First pass: every entry opened once, the records read, and the limits
// checked against what the headers claim, the way the second pass counts.
Result<Survey> survey(unzFile zip, const RestoreSeams& seams) {
    Survey s;
    uint64_t unsafe = 0;
    uint64_t files = 0;
    uint64_t claimed = 0;
    for (int rc = unzGoToFirstFile(zip); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zip)) {
        if (rc != UNZ_OK) {
            // The directory itself is damaged.
            return make_error(ErrorCode::InvalidData, "Invalid backup archive: " + unzip_text(rc));
        }
        const EntryInfo entry = TRY(current_entry(zip));
        // Ignored, yet opened like the rest: an encrypted or unreadable entry fails the archive
        // even when its name is of no use.
        if (!safe_entry_path(entry.name)) {
            ++unsafe;
            TRY(open_entry(zip, entry));
            unzCloseCurrentFile(zip);
            continue;
        }
        // When a record occurs more than once, the last one that parses wins; a damaged or
        // ill-formed one leaves the earlier value as it was.
        if (is_named_entry(entry.name, kMetadataEntry)) {
            const std::optional<std::string> bytes = TRY(read_record(zip, entry));
            if (!bytes) {
                log::warning(log::kBackup, "Ignored the archive's description: damaged data");
            } else if (auto parsed = parse_metadata(*bytes)) {
                s.metadata = std::move(parsed).value();
            } else {
                log::warning(log::kBackup, "Ignored the archive's description: ", parsed.error());
            }
            continue;
        }
        if (is_named_entry(entry.name, kCookiesEntry)) {
            const std::optional<std::string> bytes = TRY(read_record(zip, entry));
            if (!bytes) {
                log::warning(log::kBackup, "Ignored the archive's cookie list: damaged data");
            } else if (auto parsed = parse_cookies(*bytes)) {
                s.cookies = std::move(parsed).value();
            } else {
                log::warning(log::kBackup, "Ignored the archive's cookie list: ", parsed.error());
            }
            continue;
        }
        TRY(open_entry(zip, entry));
        unzCloseCurrentFile(zip);
        if (!is_tree_entry(*safe_entry_path(entry.name))) {
            continue;
        }
        s.tree_seen = true;
        // Once a limit is broken, the remaining tree entries are opened and otherwise passed over.
        if (s.limit_error) {
            continue;
        }
        // EBWebView/.. is a tree entry by its first component but resolves to the staging folder
        // itself, so nothing is made of it. EBWebView/../x resolves to x beside the tree's folder;
        // it is unpacked there and goes when the staging folder is removed.
        const auto relative = entry_target_path(entry.name);
        if (!relative) {
            continue;
        }
        if (entry.is_dir_name()) {
            s.folders.insert(*relative);
            continue;
        }
        if (entry.is_symlink()) {
            // The writer stores files only; a link could lead anywhere.
            ++s.links;
            continue;
        }
        // With a limit of 100 bytes and 60 claimed so far, a file of 40 is accepted and one of 41
        // is not. Once the 100 are reached, an empty file is refused as well. Folders and links
        // were sorted out above and do not count.
        switch (next_file_breaks(TreeLimits{seams.max_files, seams.max_bytes}, files, claimed,
                                 entry.size)) {
            case TreeLimit::Files:
                s.limit_error = "Backup exceeds maximum allowed file count";
                break;
            case TreeLimit::Bytes:
                s.limit_error = "Backup exceeds maximum restore size limit";
                break;
            case TreeLimit::None:
                break;
        }
        ++files;
        claimed += entry.size;
        if (s.limit_error) {
            s.files.clear();
            s.folders.clear();
            continue;
        }
        TreeFile file{entry, {}, *relative};
        if (const int got = unzGetFilePos64(zip, &file.pos); got != UNZ_OK) {
            return make_error(ErrorCode::InvalidData, "Zip read error: " + unzip_text(got));
        }
        s.files.push_back(std::move(file));
    }
    if (unsafe > 0) {
        log::warning(log::kBackup, "Ignored ", unsafe,
                     " entries of a backup archive whose names are not safe");
    }
    return s;
}

// The bytes all workers together may still write: the limit plus the one
// byte that shows it was passed. Taken before every write, never after, so
// the staging folder never holds more whatever the headers claim.
class WriteBudget {
  public:
    // `limit` must be below UINT64_MAX, since take() adds one to it.
    explicit WriteBudget(uint64_t limit) : limit_(limit) {}

    struct Grant {
        uint64_t bytes = 0;  // may be less than asked
        uint64_t total = 0;  // taken by everyone, this grant included
    };
    // Grants what is left when that is less than `want`: with a limit of 100 and 90 taken, a
    // request for 20 gets 11, and the total of 101 shows the limit was passed. `taken_` never goes
    // beyond limit + 1, so the subtraction cannot wrap. When another worker got in between, the
    // exchange fails and reloads `now`, and the grant is worked out again. Relaxed order is enough
    // because the counter guards no other data.
    Grant take(uint64_t want) {
        uint64_t now = taken_.load(std::memory_order_relaxed);
        while (true) {
            const uint64_t grant = std::min(want, limit_ + 1 - now);
            if (taken_.compare_exchange_weak(now, now + grant, std::memory_order_relaxed)) {
                return Grant{grant, now + grant};
            }
        }
    }
    uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }
    // Stays true once it is: grants are not handed back, even if the write that follows fails.
    bool exceeded() const { return taken() > limit_; }

  private:
    const uint64_t limit_;
    std::atomic<uint64_t> taken_{0};
};

// What the workers share. The first failure stops them all.
class Unpacking {
  public:
    // Keeps references to the survey and the seams, so both must outlive the job and its threads;
    // the staging path is copied.
    Unpacking(const Survey& survey, const fs::path& staging, const RestoreSeams& seams)
        : survey_(survey), staging_(staging), seams_(seams), budget_(seams.max_bytes) {}

    // Filled before the first worker starts and only read from then on, so it needs no lock.
    std::vector<FileGroup> groups;
    // The atomic increment gives each group to exactly one worker. It runs past the number of
    // groups at the end, once for each worker that finds nothing left.
    std::atomic<size_t> next_group{0};
    // Files created so far, counted when they are opened and not when they are complete. After a
    // run without failure it is the number of files unpacked.
    std::atomic<uint64_t> files{0};
    // Bytes that really reached a file, for progress; the budget counts a grant before its write
    // and may be ahead of this.
    std::atomic<uint64_t> written{0};

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }
    // Callable from several workers at once: the first error is kept and later ones are dropped.
    // The error is stored before the stop flag is set.
    void fail(Error error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_) {
                error_ = std::move(error);
            }
        }
        stop();
    }
    void stop() { stop_.store(true, std::memory_order_relaxed); }
    // To be called once, after the workers were joined: the error is moved out, but the optional
    // itself is not reset.
    std::optional<Error> take_error() {
        std::lock_guard lock(mutex_);
        return std::move(error_);
    }

    // The count changes under the mutex, so wait() cannot check it and then miss the notification.
    void worker_done() {
        {
            std::lock_guard lock(mutex_);
            ++finished_;
        }
        cv_.notify_one();
    }
    // For `step` or until `workers` ended; false once they have.
    bool wait(unsigned workers, std::chrono::milliseconds step) {
        std::unique_lock lock(mutex_);
        // The condition also covers workers that ended before the wait began, and wake-ups without
        // a cause.
        cv_.wait_for(lock, step, [&] { return finished_ >= workers; });
        return finished_ < workers;
    }

    // One worker: its own reader over the shared descriptor, groups taken
    // in turn until none is left or another worker failed.
    void work(const int& fd) {
        Unzip zip(Unzip::open(fd));
        if (zip.get() == nullptr) {
            fail(make_error(ErrorCode::InvalidData, "Zip read error: the archive changed"));
            return;
        }
        for (size_t g = next_group++; g < groups.size() && !stopped(); g = next_group++) {
            // In directory order within the group: each later file truncates the one before it, so
            // the last entry's content remains.
            for (size_t i : groups[g].files) {
                if (stopped()) {
                    return;
                }
                if (Status done = extract(zip.get(), survey_.files[i]); !done.ok()) {
                    fail(std::move(done).release_error());
                    return;
                }
            }
        }
    }

  private:
    Status extract(unzFile zip, const TreeFile& file) {
        const EntryInfo& entry = file.entry;
        // Refuses the file before it is created. Several workers can pass this check together, so
        // the increment after the open decides: with a limit of 10 and 9 files so far, two workers
        // may both get here, but one then draws 9 and goes on while the other draws 10 and fails.
        if (files.load() >= seams_.max_files) {
            return make_error(ErrorCode::InvalidData, "Backup exceeds maximum allowed file count");
        }
        if (budget_.taken() >= seams_.max_bytes) {
            return make_error(ErrorCode::InvalidData, "Backup exceeds maximum restore size limit");
        }
        if (const int rc = unzGoToFilePos64(zip, &file.pos); rc != UNZ_OK) {
            return make_error(ErrorCode::InvalidData, "Zip read error: " + unzip_text(rc));
        }
        const fs::path target = staging_ / file.target;
        // Nothing below the staging folder is a link (none is ever made), and
        // O_NOFOLLOW keeps it so.
        Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid()) {
            return make_error(ErrorCode::Io,
                              "Could not write " + target.string() + ": " + describe(errno));
        }
        if (files.fetch_add(1) >= seams_.max_files) {
            return make_error(ErrorCode::InvalidData, "Backup exceeds maximum allowed file count");
        }
        TRY(open_entry(zip, entry));
        const auto extract_error = [&](const std::string& what) {
            return make_error(ErrorCode::Io, "Extract error " + target.string() + ": " + what);
        };
        // One byte past the claimed size shows that the header lies.
        const uint64_t cap = entry.size == UINT64_MAX ? entry.size : entry.size + 1;
        uint64_t copied = 0;
        uLong crc = crc32(0, nullptr, 0);
        std::vector<char> block(kCopyBlock);
        // For a claimed size of 10 the cap is 11. An entry that yields an 11th byte ends the loop
        // with `copied` at 11 and is reported as too long; one that ends after 4 leaves by the
        // zero read and is reported as too short.
        while (copied < cap) {
            // Checked before each block, so a failure elsewhere also ends the copying of a large
            // file soon. The partial file stays behind and is removed with the staging folder.
            if (stopped()) {
                unzCloseCurrentFile(zip);
                return ok_status();  // the failure is reported by whoever stopped
            }
            const auto want = static_cast<unsigned>(std::min<uint64_t>(block.size(), cap - copied));
            const int n = unzReadCurrentFile(zip, block.data(), want);
            if (n < 0) {
                unzCloseCurrentFile(zip);
                return extract_error(unzip_text(n));
            }
            if (n == 0) {
                break;
            }
            // Other workers may have used up the budget since the last block, so the grant can be
            // smaller than the block or zero. What was granted is still written, and the check
            // after the write then fails the restore.
            const WriteBudget::Grant grant = budget_.take(static_cast<uint64_t>(n));
            if (grant.bytes > 0) {
                if (int err = write_all(fd.get(), std::string_view(block.data(), grant.bytes));
                    err != 0) {
                    unzCloseCurrentFile(zip);
                    return extract_error(describe(err));
                }
                const uint64_t total = written.fetch_add(grant.bytes) + grant.bytes;
                // Runs on the worker threads, possibly on several at once, and gets the total over
                // all of them.
                if (seams_.on_write) {
                    seams_.on_write(total);
                }
            }
            if (grant.bytes < static_cast<uint64_t>(n) || budget_.exceeded()) {
                unzCloseCurrentFile(zip);
                return make_error(ErrorCode::InvalidData,
                                  "Backup exceeds maximum restore size limit");
            }
            copied += static_cast<uint64_t>(n);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
        }
        const int closed = unzCloseCurrentFile(zip);
        if (copied > entry.size) {
            return extract_error("longer than its header says");
        }
        if (closed != UNZ_OK) {
            return extract_error(unzip_text(closed));
        }
        if (copied != entry.size) {
            return extract_error("shorter than its header says");
        }
        // The ZIP library checks only entries that reach the size it read.
        if (crc != entry.info.crc) {
            return extract_error(unzip_text(UNZ_CRCERROR));
        }
        // Closed by hand because some file systems report a failed write only here, and a
        // destructor could not pass that on.
        if (int err = fd.close(); err != 0) {
            return extract_error(describe(err));
        }
        return ok_status();
    }

    const Survey& survey_;
    const fs::path staging_;
    const RestoreSeams& seams_;
    WriteBudget budget_;
    // Kept outside the mutex because every worker polls it for each block it copies.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Error> error_;
    // Guarded by `mutex_`, like `error_`.
    unsigned finished_ = 0;
};

// The folders every file needs, made before the workers start so that no
// two of them race to make the same one.
Status make_folders(const Survey& s, const fs::path& staging) {
    for (const fs::path& folder : s.folders) {
        std::error_code ec;
        fs::create_directories(staging / folder, ec);  // a folder entry may fail quietly
    }
    // Gathers each parent once, however many files share it. Unlike the folder entries above, a
    // parent that cannot be made fails the restore, since its files could not be written.
    std::set<fs::path> parents;
    for (const TreeFile& file : s.files) {
        parents.insert(file.target.parent_path());
    }
    for (const fs::path& parent : parents) {
        std::error_code ec;
        fs::create_directories(staging / parent, ec);
        if (ec) {
            return make_error(ErrorCode::Io, "Could not create subfolder: " + ec.message());
        }
    }
    return ok_status();
}

// Second pass: the tree's files into the staging folder on `workers`
// threads, progress reported here on the calling thread.
Result<uint64_t> unpack(const int& archive_fd, const Survey& s, const fs::path& staging,
                        const RestoreSeams& seams) {
    if (s.links > 0) {
        log::warning(log::kBackup, "Ignored ", s.links, " link entries of a backup archive");
    }
    TRY(make_folders(s, staging));
    Unpacking job(s, staging, seams);
    std::map<fs::path, size_t> group_of;
    for (size_t i = 0; i < s.files.size(); ++i) {
        // Groups are keyed by the resolved target: EBWebView/a, EBWebView\a and EBWebView/./a
        // share one group, while names that differ in letter case get separate ones. try_emplace()
        // leaves an existing group's number alone, so groups stand in the order of their first
        // file.
        const auto [it, fresh] = group_of.try_emplace(s.files[i].target, job.groups.size());
        if (fresh) {
            job.groups.emplace_back();
        }
        job.groups[it->second].files.push_back(i);
    }

    // A setting of 0 still gives one worker, and there are never more workers than groups. A tree
    // without files starts no thread and gives the result 0.
    const unsigned wanted = std::max(1u, seams.workers);
    const auto workers = static_cast<unsigned>(std::min<size_t>(wanted, job.groups.size()));
    // Declared after `job` and before `joiner`: locals are destroyed in reverse order, so the
    // workers are joined while the job still exists and before the vector goes. Destroying a
    // thread that was not joined would end the program.
    std::vector<std::thread> threads;
    // Whatever leaves this function, a progress call that throws included,
    // leaves it with every worker stopped and joined.
    struct Joiner {
        Unpacking& job;
        std::vector<std::thread>& threads;
        ~Joiner() {
            job.stop();
            for (std::thread& t : threads) {
                if (t.joinable()) {
                    t.join();
                }
            }
        }
    } joiner{job, threads};
    // The system may refuse a thread. Those already started are enough, because they draw from the
    // common counter until no group is left.
    try {
        for (unsigned t = 0; t < workers; ++t) {
            threads.emplace_back([&job, &archive_fd] {
                job.work(archive_fd);
                job.worker_done();
            });
        }
    } catch (const std::system_error& e) {
        log::warning(log::kBackup, "Started ", threads.size(), " of ", workers,
                     " restore threads: ", e.what());
        if (threads.empty()) {
            // Done here instead, one file after the other.
            job.work(archive_fd);
        }
    }
    RestoreProgress reported;
    const auto report = [&] {
        const RestoreProgress now{job.files.load(), job.written.load()};
        if (seams.progress && (now.files != reported.files || now.bytes != reported.bytes)) {
            seams.progress(now);
            reported = now;
        }
    };
    // The number really started, not the number wanted: waiting for workers that never came to be
    // would not end.
    const auto running = static_cast<unsigned>(threads.size());
    // Wakes after each step to report progress and leaves as soon as the last worker has ended.
    // After a failure it only waits.
    while (running > 0 && job.wait(running, kProgressStep)) {
        if (!job.stopped()) {
            report();
        }
    }
    // The error is taken after the join, when no worker can add one or touch the staging folder
    // any more; the caller may then remove that folder.
    for (std::thread& t : threads) {
        t.join();
    }
    threads.clear();
    if (std::optional<Error> error = job.take_error()) {
        return std::move(*error);
    }
    // Reports what was written since the last step; does nothing if the numbers did not change.
    report();
    return job.files.load();
}

void report(const RestoreSeams& seams, FileStep step, const fs::path& path) {
    if (seams.after_step) {
        seams.after_step(step, path);
    }
}

// The unpacked files are written without a flush each: one flush of their
// file system gets them all to the disk at once.
void flush_tree(const fs::path& tree, const RestoreSeams& seams) {
    Fd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs() covers the whole file system that holds the tree, hence the single call. A failure
    // is logged and the restore goes on.
    if (!fd.valid() || ::syncfs(fd.get()) != 0) {
        log::warning(log::kBackup, "Could not flush ", tree, ": ", describe(errno));
        return;
    }
    report(seams, FileStep::Flushed, tree);
}

void sync_folder(const fs::path& folder, const RestoreSeams& seams) {
    // A rename is on the disk only once the folder that holds the name has been flushed.
    if (int err = flush_folder(folder.c_str()); err != 0) {
        log::warning(log::kBackup, "Could not flush the folder ", folder, ": ", describe(err));
        return;
    }
    report(seams, FileStep::FolderFlushed, folder);
}

std::optional<fs::path> real_path(const fs::path& path) {
    // Given no buffer, realpath() allocates the result, so it has to go back through free(). On
    // failure errno still tells why, and link_target() uses it.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), ::free);
    if (!real) {
        return std::nullopt;
    }
    return fs::path(real.get());
}

// Both paths must be resolved and not empty. /data/pro contains itself and /data/pro/x but not
// /data/prof, because the character after the prefix must be a separator. The root, which already
// ends in one, contains every absolute path.
bool is_within(const fs::path& path, const fs::path& folder) {
    const std::string& p = path.native();
    const std::string& f = folder.native();
    return p.compare(0, f.size(), f) == 0 &&
           (p.size() == f.size() || f.back() == '/' || p[f.size()] == '/');
}

// Where the folder a link leads to is, or would be: a link whose target is
// missing still names it, as long as the folder meant to hold it exists.
Result<fs::path> link_target(const fs::path& link) {
    if (auto real = real_path(link)) {
        return *real;
    }
    std::error_code ec;
    fs::path text = fs::read_symlink(link, ec);
    if (ec) {
        return make_error(ErrorCode::Io, ec.message());
    }
    // A relative link is read from the folder that holds it, while an absolute one replaces the
    // left side. For /p/EBWebView leading to ../disk/s/ this gives /disk/s/, whose empty last
    // component is cut off below to leave /disk/s.
    fs::path target = (link.parent_path() / text).lexically_normal();
    if (target.filename().empty()) {
        target = target.parent_path();
    }
    const auto parent = real_path(target.parent_path());
    // A last component that is missing or ".." names no folder that could be created or replaced.
    if (!parent || target.filename().empty() || target.filename() == "..") {
        return make_error(ErrorCode::Io, describe(parent ? ENOENT : errno));
    }
    return *parent / target.filename();
}

}  // namespace

Result<TreePlaces> tree_places(const fs::path& profile) {
    const fs::path named = profile / std::string(kTreeFolder);
    TreePlaces places{named, profile / std::string(kOldTreeFolder),
                      profile / std::string(kStagingFolder), profile, false};
    struct stat st {};
    // A missing tree and a real folder are handled alike: live, old and staging all lie inside the
    // profile.
    if (::lstat(named.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return places;
    }
    // The session kept elsewhere, another disk say: replaced where it is,
    // staged beside it so that every move stays on its file system, and the
    // link left as it is.
    auto resolved = link_target(named);
    if (!resolved) {
        return make_error(ErrorCode::Io,
                          "Could not create restore staging folder: " + resolved.error());
    }
    const fs::path target = std::move(resolved).value();
    const auto real_profile = real_path(profile);
    // Moving such a target aside would move the profile along with it, so the restore is refused
    // before anything is staged.
    if (real_profile && is_within(*real_profile, target)) {
        return make_error(ErrorCode::InvalidData,
                          "Could not create restore staging folder: " + named.string() +
                              " leads to a folder that holds the profile");
    }
    // For a link to /disk/session the home is /disk and the old tree becomes /disk/session._old.
    // The names derive from the target's own, so that two sessions kept in one folder do not
    // collide.
    const std::string name = target.filename().string();
    places.live = target;
    places.home = target.parent_path();
    places.old = places.home / (name + "._old");
    places.staging = places.home / (name + std::string(kLinkedStagingSuffix));
    places.linked = true;
    return places;
}

namespace {

// Swaps the staged tree in. The live tree is moved aside only once the new
// one is complete (on the disk too), moved back when the new one cannot take
// its place, and removed only once the new one's name is on the disk: after
// a power cut the profile holds the old tree or the new one, never a new
// name over files whose data never got written.
Status commit(const TreePlaces& places, const RestoreSeams& seams) {
    const fs::path staged = places.staging / std::string(kTreeFolder);
    const fs::path& live = places.live;
    const fs::path& old = places.old;
    // The archive held no tree, only records: the live session stays as it is and the restore
    // still succeeds.
    if (!is_real_dir(staged)) {
        return ok_status();
    }
    const auto rename = seams.rename ? seams.rename : system_rename;
    platform::Sleeper& sleeper = seams.sleeper ? *seams.sleeper : platform::system_sleeper();
    if (seams.durable) {
        flush_tree(staged, seams);
    }
    // A tree left here by an earlier run would block the move below, since a folder cannot be
    // renamed onto one that has content.
    if (exists_no_follow(old)) {
        remove_tree(old);
        report(seams, FileStep::Removed, old);
    }
    if (exists_no_follow(live)) {
        int err = 0;
        // The move is tried up to kCommitAttempts times with a pause between tries and none after
        // the last. If all fail, nothing has changed and the live tree is still in place.
        for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
            err = rename(live, old);
            if (err == 0) {
                break;
            }
            if (attempt < kCommitAttempts) {
                sleeper.sleep_for(kCommitPause);
            }
        }
        if (err != 0) {
            log::warning(log::kBackup, "Could not move ", live, " aside: ", describe(err));
            return make_error(ErrorCode::Io,
                              "Workspace session folder is busy; please try again in a moment.");
        }
        report(seams, FileStep::Renamed, old);
    }
    if (int err = rename(staged, live); err != 0) {
        // `old` exists here only if the live tree was moved aside just now. Should moving it back
        // fail as well, it stays under that name, where recover_interrupted_restores() finds it
        // and puts it back.
        if (exists_no_follow(old)) {
            if (int back = rename(old, live); back != 0) {
                log::error(log::kBackup, "Could not move ", old, " back: ", describe(back));
            }
        }
        return make_error(ErrorCode::Io, "Could not commit restored session: " + describe(err));
    }
    report(seams, FileStep::Renamed, live);
    if (seams.durable) {
        sync_folder(places.home, seams);
    }
    if (exists_no_follow(old)) {
        remove_tree(old);
        report(seams, FileStep::Removed, old);
    }
    return ok_status();
}

std::string random_hex32() {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Uniqueness is all the name needs; a fresh id's randomness will do.
        const std::string a = config::new_account("", 0).id;
        const std::string b = config::new_account("", 0).id;
        const std::string c = config::new_account("", 0).id;
        return (a + b + c).substr(0, 32);
    }
    // Marks the bytes as a version 4 UUID: byte 6 gets the upper digit 4, so 0xAB becomes 0x4B,
    // and the top two bits of byte 8 become 10, so 0xFF becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

bool id_taken(const config::AppConfig& config, const std::string& id) {
    return std::any_of(config.accounts.begin(), config.accounts.end(),
                       [&](const config::AccountProfile& a) { return a.id == id; });
}

std::string fresh_id(const config::AppConfig& config) {
    std::string id;
    do {
        id = config::new_account("", 0).id;
    } while (id_taken(config, id));
    return id;
}

// Demands the prefix and exactly 32 lower-case hex digits, the form random_hex32() builds from its
// bytes. Recovery deletes folders on this ground, so a folder that merely starts with the prefix
// must not match.
bool is_import_folder_name(std::string_view name) {
    if (!name.starts_with(kImportPrefix) || name.size() != kImportPrefix.size() + 32) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<ptrdiff_t>(kImportPrefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

platform::Sleeper& sleeper_of(const RestoreSeams& seams) {
    return seams.sleeper ? *seams.sleeper : platform::system_sleeper();
}

}  // namespace

Result<RestoredArchive> restore_archive_into(const fs::path& archive, const fs::path& profile,
                                             const RestoreSeams& seams) {
    Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return make_error(ErrorCode::Io,
                          "Could not open backup " + archive.string() + ": " + describe(errno));
    }
    struct stat st {};
    // The open descriptor is examined rather than the path, so what is checked is what gets read.
    if (::fstat(file.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return make_error(ErrorCode::InvalidData, "Invalid backup archive: not a regular file");
    }
    // A named variable because the readers keep its address; it outlives `zip` and the workers,
    // and `file` closes the descriptor last.
    const int fd = file.get();
    Unzip zip(Unzip::open(fd));
    if (zip.get() == nullptr) {
        return make_error(ErrorCode::InvalidData,
                          "Invalid backup archive: no ZIP central directory found");
    }

    Survey s = TRY(survey(zip.get(), seams));
    // One of the three is enough. An empty cookie list does not count, so a ZIP with just that is
    // refused.
    if (!s.metadata && !s.tree_seen && s.cookies.empty()) {
        return make_error(ErrorCode::InvalidData,
                          "Archive does not look like a Lumaret Web backup");
    }
    // Up to here nothing on the disk has been changed, so an archive over the limits leaves no
    // trace.
    if (s.limit_error) {
        return make_error(ErrorCode::InvalidData, *s.limit_error);
    }

    std::error_code ec;
    fs::create_directories(profile, ec);
    if (ec) {
        return make_error(ErrorCode::Io, "Could not create profile folder: " + ec.message());
    }
    const TreePlaces places = TRY(tree_places(profile));
    const fs::path& staging = places.staging;
    // Remains of a restore that was stopped; left in place, its files would end up mixed into the
    // new tree.
    if (exists_no_follow(staging)) {
        remove_tree(staging);
    }
    fs::create_directories(staging, ec);
    if (ec) {
        return make_error(ErrorCode::Io,
                          "Could not create restore staging folder: " + ec.message());
    }

    // If unpacking fails, the staging folder is all there is to undo: the live tree is not touched
    // before commit().
    auto unpacked = unpack(fd, s, staging, seams);
    if (!unpacked) {
        remove_tree(staging);
        return std::move(unpacked).release_error();
    }
    if (Status committed = commit(places, seams); !committed.ok()) {
        remove_tree(staging);
        return std::move(committed).release_error();
    }
    remove_tree(staging);

    RestoredArchive result;
    result.cookies = std::move(s.cookies);
    result.metadata = std::move(s.metadata);
    result.files = *unpacked;
    return result;
}

// Leaves the descriptor open for its owner. Success with an empty result means the archive has no
// usable description. Unlike the survey it opens only entries with that name, so damage in other
// entries' data goes unnoticed.
Result<std::optional<BackupMetadata>> read_archive_metadata(int fd) {
    Unzip zip(Unzip::open(fd));
    if (zip.get() == nullptr) {
        return make_error(ErrorCode::InvalidData,
                          "Invalid backup archive: no ZIP central directory found");
    }
    std::optional<BackupMetadata> metadata;
    for (int rc = unzGoToFirstFile(zip.get()); rc != UNZ_END_OF_LIST_OF_FILE;
         rc = unzGoToNextFile(zip.get())) {
        if (rc != UNZ_OK) {
            return make_error(ErrorCode::InvalidData, "Invalid backup archive: " + unzip_text(rc));
        }
        const EntryInfo entry = TRY(current_entry(zip.get()));
        if (!safe_entry_path(entry.name) || !is_named_entry(entry.name, kMetadataEntry)) {
            continue;
        }
        // As a restore reads it: a later description replaces an earlier one.
        const std::optional<std::string> bytes = TRY(read_record(zip.get(), entry));
        if (bytes) {
            if (auto parsed = parse_metadata(*bytes)) {
                metadata = std::move(parsed).value();
            }
        }
    }
    return metadata;
}

Result<std::optional<BackupMetadata>> read_archive_metadata(const fs::path& archive) {
    Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return make_error(ErrorCode::Io,
                          "Could not open backup " + archive.string() + ": " + describe(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return make_error(ErrorCode::InvalidData, "Invalid backup archive: not a regular file");
    }
    return read_archive_metadata(file.get());
}

// An archive that cannot be read and one without a description look the same to the caller: no id.
std::optional<std::string> archive_account_id(const fs::path& archive) {
    auto metadata = read_archive_metadata(archive);
    if (!metadata || !*metadata) {
        return std::nullopt;
    }
    return (*metadata)->account_id;
}

std::optional<fs::path> find_workspace_archive(const std::optional<fs::path>& folder,
                                               const config::AccountProfile& account) {
    if (!folder) {
        return std::nullopt;
    }
    const auto is_file = [](const fs::path& path) {
        std::error_code ec;
        return fs::is_regular_file(path, ec);
    };
    const auto ours = [&](const fs::path& path) {
        const std::optional<std::string> id = archive_account_id(path);
        // A missing id never equals the account's, so an archive without a readable description is
        // not taken for this workspace's.
        if (id == account.id) {
            return true;
        }
        if (id) {
            log::info(log::kBackup, "Passed over ", path, ": the backup of the workspace ", *id);
        }
        return false;
    };
    const BackupPaths paths = backup_paths(*folder, account);
    // The search goes from the most to the least specific place: the two expected paths, then
    // other .zip files in the workspace's folder, then files directly in the backup folder whose
    // names end in the id. In each step the description inside the archive has the last word.
    for (const fs::path& named : {paths.archive, paths.beside}) {
        if (!named.empty() && is_file(named) && ours(named)) {
            return named;
        }
    }
    const auto first_file = [&](const fs::path& dir,
                                const auto& wanted) -> std::optional<fs::path> {
        std::error_code list_ec;
        fs::directory_iterator it(dir, list_ec);
        // The listing has no fixed order, so among several matches the one listed first is taken.
        // A folder that cannot be listed counts as having none.
        for (; !list_ec && it != fs::directory_iterator(); it.increment(list_ec)) {
            std::error_code type_ec;
            // The cheap tests on type and name come first, because ours() has to open the archive.
            if (it->is_regular_file(type_ec) && wanted(it->path()) && ours(it->path())) {
                return it->path();
            }
        }
        return std::nullopt;
    };
    if (auto found = first_file(paths.folder, [&](const fs::path& p) {
            return p.extension() == ".zip" && p != paths.archive && p != paths.beside;
        })) {
        return found;
    }
    const std::string suffix = "_" + account.id + ".zip";
    return first_file(*folder,
                      [&](const fs::path& p) { return p.filename().string().ends_with(suffix); });
}

// Drops other characters instead of replacing them: "ab/../c1" becomes "abc1". The result can be
// empty or equal an id in use, so the caller checks for both.
std::string filtered_account_id(std::string_view id) {
    std::string out;
    for (char c : id) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_') {
            out += c;
        }
    }
    return out;
}

Result<RestoreOutcome> restore_workspace(config::AppConfig& config, const fs::path& data_folder,
                                         const std::string& id, const fs::path& archive,
                                         const ReleaseProfile& release, const RestoreSeams& seams) {
    auto it = std::find_if(config.accounts.begin(), config.accounts.end(),
                           [&](const config::AccountProfile& a) { return a.id == id; });
    if (it == config.accounts.end()) {
        return make_error(ErrorCode::NotFound, "Workspace not found");
    }
    // A copy, so that nothing below depends on the iterator once the caller's callback has run.
    const config::AccountProfile account = *it;
    // Called before the archive is even opened: a restore that then fails on a bad archive has
    // released the profile all the same.
    if (release) {
        release(id);
    }
    RestoredArchive restored =
        TRY(restore_archive_into(archive, config::profile_dir(data_folder, account), seams));
    config.active_account_id = id;

    RestoreOutcome outcome;
    outcome.id = id;
    outcome.name = account.name;
    outcome.files = restored.files;
    outcome.cookies = std::move(restored.cookies);
    return outcome;
}

Result<ImportOutcome> import_new_workspace(config::AppConfig& config, const fs::path& data_folder,
                                           const fs::path& archive, const RestoreSeams& seams) {
    const fs::path profiles = data_folder / "profiles";
    // Unpacked beside the final place, so that the last step is a rename within the profiles
    // folder. The random name keeps two imports apart, and its form lets recovery recognise a
    // leftover.
    const fs::path temp = profiles / (std::string(kImportPrefix) + random_hex32());
    auto restored = restore_archive_into(archive, temp, seams);
    if (!restored) {
        // Whatever got created is gone now rather than at the next start.
        if (exists_no_follow(temp)) {
            remove_tree(temp);
        }
        return std::move(restored).release_error();
    }

    config::AccountProfile account;
    if (const auto& meta = restored->metadata) {
        // The workspace already exists: the configuration stays untouched and the unpacked copy is
        // dropped. The caller learns the id and decides whether to restore over it.
        if (id_taken(config, meta->account_id)) {
            remove_tree(temp);
            return ImportOutcome{ImportIntoExisting{meta->account_id, meta->name}};
        }
        account.id = filtered_account_id(meta->account_id);
        // Filtering can create a clash the first check did not see: with "ab" in use, an archive's
        // "a.b" is free as it stands but becomes "ab". A new id is drawn then, as for one with
        // nothing left.
        if (account.id.empty() || id_taken(config, account.id)) {
            account.id = fresh_id(config);
        }
        account.name = meta->name;
        account.color = meta->color;
        account.proxy = meta->proxy;
        // A parsed description might still carry passwords, whatever wrote the archive; none is
        // taken over.
        account.proxy.password.reset();
        account.proxy.locked_password.reset();
        account.auto_wake = meta->auto_wake;
        account.last_backup_at = meta->backed_up_at;
    } else {
        // Without a description the archive's file name serves: Work.zip gives "Work".
        const fs::path stem = archive.stem();
        std::string name = stem.string();
        if (name.empty() || !platform::text::is_valid_utf8(name)) {
            name = "Imported Workspace";
        }
        account = config::new_account(name, config.accounts.size());
        while (id_taken(config, account.id)) {
            account.id = fresh_id(config);
        }
    }
    account.folder_name = config::unique_folder_name(account.name, config.accounts, std::nullopt);
    // With no folder of its own the workspace falls back to the default backup folder.
    account.backup_dir.reset();
    const fs::path target = profiles / *account.folder_name;
    // The configuration gets the workspace only after this rename, so it never lists one whose
    // folder is not there yet.
    if (Status renamed = config::rename_profile_folder(temp, target, sleeper_of(seams));
        !renamed.ok()) {
        remove_tree(temp);
        return std::move(renamed).release_error();
    }
    config.accounts.push_back(account);
    config.active_account_id = account.id;

    RestoreOutcome outcome;
    outcome.id = account.id;
    outcome.name = account.name;
    outcome.files = restored->files;
    outcome.cookies = std::move(restored->cookies);
    outcome.created = true;
    return ImportOutcome{std::move(outcome)};
}

Result<RestoreOutcome> import_workspace(config::AppConfig& config, const fs::path& data_folder,
                                        const fs::path& archive, const ReleaseProfile& release,
                                        const RestoreSeams& seams) {
    // For a workspace that already exists the archive is unpacked twice: here into a temporary
    // folder that is discarded, then by restore_workspace() into the existing profile.
    auto checked = TRY(import_new_workspace(config, data_folder, archive, seams));
    if (auto* created = std::get_if<RestoreOutcome>(&checked)) {
        return std::move(*created);
    }
    const auto& existing = std::get<ImportIntoExisting>(checked);
    auto outcome =
        TRY(restore_workspace(config, data_folder, existing.id, archive, release, seams));
    // The outcome carries the name from the archive's description, not the one in the
    // configuration.
    outcome.name = existing.name;
    return outcome;
}

// Must not run while a restore or import is under way, because their staging and import folders
// look just like leftovers.
void recover_interrupted_restores(const fs::path& data_folder, const config::AppConfig& config) {
    std::vector<std::string> own_folders;
    for (const config::AccountProfile& account : config.accounts) {
        const fs::path profile = config::profile_dir(data_folder, account);
        // Recorded before anything can skip the workspace, so that the sweep at the end spares its
        // folder even if its name has the form of an import folder.
        own_folders.push_back(config::fold_case(config::account_folder(account)));
        // Removed whether or not the tree is a link now: the link may have been made after the
        // interrupted restore.
        const fs::path plain_staging = profile / std::string(kStagingFolder);
        if (exists_no_follow(plain_staging)) {
            log::info(log::kBackup, "Removing the leftover restore staging folder ", plain_staging);
            remove_tree(plain_staging);
        }
        auto places = tree_places(profile);
        if (!places) {
            log::warning(log::kBackup, "Left the session tree of ", profile,
                         " alone: ", places.error());
            continue;
        }
        const fs::path& live = places->live;
        const fs::path& old = places->old;
        // commit() removes the old tree last, so finding it means a restore stopped on the way.
        // Without a live tree the new one had not moved in, and the old one goes back; with one,
        // the swap was done and the old tree is surplus.
        if (is_real_dir(old)) {
            if (!exists_no_follow(live)) {
                // Stopped between the two moves: the old tree is the session.
                if (int err = system_rename(old, live); err != 0) {
                    log::error(log::kBackup, "Could not put ", old, " back as ", live, ": ",
                               describe(err));
                } else {
                    log::warning(log::kBackup,
                                 "Put back the session tree of an interrupted restore in ",
                                 profile);
                }
            } else {
                log::info(log::kBackup, "Removing the previous tree of a finished restore in ",
                          profile);
                remove_tree(old);
            }
        }
        if (places->linked && exists_no_follow(places->staging)) {
            log::info(log::kBackup, "Removing the leftover restore staging folder ",
                      places->staging);
            remove_tree(places->staging);
        }
    }
    const fs::path profiles = data_folder / "profiles";
    // Collected first and removed afterwards, since deleting entries while the folder is being
    // listed could upset the listing.
    std::vector<fs::path> leftovers;
    std::error_code ec;
    fs::directory_iterator it(profiles, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Both sides are case-folded before the comparison, so a folder whose name differs from a
        // workspace's only in letter case is kept.
        if (is_import_folder_name(name) &&
            std::find(own_folders.begin(), own_folders.end(), config::fold_case(name)) ==
                own_folders.end()) {
            leftovers.push_back(it->path());
        }
    }
    for (const fs::path& path : leftovers) {
        log::info(log::kBackup, "Removing the leftover import folder ", path);
        remove_tree(path);
    }
}

}  // namespace lumaret::backup
