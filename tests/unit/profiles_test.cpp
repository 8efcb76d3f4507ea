#include "config/profiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <system_error>

#include "fakes/fakes.h"

namespace lumaret::config {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeSleeper;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;
using platform::Millis;

// Leaving out folder_name gives an account with no stored folder, for which the name itself counts
// as the folder.
AccountProfile account(std::string id, std::string name,
                       std::optional<std::string> folder_name = std::nullopt) {
    AccountProfile a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.folder_name = std::move(folder_name);
    return a;
}

std::string repeated(std::string_view text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Builds the list a sleeper should have recorded; n failed attempts in a row leave n - 1 pauses.
std::vector<Millis> pauses(size_t count, Millis each) {
    return std::vector<Millis>(count, each);
}

// Makes a folder's entries impossible to delete or rename, even for root:
// the immutable attribute where the file system has it, else (not root) a
// read-only mode. Undone on destruction so the temporary folder can go.
class Frozen {
  public:
    // Tries the immutable attribute first, because it also stops root. Either step may be refused
    // without an error here, so a test has to ask works() before relying on the folder being
    // frozen.
    explicit Frozen(fs::path dir) : dir_(std::move(dir)) {
        int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            int flags = 0;
            if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                // Adds the bit to the flags just read, so the folder's other attributes stay as
                // they are.
                int frozen = flags | FS_IMMUTABLE_FL;
                if (::ioctl(fd, FS_IOC_SETFLAGS, &frozen) == 0) {
                    immutable_ = true;
                }
            }
            ::close(fd);
        }
        // Root ignores mode bits, so a read-only mode would change nothing for it.
        if (!immutable_ && ::geteuid() != 0) {
            // Read and execute still allow listing the folder and reading the files inside, which
            // the tests do while it is frozen. Without write permission, entries cannot be
            // created, renamed or deleted.
            fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
            read_only_ = true;
        }
    }
    // Frozen is a local of the test body, so this runs before the fixture's TempDir is destroyed
    // and has to delete the tree.
    ~Frozen() {
        if (immutable_) {
            int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd >= 0) {
                int flags = 0;
                if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                    // Clears the one bit in freshly read flags and leaves the others alone.
                    int thawed = flags & ~FS_IMMUTABLE_FL;
                    (void)::ioctl(fd, FS_IOC_SETFLAGS, &thawed);
                }
                ::close(fd);
            }
        }
        if (read_only_) {
            std::error_code ec;
            // The error_code form does not throw for a file system error, which would end the
            // program if it left a destructor.
            fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // A copy would thaw the folder when it was destroyed, while the first object still counted on
    // it being frozen.
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

    // True when a probe entry really cannot be created inside.
    bool works() const {
        // Neither way of freezing took hold, so there is no need to probe.
        if (!immutable_ && !read_only_) {
            return false;
        }
        std::error_code ec;
        // Asks the file system itself instead of trusting the flags. The probe is removed again
        // when it could be created, so a failed freeze leaves no extra entry behind.
        bool created = fs::create_directory(dir_ / ".probe", ec);
        if (created) {
            fs::remove(dir_ / ".probe", ec);
        }
        return !created;
    }

  private:
    fs::path dir_;
    bool immutable_ = false;
    bool read_only_ = false;
};

// ---------------------------------------------------------------------------
// unique_folder_name

struct UniqueCase {
    const char* what;
    std::vector<AccountProfile> accounts;
    std::string name;
    // Id of the account being named, whose own present folder must not count as a clash; empty
    // when the name is for a new workspace.
    std::optional<std::string> excluded;
    std::string expected;
};

