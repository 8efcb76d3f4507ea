/*
 * Builds a ZIP archive on an open file descriptor, compressing source files on several threads
 * while the calling thread writes the entries in list order. A Compressor turns each file into a
 * Compressed, held in memory up to a budget shared by the workers and in a spill file beyond that.
 * The calling thread takes these from a ring of slots and passes them as raw Deflate data to the
 * ZIP library, whose I/O callbacks lead to FileSink. A write failure marks the archive broken for
 * good, whereas a source file that cannot be read cleanly is only left out. Entries come first,
 * then finish(); a writer destroyed before that writes nothing more.
 */
#include "backup/archive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/archive_format.h"
#include "util/fd.h"
#include "util/log.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;

// 1980-01-01 00:00:00 as a DOS date (high word) and time (low word).
constexpr uLong kDosDateTime = uLong{0x0021} << 16;
// Used by the compressor and also passed to the ZIP library with each entry, so the entry header
// describes the data as it was really compressed.
constexpr int kLevel = 6;
// Bit 11 of a ZIP entry's general purpose flags says that its name is UTF-8.
constexpr uLong kUtf8Flag = uLong{1} << 11;
// A ZIP header stores the name length in 16 bits, so 65535 bytes is the longest name it can
// describe.
constexpr size_t kMaxNameBytes = 0xFFFF;

// This block and the next are member arrays of Compressor and its Deflater, and each worker keeps
// its Compressor on its own stack: 128 + 64 = 192 KiB per thread. Raising either raises the stack
// each thread needs.
constexpr size_t kReadBlock = size_t{128} << 10;
constexpr size_t kDeflateBlock = size_t{64} << 10;
// Buffered bytes never exceed this; a single write of this size or more goes straight to the file.
constexpr size_t kSinkBuffer = size_t{1} << 20;
constexpr size_t kCopyBlock = size_t{256} << 10;

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// ------------------------------------------------------------ archive file

// The archive file under the ZIP library: positioned writes gathered into
// one buffer, since the library writes its headers a few bytes at a time and
// goes back to fill in each entry's sizes.
class FileSink {
  public:
    FileSink(int fd, WriteHook hook) : fd_(fd), hook_(std::move(hook)) {}

    int fd() const { return fd_.get(); }
    int error() const { return error_; }
    uint64_t position() const { return pos_; }
    // After this, writes fail at once: nothing more reaches the file.
    void abandon() { abandoned_ = true; }

    // Three cases, shown with a buffer that starts at 1000 and holds 500 bytes: 12 bytes at 1014
    // are patched in memory, bytes at 1500 are appended, and bytes at 200 flush the buffer and
    // start a new one there. False means that nothing further will be accepted, because both
    // error_ and abandoned_ stay set.
    bool write(const void* data, size_t size) {
        if (abandoned_ || error_ != 0) {
            return false;
        }
        const auto* bytes = static_cast<const char*>(data);
        const uint64_t end = buf_start_ + buf_.size();
        if (!buf_.empty() && pos_ >= buf_start_ && pos_ + size <= end) {
            // Going back to fill in a header that is still in the buffer.
            std::memcpy(buf_.data() + (pos_ - buf_start_), bytes, size);
            pos_ += size;
            return true;
        }
        // Anything but an append starts a new buffer where the write lands.
        if ((pos_ != end || buf_.size() + size > kSinkBuffer) && !flush()) {
            return false;
        }
        if (buf_.empty()) {
            buf_start_ = pos_;
        }
        // The buffer is empty whenever this branch is taken: with anything in it, the sum tested
        // above would have passed kSinkBuffer and caused a flush. The direct write therefore
        // cannot overtake older bytes.
        if (size >= kSinkBuffer) {
            if (!put(bytes, size, pos_)) {
                return false;
            }
            // Keeps the end of the empty buffer equal to the next position, so the following write
            // counts as an append.
            buf_start_ = pos_ + size;
        } else {
            buf_.append(bytes, size);
        }
        pos_ += size;
        return true;
    }

