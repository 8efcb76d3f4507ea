/*
 * Checks the zip archive writer from outside: sources are written to a temporary folder and
 * compressed through add_files, and the result is read back with Python, unzip and zipinfo or
 * compared byte for byte. Entries are added first and finish comes last; without it the output is
 * not a valid zip. Hooks in CompressOptions and a write hook passed to new_archive let the tests
 * change files mid-read, hold a worker back or run out of disk space. The number of workers may
 * change the timing but must not change the bytes.
 */
#include "backup/archive.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive_format.h"
#include "backup_test_support.h"
#include "fakes/fakes.h"
#include "fakes/log_capture.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::LogCapture;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;
using testing::new_archive;
using testing::quoted;
using testing::read_with_python;
using testing::run_command;

// The same seed gives the same bytes on every platform, since the C++ standard fixes the output of
// mt19937. Such data hardly compresses, so its size in the archive stays close to the size asked
// for.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(engine() & 0xFF);
    }
    return out;
}

// Appends whole rows until the size is reached, then cuts the last one, so the result has exactly
// that many bytes. A size of 0 gives an empty string.
std::string repetitive_text(size_t size) {
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) {
        out += "row " + std::to_string(i % 97) + " of a table that compresses well\n";
    }
    out.resize(size);
    return out;
}

struct Source {
    std::string entry;
    std::string bytes;
};

// Files under `dir`, one per source, named after the entry's last part.
std::vector<SourceFile> make_sources(const TempDir& dir, const std::vector<Source>& sources) {
    // On disk the files are src0, src1 and so on. The entry name goes only into the archive, so it
    // may hold slashes or bytes that are not UTF-8 without affecting the path. The recorded size
    // is the one before a test changes the file.
    std::vector<SourceFile> files;
    for (size_t i = 0; i < sources.size(); ++i) {
        const fs::path path = dir / ("src" + std::to_string(i));
        write_file(path, sources[i].bytes);
        files.push_back(SourceFile{path, sources[i].entry, sources[i].bytes.size()});
    }
    return files;
}

const std::vector<Source>& mixed_sources() {
    // Covers an empty file, a UTF-8 name, a name that is not valid UTF-8, data that does not
    // compress and a text just over 1 MiB. Being static, the list is built once and the returned
    // reference stays valid.
    static const std::vector<Source> sources = {
        {"EBWebView/Local State", "{\"profile\": {}}"},
        {"EBWebView/Default/empty", ""},
        {"EBWebView/Default/Tệp ghi chú.txt", "chào"},
        {"EBWebView/Default/\xff\xfe-not-utf8", "bytes"},
        {"EBWebView/storage/blob", random_bytes(300 * 1024, 7)},
        {"EBWebView/storage/data.sqlite", repetitive_text(1024 * 1024 + 17)},
    };
    return sources;
}

TEST(BackupArchive, OtherToolsReadEveryEntryAsWritten) {
    TempDir dir;
    const fs::path zip = dir / "out.zip";
    auto writer = new_archive(zip);
    ASSERT_TRUE(writer);
    const std::string meta = "{\n  \"version\": 2\n}";
    // Added before the files, so it is entry 0 and the sources start at index 1; the data check
    // below subtracts that one.
    ASSERT_TRUE(writer->add(kMetadataEntry, meta).ok());
    const auto files = make_sources(dir, mixed_sources());
    auto counts = writer->add_files(files, CompressOptions{});
    ASSERT_TRUE(counts.ok()) << counts.error();
    EXPECT_EQ(counts->stored, files.size());
    EXPECT_EQ(counts->skipped, 0u);
    ASSERT_TRUE(writer->finish().ok());

    const auto report = read_with_python(zip);
    ASSERT_TRUE(report.opened);
    EXPECT_TRUE(report.all_crcs_good);
    EXPECT_EQ(report.comment, "");
    std::vector<std::string> expected_names = {std::string(kMetadataEntry)};
    for (const Source& s : mixed_sources()) {
        expected_names.push_back(s.entry);
    }
    EXPECT_EQ(report.names(), expected_names);  // in the order written, no folders
    for (size_t i = 0; i < report.entries.size(); ++i) {
        const testing::ZipEntry& e = report.entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.method, 8u);  // Deflate
        // A constant, the earliest date a zip can express, so the modification time of a source
        // does not reach the archive.
        EXPECT_EQ(e.date_time, (std::vector<int>{1980, 1, 1, 0, 0, 0}));
        EXPECT_FALSE(e.is_dir);
        // Only the UTF-8 flag may be set: no encryption, no data descriptor,
        // no level bits (level 6 is the normal one).
        const bool utf8 = e.name.find("Tệp") != std::string::npos;
        // 0x800 is bit 11, which declares the name to be UTF-8. The name with \xff\xfe must not
        // claim it, and plain ASCII names go without it.
        EXPECT_EQ(e.flag, utf8 ? 0x800u : 0u);
        EXPECT_EQ(e.extra, "");  // no large-file extension
        EXPECT_EQ(e.comment, "");
        EXPECT_EQ(e.data, i == 0 ? meta : mixed_sources()[i - 1].bytes);
    }

    const auto tested = run_command("unzip -t " + quoted(zip));
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;

    const auto info = run_command("zipinfo -v " + quoted(zip));
    ASSERT_EQ(info.exit_code, 0) << info.output;
    // Counts matches by searching again one character past each hit. The texts passed in include
    // zipinfo's column padding, so their spacing has to match exactly.
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = info.output.find(text); at != std::string::npos;
             at = info.output.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    const size_t entries = expected_names.size();
    EXPECT_EQ(count("1980 Jan 1 00:00:00"), entries) << info.output;
    EXPECT_EQ(count("compression method:                             deflated"), entries)
        << info.output;
    EXPECT_EQ(count("file security status:                           not encrypted"), entries);
    EXPECT_EQ(count("extended local header:                          no"), entries);
    EXPECT_EQ(count("Zip64"), 0u);
}