TEST(UniqueFolderName, Table) {
    // For "sales" with "Sales" and "Sales (2)" taken, both "sales" and "sales (2)" clash once case
    // is folded, so the answer is "sales (3)", in the letter case that was asked for. Numbers
    // start at 2 and the lowest free one wins, even when a higher one is in use.
    const std::vector<UniqueCase> cases = {
        {"free name", {account("a", "Home")}, "Sales", std::nullopt, "Sales"},
        {"taken name", {account("a", "Sales", "Sales")}, "Sales", std::nullopt, "Sales (2)"},
        {"third, other case",
         {account("a", "Sales", "Sales"), account("b", "Sales", "Sales (2)")},
         "sales",
         std::nullopt,
         "sales (3)"},
        {"first gap wins",
         {account("a", "Sales", "Sales"), account("b", "x", "Sales (3)")},
         "Sales",
         std::nullopt,
         "Sales (2)"},
        {"excluded id not counted", {account("a", "Sales", "Sales")}, "Sales", "a", "Sales"},
        {"excluded id, another still clashes",
         {account("a", "Sales", "Sales"), account("b", "Sales")},
         "Sales",
         "a",
         "Sales (2)"},
        {"folder_name counts, not the name",
         {account("a", "Other", "Sales"), account("b", "Sales", "Elsewhere")},
         "Sales",
         std::nullopt,
         "Sales (2)"},
        {"null folder_name falls back to the name",
         {account("a", "Sales")},
         "SALES",
         std::nullopt,
         "SALES (2)"},
        {"stored folder_name compared sanitised",
         {account("a", "x", "Sales.")},
         "Sales",
         std::nullopt,
         "Sales (2)"},
        {"non-ASCII letters fold",
         {account("a", "\xC4\x90\xE1\xBB\x99i")},  // Đội
         "\xC4\x91\xE1\xBB\x99i",                  // đội
         std::nullopt,
         "\xC4\x91\xE1\xBB\x99i (2)"},
        {"name is sanitised first",
         {account("a", "x", "work_ sales_2024")},
         "Work: Sales/2024",
         std::nullopt,
         "Work_ Sales_2024 (2)"},
        {"empty after sanitising", {}, "...", std::nullopt, "Workspace"},
        {"empty after sanitising, taken",
         {account("a", "...")},
         " . ",
         std::nullopt,
         "Workspace (2)"},
    };
    for (const UniqueCase& c : cases) {
        EXPECT_EQ(unique_folder_name(c.name, c.accounts, c.excluded), c.expected) << c.what;
    }
}

TEST(UniqueFolderName, StaysWithinTheLimitOfAFolderName) {
    const std::string a255(255, 'a');
    std::vector<AccountProfile> numbered_to_nine = {account("a", "x", a255)};
    for (int n = 2; n <= 9; ++n) {
        numbered_to_nine.push_back(account("n" + std::to_string(n), "x",
                                           std::string(251, 'a') + " (" + std::to_string(n) + ")"));
    }
    const std::vector<UniqueCase> cases = {
        {"past the limit, free", {}, std::string(300, 'a'), std::nullopt, a255},
        {"past the limit, taken in another case",
         {account("a", std::string(300, 'A'))},
         std::string(300, 'a'),
         std::nullopt,
         std::string(251, 'a') + " (2)"},
        {"the number fits beside a shorter name",
         {account("a", "x", std::string(251, 'a'))},
         std::string(251, 'a'),
         std::nullopt,
         std::string(251, 'a') + " (2)"},
        {"the number needs two bytes of the name",
         {account("a", "x", std::string(253, 'a'))},
         std::string(253, 'a'),
         std::nullopt,
         std::string(251, 'a') + " (2)"},
        {"a number of two digits takes one more byte", numbered_to_nine, a255, std::nullopt,
         std::string(250, 'a') + " (10)"},
        {"cut on a character boundary",
         {account("a", repeated("Ệ", 90))},
         repeated("ệ", 90),
         std::nullopt,
         repeated("ệ", 83) + " (2)"},
        {"a 60,000-byte name",
         {account("a", std::string(60000, 'z'))},
         std::string(60000, 'z'),
         std::nullopt,
         std::string(251, 'z') + " (2)"},
    };
    for (const UniqueCase& c : cases) {
        const std::string got = unique_folder_name(c.name, c.accounts, c.excluded);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_LE(got.size(), kMaxFolderNameBytes) << c.what;
        EXPECT_EQ(sanitize_folder_name(got), got) << c.what;
    }
}

// ---------------------------------------------------------------------------
// rename_profile_folder

