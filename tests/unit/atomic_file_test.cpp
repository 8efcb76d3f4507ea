/*
 * Checks that an atomic write either puts the complete new content under the target name or leaves
 * what was there. The tests work in temporary folders of their own and compare content, mode and
 * the full list of names, so a stray temporary file shows up as an extra entry. Several tests run
 * once with a generated temporary name and once with a fixed one. Error texts are checked for the
 * path or the system's reason.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "fakes/fakes.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the test is
// marked failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The umask is the process's; each test that depends on it sets its own.
class ScopedUmask {
  public:
    // Setting a mask is also how the old one is learnt: umask returns it, and the destructor puts
    // it back even when an ASSERT returns early.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

AtomicWriteOptions with_temp_name(std::string name) {
    AtomicWriteOptions options;
    options.temp_name = std::move(name);
    return options;
}

struct NamingCase {
    const char* what;
    std::string temp_name;
};

// An empty temp_name makes the writer generate a name, in the form the hook test checks; t.tmp is
// used literally.
const NamingCase kNamings[] = {{"fresh temporary name", ""}, {"fixed temporary name", "t.tmp"}};

TEST(AtomicFile, CreatesThenReplacesContentLeavingOnlyTheTarget) {
    // The length is needed because the text starts with a zero byte, where a plain C string would
    // end. Four bytes and the seven of " binary" make 11; the space also ends the hex escape
    // before the b.
    const std::string binary("\0\xff\n\x01 binary", 11);
    for (const NamingCase& c : kNamings) {
        TempDir dir;
        const fs::path target = dir / "file.bin";
        const AtomicWriteOptions options = with_temp_name(c.temp_name);

        ASSERT_TRUE(write_file_atomically(target, std::string(100000, 'a'), 0600, options).ok())
            << c.what;
        EXPECT_EQ(read_file(target), std::string(100000, 'a')) << c.what;

        // Shorter than before: nothing of the old bytes may remain.
        Status replaced = write_file_atomically(target, binary, 0600, options);
        ASSERT_TRUE(replaced.ok()) << c.what << ": " << replaced.error();
        EXPECT_EQ(read_file(target), binary) << c.what;

        // Empty content must still leave a file, not remove the target or keep the previous bytes.
        ASSERT_TRUE(write_file_atomically(target, "", 0600, options).ok()) << c.what;
        EXPECT_EQ(read_file(target), "") << c.what;
        EXPECT_EQ(entries(dir.path()), std::set<std::string>{"file.bin"}) << c.what;
    }
}

TEST(AtomicFile, NewFileGetsTheRequestedModeLessTheUmask) {
    // 022 takes away write access for group and others: 0666 & ~022 = 0644, while 0640 has neither
    // bit and stays as it is.
    ScopedUmask umask(022);
    struct Case {
        mode_t mode;
        unsigned expected;
    };
    const Case cases[] = {{0600, 0600}, {0640, 0640}, {0644, 0644}, {0666, 0644}, {0400, 0400}};
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path target = dir / "f";
        // An existing file's looser mode is not carried over.
        write_file(target, "old");
        fs::permissions(target, static_cast<fs::perms>(0666));
        ASSERT_TRUE(write_file_atomically(target, "new", c.mode).ok()) << std::oct << c.mode;
        EXPECT_EQ(mode_of(target), c.expected) << std::oct << c.mode;
        EXPECT_EQ(read_file(target), "new");
    }
}

TEST(AtomicFile, MissingFolderFailsNamingThePathAndReason) {
    TempDir dir;
    for (const NamingCase& c : kNamings) {
        // The writer must not create the missing parent; the check after the loop finds the outer
        // folder still empty.
        const fs::path target = dir / "missing" / "f";
        Status written = write_file_atomically(target, "x", 0600, with_temp_name(c.temp_name));
        ASSERT_FALSE(written.ok()) << c.what;
        EXPECT_NE(written.error().find((dir / "missing").string()), std::string::npos)
            << written.error();
        EXPECT_NE(written.error().find(std::strerror(ENOENT)), std::string::npos)
            << written.error();
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(AtomicFile, ReadOnlyFolderFailsAndKeepsTheOldFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    for (const NamingCase& c : kNamings) {
        TempDir dir;
        const fs::path target = dir / "f";
        write_file(target, "old");
        // Read and search without write: the old file can still be opened, but no name can be
        // added or replaced in the folder.
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
        Status written = write_file_atomically(target, "new", 0600, with_temp_name(c.temp_name));
        // Restored before the first ASSERT, which could otherwise return and leave a folder whose
        // contents cannot be deleted.
        fs::permissions(dir.path(), fs::perms::owner_all);
        ASSERT_FALSE(written.ok()) << c.what;
        EXPECT_NE(written.error().find(std::strerror(EACCES)), std::string::npos)
            << written.error();
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(entries(dir.path()), std::set<std::string>{"f"}) << c.what;
    }
}

TEST(AtomicFile, UnusableTemporaryNameFailsAndKeepsTheOldFile) {
    TempDir dir;
    const fs::path target = dir / "f";
    write_file(target, "old");
    // Turns t.tmp into a folder with a file in it, which can be neither opened for writing nor
    // unlinked. The error has to name this path, not the target.
    write_file(dir / "t.tmp" / "inside", "kept");

    Status written = write_file_atomically(target, "new", 0600, with_temp_name("t.tmp"));
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find((dir / "t.tmp").string()), std::string::npos) << written.error();
    EXPECT_NE(written.error().find(std::strerror(EISDIR)), std::string::npos) << written.error();
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(dir / "t.tmp" / "inside"), "kept");
}

TEST(AtomicFile, LeftoverTemporaryFileIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path target = dir / "f";
    // The leftover has 1000 bytes and the new content 3, so reusing it without truncation would
    // leave z's in the target.
    write_file(dir / "t.tmp", std::string(1000, 'z'));
    ASSERT_TRUE(write_file_atomically(target, "new", 0600, with_temp_name("t.tmp")).ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"f"});

    // A link planted under the temporary name must not redirect the bytes.
    write_file(dir / "victim", "untouched");
    fs::create_symlink(dir / "victim", dir / "t.tmp");
    ASSERT_TRUE(write_file_atomically(target, "newer", 0600, with_temp_name("t.tmp")).ok());
    EXPECT_EQ(read_file(target), "newer");
    EXPECT_EQ(read_file(dir / "victim"), "untouched");
    // Had the link been kept and renamed into place, the target itself would now be a link to
    // victim.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"f", "victim"}));
}

TEST(AtomicFile, FailedRenameRemovesOrKeepsTheTemporaryFile) {
    for (bool keep : {false, true}) {
        TempDir dir;
        // A folder with something in it cannot be replaced by a file.
        const fs::path target = dir / "f";
        write_file(target / "inside", "kept");
        // The fixed name lets the test find the temporary file afterwards. With keep set it must
        // hold the complete content; otherwise the folder lists f alone.
        AtomicWriteOptions options = with_temp_name("t.tmp");
        options.keep_temp_if_rename_fails = keep;

        Status written = write_file_atomically(target, "complete", 0600, options);
        ASSERT_FALSE(written.ok()) << keep;
        EXPECT_EQ(written.error(),
                  "Could not replace " + target.string() + ": " + std::strerror(EISDIR));
        EXPECT_EQ(read_file(target / "inside"), "kept");
        if (keep) {
            EXPECT_EQ(read_file(dir / "t.tmp"), "complete");
        } else {
            EXPECT_EQ(entries(dir.path()), std::set<std::string>{"f"});
        }
    }
}

TEST(AtomicFile, HookRunsWithCompleteTemporaryFileBeforeTheTargetChanges) {
    for (const NamingCase& c : kNamings) {
        TempDir dir;
        const fs::path target = dir / "f";
        write_file(target, "old");
        // Counted because the checks inside the hook prove nothing if it is never called.
        int calls = 0;
        AtomicWriteOptions options = with_temp_name(c.temp_name);
        options.before_rename = [&] {
            ++calls;
            EXPECT_EQ(read_file(target), "old") << c.what;
            std::set<std::string> names = entries(dir.path());
            // Expects the target and the temporary file. ASSERT returns from the lambda only, but
            // that is enough to avoid dereferencing begin() of a set left empty once f is erased.
            ASSERT_EQ(names.size(), 2u) << c.what;
            names.erase("f");
            const std::string temp = *names.begin();
            if (c.temp_name.empty()) {
                // Hidden, beside the target, named after it.
                EXPECT_EQ(temp.rfind(".f.", 0), 0u) << temp;
                EXPECT_EQ(temp.size(), std::string(".f.XXXXXX").size()) << temp;
            } else {
                EXPECT_EQ(temp, c.temp_name);
            }
            EXPECT_EQ(read_file(dir / temp), "new") << c.what;
        };
        ASSERT_TRUE(write_file_atomically(target, "new", 0600, options).ok()) << c.what;
        EXPECT_EQ(calls, 1) << c.what;
        EXPECT_EQ(read_file(target), "new") << c.what;
    }
}

TEST(AtomicFile, CreateOnlyFillsAFreeName) {
    ScopedUmask umask(022);
    TempDir dir;
    const fs::path target = dir / "key";

    // The bool tells whether this call created the file. A name already taken gives false, not an
    // error, so ok() holds for the second call too; the missing folder below is a real failure and
    // gives an error.
    Result<bool> first = create_file_atomically(target, "mine\n", 0600);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_EQ(read_file(target), "mine\n");
    EXPECT_EQ(mode_of(target), 0600u);

    Result<bool> second = create_file_atomically(target, "theirs\n", 0600);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(*second);
    EXPECT_EQ(read_file(target), "mine\n");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"key"});

    Result<bool> nowhere = create_file_atomically(dir / "missing" / "key", "x", 0600);
    ASSERT_FALSE(nowhere.ok());
    EXPECT_NE(nowhere.error().find(std::strerror(ENOENT)), std::string::npos) << nowhere.error();
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"key"});
}

TEST(AtomicFile, TargetWithoutAFileNameIsRefused) {
    TempDir dir;
    // Joining an empty part leaves a trailing slash, so the path has no file name and denotes the
    // folder itself.
    Status written = write_file_atomically(dir.path() / "", "x", 0600);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find(std::strerror(EISDIR)), std::string::npos) << written.error();
    EXPECT_TRUE(entries(dir.path()).empty());
}

}  // namespace
}  // namespace lumaret