    // Flushes first, because pread sees only what has reached the file. A short count means end of
    // file or an error, and error() tells the two apart.
    size_t read(void* data, size_t size) {
        if (!flush()) {
            return 0;
        }
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_.get(), static_cast<char*>(data) + done, size - done,
                                      static_cast<off_t>(pos_ + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n < 0) {
                    error_ = errno;
                }
                break;
            }
            done += static_cast<size_t>(n);
        }
        pos_ += done;
        return done;
    }

    // Moves only the position; no bytes are written until the next write finds that it is not an
    // append. Seeking from the end must flush first, or the file size would miss the buffered
    // bytes. A target before the start of the file is refused and leaves the position as it was.
    bool seek(int64_t offset, int origin) {
        int64_t base = 0;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
            base = static_cast<int64_t>(pos_);
        } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
            struct stat st {};
            if (!flush() || ::fstat(fd_.get(), &st) != 0) {
                return false;
            }
            base = st.st_size;
        }
        if (base + offset < 0) {
            return false;
        }
        pos_ = static_cast<uint64_t>(base + offset);
        return true;
    }

    // The buffer is emptied even when put() fails. Those bytes are lost, but error_ is then set
    // and makes every later write and flush fail, so the gap cannot go unnoticed.
    bool flush() {
        if (buf_.empty()) {
            return error_ == 0;
        }
        if (abandoned_) {
            buf_.clear();
            return false;
        }
        const bool ok = put(buf_.data(), buf_.size(), buf_start_);
        buf_start_ += buf_.size();
        buf_.clear();
        return ok;
    }

    // Closes the file; 0 or the errno of the first failure.
    int close() {
        // Buffered bytes are not written here: zipClose must have run before, since it flushes
        // through sink_close. An earlier write error takes precedence over one from closing.
        const int err = error_;
        const int closed = fd_.close();
        return err != 0 ? err : closed;
    }

  private:
    // Writes everything or records the first error. The hook is asked before each pwrite, so also
    // again after a short or interrupted write, with the number of bytes still to go; a nonzero
    // result is taken as an errno and stops the write as a disk error would.
    bool put(const char* data, size_t size, uint64_t at) {
        if (error_ != 0) {
            return false;
        }
        while (size > 0) {
            if (hook_) {
                if (int err = hook_(size); err != 0) {
                    error_ = err;
                    return false;
                }
            }
            const ssize_t n = ::pwrite(fd_.get(), data, size, static_cast<off_t>(at));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error_ = errno;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
            at += static_cast<uint64_t>(n);
        }
        return true;
    }

    Fd fd_;
    WriteHook hook_;
    std::string buf_;
    uint64_t buf_start_ = 0;
    uint64_t pos_ = 0;
    // The first errno met while writing or reading. It is never reset, so one failure ends all
    // further output.
    int error_ = 0;
    bool abandoned_ = false;
};

FileSink* sink_of(voidpf opaque) {
    return static_cast<FileSink*>(opaque);
}

// The library takes a null stream as a failed open, so the sink itself serves as the stream. The
// file is already open, which is why name and mode are ignored.
voidpf ZCALLBACK sink_open(voidpf opaque, const void*, int) {
    return opaque;
}
uLong ZCALLBACK sink_read(voidpf opaque, voidpf, void* buf, uLong size) {
    return static_cast<uLong>(sink_of(opaque)->read(buf, size));
}
// The library compares the returned count with the size it asked for, so 0 reports the failure.
uLong ZCALLBACK sink_write(voidpf opaque, voidpf, const void* buf, uLong size) {
    return sink_of(opaque)->write(buf, size) ? size : 0;
}
ZPOS64_T ZCALLBACK sink_tell(voidpf opaque, voidpf) {
    return sink_of(opaque)->position();
}
long ZCALLBACK sink_seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
    return sink_of(opaque)->seek(static_cast<int64_t>(offset), origin) ? 0 : -1;
}
// Flushes but leaves the descriptor open, because finish() may still have to fsync it after
// zipClose.
int ZCALLBACK sink_close(voidpf opaque, voidpf) {
    return sink_of(opaque)->flush() ? 0 : -1;
}
int ZCALLBACK sink_error(voidpf opaque, voidpf) {
    return sink_of(opaque)->error();
}

// ------------------------------------------------------------- compressing