class RenameProfileFolder : public ::testing::Test {
  protected:
    // The marker's text identifies the folder, so a test can tell a moved folder from one that was
    // there before.
    fs::path folder(const std::string& name, const std::string& marker) {
        fs::path p = dir_ / name;
        write_file(p / "marker", marker);
        return p;
    }
    TempDir dir_;
    FakeSleeper sleeper_;
};

TEST_F(RenameProfileFolder, MovesTheFolderWithItsContents) {
    fs::path s = folder("Old", "data");
    write_file(s / "EBWebView" / "Default" / "Cookies", "c");
    fs::path t = dir_ / "New";
    ASSERT_TRUE(rename_profile_folder(s, t, sleeper_));
    EXPECT_FALSE(fs::exists(s));
    EXPECT_EQ(read_file(t / "marker"), "data");
    EXPECT_EQ(read_file(t / "EBWebView" / "Default" / "Cookies"), "c");
    // No pause means the first attempt worked; a rename that succeeds must not cost any waiting.
    EXPECT_TRUE(sleeper_.pauses.empty());
}

TEST_F(RenameProfileFolder, SamePathSpelledDifferentlyIsANoOp) {
    fs::path s = folder("Work", "w");
    // The two paths differ as text, by a "." part and a trailing separator, but lead to the same
    // folder. Comparing text alone would refuse this as an existing target.
    Status st = rename_profile_folder(dir_ / "Work", dir_ / "." / "Work" / "", sleeper_);
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(read_file(s / "marker"), "w");
    EXPECT_TRUE(sleeper_.pauses.empty());
}

TEST_F(RenameProfileFolder, MissingSourceIsANoOpEvenWhenTargetExists) {
    fs::path t = folder("Taken", "t");
    // The missing source has to be noticed before the target is looked at, otherwise the existing
    // target would turn this call into an error.
    EXPECT_TRUE(rename_profile_folder(dir_ / "Nothing", t, sleeper_));
    EXPECT_TRUE(rename_profile_folder(dir_ / "Nothing", dir_ / "Free", sleeper_));
    EXPECT_EQ(read_file(t / "marker"), "t");
    EXPECT_FALSE(fs::exists(dir_ / "Free"));
    EXPECT_TRUE(sleeper_.pauses.empty());
}

TEST_F(RenameProfileFolder, ExistingTargetIsRefusedAndNothingMoves) {
    fs::path s = folder("Sales", "s");
    fs::path t = folder("Sales (2)", "t");
    Status st = rename_profile_folder(s, t, sleeper_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Target folder \"" + t.string() + "\" already exists");
    EXPECT_EQ(read_file(s / "marker"), "s");
    EXPECT_EQ(read_file(t / "marker"), "t");
    // An existing target is refused at once, with no retries.
    EXPECT_TRUE(sleeper_.pauses.empty());
}

TEST_F(RenameProfileFolder, ExistingEmptyTargetIsRefusedToo) {
    // POSIX rename would silently replace an empty folder.
    fs::path s = folder("A", "a");
    fs::create_directory(dir_ / "B");
    EXPECT_FALSE(rename_profile_folder(s, dir_ / "B", sleeper_));
    EXPECT_EQ(read_file(s / "marker"), "a");
}

TEST_F(RenameProfileFolder, CaseOnlyChangeRenamesInPlace) {
    fs::path s = folder("Team", "t");
    ASSERT_TRUE(rename_profile_folder(s, dir_ / "team", sleeper_));
    EXPECT_EQ(read_file(dir_ / "team" / "marker"), "t");
    // Lists the real entries, since on a file system that ignores case a lookup of "team" would
    // also succeed if the folder were still called "Team".
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"team"});
}

