#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive_format.h"
#include "backup/restore.h"
#include "fakes/fakes.h"
#include "fakes/log_capture.h"
#include "restore_test_support.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeSleeper;
using lumaret::testing::LogCapture;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;
using testing::HighWater;
using testing::Named;
using testing::picture;
using testing::RawArchive;
using testing::RawEntry;
using testing::sample_cookies;
using testing::sample_metadata;
using testing::write_backup;
using testing::write_raw_archive;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A profile folder with a live tree, an archive beside it, and a folder
// next to the profile that no archive may reach.
class RestoreArchive : public ::testing::Test {
  protected:
    void SetUp() override {
        // These files tell replacing from merging: an archive without `Default/Cookies` must make
        // the live one disappear, while a refused archive must leave both as they are.
        write_file(profile() / "EBWebView/Local State", "live state");
        write_file(profile() / "EBWebView/Default/Cookies", "live cookies");
        write_file(dir_ / "outside/keep.txt", "untouched");
    }
    fs::path profile() const { return dir_ / "profiles/Alpha"; }
    fs::path archive() const { return dir_ / "in.zip"; }
    fs::path live() const { return profile() / "EBWebView"; }

    // Everything but the archive itself.
    std::map<std::string, std::string> everything() const {
        // `picture` maps each relative path to its content, or to `<dir>` for a folder, so a stray
        // file, a lost one or a changed byte makes two snapshots differ. The archive is the input,
        // not something a restore may leave behind, so it is dropped.
        auto all = picture(dir_.path());
        all.erase("in.zip");
        return all;
    }

    // A failed restore: the message, nothing changed anywhere, no staging.
    void expect_refused(const RestoreSeams& seams, const std::string& message) {
        const auto before = everything();
        auto result = restore_archive_into(archive(), profile(), seams);
        // A failed ASSERT returns from this helper alone; the calling test goes on with its next
        // line.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), message);
        // The snapshot includes the live tree, so a restore that fails in the middle of the commit
        // has to roll back to pass here, not just report the error.
        EXPECT_EQ(everything(), before);
        EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
        EXPECT_FALSE(fs::exists(profile() / "EBWebView._old"));
    }

    TempDir dir_;
};

// Restores that run both unpacking workers against each other; the suffix
// puts them under the thread sanitizer too.
using RestoreArchiveThreads = RestoreArchive;

std::string metadata_json() {
    return metadata_to_json(sample_metadata());
}

TEST_F(RestoreArchiveThreads, ReplacesTheLiveTreeAndHandsBackRecords) {
    // Names are normalised before use: `EBWebView/./Default/../Default/Preferences` has to land at
    // `Default/Preferences`, and backslashes count as separators, so the `x.blob` entry gets real
    // folders instead of one file with backslashes in its name.
    write_backup(archive(), {{"account_meta.json", metadata_json()},
                             {"cookies_export.json", cookies_to_json(sample_cookies())},
                             {"EBWebView/Local State", "restored state"},
                             {"EBWebView/Default/Local Storage/leveldb/000003.log", "storage"},
                             {"EBWebView/./Default/../Default/Preferences", "prefs"},
                             {"EBWebView\\Default\\IndexedDB\\x.blob", "indexed"},
                             {"EBWebView/empty", ""}});
    std::vector<RestoreProgress> progress;
    bool elsewhere = false;
    const auto caller = std::this_thread::get_id();
    RestoreSeams seams;
    // Neither captured variable is locked, because the rule under test is that reports arrive on
    // the thread that called the restore, even though other threads unpack.
    seams.progress = [&](const RestoreProgress& p) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        progress.push_back(p);
    };
    auto result = restore_archive_into(archive(), profile(), seams);
    ASSERT_TRUE(result.ok()) << result.error();

    // Five entries lie under `EBWebView`, the empty one included. The description and the cookie
    // list come back as records and count neither as files nor in the byte total.
    EXPECT_EQ(result->files, 5u);
    EXPECT_EQ(result->cookies, sample_cookies());
    ASSERT_TRUE(result->metadata);
    EXPECT_EQ(*result->metadata, sample_metadata());
    const std::map<std::string, std::string> want = {
        {"Default", "<dir>"},
        {"Default/IndexedDB", "<dir>"},
        {"Default/IndexedDB/x.blob", "indexed"},
        {"Default/Local Storage", "<dir>"},
        {"Default/Local Storage/leveldb", "<dir>"},
        {"Default/Local Storage/leveldb/000003.log", "storage"},
        {"Default/Preferences", "prefs"},
        {"Local State", "restored state"},
        {"empty", ""},
    };
    EXPECT_EQ(picture(live()), want);  // the live cookies file is gone
    EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
    EXPECT_FALSE(fs::exists(profile() / "EBWebView._old"));
    // Reported on the calling thread, never backwards, the last with the
    // final figures.
    EXPECT_FALSE(elsewhere);
    ASSERT_FALSE(progress.empty());
    // Reports may be merged when workers finish close together, so there can be fewer than five,
    // but not more than one per file.
    EXPECT_LE(progress.size(), 5u);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_LE(progress[i - 1].files, progress[i].files);
        EXPECT_LE(progress[i - 1].bytes, progress[i].bytes);
    }
    EXPECT_EQ(progress.back().files, 5u);
    // The sum is 14 + 7 + 5 + 7 = 33 bytes; the file `empty` raises the file count and adds
    // nothing here.
    EXPECT_EQ(progress.back().bytes, std::string("restored statestorageprefsindexed").size());
}

TEST_F(RestoreArchive, RecordsAloneLeaveTheLiveTreeAlone) {
    write_backup(archive(), {{"account_meta.json", metadata_json()},
                             {"cookies_export.json", cookies_to_json(sample_cookies())}});
    // With no entry under `EBWebView` there is no tree to commit. Swapping in an empty staged tree
    // would delete the user's live session, so the commit has to be skipped altogether.
    const auto before = picture(live());
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 0u);
    EXPECT_EQ(result->cookies.size(), 2u);
    EXPECT_EQ(picture(live()), before);
    EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
}