TEST(BackupArchive, SameBytesWhateverTheNumberOfWorkers) {
    TempDir dir;
    std::vector<Source> sources;
    for (int i = 0; i < 40; ++i) {
        // Sizes run from 0 to 230 KiB in steps of 23 KiB: i = 1 gives 37 % 11 = 4, so 92 KiB, and
        // i = 0, 11, 22 and 33 give empty files.
        const size_t size = static_cast<size_t>((i * 37) % 11) * 23 * 1024;
        sources.push_back(
            {"EBWebView/f" + std::to_string(i),
             i % 3 == 0 ? random_bytes(size, static_cast<unsigned>(i)) : repetitive_text(size)});
    }
    const auto files = make_sources(dir, sources);
    struct Case {
        const char* what;
        unsigned workers;
        size_t budget;
        size_t entry_limit;
    };
    // Small bounds send most entries through spill files.
    const Case cases[] = {
        {"1 worker", 1, size_t{32} << 20, size_t{1} << 20},
        {"2 workers", 2, size_t{32} << 20, size_t{1} << 20},
        {"8 workers", 8, size_t{32} << 20, size_t{1} << 20},
        {"8 workers, spilling", 8, 96 * 1024, 16 * 1024},
        {"1 worker, spilling", 1, 16 * 1024, 4 * 1024},
    };
    // Holds the archive of the single-worker case, which runs first. That one is unpacked and
    // checked against the sources; the others are proved right by being equal to it.
    std::string first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path zip = dir / (std::string(c.what) + ".zip");
        auto writer = new_archive(zip);
        ASSERT_TRUE(writer);
        CompressOptions options;
        options.workers = c.workers;
        options.memory_budget = c.budget;
        options.entry_memory_limit = c.entry_limit;
        options.spill_folder = dir.path();
        auto counts = writer->add_files(files, options);
        ASSERT_TRUE(counts.ok()) << counts.error();
        EXPECT_EQ(counts->stored, files.size());
        ASSERT_TRUE(writer->finish().ok());
        const std::string bytes = read_file(zip);
        if (first.empty()) {
            first = bytes;
            const auto report = read_with_python(zip);
            EXPECT_TRUE(report.all_crcs_good);
            ASSERT_EQ(report.entries.size(), sources.size());
            for (size_t i = 0; i < sources.size(); ++i) {
                EXPECT_EQ(report.entries[i].data, sources[i].bytes) << sources[i].entry;
            }
        } else {
            // Written as EXPECT_TRUE with == so that a mismatch does not print both archives.
            EXPECT_TRUE(bytes == first) << "the archive differs";
        }
    }
    // Spill files have no name: none is left in the folder.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("lumaret-spill"));
    }
}