TEST_F(RenameProfileFolder, FailingRenameIsRetriedThenReported) {
    fs::path s = folder("Work", "w");
    // Under a folder that does not exist: fails for every user, root included.
    fs::path t = dir_ / "gone" / "Work";
    Status st = rename_profile_folder(s, t, sleeper_);
    ASSERT_FALSE(st);
    // The message ends with the system's text for ENOENT, so the cause of the last attempt has to
    // reach the caller.
    EXPECT_EQ(st.error(), "Could not rename " + s.string() + " -> " + t.string() + ": " +
                              std::error_code(ENOENT, std::generic_category()).message());
    // A pause between attempts, none after the last.
    EXPECT_EQ(sleeper_.pauses, pauses(kRenameAttempts - 1, kRenamePause));
    EXPECT_EQ(read_file(s / "marker"), "w");
}

// Lets the rename succeed once a few pauses have passed, like a browser
// process finally letting go of the folder.
class ReleasingSleeper final : public platform::Sleeper {
  public:
    // Creates the folder `make` during pause number `after`. The rename target lies inside that
    // folder, so attempts before that pause fail and the next one can succeed.
    ReleasingSleeper(int after, fs::path make) : after_(after), make_(std::move(make)) {}
    void sleep_for(Millis d) override {
        pauses.push_back(d);
        // Compares for equality so that the folder is made once, not again at each later pause.
        if (static_cast<int>(pauses.size()) == after_) {
            fs::create_directories(make_);
        }
    }
    std::vector<Millis> pauses;

  private:
    int after_;
    fs::path make_;
};

TEST_F(RenameProfileFolder, StopsRetryingAtTheFirstSuccess) {
    fs::path s = folder("Work", "w");
    fs::path t = dir_ / "later" / "Work";
    // Attempts 1 to 3 fail because "later" does not exist. The third pause creates it and attempt
    // 4 succeeds, which leaves three pauses.
    ReleasingSleeper sleeper(3, dir_ / "later");
    ASSERT_TRUE(rename_profile_folder(s, t, sleeper));
    EXPECT_EQ(sleeper.pauses, pauses(3, kRenamePause));
    EXPECT_EQ(read_file(t / "marker"), "w");
    EXPECT_FALSE(fs::exists(s));
}

// ---------------------------------------------------------------------------
// remove_profile_folder

class RemoveProfileFolder : public ::testing::Test {
  protected:
    TempDir dir_;
    FakeSleeper sleeper_;
};

TEST_F(RemoveProfileFolder, RemovesTheWholeTree) {
    fs::path p = dir_ / "Work";
    write_file(p / "EBWebView" / "Default" / "Cookies", "c");
    write_file(p / "top", "t");
    // Empty folders have no file to lead the deletion to them, so they are covered separately.
    fs::create_directories(p / "empty" / "deeper");
    remove_profile_folder(p, sleeper_);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(fs::exists(dir_.path()));
    EXPECT_TRUE(sleeper_.pauses.empty());
}

TEST_F(RemoveProfileFolder, MissingFolderIsFine) {
    int calls = 0;
    // The form in detail takes the deleting step as a callable, which lets a test count the
    // attempts and choose their errors. A missing folder must not reach that step at all.
    detail::remove_profile_folder(dir_ / "none", sleeper_,
                                  [&](const fs::path&, std::error_code&) { ++calls; });
    remove_profile_folder(dir_ / "none", sleeper_);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    EXPECT_TRUE(sleeper_.pauses.empty());
}

TEST_F(RemoveProfileFolder, PersistentFailureGivesTenAttempts) {
    fs::path p = dir_ / "Work";
    write_file(p / "f", "x");
    int calls = 0;
    detail::remove_profile_folder(p, sleeper_, [&](const fs::path& got, std::error_code& ec) {
        EXPECT_EQ(got, p);
        ++calls;
        // An error code that is set marks the attempt as failed. The callable deletes nothing, so
        // the file must still be there at the end.
        ec = std::make_error_code(std::errc::device_or_resource_busy);
    });
    EXPECT_EQ(calls, kRemoveAttempts);
    EXPECT_EQ(sleeper_.pauses, pauses(kRemoveAttempts - 1, kRemovePause));
    EXPECT_EQ(read_file(p / "f"), "x");
}