TEST_F(RestoreArchive, CreatesAMissingProfileFolder) {
    write_backup(archive(), {{"EBWebView/Local State", "x"}});
    const fs::path fresh = dir_ / "profiles/_import_new";
    auto result = restore_archive_into(archive(), fresh);
    ASSERT_TRUE(result.ok()) << result.error();
    // A tree alone is enough for an archive to count as a backup; the missing description is
    // reported as absent, not as an error.
    EXPECT_FALSE(result->metadata);
    EXPECT_EQ(read_file(fresh / "EBWebView/Local State"), "x");
    EXPECT_EQ(picture(fresh).size(), 2u);  // the tree folder and its file
}

// Archives made by other tools, in the shapes they take.
TEST_F(RestoreArchive, ReadsOtherWritersShapes) {
    struct Case {
        const char* label;
        RawArchive raw;
        bool empty_folder;
    };
    // The fields of `RawEntry` are positional: name, data, length of generated content,
    // compression method (0 stored, 8 deflated), flags, damaged checksum, claimed size, Unix mode,
    // and the byte the generated content repeats. Entry `b` is thus 70,000 times the letter b, and
    // the bool after the entry list turns on data descriptors.
    const std::vector<Case> cases = {
        {"stored and deflated, directory entries",
         {{RawEntry{"EBWebView/", "", 0, 0}, RawEntry{"EBWebView/Default/", "", 0, 0},
           RawEntry{"EBWebView/Default/a", "stored bytes", 0, 0},
           RawEntry{"EBWebView/Default/b", "", 70000, 8, 0, false, std::nullopt, std::nullopt, 'b'},
           RawEntry{"EBWebView/Empty Folder/", "", 0, 0}}},
         true},
        {"data descriptors",
         {{RawEntry{"EBWebView/Default/a", "stored bytes", 0, 0},
           RawEntry{"EBWebView/Default/b", "", 70000, 8, 0, false, std::nullopt, std::nullopt,
                    'b'}},
          true},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_raw_archive(archive(), c.raw);
        auto result = restore_archive_into(archive(), profile());
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->files, 2u);  // directories are not counted
        EXPECT_EQ(read_file(live() / "Default/a"), "stored bytes");
        EXPECT_EQ(read_file(live() / "Default/b"), std::string(70000, 'b'));
        // Neither archive holds `Local State`, so finding it would mean that the old tree was
        // merged with the new one.
        EXPECT_FALSE(fs::exists(live() / "Local State"));
        // The cases share one profile. The folder made by the first archive has to vanish when the
        // second is restored, which again shows replacement and not merging.
        EXPECT_EQ(fs::is_directory(live() / "Empty Folder"), c.empty_folder);
    }
}

TEST_F(RestoreArchive, ReadsInfoZipArchivesWithLargeFileRecords) {
    write_file(dir_ / "src/EBWebView/Local State", "zip state");
    write_file(dir_ / "src/EBWebView/Default/data", std::string(100000, 'z'));
    testing::zip_large_file_records(dir_ / "src", archive());
    fs::remove_all(dir_ / "src");
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 2u);
    EXPECT_EQ(read_file(live() / "Local State"), "zip state");
    EXPECT_EQ(read_file(live() / "Default/data"), std::string(100000, 'z'));

    // The ZIP library reads neither the checksum nor the size of such an
    // entry; a damaged checksum and a large-file record that claims less
    // are still caught. The 9 bytes of "Local State" may be written too.
    const fs::path pristine = dir_ / "pristine.zip";
    // Patching edits the archive in place, so each case starts from an undamaged copy; otherwise
    // the second would carry the first one's damage too. The copy sits in the temporary folder
    // before `expect_refused` takes its first snapshot, so it does not upset the comparison.
    fs::copy_file(archive(), pristine);
    struct Case {
        const char* mode;
        std::string error;
        uint64_t most_written;
    };
    const fs::path target = profile() / "_restore_staging/EBWebView/Default/data";
    // A wrong checksum shows only after all 100,000 bytes are out. A wrong size shows sooner: the
    // record claims 1,000, so byte 1,001 already proves the entry too long and unpacking must stop
    // there. The other worker may have added its 9 bytes in both cases.
    for (const Case& c : {Case{"crc", "checksum mismatch", 100000 + 9},
                          Case{"size", "longer than its header says", 1001 + 9}}) {
        SCOPED_TRACE(c.mode);
        fs::copy_file(pristine, archive(), fs::copy_options::overwrite_existing);
        testing::patch_large_file_entry(archive(), "EBWebView/Default/data", c.mode, 1000);
        RestoreSeams seams;
        HighWater written;
        seams.on_write = written.hook();
        expect_refused(seams, "Extract error " + target.string() + ": " + c.error);
        EXPECT_LE(written.most(), c.most_written);
    }
}