void set_old_times(const fs::path& path) {
    // Sets access and modification time to one billion seconds after 1970, which is in 2001. A
    // write during the test then moves the modification time by years, however coarse the file
    // system's clock is.
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(BackupArchive, FileThatFailsOrChangesWhileReadIsSkippedCountedAndNotStored) {
    struct Case {
        const char* what;
        bool before_open;  // else after the first block was read
        void (*act)(const fs::path&);
    };
    const Case cases[] = {
        {"vanishes before it is opened", true,
         [](const fs::path& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
        {"shrinks while read", false,
         [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }},
        {"grows while read", false,
         [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "more", 4), 4);
             ::close(fd);
         }},
        {"is rewritten in place while read", false,
         [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             // The size stays the same and offset 10 lies in the part already read, so neither the
             // length nor the remaining bytes show the change; the modification time does.
             ASSERT_EQ(::pwrite(fd, "XXXX", 4, 10), 4);
             ::close(fd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto files = make_sources(dir, {{"EBWebView/a", "first"},
                                              {"EBWebView/busy", repetitive_text(1 << 20)},
                                              {"EBWebView/b", "last"}});
        set_old_times(files[1].path);
        const fs::path zip = dir / "out.zip";
        auto writer = new_archive(zip);
        ASSERT_TRUE(writer);
        CompressOptions options;
        options.workers = 2;
        // The hooks get other files too, so this filters by entry name; a and b stay untouched and
        // must still be stored. The conditional below selects which of the two hooks receives it.
        const auto act = [&](const SourceFile& f) {
            if (f.entry_name == "EBWebView/busy") {
                c.act(f.path);
            }
        };
        (c.before_open ? options.before_open : options.after_first_read) = act;
        LogCapture log;
        auto counts = writer->add_files(files, options);
        // A file that cannot be read whole does not fail the archive: the call succeeds, and the
        // loss shows in skipped and in one log line with the path.
        ASSERT_TRUE(counts.ok()) << counts.error();
        EXPECT_EQ(counts->stored, 2u);
        EXPECT_EQ(counts->skipped, 1u);
        EXPECT_EQ(log.count(log::kBackup, files[1].path.string()), 1u);
        ASSERT_TRUE(writer->finish().ok());
        const auto report = read_with_python(zip);
        EXPECT_TRUE(report.all_crcs_good);
        EXPECT_EQ(report.names(), (std::vector<std::string>{"EBWebView/a", "EBWebView/b"}));
    }
}

TEST(BackupArchive, FileTooLargeForTheArchiveIsSkippedWithoutBeingRead) {
    TempDir dir;
    const fs::path huge = dir / "huge";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Sparse: costs no disk.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFirstUnstorableSize)), 0);
        ::close(fd);
    }
    std::vector<SourceFile> files = {{huge, "EBWebView/huge", kFirstUnstorableSize}};
    bool read_started = false;
    CompressOptions options;
    // Runs once the first block has been read, so a flag that is still false means no read took
    // place.
    options.after_first_read = [&](const SourceFile&) { read_started = true; };
    auto writer = new_archive(dir / "out.zip");
    ASSERT_TRUE(writer);
    auto counts = writer->add_files(files, options);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->stored, 0u);
    EXPECT_EQ(counts->skipped, 1u);
    EXPECT_FALSE(read_started);
}