TEST_F(RemoveProfileFolder, StopsAtTheFirstSuccess) {
    fs::path p = dir_ / "Work";
    write_file(p / "f", "x");
    int calls = 0;
    detail::remove_profile_folder(p, sleeper_, [&](const fs::path& got, std::error_code& ec) {
        // Calls 1 to 3 report a busy folder and call 4 really deletes it, so there are three
        // pauses and no fifth call.
        if (++calls < 4) {
            ec = std::make_error_code(std::errc::device_or_resource_busy);
            return;
        }
        fs::remove_all(got, ec);
    });
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(sleeper_.pauses, pauses(3, kRemovePause));
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(RemoveProfileFolder, RealFailureIsRetriedAndLeavesTheFolder) {
    fs::path p = dir_ / "Work";
    write_file(p / "f", "x");
    // Freezing the folder itself protects the file in it, so the real deletion fails without an
    // injected step.
    Frozen frozen(p);
    if (!frozen.works()) {
        GTEST_SKIP() << "cannot make a folder undeletable here";
    }
    remove_profile_folder(p, sleeper_);
    // The function reports nothing to its caller here, so the pauses are the evidence that it went
    // on trying.
    EXPECT_EQ(sleeper_.pauses, pauses(kRemoveAttempts - 1, kRemovePause));
    EXPECT_TRUE(fs::exists(p / "f"));
}

// ---------------------------------------------------------------------------
// legacy_profile_dir

TEST(LegacyProfileDir, KeepsOnlyAsciiLettersDigitsDashAndUnderscore) {
    const fs::path d = "/data";
    // Slashes and dots are dropped, so "ab/../cd" becomes "abcd" and stays directly under
    // "profiles". A letter outside ASCII loses both of its bytes, which turns the last id into
    // "-x_yz".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0a1b2c3d4e5f", "0a1b2c3d4e5f"}, {"AbC-12_x", "AbC-12_x"},    {"ab/../cd", "abcd"},
        {" a b\\c:d ", "abcd"},           {"\xC4\x90-x_y.z", "-x_yz"},
    };
    for (const auto& [id, folder] : cases) {
        EXPECT_EQ(legacy_profile_dir(d, account(id, "n")), d / "profiles" / folder) << id;
    }
}

// ---------------------------------------------------------------------------
// normalise_profile_folders

using Folders = std::map<std::string, std::string>;  // folder name -> marker

struct NormaliseCase {
    const char* what;
    std::vector<AccountProfile> accounts;
    Folders before;
    // Expected folder_name of each account after the pass, in the order of the accounts.
    std::vector<std::optional<std::string>> folder_names;
    Folders after;
    // Expected return value. It speaks of the configuration, not the disk: moving an old id folder
    // to a name already stored gives false.
    bool changed;
};

class NormaliseProfileFolders : public ::testing::Test {
  protected:
    fs::path profiles() const { return dir_ / "profiles"; }
    void make(const Folders& folders) {
        // Creates the parent even for an empty list, because on_disk() iterates over it and would
        // throw if it were missing.
        fs::create_directories(profiles());
        for (const auto& [name, marker] : folders) {
            write_file(profiles() / name / "marker", marker);
        }
    }
    Folders on_disk() const {
        Folders found;
        for (const auto& e : fs::directory_iterator(profiles())) {
            fs::path marker = e.path() / "marker";
            // A folder without a marker appears with an empty text, so an unexpected folder still
            // makes the comparison fail.
            found[e.path().filename().string()] = fs::exists(marker) ? read_file(marker) : "";
        }
        return found;
    }
    TempDir dir_;
    FakeSleeper sleeper_;
};

const std::string kIdA = "aaaaaaaaaaaa";
const std::string kIdB = "bbbbbbbbbbbb";