// Info-ZIP's own shapes: deflated and stored entries, directory entries,
// data descriptors when it writes to a pipe, large-file records with -fz.
TEST_F(RestoreArchive, ReadsInfoZipShapes) {
    write_file(dir_ / "src/EBWebView/Local State", "zip state");
    write_file(dir_ / "src/EBWebView/Default/data", std::string(100000, 'z'));
    fs::create_directories(dir_ / "src/EBWebView/Default/Empty");
    const std::string out = testing::quoted(archive());
    // Not -fz to a pipe: Info-ZIP then writes no large-file end record,
    // and its own unzip calls the result damaged.
    const std::vector<std::pair<std::string, bool>> runs = {
        {"-r", false},   {"-r", true},      {"-0 -r", false},
        {"-0 -r", true}, {"-fz -r", false}, {"-fz -0 -r", false}};
    for (const auto& [options, piped] : runs) {
        SCOPED_TRACE(options + (piped ? " to a pipe" : ""));
        // `zip` adds to an archive that already exists, so a file left from the previous run would
        // mix two shapes in one archive.
        fs::remove(archive());
        // Going through `cat` makes the output a pipe, in which `zip` cannot seek back to complete
        // a local header. Sizes and checksums then follow the data in descriptors, which the
        // direct runs do not need.
        const std::string command = piped ? "zip -q " + options + " - EBWebView | cat > " + out
                                          : "zip -q " + options + " " + out + " EBWebView";
        const auto run =
            testing::run_command("cd " + testing::quoted(dir_ / "src") + " && " + command);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        auto result = restore_archive_into(archive(), profile());
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->files, 2u);
        // The empty folder has no file to imply it, so it can only come from its own directory
        // entry. It appears in the tree but is not part of the count of two.
        EXPECT_EQ(picture(live()), (std::map<std::string, std::string>{
                                       {"Default", "<dir>"},
                                       {"Default/Empty", "<dir>"},
                                       {"Default/data", std::string(100000, 'z')},
                                       {"Local State", "zip state"},
                                   }));
        EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
    }
}

// Names no reader may use are ignored: not counted, not unpacked, nowhere.
TEST_F(RestoreArchive, IgnoresUnsafeNames) {
    // The explicit length keeps the NUL that would otherwise end the string: 11 characters, the
    // NUL, 11 more and the literal's own terminator make 24. A reader that stopped at the NUL
    // would take the name for a harmless `EBWebView/a`.
    const std::vector<std::string> names = {
        "../x",
        "/x",
        "C:/x",
        "c:x",
        "EBWebView/../../x",
        "EBWebView\\..\\..\\x",
        "EBWebView/..\\../x",
        std::string("EBWebView/a\0/../../../x", 24),
        "ebwebview/x",
        "./EBWebView/x",
    };
    RawArchive raw;
    // Without a usable description the archive would be refused as no backup at all, and the test
    // would not show that the bad names are skipped one by one.
    raw.entries.push_back(RawEntry{"account_meta.json", metadata_json()});
    for (const std::string& name : names) {
        raw.entries.push_back(RawEntry{name, "evil"});
    }
    write_raw_archive(archive(), raw);
    const auto before = everything();
    LogCapture logs;
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 0u);
    // With 0 files there is no commit either, so the live tree belongs in this comparison as well
    // as the folders outside.
    EXPECT_EQ(everything(), before);
    // ebwebview/x and ./EBWebView/x are safe, just not part of the tree.
    EXPECT_EQ(logs.count(log::kBackup, "Ignored 8 entries of a backup archive whose names"), 1u);
}

TEST_F(RestoreArchive, NeverMakesLinks) {
    RawArchive raw;
    raw.entries.push_back(RawEntry{"EBWebView/link", "../../../outside", 0, 0});
    // 0120000 is the file type bits of a symbolic link and 0777 its permissions. The entry's data
    // is the link's target: from the live tree, `../../../outside` climbs over `EBWebView`,
    // `Alpha` and `profiles` to the `outside` folder.
    raw.entries.back().unix_mode = 0120777;
    raw.entries.push_back(RawEntry{"EBWebView/link/keep.txt", "through the link"});
    raw.entries.push_back(RawEntry{"EBWebView/Local State", "new"});
    write_raw_archive(archive(), raw);
    LogCapture logs;
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files, 2u);
    EXPECT_EQ(logs.count(log::kBackup, "Ignored 1 link entries"), 1u);
    EXPECT_FALSE(fs::is_symlink(live() / "link"));
    // The link entry is skipped, so `link` is an ordinary folder made for `link/keep.txt`. Had the
    // link been created first, this write could have followed it and replaced a file outside the
    // profile.
    EXPECT_EQ(read_file(live() / "link/keep.txt"), "through the link");
    EXPECT_EQ(read_file(dir_ / "outside/keep.txt"), "untouched");
}

TEST_F(RestoreArchive, ADamagedRecordIsAbsentAndAnEarlierOneStays) {
    BackupMetadata later = sample_metadata("ffffffffffff", "Later");
    // The second description is well-formed but fails its checksum, so it must not replace the
    // good one before it. Taking the last entry without checking it would return `Later`, and
    // clearing the result on failure would return nothing.
    write_raw_archive(
        archive(),
        RawArchive{
            {RawEntry{"account_meta.json", metadata_json()},
             RawEntry{"account_meta.json", metadata_to_json(later), 0, 8, 0, true},
             RawEntry{"cookies_export.json", cookies_to_json(sample_cookies()), 0, 0, 0, true},
             RawEntry{"EBWebView/Local State", "x"}}});
    LogCapture logs;
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->metadata);
    EXPECT_EQ(*result->metadata, sample_metadata());
    // A damaged record does not fail the restore; the tree and the intact description still come
    // through, and the log alone tells of the loss.
    EXPECT_TRUE(result->cookies.empty());
    EXPECT_EQ(logs.count(log::kBackup, "Ignored the archive's description: damaged data"), 1u);
    EXPECT_EQ(logs.count(log::kBackup, "Ignored the archive's cookie list: damaged data"), 1u);
    EXPECT_FALSE(logs.mentions("s3cr3t"));
}