TEST(BackupArchive, WriteFailureFailsTheArchiveNamingTheEntry) {
    TempDir dir;
    // 200 KiB of random data stays below the 1 MiB block, so a alone fills no block and the first
    // failing write falls in b.
    const auto files = make_sources(dir, {{"EBWebView/a", random_bytes(200 * 1024, 1)},
                                          {"EBWebView/b", random_bytes(3 << 20, 2)}});
    // What a complete archive takes.
    size_t needed = 0;
    {
        // The write hook receives the size of each write and returns 0 to let it through or an
        // errno to make it fail. Here it only adds up the sizes.
        auto writer = new_archive(dir / "full.zip", [&](size_t bytes) {
            needed += bytes;
            return 0;
        });
        ASSERT_TRUE(writer && writer->add_files(files, CompressOptions{}).ok());
        ASSERT_TRUE(writer->finish().ok());
    }
    struct Case {
        const char* what;
        size_t room;
        const char* message;
    };
    // Writes reach the disk in blocks of up to 1 MiB; the error names the
    // entry being written when one fails.
    const Case cases[] = {
        {"no room at all", 0, "Zip write error EBWebView/b: No space left on device"},
        {"room for all but the last bytes", needed - 1,
         "Could not finalize backup archive: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t written = 0;
        auto writer = new_archive(dir / "out.zip", [&](size_t bytes) {
            // With room for needed - 1 bytes the earlier writes pass and the last one fails, so
            // the error comes from finish and names no entry.
            if (written + bytes > c.room) {
                return ENOSPC;
            }
            written += bytes;
            return 0;
        });
        ASSERT_TRUE(writer);
        auto counts = writer->add_files(files, CompressOptions{});
        // Either step may fail. An error from add_files is carried over, and finish is called only
        // if there was none.
        Status finished = counts.ok() ? writer->finish() : Status(make_error(counts.error()));
        ASSERT_FALSE(finished.ok());
        EXPECT_EQ(finished.error(), c.message);
    }
}

TEST(BackupArchive, ReportsProgressOnTheCallingThread) {
    TempDir dir;
    const auto files = make_sources(dir, mixed_sources());
    uint64_t total_bytes = 0;
    for (const Source& s : mixed_sources()) {
        total_bytes += s.bytes.size();
    }
    std::vector<ArchiveProgress> reports;
    bool other_thread = false;
    const auto caller = std::this_thread::get_id();
    CompressOptions options;
    options.workers = 3;
    options.progress_interval = std::chrono::milliseconds(0);
    options.progress = [&](const ArchiveProgress& p) {
        // Stays true after a single call from another thread. The vector has no lock and relies on
        // the reports arriving on the calling thread.
        other_thread = other_thread || std::this_thread::get_id() != caller;
        reports.push_back(p);
    };
    auto writer = new_archive(dir / "out.zip");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_files(files, options).ok());
    EXPECT_FALSE(other_thread);
    ASSERT_FALSE(reports.empty());
    // Counts may stand still between two reports but must not go back. The bytes are those of the
    // sources, before compression.
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].files_done, reports[i - 1].files_done);
        EXPECT_GE(reports[i].bytes_done, reports[i - 1].bytes_done);
    }
    EXPECT_EQ(reports.back().files_done, files.size());
    EXPECT_EQ(reports.back().files_total, files.size());
    EXPECT_EQ(reports.back().bytes_done, total_bytes);
    EXPECT_EQ(reports.back().bytes_total, total_bytes);
}

TEST(BackupArchive, AbandonedArchiveIsNotAValidZip) {
    TempDir dir;
    const fs::path zip = dir / "out.zip";
    {
        // Destroyed at the end of this block without finish, so the central directory that readers
        // look for at the end of a zip is missing.
        auto writer = new_archive(zip);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add(kMetadataEntry, "{}").ok());
    }
    const auto tested = run_command("unzip -t " + quoted(zip));
    EXPECT_NE(tested.exit_code, 0) << tested.output;
}

// Files f0, f1, ... of a few KiB each, some incompressible.
std::vector<Source> many_sources(size_t count) {
    std::vector<Source> sources;
    for (size_t i = 0; i < count; ++i) {
        // Between 1024 and 5119 bytes: i = 1 gives 1024 + 389 = 1413, and i = 11 wraps round to
        // 1024 + 4279 - 4096 = 1207.
        const size_t size = 1024 + (i * 389) % 4096;
        sources.push_back(
            {"EBWebView/f" + std::to_string(i),
             i % 4 == 0 ? random_bytes(size, static_cast<unsigned>(i)) : repetitive_text(size)});
    }
    return sources;
}

std::string archive_bytes(const TempDir& dir, const std::string& name,
                          const std::vector<SourceFile>& files, const CompressOptions& options) {
    const fs::path zip = dir / name;
    auto writer = new_archive(zip);
    // EXPECT with an early return, because ASSERT returns no value and would not compile in a
    // function that returns a string.
    EXPECT_TRUE(writer);
    if (!writer) {
        return {};
    }
    auto counts = writer->add_files(files, options);
    EXPECT_TRUE(counts.ok()) << counts.error();
    EXPECT_TRUE(counts.ok() && counts->stored == files.size());
    EXPECT_TRUE(writer->finish().ok());
    return read_file(zip);
}

