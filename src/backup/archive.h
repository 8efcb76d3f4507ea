#pragma once
// Writing a backup archive: an ordinary ZIP file whose entries are all
// Deflate at level 6, stamped 1980-01-01 00:00, without directory entries,
// comments or the large-file extension.
//
// An entry is written only after its source was read to the end and found
// unchanged: the bytes are compressed first and then stored as they are
// (the ZIP library's raw mode), so a file that fails, shrinks or changes
// while it is read is skipped and counted, never stored cut short.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "backup/archive_format.h"
#include "util/result.h"

namespace lumaret::backup {

// One file to store: where it is read from and the entry it becomes.
struct SourceFile {
    std::filesystem::path path;
    std::string entry_name;
    uint64_t size = 0;  // when it was listed; for progress only
};

struct ArchiveProgress {
    uint64_t files_done = 0;  // stored or skipped
    uint64_t files_total = 0;
    uint64_t bytes_done = 0;  // of the sources, as listed
    uint64_t bytes_total = 0;
};

struct CompressOptions {
    // Threads that read and compress; 0: one per processor.
    unsigned workers = 0;
    // Compressed bytes held in memory by entries waiting for their turn: all
    // of them together, and one entry alone. Beyond either bound the rest of
    // an entry goes to a private temporary file.
    size_t memory_budget = size_t{24} << 20;
    size_t entry_memory_limit = size_t{1} << 20;
    // Where those files are made (unnamed, gone when closed); empty: the
    // system's temporary folder.
    std::filesystem::path spill_folder;
    // Called on the calling thread as entries are written and at least every
    // `progress_interval` while it waits, so that a caller can keep its
    // window painted. It must not use the archive.
    std::function<void(const ArchiveProgress&)> progress;
    std::chrono::milliseconds progress_interval{100};
    // Test hooks, called on the worker threads: before a file is opened, and
    // after its first block was read.
    std::function<void(const SourceFile&)> before_open;
    std::function<void(const SourceFile&)> after_first_read;
};

// How far ahead of the entry being written add_files() compresses: far
// enough that a large file holds up no worker for long; each entry waiting
// may hold a spill file open.
inline constexpr size_t kCompressAhead = 128;

struct StoreCounts {
    uint64_t stored = 0;
    uint64_t skipped = 0;
};

// Test hook for the archive file's writes: an errno to fail a write of
// `bytes` with, or 0 to let it happen.
using WriteHook = std::function<int(size_t bytes)>;

// The writer's error when a tree breaks a restore limit: `files` files of
// `bytes` bytes in all, counted up to and including the first file past it.
std::string tree_limit_message(TreeLimit limit, const TreeLimits& limits, uint64_t files,
                               uint64_t bytes);

class ArchiveWriter {
  public:
    // Starts an archive at the beginning of `fd` (open for writing, empty),
    // which it owns from here on, whatever the outcome.
    static Result<std::unique_ptr<ArchiveWriter>> open(int fd, WriteHook write_hook = {});

    // An archive that was not finished is abandoned: its file is closed as
    // it is, without the central directory.
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // One entry from bytes in memory. Error: "Zip write error <name>: ...".
    Status add(std::string_view name, std::string_view bytes);

    // The files as entries, in the given order, read and compressed on
    // worker threads; the archive comes out the same whatever their number.
    // A file that cannot be opened, read whole or stored is skipped, counted
    // and logged. Fails only when the archive cannot be written ("Zip write
    // error <entry>: ..."); it is then useless.
    //
    // Stops with an error before storing a file that would take the tree
    // past what a restore accepts (`limits`, counted over the files stored
    // here, with their sizes as read): the archive is then useless too.
    Result<StoreCounts> add_files(std::span<const SourceFile> files, const CompressOptions& options,
                                  const TreeLimits& limits = {});

    // Writes the central directory and the end record, flushes the file to
    // the disk when `durable`, and closes it. Error: "Could not finalize
    // backup archive: ...".
    Status finish(bool durable = true);

    struct Impl;

  private:
    explicit ArchiveWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumaret::backup