// Every archive a stranger could send, one row each. Whatever happens, no
// staging folder or old tree is left, nothing outside the live tree changes,
// the staging folder never held more than the limit plus one byte, and the
// live tree is either untouched or exactly what the row says.
TEST_F(RestoreArchive, HostileArchives) {
    using Maker = std::function<void(const fs::path&)>;
    // Both makers copy their input and build nothing yet. The loop calls a maker when its row
    // comes up and deletes the archive afterwards, so at most one archive is on disk at a time.
    const auto raw = [](RawArchive archive) -> Maker {
        return [archive](const fs::path& path) { write_raw_archive(path, archive); };
    };
    const auto ours = [](std::vector<Named> entries) -> Maker {
        return [entries](const fs::path& path) { write_backup(path, entries); };
    };
    using Tree = std::map<std::string, std::string>;
    // An empty `message` selects the success checks, and `files` and `metadata` are read only
    // there. The tree and the write bounds are checked for failures too, so a refused row that
    // leaves `live` unset demands the untouched fixture.
    struct Row {
        const char* label;
        Maker make;
        std::string message;                      // empty: restores
        std::optional<Tree> live = std::nullopt;  // after a restore; none: untouched
        uint64_t files = 0;
        bool prefix = false;   // the message is how the error starts
        bool metadata = true;  // a restore hands back a description
        // One byte over the limit is allowed because a worker that counts real output has to meet
        // that byte to know the limit is broken. Size rows that can be refused from the headers
        // alone set 0, meaning nothing may be unpacked first.
        uint64_t most_written = kMaxRestoreBytes + 1;
        uint64_t least_written = 0;
    };
    const std::string meta = metadata_json();
    const fs::path staged = profile() / "_restore_staging/EBWebView";
    // The valid description makes the archive a backup, so an ignored second entry shows up as a
    // successful restore of 0 files and not as a refusal.
    const auto with_meta = [&](const std::string& name, const std::string& data) {
        return raw(RawArchive{{RawEntry{"account_meta.json", meta}, RawEntry{name, data}}});
    };
    // Info-ZIP's 600 MB entry of zeros from a sparse file, its large-file
    // record then claiming `claimed` bytes.
    const auto zip_bomb = [&](uint64_t claimed) -> Maker {
        // The entry inflates to 600,000,000 bytes, while the patched record claims just
        // 536,870,912, the limit itself. The claim passes a check on headers, so only counting the
        // output can stop it. The row asks for the limit plus one as both most and least, which
        // proves that unpacking got that far and no further.
        return [this, claimed](const fs::path& path) {
            const fs::path src = dir_ / "bomb-src";
            fs::create_directories(src / "EBWebView");
            { std::ofstream(src / "EBWebView/bomb"); }
            // Resizing an empty file gives it its length without writing the zeros, so the source
            // need not take up 600 MB of disk.
            fs::resize_file(src / "EBWebView/bomb", 600'000'000);
            testing::zip_large_file_records(src, path, "-1");
            fs::remove_all(src);
            testing::patch_large_file_entry(path, "EBWebView/bomb", "size", claimed);
        };
    };
    std::vector<Named> many;
    Tree many_tree;
    // The index modulo 50 spreads the files over 50 folders of 300 each. The expected tree
    // therefore has 15,050 entries while the file count is 15,000, the most a restore accepts,
    // because folders are not counted.
    for (int i = 0; i < 15000; ++i) {
        const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
        many.push_back({"EBWebView/" + rel, ""});
        many_tree[rel] = "";
        many_tree["d" + std::to_string(i % 50)] = "<dir>";
    }
    // One file beyond the accepted count, and empty like the rest, so size cannot be the reason
    // for the refusal.
    std::vector<Named> too_many = many;
    too_many.push_back({"EBWebView/one too many", ""});
    std::string big_cookies = "[";
    // Each round adds an object and a comma, and the last object closes the array, so the list is
    // valid JSON. An empty cookie result for it cannot be blamed on broken syntax.
    while (big_cookies.size() < 3 * kMiB) {
        big_cookies += R"({"name":"n","value":"v","domain":"zalo.me"},)";
    }
    big_cookies += R"({"name":"n","value":"v","domain":"zalo.me"}])";

    // Some rows differ in one detail that decides the outcome. An entry of exactly 512 MiB
    // followed by an empty file is refused, since no entry may follow once the limit is reached. A
    // header that claims 1,000 bytes for 100,000 stops by byte 1,001, and one that claims 100,000
    // for 1,000 fails after the data runs out. With duplicated names the last entry wins, yet all
    // four are counted, and `cookies` stays apart from `Cookies`.
    const std::vector<Row> rows = {
        // Names that are ignored: the archive restores its description only.
        {"../x", with_meta("../x", "evil"), ""},
        {"/x", with_meta("/x", "evil"), ""},
        {"C:/x", with_meta("C:/x", "evil"), ""},
        {"EBWebView/../../x", with_meta("EBWebView/../../x", "evil"), ""},
        {"EBWebView\\..\\..\\x", with_meta("EBWebView\\..\\..\\x", "evil"), ""},
        {"a NUL in a name", with_meta(std::string("EBWebView/x\0/../../../x", 24), "evil"), ""},
        {"a symlink entry",
         raw(RawArchive{
             {RawEntry{"account_meta.json", meta}, RawEntry{"EBWebView/link", "../../../outside", 0,
                                                            0, 0, false, std::nullopt, 0120777}}}),
         ""},
        {"nothing of a backup",
         raw(RawArchive{{RawEntry{"ebwebview/Local State", "x"}, RawEntry{"../EBWebView/x", "x"},
                         RawEntry{"account_meta.json", "{}"}}}),
         "Archive does not look like a Lumaret Web backup"},
        {"metadata of wrong types",
         raw(RawArchive{{RawEntry{"account_meta.json", R"({"version":"2","account_id":1})"}}}),
         "Archive does not look like a Lumaret Web backup"},
        {"an empty cookie list alone", raw(RawArchive{{RawEntry{"cookies_export.json", "[]"}}}),
         "Archive does not look like a Lumaret Web backup"},
        {"an encrypted entry",
         raw(RawArchive{
             {RawEntry{"account_meta.json", meta}, RawEntry{"EBWebView/a", "x", 0, 0, 1}}}),
         "Zip read error: encrypted entry EBWebView/a"},
        {"an unsupported method",
         raw(RawArchive{
             {RawEntry{"account_meta.json", meta}, RawEntry{"EBWebView/a", "xyz", 0, 14}}}),
         "Zip read error: ", std::nullopt, 0, true},
        {"a damaged checksum",
         raw(RawArchive{{RawEntry{"EBWebView/Local State", "ok"},
                         RawEntry{"EBWebView/a", std::string(5000, 'a'), 0, 8, 0, true}}}),
         "Extract error " + (staged / "a").string() + ": checksum mismatch"},
        {"truncated in the data",
         raw(RawArchive{{RawEntry{"EBWebView/a", std::string(20000, 'q')}}, false, 60}),
         "Invalid backup archive: ", std::nullopt, 0, true},
        {"truncated in the end record",
         raw(RawArchive{{RawEntry{"EBWebView/a", std::string(20000, 'q')}}, false, -10}),
         "Invalid backup archive: ", std::nullopt, 0, true},
        {"15,000 files", ours(many), "", many_tree, 15000, false, false},
        {"15,001 files", ours(too_many), "Backup exceeds maximum allowed file count"},
        {"600 MB in one entry, said so",
         raw(RawArchive{{RawEntry{"EBWebView/Default/bomb", "", 600 * kMiB}}}),
         "Backup exceeds maximum restore size limit", std::nullopt, 0, false, true, 0},
        {"600 MB in one entry whose large-file record claims 512 MiB", zip_bomb(kMaxRestoreBytes),
         "Backup exceeds maximum restore size limit", std::nullopt, 0, false, true,
         kMaxRestoreBytes + 1, kMaxRestoreBytes + 1},
        {"600 MB in one entry whose header claims 4 KiB",
         raw(RawArchive{{RawEntry{"EBWebView/Default/bomb", "", 600 * kMiB, 8, 0, false, 4096}}}),
         "Extract error " + (staged / "Default/bomb").string() + ": ", std::nullopt, 0, true, true,
         4096},
        {"exactly 512 MiB, then an empty file",
         raw(RawArchive{{RawEntry{"EBWebView/Default/exactly", "", kMaxRestoreBytes},
                         RawEntry{"EBWebView/Default/empty", ""}}}),
         "Backup exceeds maximum restore size limit", std::nullopt, 0, false, true, 0},
        {"a header that claims less than the entry holds",
         raw(RawArchive{
             {RawEntry{"EBWebView/a", "", 100000, 8, 0, false, 1000, std::nullopt, 'a'}}}),
         "Extract error " + (staged / "a").string() + ": ", std::nullopt, 0, true, true, 1001},
        {"a header that claims more than the entry holds",
         raw(RawArchive{{RawEntry{"EBWebView/a", std::string(1000, 'a'), 0, 8, 0, false, 100000}}}),
         "Extract error " + (staged / "a").string() + ": ", std::nullopt, 0, true, true, 1000},
        {"duplicated names",
         ours({{"EBWebView/Default/Cookies", "first"},
               {"EBWebView/Default/cookies", "lower case"},
               {"EBWebView/Default/Cookies", "second"},
               {"EBWebView/Default/./Cookies", "third"}}),
         "",
         Tree{
             {"Default", "<dir>"}, {"Default/Cookies", "third"}, {"Default/cookies", "lower case"}},
         4, false, false},
        {"a 3 MB cookie list and a description of wrong types",
         ours({{"account_meta.json", R"({"version":2,"account_id":5})"},
               {"cookies_export.json", big_cookies},
               {"EBWebView/Local State", "x"}}),
         "", Tree{{"Local State", "x"}}, 1, false, false},
    };

    const Tree fixture = picture(live());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A row that restores replaces the live tree, so it is rebuilt for each row. Folders come
        // back with their files, which is why the `<dir>` entries can be skipped.
        fs::remove_all(live());
        for (const auto& [rel, content] : fixture) {
            if (content != "<dir>") {
                write_file(live() / rel, content);
            }
        }
        row.make(archive());
        const auto outside_live = [&] {
            auto all = everything();
            // The live tree may change, so it is taken out by its own path and by the prefix
            // ending in a slash. Without that slash the filter would also hide `EBWebView._old`
            // and miss a leftover old tree.
            std::erase_if(all, [](const auto& kv) {
                return kv.first.starts_with("profiles/Alpha/EBWebView/") ||
                       kv.first == "profiles/Alpha/EBWebView";
            });
            return all;
        };
        // Taken after the archive is made, so that folders a maker creates and removes on the way
        // cannot count as changes by the restore.
        const auto before = outside_live();
        RestoreSeams seams;
        HighWater written;
        seams.on_write = written.hook();
        auto result = restore_archive_into(archive(), profile(), seams);
        if (row.message.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result->files, row.files);
            EXPECT_EQ(result->metadata.has_value(), row.metadata);
            EXPECT_TRUE(result->cookies.empty());
        } else {
            ASSERT_FALSE(result.ok());
            if (row.prefix) {
                EXPECT_TRUE(result.error().starts_with(row.message)) << result.error();
            } else {
                EXPECT_EQ(result.error(), row.message);
            }
        }
        // A restore that names no tree held a description only, and a refused one has to leave no
        // trace; both fall back to the fixture.
        EXPECT_EQ(picture(live()), row.live.value_or(fixture));
        EXPECT_EQ(outside_live(), before);
        EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
        EXPECT_FALSE(fs::exists(profile() / "EBWebView._old"));
        EXPECT_LE(written.most(), row.most_written);
        // A lower bound above 0 guards against passing for the wrong reason, such as a refusal
        // from the header when the row is meant to test the count of real output.
        EXPECT_GE(written.most(), row.least_written);
        fs::remove(archive());
    }
}