// A raw Deflate stream at level 6, reused from one file to the next.
class Deflater {
  public:
    Deflater() {
        // Negative window bits select raw Deflate without the zlib header and checksum, which is
        // the form a ZIP entry holds; the CRC is computed separately.
        ok_ = deflateInit2(&zs_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ok_) {
            deflateEnd(&zs_);
        }
    }
    // zlib's internal state points back to its z_stream, so a copy at another address would not
    // work.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool ok() const { return ok_; }
    // Needed before each new stream: a finished stream, or one left halfway because `out` returned
    // false, cannot take another file's data.
    void reset() { deflateReset(&zs_); }

    // Feeds `size` bytes (finishing the stream when `last`) and hands every
    // block of output to `out`, which returns false to stop.
    template <typename Out>
    bool feed(const char* data, size_t size, bool last, Out&& out) {
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zs_.avail_in = static_cast<uInt>(size);
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        // Without `last`, the input is used up only when none is left and the output block still
        // has room; a full block may mean that more output is waiting. If that output ended
        // exactly at the block's edge, the extra call returns Z_BUF_ERROR with nothing produced,
        // which is harmless, so only Z_STREAM_ERROR counts as failure.
        while (true) {
            zs_.next_out = reinterpret_cast<Bytef*>(block_);
            zs_.avail_out = sizeof block_;
            const int rc = deflate(&zs_, flush);
            if (rc == Z_STREAM_ERROR) {
                return false;
            }
            const size_t produced = sizeof block_ - zs_.avail_out;
            if (produced > 0 && !out(block_, produced)) {
                return false;
            }
            if (last ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) {
                return true;
            }
        }
    }

  private:
    z_stream zs_{};
    bool ok_ = false;
    char block_[kDeflateBlock];
};

// An unnamed file only this process can reach, removed when closed.
Result<int> open_spill_file(const fs::path& folder) {
    // The caller owns the returned descriptor. Any failure here leads to the named attempt below,
    // and if that fails too, its errno is the one reported.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    // Not every file system has unnamed files: a fresh name, unlinked at once.
    std::string name = (folder / "lumaret-spill-XXXXXX").string();
    // mkostemp replaces the XXXXXX inside `name`, so the unlink below removes the file that was
    // really created. The open descriptor keeps its contents usable.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return make_error(ErrorCode::Io, describe(errno));
    }
    ::unlink(name.c_str());
    return fd;
}

// Compressed bytes in memory, kept as the blocks the compressor produced:
// what is held is what was counted, without the slack of a growing buffer.
class Blocks {
  public:
    void append(const char* data, size_t size) {
        blocks_.emplace_back(data, size);
        size_ += size;
    }
    // Also the amount this entry has taken from the budget when a Compressor filled it, so it must
    // be read before clear().
    size_t size() const { return size_; }
    const std::vector<std::string>& blocks() const { return blocks_; }
    void clear() {
        blocks_ = {};
        size_ = 0;
    }

  private:
    std::vector<std::string> blocks_;
    size_t size_ = 0;
};

// A file's compressed bytes waiting to be written: the first part in
// memory, the rest (if any) in a spill file.
struct Compressed {
    std::string skip_reason;  // not empty: the file is left out
    uint32_t crc = 0;
    // Size before compression, as the ZIP entry records it; compressed_size() gives the other one.
    uint64_t size = 0;
    // These bytes come before those in `spill`. Once a spill file exists nothing more is added
    // here, or the stream would be out of order.
    Blocks head;
    std::unique_ptr<Fd> spill;
    uint64_t spilled = 0;

    uint64_t compressed_size() const { return head.size() + spilled; }
};