TEST_F(NormaliseProfileFolders, Table) {
    const std::vector<NormaliseCase> cases = {
        {"two Sales without folder_name",
         {account(kIdA, "Sales"), account(kIdB, "Sales")},
         {},
         {"Sales (2)", "Sales"},
         {},
         true},
        {"Sales and Sales (2) already in place",
         {account(kIdA, "Sales", "Sales"), account(kIdB, "Sales", "Sales (2)")},
         {{"Sales", "a"}, {"Sales (2)", "b"}},
         {"Sales", "Sales (2)"},
         {{"Sales", "a"}, {"Sales (2)", "b"}},
         false},
        {"earlier layout: folders named after ids",
         {account(kIdA, "Work"), account(kIdB, "Home: 2/3")},
         {{kIdA, "a"}, {kIdB, "b"}},
         {"Work", "Home_ 2_3"},
         {{"Work", "a"}, {"Home_ 2_3", "b"}},
         true},
        {"id folder and name folder both exist",
         {account(kIdA, "Work")},
         {{kIdA, "old"}, {"Work", "new"}},
         {"Work"},
         {{kIdA, "old"}, {"Work", "new"}},
         true},
        {"stored folder_name without a folder",
         {account(kIdA, "New", "Old")},
         {},
         {"New"},
         {},
         true},
        {"folder_name differs from the name: folder follows",
         {account(kIdA, "New", "Old")},
         {{"Old", "a"}},
         {"New"},
         {{"New", "a"}},
         true},
        {"folder_name differs but the name's folder is taken",
         {account(kIdA, "New", "Old")},
         {{"Old", "a"}, {"New", "stray"}},
         {"New"},
         {{"Old", "a"}, {"New", "stray"}},
         true},
        {"stored folder_name sanitises to the wanted one",
         {account(kIdA, "Work", "Work.")},
         {{"Work", "a"}},
         {"Work"},
         {{"Work", "a"}},
         true},
        {"case-only change renames the folder",
         {account(kIdA, "Team", "team")},
         {{"team", "a"}},
         {"Team"},
         {{"Team", "a"}},
         true},
        {"name in place, old id folder still moved",
         {account(kIdA, "Work", "Work")},
         {{kIdA, "a"}},
         {"Work"},
         {{"Work", "a"}},
         false},
        {"names that sanitise to nothing",
         {account(kIdA, "..."), account(kIdB, " . ")},
         {},
         {"Workspace (2)", "Workspace"},
         {},
         true},
        {"a later account sees the folder an earlier one just gave up",
         {account(kIdA, "X", "Sales"), account(kIdB, "Sales")},
         {{"Sales", "a"}},
         {"X", "Sales"},
         {{"X", "a"}},
         true},
        {"names past the limit of a folder name",
         {account(kIdA, std::string(300, 'n')), account(kIdB, std::string(60000, 'N'))},
         {},
         {std::string(251, 'n') + " (2)", std::string(255, 'N')},
         {},
         true},
        {"a stored folder name past the limit",
         {account(kIdA, "Work", std::string(60000, 'w'))},
         {{"Work", "a"}},
         {"Work"},
         {{"Work", "a"}},
         true},
        {"id with no usable characters has no old folder",
         {account("!!!", "Work")},
         {{"Other", "o"}},
         {"Work"},
         {{"Other", "o"}},
         true},
    };
    for (const NormaliseCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(profiles());
        make(c.before);
        sleeper_.pauses.clear();
        AppConfig config;
        config.accounts = c.accounts;
        EXPECT_EQ(normalise_profile_folders(dir_.path(), config, sleeper_), c.changed);
        ASSERT_EQ(config.accounts.size(), c.folder_names.size());
        for (size_t i = 0; i < c.folder_names.size(); ++i) {
            EXPECT_EQ(config.accounts[i].folder_name, c.folder_names[i]) << "account " << i;
            // Only folder names ever change.
            AccountProfile rest = config.accounts[i];
            rest.folder_name = c.accounts[i].folder_name;
            EXPECT_EQ(rest, c.accounts[i]);
        }
        EXPECT_EQ(on_disk(), c.after);
        EXPECT_TRUE(sleeper_.pauses.empty());

        // A second start finds everything in place.
        AppConfig again = config;
        EXPECT_FALSE(normalise_profile_folders(dir_.path(), again, sleeper_));
        EXPECT_EQ(again, config);
        EXPECT_EQ(on_disk(), c.after);
    }
}