// The first failure stops every worker: the other one's large file is
// abandoned, not unpacked to the end, and the staging folder goes.
TEST_F(RestoreArchiveThreads, AFailingWorkerStopsTheOthers) {
    // The small entry fails its checksum after 5,000 bytes, while the other has 64 MiB to go. The
    // error has to name `a`: the worker that is merely told to stop must not put its own message
    // in place of the first one.
    write_raw_archive(archive(),
                      RawArchive{{RawEntry{"EBWebView/a", std::string(5000, 'a'), 0, 8, 0, true},
                                  RawEntry{"EBWebView/big", "", 64 * kMiB}}});
    RestoreSeams seams;
    HighWater written;
    seams.on_write = written.hook();
    expect_refused(seams, "Extract error " + (profile() / "_restore_staging/EBWebView/a").string() +
                              ": checksum mismatch");
    // Reaching the full 64 MiB would mean that the large entry was unpacked to its end although
    // the restore had already failed.
    EXPECT_LT(written.most(), 64 * kMiB);
}

TEST_F(RestoreArchive, RefusesWhatIsNoArchive) {
    // No archive has been written yet, so this covers the failure to open, with the system's own
    // error text.
    expect_refused({},
                   "Could not open backup " + archive().string() + ": No such file or directory");
    // The first four bytes are the signature of a ZIP local header, so a check of the file's start
    // alone would accept this. Readers find entries through the central directory near the end,
    // which is absent.
    write_file(archive(), "PK\x03\x04 but nothing more");
    expect_refused({}, "Invalid backup archive: no ZIP central directory found");
}