// Memory held by entries that wait for their turn, against the budget.
class MemoryBudget {
  public:
    explicit MemoryBudget(size_t limit) : limit_(limit) {}
    // Takes all of `bytes` or nothing, and never waits: with a limit of 100 and 90 in use, 20 is
    // refused and 10 is granted. A refused caller spills to disk, so workers cannot block each
    // other over memory. Relaxed order is enough, since the counter guards no other data; entries
    // change threads under the mutex in add_files.
    bool take(size_t bytes) {
        size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (used + bytes > limit_) {
                return false;
            }
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give_back(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  private:
    size_t limit_;
    std::atomic<size_t> used_{0};
};

// The change time is compared too, because a program can set the modification time back after an
// edit. As a result, a mere change of permissions during the read also makes the file count as
// changed.
bool same_contents_stamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads and compresses files, one at a time, with its own buffers.
class Compressor {
  public:
    // Keeps references to all three arguments, so they must outlive it. In add_files they do,
    // because the workers are joined before those go away.
    Compressor(const CompressOptions& options, const fs::path& spill_folder, MemoryBudget& budget)
        : options_(options), spill_folder_(spill_folder), budget_(budget) {}

    bool ok() const { return deflater_.ok(); }

    // Failures come back as a skip reason, including exceptions from the option callbacks or from
    // running out of memory. An exception leaving a worker thread would end the process, and a
    // result that never came would keep the writing loop waiting for its slot.
    Compressed run(const SourceFile& file) {
        Compressed out;
        try {
            compress(file, out);
        } catch (const std::exception& e) {
            skip(out, std::string("unexpected failure: ") + e.what());
        }
        return out;
    }

  private:
    // Drops everything gathered so far, in memory and on disk. The budget is paid back first,
    // while the head still knows its size.
    void skip(Compressed& out, std::string reason) {
        budget_.give_back(out.head.size());
        out.head.clear();
        out.spill.reset();
        out.spilled = 0;
        out.skip_reason = std::move(reason);
    }

    // Memory first, then the spill file for the rest of the entry. With an entry limit of 100 KiB,
    // a first block of 64 KiB stays in memory, a second makes 128 and opens the spill file, and a
    // later block of 5 KiB goes there too although it would fit. The budget is asked last, so a
    // block over the entry limit reserves nothing.
    bool emit(Compressed& out, const char* data, size_t size, std::string& failure) {
        if (!out.spill && out.head.size() + size <= options_.entry_memory_limit &&
            budget_.take(size)) {
            out.head.append(data, size);
            return true;
        }
        if (!out.spill) {
            auto fd = open_spill_file(spill_folder_);
            if (!fd) {
                failure = "no room for its compressed bytes in " + spill_folder_.string() + ": " +
                          fd.error();
                return false;
            }
            out.spill = std::make_unique<Fd>(*fd);
        }
        if (int err = write_all(out.spill->get(), std::string_view(data, size)); err != 0) {
            failure = "no room for its compressed bytes in " + spill_folder_.string() + ": " +
                      describe(err);
            return false;
        }
        out.spilled += size;
        return true;
    }

    void compress(const SourceFile& file, Compressed& out) {
        if (file.entry_name.size() > kMaxNameBytes) {
            return skip(out, "its name is too long for the archive");
        }
        if (options_.before_open) {
            options_.before_open(file);
        }
        // O_NOFOLLOW refuses a symbolic link in the last part of the path. O_NONBLOCK keeps a FIFO
        // without a writer from hanging the worker, and O_NOCTTY keeps a terminal from becoming
        // the controlling one. The type is then checked on the open descriptor, so replacing the
        // path afterwards changes nothing.
        Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
        if (!fd.valid()) {
            const int err = errno;
            return skip(out, "could not open it: " + describe(err));
        }
        struct stat before {};
        if (::fstat(fd.get(), &before) != 0) {
            const int err = errno;
            return skip(out, "could not read it: " + describe(err));
        }
        if (!S_ISREG(before.st_mode)) {
            return skip(out, "it is not a regular file");
        }
        // Size at the start, which the bytes read must match exactly at the end.
        const auto expected = static_cast<uint64_t>(before.st_size);
        if (expected >= kFirstUnstorableSize) {
            return skip(out, "it is too large for the archive");
        }
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

        deflater_.reset();
        uLong crc = crc32(0, nullptr, 0);
        uint64_t total = 0;
        std::string failure;
        const auto sink = [&](const char* data, size_t size) {
            return emit(out, data, size, failure);
        };
        bool first = true;
        while (true) {
            const ssize_t n = ::read(fd.get(), in_, sizeof in_);
            if (n < 0) {
                const int err = errno;
                if (err == EINTR) {
                    continue;
                }
                return skip(out, "could not read it: " + describe(err));
            }
            // End of file is fed as an empty last block, which finishes the stream. An empty file
            // takes this path on its first read and still gets a valid Deflate stream, with size 0
            // and CRC 0.
            const bool last = n == 0;
            total += static_cast<uint64_t>(n);
            // Stops at once instead of at the final check, so a file that is appended to without
            // pause cannot keep the worker reading.
            if (total > expected) {
                return skip(out, "it grew while it was read");
            }
            crc = crc32(crc, reinterpret_cast<const Bytef*>(in_), static_cast<uInt>(n));
            if (!deflater_.feed(in_, static_cast<size_t>(n), last, sink)) {
                // `failure` is set when emit() could not store the output; if it is empty, the
                // error came from deflate itself.
                return skip(out, failure.empty() ? "compression failed" : failure);
            }
            if (last) {
                break;
            }
            if (first && options_.after_first_read) {
                first = false;
                options_.after_first_read(file);
            }
        }
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0) {
            const int err = errno;
            return skip(out, "could not read it: " + describe(err));
        }
        // The byte count catches a file cut short during the read, and the stamps catch one
        // rewritten in place at the same size.
        if (total != expected || !same_contents_stamp(before, after)) {
            return skip(out, "it changed while it was read");
        }
        // Tested again on the result, because data that does not compress comes out slightly
        // larger than it went in.
        if (out.compressed_size() >= kFirstUnstorableSize) {
            return skip(out, "it is too large for the archive");
        }
        out.crc = static_cast<uint32_t>(crc);
        out.size = total;
    }

    const CompressOptions& options_;
    const fs::path& spill_folder_;
    MemoryBudget& budget_;
    Deflater deflater_;
    char in_[kReadBlock];
};

// ZIP_ERRNO only says that an I/O callback failed; the real errno is in the sink.
std::string zip_error_text(int rc, const FileSink& sink) {
    switch (rc) {
        case ZIP_ERRNO:
            return sink.error() != 0 ? describe(sink.error()) : "the file could not be written";
        case ZIP_PARAMERROR:
            return "invalid argument";
        case ZIP_BADZIPFILE:
            return "bad archive";
        case ZIP_INTERNALERROR:
            return "internal error of the ZIP library";
        default:
            return "ZIP library error " + std::to_string(rc);
    }
}

}  // namespace