TEST_F(NormaliseProfileFolders, FailedRenameKeepsThatAccountAndGoesOn) {
    make({{kIdA, "a"}, {"Old", "b"}});
    AppConfig config;
    config.accounts = {account(kIdA, "Work"), account(kIdB, "New", "Old"),
                       account("cccccccccccc", "Third")};
    // Freezing the parent blocks renaming the folders in it, while their markers can still be read
    // for the final check.
    Frozen frozen(profiles());
    if (!frozen.works()) {
        GTEST_SKIP() << "cannot make a folder's entries unmovable here";
    }
    // True because of the third account: it has no folder to move, so its name is filled in
    // although both renames before it failed.
    EXPECT_TRUE(normalise_profile_folders(dir_.path(), config, sleeper_));
    // After a failed rename the account must keep its old value, here none, because the data is
    // still in the old folder. Storing the new name would point the account at a folder that does
    // not exist.
    EXPECT_EQ(config.accounts[0].folder_name, std::nullopt);
    EXPECT_EQ(config.accounts[1].folder_name, "Old");
    EXPECT_EQ(config.accounts[2].folder_name, "Third");
    // Two accounts each use up their attempts, so the pauses are twice those of one failed rename.
    EXPECT_EQ(sleeper_.pauses, pauses(2 * (kRenameAttempts - 1), kRenamePause));
    EXPECT_EQ(on_disk(), (Folders{{kIdA, "a"}, {"Old", "b"}}));
}

TEST_F(NormaliseProfileFolders, NoChangeWhenOnlyARenameFailed) {
    make({{"Old", "b"}});
    AppConfig config;
    config.accounts = {account(kIdB, "New", "Old")};
    Frozen frozen(profiles());
    if (!frozen.works()) {
        GTEST_SKIP() << "cannot make a folder's entries unmovable here";
    }
    // The stored name stays "Old", so the configuration is unchanged and the pass must say so.
    EXPECT_FALSE(normalise_profile_folders(dir_.path(), config, sleeper_));
    EXPECT_EQ(config.accounts[0].folder_name, "Old");
}

TEST_F(NormaliseProfileFolders, MissingProfilesFolderOnlyFillsNames) {
    AppConfig config;
    config.accounts = {account(kIdA, "Work"), account(kIdB, "Home", "Home")};
    // The first account gains a folder name, which makes the result true; the second already has
    // the right one.
    EXPECT_TRUE(normalise_profile_folders(dir_.path(), config, sleeper_));
    EXPECT_EQ(config.accounts[0].folder_name, "Work");
    EXPECT_EQ(config.accounts[1].folder_name, "Home");
    // The pass may move folders but must not create the parent just to look inside it.
    EXPECT_FALSE(fs::exists(profiles()));
}

// The rule taken word for word: every candidate against every other
// workspace's folder, both sides lower-cased.
std::string unique_one_by_one(std::string_view name, const std::vector<AccountProfile>& accounts,
                              const std::optional<std::string>& excluded_id) {
    std::vector<std::string> others;
    for (const AccountProfile& other : accounts) {
        if (!excluded_id || other.id != *excluded_id) {
            others.push_back(fold_case(account_folder(other)));
        }
    }
    auto clashes = [&](const std::string& candidate) {
        const std::string folded = fold_case(candidate);
        return std::find(others.begin(), others.end(), folded) != others.end();
    };
    const std::string base = sanitize_folder_name(name);
    if (!clashes(base)) {
        return base;
    }
    for (size_t n = 2;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        std::string candidate = fit_folder_name(base, kMaxFolderNameBytes - suffix.size()) + suffix;
        if (!clashes(candidate)) {
            return candidate;
        }
    }
}