TEST(BackupArchiveThreads,
     ASlowFirstFileLetsTheOthersRunAheadToTheBoundWhileTheCallerGetsProgress) {
    TempDir dir;
    // More than twice the bound, so a worker that ignored the bound would still find entries to
    // take.
    const size_t count = kCompressAhead * 2 + 17;
    const auto files = make_sources(dir, many_sources(count));
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < files.size(); ++i) {
        index[files[i].entry_name] = i;
    }

    // Guards the variables below while the hooks run. The checks after archive_bytes read them
    // without it, once the hooks are done.
    std::mutex mutex;
    std::condition_variable changed;
    size_t opened = 0;
    size_t highest = 0;
    bool holding_first = false;
    bool progress_while_held = false;
    size_t highest_when_released = 0;
    bool released_in_time = false;
    CompressOptions options;
    options.workers = 6;
    options.progress_interval = std::chrono::milliseconds(1);
    options.before_open = [&](const SourceFile& f) {
        const size_t i = index.at(f.entry_name);
        std::unique_lock lock(mutex);
        // Entry 0 counts as well, so opened reaches kCompressAhead when entries 0 to
        // kCompressAhead - 1 have been taken.
        ++opened;
        highest = std::max(highest, i);
        changed.notify_all();
        if (i != 0) {
            return;
        }
        // The first entry waits until every entry within the bound has been
        // taken by another worker and the caller has reported progress
        // while waiting for it. The limit only ends a broken run.
        holding_first = true;
        // Waiting gives up the mutex, so the other five workers can enter the hook. It is held
        // again on return, when highest is read.
        released_in_time = changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return opened >= kCompressAhead && progress_while_held;
        });
        highest_when_released = highest;
        holding_first = false;
    };
    options.progress = [&](const ArchiveProgress& p) {
        std::lock_guard lock(mutex);
        // Entries are stored in order, so while the first is held none behind it counts as done. A
        // report seen then proves that the caller keeps reporting while it waits.
        if (holding_first && p.files_done == 0) {
            progress_while_held = true;
            changed.notify_all();
        }
    };
    const std::string held = archive_bytes(dir, "held.zip", files, options);

    EXPECT_TRUE(released_in_time);
    // Checks both sides: a lower value would mean the workers did not use the whole lead, a higher
    // one that some worker went past it.
    EXPECT_EQ(highest_when_released, kCompressAhead - 1);
    EXPECT_EQ(opened, count);
    CompressOptions one;
    one.workers = 1;
    EXPECT_TRUE(held == archive_bytes(dir, "one.zip", files, one)) << "the archive differs";
}

TEST(BackupArchiveThreads, AWriteFailureWhileWorkersAreBusyFailsTheArchiveAfterJoiningThem) {
    TempDir dir;
    // About 4 MiB that does not compress: the archive reaches the disk in
    // blocks of up to 1 MiB while entries are still being compressed.
    std::vector<Source> sources;
    for (size_t i = 0; i < kCompressAhead * 2; ++i) {
        sources.push_back({"EBWebView/f" + std::to_string(i),
                           random_bytes(16 * 1024 + i * 13, static_cast<unsigned>(i))});
    }
    const auto files = make_sources(dir, sources);
    struct Case {
        const char* what;
        unsigned workers;
        size_t room;
    };
    // With 2 MiB of room about half of the data gets through before a write fails; with none the
    // first write fails.
    const Case cases[] = {
        {"8 workers, no room", 8, 0},
        {"8 workers, half way", 8, size_t{2} << 20},
        {"3 workers, half way", 3, size_t{2} << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t written = 0;
        auto writer = new_archive(dir / "out.zip", [&](size_t bytes) {
            if (written + bytes > c.room) {
                return ENOSPC;
            }
            written += bytes;
            return 0;
        });
        ASSERT_TRUE(writer);
        // Set as soon as add_files comes back, and each hook call adds it to late as 0 or 1. A
        // worker still running after that would make late non-zero.
        std::atomic<bool> returned{false};
        std::atomic<int> late{0};
        CompressOptions options;
        options.workers = c.workers;
        options.before_open = [&](const SourceFile&) { late += returned.load(); };
        options.after_first_read = [&](const SourceFile&) { late += returned.load(); };
        auto counts = writer->add_files(files, options);
        returned = true;
        ASSERT_FALSE(counts.ok());
        // The test leaves open which entry was being written; the message must name an f entry and
        // end with the system's reason.
        EXPECT_TRUE(counts.error().starts_with("Zip write error EBWebView/f")) << counts.error();
        EXPECT_TRUE(counts.error().ends_with(": No space left on device")) << counts.error();
        // Destroyed before late is read, so a hook call during destruction would be counted too.
        writer.reset();
        EXPECT_EQ(late.load(), 0);
    }
}

}  // namespace
}  // namespace lumaret::backup