// --------------------------------------------------------------- the writer

struct ArchiveWriter::Impl {
    Impl(int fd, WriteHook hook) : sink(fd, std::move(hook)) {}

    FileSink sink;
    zipFile zip = nullptr;
    // Set by a failed entry or a broken tree limit and never cleared. Later entries are then
    // refused, and finish() will not complete the archive.
    bool broken = false;

    Status fail_entry(std::string_view name, std::string reason) {
        broken = true;
        return make_error(ErrorCode::Io, "Zip write error " + std::string(name) + ": " + reason);
    }

    // Stores compressed bytes as one entry.
    Status write_entry(const std::string& name, const Compressed& entry) {
        if (broken) {
            return fail_entry(name, "an earlier write failed");
        }
        zip_fileinfo info{};
        info.dosDate = kDosDateTime;
        // Raw mode stores the given bytes untouched, so the library cannot know the original size
        // and CRC; they are passed when the entry is closed. All entries get the same fixed date,
        // so the files' own times are not recorded.
        int rc = zipOpenNewFileInZip4(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      Z_DEFLATED, kLevel, /*raw=*/1, -MAX_WBITS, 8,
                                      Z_DEFAULT_STRATEGY, nullptr, 0, /*versionMadeBy=*/0,
                                      needs_utf8_flag(name) ? kUtf8Flag : 0);
        if (rc != ZIP_OK) {
            return fail_entry(name, zip_error_text(rc, sink));
        }
        for (const std::string& block : entry.head.blocks()) {
            if (rc == ZIP_OK) {
                rc = write_bytes(block.data(), block.size());
            }
        }
        // Read back in blocks: 600 KiB spilled gives reads of 256, 256 and 88 KiB. pread takes its
        // own offset, so it does not matter that writing left the file position at the end.
        if (rc == ZIP_OK && entry.spill) {
            std::vector<char> block(kCopyBlock);
            uint64_t offset = 0;
            while (rc == ZIP_OK && offset < entry.spilled) {
                const size_t want =
                    static_cast<size_t>(std::min<uint64_t>(block.size(), entry.spilled - offset));
                const ssize_t n =
                    ::pread(entry.spill->get(), block.data(), want, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                // Zero bytes before `spilled` is reached means the spill file is shorter than
                // counted; going on would loop forever.
                if (n <= 0) {
                    const std::string why =
                        n < 0 ? describe(errno) : std::string("the file ended early");
                    return fail_entry(name, "could not read back its compressed bytes: " + why);
                }
                rc = write_bytes(block.data(), static_cast<size_t>(n));
                offset += static_cast<uint64_t>(n);
            }
        }
        if (rc == ZIP_OK) {
            rc = zipCloseFileInZipRaw64(zip, entry.size, entry.crc);
        }
        if (rc != ZIP_OK) {
            return fail_entry(name, zip_error_text(rc, sink));
        }
        return ok_status();
    }

    // The library takes the length as an unsigned int, so larger blocks are passed in pieces of at
    // most 256 KiB.
    int write_bytes(const char* data, size_t size) {
        while (size > 0) {
            const auto chunk = static_cast<unsigned>(std::min<size_t>(size, kCopyBlock));
            const int rc = zipWriteInFileInZip(zip, data, chunk);
            if (rc != ZIP_OK) {
                return rc;
            }
            data += chunk;
            size -= chunk;
        }
        return ZIP_OK;
    }
};

ArchiveWriter::ArchiveWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::open(int fd, WriteHook write_hook) {
    auto impl = std::make_unique<Impl>(fd, std::move(write_hook));
    zlib_filefunc64_def io{};
    io.zopen64_file = sink_open;
    io.zread_file = sink_read;
    io.zwrite_file = sink_write;
    io.ztell64_file = sink_tell;
    io.zseek64_file = sink_seek;
    io.zclose_file = sink_close;
    io.zerror_file = sink_error;
    // The library keeps this pointer until zipClose. It stays valid when the writer takes over
    // `impl`, since only the pointer moves and the Impl stays where it is on the heap.
    io.opaque = &impl->sink;
    impl->zip = zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &io);
    if (impl->zip == nullptr) {
        return make_error(ErrorCode::Io, "Could not start the backup archive");
    }
    return std::unique_ptr<ArchiveWriter>(new ArchiveWriter(std::move(impl)));
}