// Lists that make names clash in every way: letter case (also where
// lower-casing looks at the next letter, as for a final sigma), numbered
// names, numbers that are not written as the rule writes them, names that
// sanitise alike, and ids that repeat.
std::vector<AccountProfile> random_accounts(std::mt19937& random) {
    static const std::vector<std::string> names = {
        "Sales", "sales", "SALES", "Sales (2)", "sales (3)", "Sales (02)", "Sales (1)", " Sales ",
        "Sales.", "ΑΣ", "ας", "ΑΣ (2)", "İ", "i\u0307", "Work/Home", "Work_Home", "...", "CON",
        "con.txt", "Workspace", "Team (2) (2)",
        // Past the limit, at it, and where a number needs it cut.
        std::string(300, 'a'), std::string(300, 'A'), std::string(255, 'a'), std::string(253, 'a'),
        std::string(251, 'a'), std::string(251, 'a') + " (2)", std::string(250, 'a') + " (10)",
        repeated("ệ", 90), repeated("Ệ", 90)};
    std::uniform_int_distribution<size_t> pick_name(0, names.size() - 1);
    std::uniform_int_distribution<size_t> count(1, 40);
    std::uniform_int_distribution<int> die(0, 9);
    std::vector<AccountProfile> accounts(count(random));
    for (size_t i = 0; i < accounts.size(); ++i) {
        AccountProfile& a = accounts[i];
        a.id = die(random) == 0 && i > 0 ? accounts[i - 1].id : "id" + std::to_string(i);
        a.name = names[pick_name(random)];
        const int folder = die(random);
        if (folder < 3) {
            a.folder_name.reset();
        } else if (folder < 6) {
            a.folder_name = names[pick_name(random)];
        } else {
            a.folder_name = names[pick_name(random)] + " (" + std::to_string(2 + die(random)) + ")";
        }
    }
    return accounts;
}

TEST(UniqueFolderName, AgreesWithTheRuleTakenWordForWord) {
    // A fixed seed repeats the same lists on each run with the same library, so the round number
    // in a failure is enough to find the case again.
    std::mt19937 random(20240501);
    for (int round = 0; round < 100; ++round) {
        const std::vector<AccountProfile> accounts = random_accounts(random);
        for (const AccountProfile& a : accounts) {
            ASSERT_EQ(unique_folder_name(a.name, accounts, a.id),
                      unique_one_by_one(a.name, accounts, a.id))
                << "round " << round << ", name " << a.name;
            // The wanted name already ends in a number. If "Sales (2)" is taken, the next
            // candidate is "Sales (2) (2)", not "Sales (3)". Nothing is excluded here, so the
            // account's own folder counts as well.
            ASSERT_EQ(unique_folder_name(a.name + " (2)", accounts, std::nullopt),
                      unique_one_by_one(a.name + " (2)", accounts, std::nullopt))
                << "round " << round << ", name " << a.name;
        }
    }
}

TEST_F(NormaliseProfileFolders, AgreesWithTheRuleTakenWordForWord) {
    // No folders on disk, so only the names decide: each account in turn
    // takes the first free name among the others as they stand.
    make({});
    std::mt19937 random(7);
    for (int round = 0; round < 150; ++round) {
        AppConfig config;
        config.accounts = random_accounts(random);
        // The next start runs the pass again on what the first one left.
        for (int start = 1; start <= 2; ++start) {
            // Copied before the pass runs, so both versions start from the same accounts. On the
            // second start, that is the result of the first.
            AppConfig expected = config;
            bool expected_change = false;
            for (AccountProfile& a : expected.accounts) {
                // Works on the list being changed, so an account sees the names just given to
                // those before it and the old names of those after it.
                std::string wanted = unique_one_by_one(a.name, expected.accounts, a.id);
                // A missing folder_name differs from any text, so filling it in counts as a
                // change.
                if (a.folder_name != wanted) {
                    a.folder_name = wanted;
                    expected_change = true;
                }
            }
            // The second start is not simply expected to return false; the plain rule decides that
            // as well.
            ASSERT_EQ(normalise_profile_folders(dir_.path(), config, sleeper_), expected_change)
                << "round " << round << ", start " << start;
            for (size_t i = 0; i < config.accounts.size(); ++i) {
                ASSERT_EQ(config.accounts[i].folder_name, expected.accounts[i].folder_name)
                    << "round " << round << ", start " << start << ", account " << i << " named "
                    << config.accounts[i].name;
            }
        }
    }
    // Giving out names must not create folders; those that do not exist yet stay that way.
    EXPECT_TRUE(on_disk().empty());
}

}  // namespace
}  // namespace lumaret::config