TEST_F(RestoreArchiveThreads, SizeLimitCountsWhatTheHeadersClaim) {
    struct Case {
        const char* label;
        std::vector<RawEntry> entries;
        bool ok;
    };
    const uint64_t limit = kMiB;
    // Two rules meet here. The claimed total may reach the limit but not pass it: 1,048,566 + 11
    // is 1,048,577, one too many. And once the total stands at the limit, a further entry is
    // refused even if it is empty, while two halves pass because the total is only 524,288 when
    // the second is looked at.
    const std::vector<Case> cases = {
        {"exactly the limit", {RawEntry{"EBWebView/a", "", limit}}, true},
        {"the limit in two",
         {RawEntry{"EBWebView/a", "", limit / 2}, RawEntry{"EBWebView/b", "", limit / 2}},
         true},
        {"one byte more", {RawEntry{"EBWebView/a", "", limit + 1}}, false},
        {"the limit, then an empty file",
         {RawEntry{"EBWebView/a", "", limit}, RawEntry{"EBWebView/b", ""}},
         false},
        {"more in several",
         {RawEntry{"EBWebView/a", "", limit - 10}, RawEntry{"EBWebView/b", "", 11}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_raw_archive(archive(), RawArchive{c.entries});
        RestoreSeams seams;
        // A limit of 1 MiB keeps the cases small; the default limit is tested with
        // `HostileArchives`.
        seams.max_bytes = limit;
        HighWater written;
        seams.on_write = written.hook();
        if (c.ok) {
            auto result = restore_archive_into(archive(), profile(), seams);
            ASSERT_TRUE(result.ok()) << result.error();
            // For the two halves this holds only if the hook reports a running total over all
            // entries; a figure per entry would stop at 524,288.
            EXPECT_EQ(written.most(), limit);
            // The restore left a tree made from the archive alone. This adds a file that none of
            // the archives holds, so a later case that is refused but still touches the live tree
            // would be noticed.
            write_file(live() / "Local State", "live state");
        } else {
            expect_refused(seams, "Backup exceeds maximum restore size limit");
            EXPECT_LE(written.most(), limit + 1);
        }
    }
}

TEST_F(RestoreArchive, ABusyLiveTreeStaysInPlace) {
    write_backup(archive(), {{"EBWebView/Local State", "new"}});
    FakeSleeper sleeper;
    RestoreSeams seams;
    seams.sleeper = &sleeper;
    int attempts = 0;
    seams.rename = [&](const fs::path& from, const fs::path& to) {
        // Only the move of the live tree aside fails; other renames are real. The seam answers
        // with 0 or an `errno` value, not with -1 as `rename` does.
        if (from == live()) {
            ++attempts;
            return EBUSY;
        }
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    expect_refused(seams, "Workspace session folder is busy; please try again in a moment.");
    EXPECT_EQ(attempts, kCommitAttempts);
    // Pauses lie between attempts, so there is one fewer than there are attempts: after the last
    // failure the restore gives up at once.
    EXPECT_EQ(sleeper.pauses, std::vector<platform::Millis>(kCommitAttempts - 1, kCommitPause));
}

TEST_F(RestoreArchive, ATreeThatCannotMoveInPutsTheOldOneBack) {
    write_backup(archive(), {{"EBWebView/Local State", "new"}});
    RestoreSeams seams;
    seams.rename = [&](const fs::path& from, const fs::path& to) {
        // Two renames end at the live path: the staged tree moving in, and the old tree going
        // back. The test on `from` fails the first alone; if it failed both, the rollback could
        // not work and the live tree would stay missing.
        if (to == live() && from != profile() / "EBWebView._old") {
            return EXDEV;
        }
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    expect_refused(seams, "Could not commit restored session: Invalid cross-device link");
}

TEST_F(RestoreArchive, StagingLeftByAnEarlierRunIsReplaced) {
    write_file(profile() / "_restore_staging/EBWebView/stale", "stale");
    write_backup(archive(), {{"EBWebView/Local State", "new"}});
    auto result = restore_archive_into(archive(), profile());
    ASSERT_TRUE(result.ok()) << result.error();
    // Staging moves in as a whole folder, so a file left in it by an earlier run would become part
    // of the live tree unless staging is emptied first.
    EXPECT_EQ(picture(live()), (std::map<std::string, std::string>{{"Local State", "new"}}));
    EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
}

// A crash between the two moves of the commit, in a child process that
// dies right after the live tree went aside; the next start puts it back.
TEST_F(RestoreArchive, ACrashBetweenTheMovesIsRepairedAtStart) {
    write_backup(archive(), {{"EBWebView/Local State", "new"}});
    const auto before = picture(live());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through `_exit`, which runs no destructors or exit handlers. It thus cannot
    // clean up the staging folder or the fixture's temporary folder, which the parent still needs.
    if (child == 0) {
        RestoreSeams seams;
        seams.rename = [&](const fs::path& from, const fs::path& to) {
            const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
            // The exit codes tell the outcomes apart: 42 when the live tree went aside and the
            // process stopped there, 1 when that rename failed, and 2 when the restore returned
            // without reaching this point.
            if (from == live()) {
                ::_exit(err == 0 ? 42 : 1);
            }
            return err;
        };
        (void)restore_archive_into(archive(), profile(), seams);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    // Confirms the state that a crash leaves, before repairing it: no live tree, the old one set
    // aside, and the new one still staged. Without these checks the repair could pass with nothing
    // to repair.
    ASSERT_FALSE(fs::exists(live()));
    ASSERT_TRUE(fs::exists(profile() / "EBWebView._old"));
    ASSERT_TRUE(fs::exists(profile() / "_restore_staging/EBWebView"));

    config::AppConfig cfg;
    // Recovery takes its profiles from the configured accounts, so the account must match the
    // fixture's `profiles/Alpha` folder.
    cfg.accounts.push_back(config::new_account("Alpha", 0));
    LogCapture logs;
    recover_interrupted_restores(dir_.path(), cfg);
    EXPECT_EQ(picture(live()), before);
    EXPECT_FALSE(fs::exists(profile() / "EBWebView._old"));
    EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
    // Two leftovers are dealt with, the old tree and the staging folder, but they belong to one
    // interrupted restore and give one message.
    EXPECT_EQ(logs.count(log::kBackup, "interrupted restore"), 1u);
}

// A kill at any step of a restore, then a start: the workspace has its old
// tree or its new one, whole, and nothing else is left over.
TEST_F(RestoreArchive, AKillAtAnyStepLeavesOneWholeTree) {
    write_backup(archive(), {{"EBWebView/Local State", "new"},
                             {"EBWebView/Default/Cookies", std::string(200000, 'c')}});
    const auto old_tree = picture(live());
    const std::map<std::string, std::string> new_tree = {
        {"Default", "<dir>"},
        {"Default/Cookies", std::string(200000, 'c')},
        {"Local State", "new"},
    };
    // The steps surround the two renames of the commit. Until the new tree has moved in, the old
    // one must win, even when staging is already complete; afterwards the new one wins although
    // the old one is still there.
    enum class Step { Unpacking, BeforeMovingAside, AfterMovingAside, AfterMovingIn };
    struct Case {
        const char* label;
        Step step;
        bool new_tree;
    };
    for (const Case& c : {Case{"while unpacking", Step::Unpacking, false},
                          Case{"before the live tree moves aside", Step::BeforeMovingAside, false},
                          Case{"after it moved aside", Step::AfterMovingAside, false},
                          Case{"after the new tree moved in", Step::AfterMovingIn, true}}) {
        SCOPED_TRACE(c.label);
        // The last case leaves the new tree in place and the others the old one, so each case
        // starts from a tree that is built afresh.
        fs::remove_all(live());
        for (const auto& [rel, content] : old_tree) {
            if (content != "<dir>") {
                write_file(live() / rel, content);
            }
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RestoreSeams seams;
            // This may run on an unpacking thread. SIGKILL cannot be caught and ends the whole
            // process, so no cleanup code runs on any thread and the staging folder stays partly
            // filled.
            seams.on_write = [&](uint64_t) {
                if (c.step == Step::Unpacking) {
                    ::raise(SIGKILL);
                }
            };
            seams.rename = [&](const fs::path& from, const fs::path& to) {
                // Here the signal comes before the real rename, so the live tree has not moved
                // yet. The two later steps need their rename done first, which is why their check
                // follows it.
                if (from == live() && c.step == Step::BeforeMovingAside) {
                    ::raise(SIGKILL);
                }
                const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
                if ((from == live() && c.step == Step::AfterMovingAside) ||
                    (to == live() && c.step == Step::AfterMovingIn)) {
                    ::raise(SIGKILL);
                }
                return err;
            };
            (void)restore_archive_into(archive(), profile(), seams);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that finished the restore without meeting its step exits normally with 0 and
        // fails here, so a case cannot pass without its kill.
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(WTERMSIG(status), SIGKILL);

        config::AppConfig cfg;
        cfg.accounts.push_back(config::new_account("Alpha", 0));
        recover_interrupted_restores(dir_.path(), cfg);
        // After the move aside there is no live tree, so the start has to rename the old one back.
        // After the move in there are both, and it has to delete the old one. Picking the wrong
        // rule would lose the restore or the user's session.
        EXPECT_EQ(picture(live()), c.new_tree ? new_tree : old_tree);
        EXPECT_FALSE(fs::exists(profile() / "EBWebView._old"));
        EXPECT_FALSE(fs::exists(profile() / "_restore_staging"));
    }
}

// The session kept on another disk, with a link in the profile leading
// there: the restore replaces the folder the link leads to, staging on that
// disk, and the link stays as it was.
TEST_F(RestoreArchive, ALinkedTreeIsRestoredWhereTheLinkLeads) {
    struct Case {
        const char* what;
        bool target_exists;
        bool relative_link;
    };
    for (const Case& c : {Case{"to a folder", true, false}, Case{"relative", true, true},
                          Case{"to a folder not there yet", false, false}}) {
        SCOPED_TRACE(c.what);
        TempDir disk;
        // A file system of its own where mounts are allowed: a move from the
        // profile's disk would fail there.
        testing::ScopedTmpfs mount(disk.path(), "size=4m");
        const fs::path target = disk / "sessions/Alpha";
        fs::create_directories(target.parent_path());
        if (c.target_exists) {
            write_file(target / "Local State", "old state");
            write_file(target / "Default/Cookies", "old jar");
        }
        fs::remove_all(live());
        const fs::path link = c.relative_link ? fs::relative(target, profile()) : target;
        fs::create_directory_symlink(link, live());
        write_backup(archive(), {{"account_meta.json", metadata_json()},
                                 {"EBWebView/Local State", "restored"},
                                 {"EBWebView/Default/Preferences", "prefs"}});

        auto result = restore_archive_into(archive(), profile());
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->files, 2u);
        ASSERT_TRUE(fs::is_symlink(live()));
        EXPECT_EQ(fs::read_symlink(live()), link);
        const std::map<std::string, std::string> restored = {
            {"Default", "<dir>"}, {"Default/Preferences", "prefs"}, {"Local State", "restored"}};
        EXPECT_EQ(picture(target), restored);
        // Nothing left beside it on either disk.
        EXPECT_EQ(picture(disk / "sessions").size(), 1u + restored.size());
        std::vector<std::string> in_profile;
        for (const auto& entry : fs::directory_iterator(profile())) {
            in_profile.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(in_profile, std::vector<std::string>{"EBWebView"});
    }
}

TEST_F(RestoreArchive, ALinkThatLeadsToTheProfileItselfIsRefused) {
    fs::remove_all(live());
    fs::create_directory_symlink(dir_ / "profiles", live());
    write_backup(archive(), {{"EBWebView/Local State", "restored"}});
    expect_refused({}, "Could not create restore staging folder: " + live().string() +
                           " leads to a folder that holds the profile");
}

// A restore through a link stopped between its two moves: the next start
// puts the tree back where the link leads.
TEST(RestoreRecovery, PutsALinkedTreeBackWhereTheLinkLeads) {
    TempDir dir;
    config::AppConfig cfg;
    cfg.accounts.push_back(config::new_account("Alpha", 0));
    const fs::path target = dir / "disk/Alpha";
    write_file(dir / "disk/Alpha._old/Local State", "old");
    write_file(dir / "disk/Alpha._restore_staging/EBWebView/Local State", "partial");
    fs::create_directories(dir / "profiles/Alpha");
    fs::create_directory_symlink(target, dir / "profiles/Alpha/EBWebView");
    recover_interrupted_restores(dir.path(), cfg);
    EXPECT_EQ(picture(dir / "disk"), (std::map<std::string, std::string>{
                                         {"Alpha", "<dir>"}, {"Alpha/Local State", "old"}}));
    EXPECT_TRUE(fs::is_symlink(dir / "profiles/Alpha/EBWebView"));
}

TEST(RestoreRecovery, CleansUpAfterEveryKindOfInterruption) {
    TempDir dir;
    config::AppConfig cfg;
    cfg.accounts.push_back(config::new_account("Alpha", 0));
    cfg.accounts.push_back(config::new_account("Beta", 1));
    cfg.accounts.push_back(config::new_account("Gamma", 2));
    const std::string hex32 = "0f3c9e1a6b7d4e2f8a90b1c2d3e4f506";
    // Alpha: stopped after the new tree moved in.
    write_file(dir / "profiles/Alpha/EBWebView/Local State", "new");
    // With both trees present the commit got as far as its second rename, so the live one is
    // complete and the old one is only waste.
    write_file(dir / "profiles/Alpha/EBWebView._old/Local State", "old");
    // Beta: a staging folder, and a lone old tree.
    write_file(dir / "profiles/Beta/_restore_staging/EBWebView/x", "partial");
    // With no live tree the old one is the only whole copy, and the staged `partial` must not be
    // taken for it. The old tree goes back and staging is deleted.
    write_file(dir / "profiles/Beta/EBWebView._old/Local State", "beta");
    // Gamma untouched. Import leftovers, and folders that only look like one.
    write_file(dir / "profiles/Gamma/EBWebView/Local State", "gamma");
    // Import leftovers are recognised strictly: `_import_` and then 32 lower-case hexadecimal
    // digits. The `notes` folder and the one in upper case differ from that pattern, so they must
    // survive with their content.
    write_file(dir / ("profiles/_import_" + hex32) / "EBWebView/x", "x");
    write_file(dir / "profiles/_import_notes/keep", "keep");
    write_file(dir / "profiles/_import_0F3C9E1A6B7D4E2F8A90B1C2D3E4F506/keep", "keep");

    recover_interrupted_restores(dir.path(), cfg);
    const std::map<std::string, std::string> want = {
        {"Alpha", "<dir>"},
        {"Alpha/EBWebView", "<dir>"},
        {"Alpha/EBWebView/Local State", "new"},
        {"Beta", "<dir>"},
        {"Beta/EBWebView", "<dir>"},
        {"Beta/EBWebView/Local State", "beta"},
        {"Gamma", "<dir>"},
        {"Gamma/EBWebView", "<dir>"},
        {"Gamma/EBWebView/Local State", "gamma"},
        {"_import_0F3C9E1A6B7D4E2F8A90B1C2D3E4F506", "<dir>"},
        {"_import_0F3C9E1A6B7D4E2F8A90B1C2D3E4F506/keep", "keep"},
        {"_import_notes", "<dir>"},
        {"_import_notes/keep", "keep"},
    };
    // The whole `profiles` folder is compared, so this also proves that the import leftover, both
    // old trees and Beta's staging folder are gone.
    EXPECT_EQ(picture(dir / "profiles"), want);
}

TEST(RestoreRecovery, KeepsAWorkspaceWhoseFolderLooksLikeAnImport) {
    TempDir dir;
    config::AppConfig cfg;
    const std::string folder = "_import_0f3c9e1a6b7d4e2f8a90b1c2d3e4f506";
    // The name fits the pattern of an import leftover exactly, but a configured account uses it.
    // Being listed has to outweigh the pattern; otherwise a start would delete a workspace in use.
    cfg.accounts.push_back(config::new_account(folder, 0));
    write_file(dir / "profiles" / folder / "EBWebView/Local State", "mine");
    recover_interrupted_restores(dir.path(), cfg);
    EXPECT_EQ(read_file(dir / "profiles" / folder / "EBWebView/Local State"), "mine");
}

}  // namespace
}  // namespace lumaret::backup