// Closes the library's handle only if finish() did not get that far. zipClose would write the
// central directory and so make an incomplete archive look whole, which is why the sink is
// abandoned first.
ArchiveWriter::~ArchiveWriter() {
    if (impl_ && impl_->zip != nullptr) {
        // Frees the library's state; nothing more reaches the file.
        impl_->sink.abandon();
        zipClose(impl_->zip, nullptr);
        impl_->zip = nullptr;
    }
}

// Stores bytes the caller already has, all in memory and outside the budget and the tree limits.
// Unlike a file in add_files, an entry that fails here is not skipped: it breaks the archive.
Status ArchiveWriter::add(std::string_view name, std::string_view bytes) {
    if (impl_->zip == nullptr) {
        return impl_->fail_entry(name, "the archive is closed");
    }
    if (name.size() > kMaxNameBytes) {
        return impl_->fail_entry(name, "the name is too long");
    }
    Deflater deflater;
    if (!deflater.ok()) {
        return impl_->fail_entry(name, "compression failed");
    }
    Compressed entry;
    entry.size = bytes.size();
    entry.crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0),
                                            reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size())));
    // The whole input goes in as one last block, so a single call finishes the stream, also for
    // empty input.
    const bool done = deflater.feed(bytes.data(), bytes.size(), true, [&](const char* d, size_t n) {
        entry.head.append(d, n);
        return true;
    });
    if (!done) {
        return impl_->fail_entry(name, "compression failed");
    }
    return impl_->write_entry(std::string(name), entry);
}

// `files` and `bytes` are the totals including the file that broke the limit, so the number shown
// lies above the limit.
std::string tree_limit_message(TreeLimit limit, const TreeLimits& limits, uint64_t files,
                               uint64_t bytes) {
    if (limit == TreeLimit::Files) {
        return "Backup not made: the session has more files than a restore accepts (" +
               std::to_string(files) + ", at most " + std::to_string(limits.files) + ")";
    }
    // In MiB with one decimal, rounded up: just over the limit never reads
    // as the limit itself.
    const auto mib = [](uint64_t n) {
        // Whole MiB and the remainder are converted apart, and only the remainder is rounded up.
        // 100 MiB plus 1 byte gives 1000 + (10 + 1048575) / 1048576 = 1001, shown as 100.1;
        // exactly 100 MiB gives 1000, shown as 100.
        const uint64_t tenths =
            n / (uint64_t{1} << 20) * 10 +
            ((n % (uint64_t{1} << 20)) * 10 + (uint64_t{1} << 20) - 1) / (uint64_t{1} << 20);
        std::string text = std::to_string(tenths / 10);
        if (tenths % 10 != 0) {
            text += "." + std::to_string(tenths % 10);
        }
        return text;
    };
    return "Backup not made: the session is larger than a restore accepts (" + mib(bytes) +
           " MiB, at most " + mib(limits.bytes) + " MiB)";
}

// Workers may finish in any order, but this thread writes the entries in the order of `files`. It
// returns how many were stored and skipped; a write failure or a broken limit ends the call with
// an error instead. The progress callback runs on the calling thread, while the two file callbacks
// in `options` run on the workers.
Result<StoreCounts> ArchiveWriter::add_files(std::span<const SourceFile> files,
                                             const CompressOptions& options,
                                             const TreeLimits& limits) {
    StoreCounts counts;
    uint64_t stored_bytes = 0;
    if (impl_->zip == nullptr) {
        return make_error(ErrorCode::Io, "Zip write error: the archive is closed");
    }
    const size_t n = files.size();
    ArchiveProgress progress;
    progress.files_total = n;
    for (const SourceFile& f : files) {
        progress.bytes_total += f.size;
    }
    // Besides saving work, this return keeps the upper bound of the clamp below at 1 or more, as
    // std::clamp requires.
    if (n == 0) {
        return counts;
    }

    const fs::path spill_folder =
        options.spill_folder.empty() ? fs::temp_directory_path() : options.spill_folder;
    MemoryBudget budget(options.memory_budget);
    unsigned workers = options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
    // hardware_concurrency may return 0, which becomes 1 here. With 8 cores and 3 files, 3 threads
    // are started.
    workers = static_cast<unsigned>(std::clamp<size_t>(workers, 1, n));
    const size_t window = kCompressAhead;

    struct Slot {
        Compressed entry;
        bool ready = false;
    };
    // A ring: file i uses slot i % window. Everything from here to `stop` is shared with the
    // workers and used under the mutex while they run.
    std::vector<Slot> slots(window);
    std::mutex mutex;
    std::condition_variable work_cv;
    std::condition_variable done_cv;
    size_t next_claim = 0;
    size_t written = 0;
    bool stop = false;

    const auto work = [&] {
        Compressor compressor(options, spill_folder, budget);
        while (true) {
            size_t i = 0;
            {
                std::unique_lock lock(mutex);
                // A file may be claimed only once its slot is free. With a window of 4 and 3
                // entries taken out, files up to 6 may start; file 7 must wait, because its slot 3
                // still belongs to file 3.
                work_cv.wait(
                    lock, [&] { return stop || next_claim >= n || next_claim < written + window; });
                if (stop || next_claim >= n) {
                    return;
                }
                i = next_claim++;
            }
            // If zlib could not start, the worker still delivers a skipped entry for each file it
            // claims, since the writing loop waits for every slot in turn.
            Compressed entry = compressor.ok() ? compressor.run(files[i]) : Compressed{};
            if (!compressor.ok()) {
                entry.skip_reason = "compression could not start";
            }
            {
                std::lock_guard lock(mutex);
                slots[i % window].entry = std::move(entry);
                slots[i % window].ready = true;
            }
            // Only the writing loop waits on this condition, so waking one thread is enough.
            done_cv.notify_one();
        }
    };

    std::vector<std::thread> threads;
    // Workers look at `stop` only between files, so joining can take as long as the files now
    // being compressed. A second call does no harm, as `threads` is empty by then.
    const auto stop_workers = [&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        work_cv.notify_all();
        for (std::thread& t : threads) {
            t.join();
        }
        threads.clear();
    };
    // The workers use this frame: whatever way it is left (an error, a
    // throwing progress call), they are stopped and joined first.
    struct StopAtExit {
        decltype(stop_workers)& stop;
        ~StopAtExit() { stop(); }
    } stop_at_exit{stop_workers};
    // Starting fewer threads than planned is accepted, because each takes whatever file is next
    // and none has a fixed share.
    try {
        for (unsigned t = 0; t < workers; ++t) {
            threads.emplace_back(work);
        }
    } catch (const std::system_error& e) {
        log::warning(log::kBackup, "Started ", threads.size(), " of ", workers,
                     " compression threads: ", e.what());
    }
    // Without any thread the files are compressed here, one by one.
    std::optional<Compressor> inline_compressor;
    if (threads.empty()) {
        inline_compressor.emplace(options, spill_folder, budget);
    }

    // Waits end at least this often, so a caller gets its calls even while
    // one large file is being compressed.
    const auto wait_step = std::max(options.progress_interval, std::chrono::milliseconds(10));
    auto last_report = std::chrono::steady_clock::now();
    const auto report = [&](bool force) {
        if (!options.progress) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (force || now - last_report >= options.progress_interval) {
            last_report = now;
            options.progress(progress);
        }
    };

    for (size_t i = 0; i < n; ++i) {
        Compressed entry;
        if (inline_compressor) {
            entry = inline_compressor->run(files[i]);
        } else {
            std::unique_lock lock(mutex);
            while (!slots[i % window].ready) {
                // The lock is released during the progress call, so a slow callback does not keep
                // workers from delivering. The loop tests the slot again afterwards, since it may
                // have become ready in the meantime.
                if (!done_cv.wait_for(lock, wait_step, [&] { return slots[i % window].ready; })) {
                    lock.unlock();
                    report(true);
                    lock.lock();
                }
            }
            entry = std::move(slots[i % window].entry);
            slots[i % window].ready = false;
            // Counts entries taken out of the ring, not yet on disk: the slot is free once its
            // entry is moved out, so a worker can go on while this one is written.
            written = i + 1;
            lock.unlock();
            work_cv.notify_all();
        }

        // Zero for a skipped entry, whose memory went back to the budget in skip(); only stored
        // entries pay it back below.
        const size_t held = entry.head.size();
        if (!entry.skip_reason.empty()) {
            log::warning(log::kBackup, "Left ", files[i].path,
                         " out of the backup: ", entry.skip_reason);
            ++counts.skipped;
        } else {
            // The sizes as read, not as listed: a file may have grown since.
            if (const TreeLimit broken =
                    next_file_breaks(limits, counts.stored, stored_bytes, entry.size);
                broken != TreeLimit::None) {
                // Entries before this one are already in the file, so the archive is marked broken
                // to keep finish() from completing a partial backup.
                impl_->broken = true;
                return make_error(ErrorCode::InvalidData,
                                  tree_limit_message(broken, limits, counts.stored + 1,
                                                     stored_bytes + entry.size));
            }
            stored_bytes += entry.size;
            Status stored = impl_->write_entry(files[i].entry_name, entry);
            budget.give_back(held);
            if (!stored.ok()) {
                return std::move(stored).release_error();
            }
            ++counts.stored;
        }
        progress.files_done = i + 1;
        // Adds the listed size, for skipped files too, so the sum ends exactly at bytes_total even
        // if a file's real size differs.
        progress.bytes_done += files[i].size;
        report(i + 1 == n);
    }
    return counts;
}

// The order matters: zipClose writes the central directory and flushes the sink, fsync then covers
// all of it, and the descriptor is closed last. Close errors are reported as well, since some file
// systems report a failed write only then.
Status ArchiveWriter::finish(bool durable) {
    if (impl_->zip == nullptr) {
        return make_error(ErrorCode::Io, "Could not finalize backup archive: it is closed");
    }
    // The library's handle stays open here; the destructor frees it without writing.
    if (impl_->broken) {
        return make_error(ErrorCode::Io,
                          "Could not finalize backup archive: an earlier write failed");
    }
    const int rc = zipClose(impl_->zip, nullptr);
    // zipClose frees the handle even when it fails, so it is cleared before the result is looked
    // at. Otherwise the destructor would close it a second time.
    impl_->zip = nullptr;
    if (rc != ZIP_OK) {
        const std::string why = zip_error_text(rc, impl_->sink);
        impl_->sink.close();
        return make_error(ErrorCode::Io, "Could not finalize backup archive: " + why);
    }
    if (durable && ::fsync(impl_->sink.fd()) != 0) {
        const int err = errno;
        impl_->sink.close();
        return make_error(ErrorCode::Io, "Could not finalize backup archive: " + describe(err));
    }
    if (int err = impl_->sink.close(); err != 0) {
        return make_error(ErrorCode::Io, "Could not finalize backup archive: " + describe(err));
    }
    return ok_status();
}

}  // namespace lumaret::backup
