#include "config/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fakes/fakes.h"

namespace lumaret::config {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeMachine;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;

class DataFolderTest : public ::testing::Test {
  protected:
    // An executable at <tmp>/<rel>/lumaret-web and a per-user folder <tmp>/share.
    void install_at(const fs::path& rel, bool create_folder = true) {
        exe_folder = tmp / rel;
        if (create_folder) {
            fs::create_directories(exe_folder);
        }
        machine.exe = exe_folder / "lumaret-web";
        machine.data_dir = tmp / "share";
    }
    fs::path user_folder() const { return tmp / "share" / "LumaretWeb" / "data"; }
    fs::path earlier_folder() const { return tmp / "share" / "Parlorum" / "data"; }

    TempDir tmp;
    FakeMachine machine;
    fs::path exe_folder;
};

fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::all;
}

// The umask most desktops run with, so 0700 is the program's own doing.
class UsualUmask {
  public:
    UsualUmask() : previous_(::umask(022)) {}
    ~UsualUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

TEST_F(DataFolderTest, NewFoldersAreCreatedPrivate) {
    UsualUmask umask;
    // Portable, and the per-user folder with the parents it needs.
    install_at("app");
    const fs::path portable = choose_data_folder(machine);
    install_at("proj/target/release");
    const fs::path per_user = choose_data_folder(machine);
    ASSERT_EQ(per_user, user_folder());
    for (const fs::path& data : {portable, per_user}) {
        SCOPED_TRACE(data.string());
        for (const fs::path& folder : {data, data / "profiles", data / "sidebar_cache"}) {
            EXPECT_EQ(mode_of(folder), fs::perms::owner_all) << folder;
        }
    }
    EXPECT_EQ(mode_of(tmp / "share" / "LumaretWeb"), fs::perms::owner_all);
    // What held the data folder before is none of its business.
    EXPECT_NE(mode_of(exe_folder), fs::perms::owner_all);
}

TEST_F(DataFolderTest, ExistingFoldersOfThisUserAreMadePrivateAndNoOthers) {
    UsualUmask umask;
    install_at("app");
    const fs::path data = exe_folder / "data";
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    write_file(data / "profiles" / "Work" / "EBWebView" / "cookies.sqlite", "session");
    fs::create_directories(data / "sidebar_cache");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", data / "profiles" / "Linked");
    for (const fs::path& folder : {data, data / "profiles", data / "profiles" / "Work",
                                   data / "sidebar_cache", tmp / "elsewhere"}) {
        fs::permissions(folder, open);
    }
    // A group may share a folder on purpose: one of another user stays.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        fs::create_directories(data / "profiles" / "Shared");
        fs::permissions(data / "profiles" / "Shared", open);
        ASSERT_EQ(::chown((data / "profiles" / "Shared").c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(choose_data_folder(machine), data);
    for (const fs::path& folder :
         {data, data / "profiles", data / "profiles" / "Work", data / "sidebar_cache"}) {
        EXPECT_EQ(mode_of(folder), fs::perms::owner_all) << folder;
    }
    // A link inside is not followed; the folder it leads to is not ours to change.
    EXPECT_EQ(mode_of(tmp / "elsewhere"), open);
    if (as_root) {
        EXPECT_EQ(mode_of(data / "profiles" / "Shared"), open);
    }
    // The files keep their modes: the folders around them keep others out.
    EXPECT_EQ(read_file(data / "profiles" / "Work" / "EBWebView" / "cookies.sqlite"), "session");
}

TEST_F(DataFolderTest, WritableFolderRunsPortable) {
    install_at("app");
    fs::path chosen = choose_data_folder(machine);
    EXPECT_EQ(chosen, exe_folder / "data");
    EXPECT_TRUE(fs::is_directory(exe_folder / "data" / "profiles"));
    EXPECT_FALSE(fs::exists(exe_folder / ".lumaret_write_test"));
    EXPECT_FALSE(fs::exists(user_folder()));
}

TEST_F(DataFolderTest, StaleWriteProbeIsReplacedAndRemoved) {
    install_at("app");
    write_file(exe_folder / ".lumaret_write_test", "left over from a crash");
    EXPECT_EQ(choose_data_folder(machine), exe_folder / "data");
    EXPECT_FALSE(fs::exists(exe_folder / ".lumaret_write_test"));
}

TEST_F(DataFolderTest, ExistingPortableFolderWinsEvenWhenFolderIsReadOnly) {
    install_at("app");
    write_file(exe_folder / "data" / "config.json", "{}");
    fs::permissions(exe_folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(choose_data_folder(machine), exe_folder / "data");
    EXPECT_EQ(read_file(exe_folder / "data" / "config.json"), "{}");
    EXPECT_FALSE(fs::exists(user_folder()));
}

// Root ignores permission bits, so the rule "an existing data folder comes
// before any other test" is also shown where the later tests would say no.
TEST_F(DataFolderTest, ExistingPortableFolderWinsEvenInDeveloperBuild) {
    install_at("proj/target/release");
    write_file(exe_folder / "data" / "marker", "x");
    EXPECT_EQ(choose_data_folder(machine), exe_folder / "data");
    EXPECT_TRUE(fs::is_directory(exe_folder / "data" / "profiles"));
}

TEST_F(DataFolderTest, ExistingPortableFileCountsToo) {
    install_at("app");
    write_file(exe_folder / "data", "not a folder");
    EXPECT_EQ(choose_data_folder(machine), exe_folder / "data");
}

struct BuildCase {
    const char* folder;
    bool developer;
};

TEST_F(DataFolderTest, DeveloperBuildNeverRunsPortable) {
    const BuildCase cases[] = {
        {"proj/target/release", true},    {"proj/Target/release", true},
        {"proj/TARGET/debug/deps", true}, {"proj/target", true},
        {"proj/targets/release", false},  {"proj/my-target/bin", false},
        {"proj/target-x", false},         {"proj/xtarget/release", false},
    };
    for (const auto& c : cases) {
        TempDir local;
        FakeMachine m;
        fs::path folder = local / c.folder;
        fs::create_directories(folder);
        m.exe = folder / "lumaret-web";
        m.data_dir = local / "share";
        fs::path expected = c.developer ? local / "share" / "LumaretWeb" / "data" : folder / "data";
        EXPECT_EQ(choose_data_folder(m), expected) << c.folder;
        EXPECT_EQ(fs::exists(folder / "data"), !c.developer) << c.folder;
    }
}

TEST_F(DataFolderTest, UnwritableFolderUsesPerUserFolder) {
    // A missing folder and a folder path through a regular file cannot take
    // the probe, whoever runs the test.
    install_at("gone", /*create_folder=*/false);
    EXPECT_EQ(choose_data_folder(machine), user_folder());
    EXPECT_FALSE(fs::exists(exe_folder));

    write_file(tmp / "file", "x");
    install_at("file/bin", /*create_folder=*/false);
    EXPECT_EQ(choose_data_folder(machine), user_folder());
    EXPECT_TRUE(fs::is_directory(user_folder() / "profiles"));
}

TEST_F(DataFolderTest, ProcFilesystemRefusesTheProbe) {
    // procfs takes no new files, not even from root.
    machine.exe = fs::path("/proc/lumaret-web");
    machine.data_dir = tmp / "share";
    EXPECT_EQ(choose_data_folder(machine), user_folder());
}

TEST_F(DataFolderTest, ReadOnlyFolderUsesPerUserFolder) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    install_at("app");
    fs::permissions(exe_folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(choose_data_folder(machine), user_folder());
    EXPECT_FALSE(fs::exists(exe_folder / "data"));
}

TEST_F(DataFolderTest, UnknownExecutableUsesPerUserFolder) {
    machine.data_dir = tmp / "share";
    machine.exe.reset();
    EXPECT_EQ(choose_data_folder(machine), user_folder());

    // A bare file name has no parent folder.
    fs::remove_all(tmp / "share");
    machine.exe = fs::path("lumaret-web");
    EXPECT_EQ(choose_data_folder(machine), user_folder());
    EXPECT_TRUE(fs::is_directory(user_folder() / "profiles"));
}

TEST_F(DataFolderTest, ExistingPerUserFolderIsKeptAndEarlierOneLeftAlone) {
    install_at("proj/target/debug");
    write_file(user_folder() / "config.json", "new");
    write_file(earlier_folder() / "config.json", "old");
    EXPECT_EQ(choose_data_folder(machine), user_folder());
    EXPECT_EQ(read_file(user_folder() / "config.json"), "new");
    EXPECT_EQ(read_file(earlier_folder() / "config.json"), "old");
}

TEST_F(DataFolderTest, EarlierEditionFolderIsMovedOver) {
    install_at("proj/target/debug");
    write_file(earlier_folder() / "config.json", "old config");
    write_file(earlier_folder() / "profiles" / "Work" / "Cookies", "c");
    EXPECT_EQ(choose_data_folder(machine), user_folder());
    EXPECT_EQ(read_file(user_folder() / "config.json"), "old config");
    EXPECT_EQ(read_file(user_folder() / "profiles" / "Work" / "Cookies"), "c");
    EXPECT_FALSE(fs::exists(earlier_folder()));
}

TEST_F(DataFolderTest, FailedMoveUsesNewFolderAndKeepsEarlierOne) {
    install_at("proj/target/debug");
    write_file(earlier_folder() / "config.json", "old config");
    // "LumaretWeb" is a file, so neither the move nor the new folder can happen.
    write_file(tmp / "share" / "LumaretWeb", "blocker");
    EXPECT_EQ(choose_data_folder(machine), user_folder());
    EXPECT_EQ(read_file(earlier_folder() / "config.json"), "old config");
}

TEST_F(DataFolderTest, NoPerUserFolderMeansRelativeData) {
    machine.exe.reset();
    machine.data_dir.reset();
    fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    fs::path chosen = choose_data_folder(machine);
    bool created = fs::is_directory(tmp / "data" / "profiles");
    fs::current_path(before);
    EXPECT_EQ(chosen, fs::path("data"));
    EXPECT_TRUE(created);
}

TEST_F(DataFolderTest, ProfilesCreatedWithMissingParents) {
    install_at("proj/target/debug");
    machine.data_dir = tmp / "deep" / "not" / "there";
    fs::path expected = tmp / "deep" / "not" / "there" / "LumaretWeb" / "data";
    EXPECT_EQ(choose_data_folder(machine), expected);
    EXPECT_TRUE(fs::is_directory(expected / "profiles"));
}

struct InstalledCase {
    const char* exe;
    bool installed;
};

// Only the path the program runs from decides, against the folders installed
// software lives in: nothing of the package manager's own records is read.
TEST(InstalledCopy, TheProgramsPathAgainstTheInstallFolders) {
    InstalledLocations where;
    where.roots = {"/usr", "/opt/", "/home/ana/.local", "/srv/lumaret", "relative/prefix", "/"};
    const InstalledCase cases[] = {
        {"/usr/bin/lumaret-web", true},
        {"/usr/local/bin/lumaret-web", true},
        {"/opt/Lumaret Web/lumaret-web", true},
        {"/opt/lumaret-web", true},
        {"/usr//bin/./lumaret-web", true},
        {"/home/ana/.local/bin/lumaret-web", true},
        {"/srv/lumaret/lumaret-web", true},
        {"/srv/lumaret/bin/../lumaret-web", true},
        {"/usr2/bin/lumaret-web", false},
        {"/optional/lumaret-web", false},
        {"/home/ana/.localx/bin/lumaret-web", false},
        {"/home/ana/apps/lumaret-web", false},
        {"/usr/../home/ana/apps/lumaret-web", false},
        {"/srv/lumaret-web", false},
        {"/srv/lumaretx/lumaret-web", false},
        {"relative/prefix/bin/lumaret-web", false},
        {"usr/bin/lumaret-web", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_installed_copy(c.exe, where), c.installed) << c.exe;
    }
}

TEST(InstalledCopy, TheSystemListHasTheUsualFolders) {
    const InstalledLocations where = system_install_locations();
    EXPECT_TRUE(is_installed_copy("/usr/bin/lumaret-web", where));
    EXPECT_TRUE(is_installed_copy("/opt/lumaret-web/lumaret-web", where));
    EXPECT_FALSE(is_installed_copy("/home/ana/Lumaret Web/lumaret-web", where));
}

// Even a folder root may write into, with a "data" folder already beside the
// program, gives way to the user's folder.
TEST_F(DataFolderTest, InstalledCopyNeverRunsPortable) {
    InstalledLocations where;
    where.roots = {tmp / "usr"};
    install_at("usr/bin");
    EXPECT_EQ(choose_data_folder(machine, where), user_folder());
    EXPECT_FALSE(fs::exists(exe_folder / "data"));
    EXPECT_FALSE(fs::exists(exe_folder / ".lumaret_write_test"));

    write_file(exe_folder / "data" / "config.json", "{\"left\": \"behind\"}");
    EXPECT_EQ(choose_data_folder(machine, where), user_folder());
    EXPECT_EQ(read_file(exe_folder / "data" / "config.json"), "{\"left\": \"behind\"}");
    EXPECT_FALSE(fs::exists(exe_folder / "data" / "profiles"));

    // The same folder, unpacked by a user rather than installed.
    EXPECT_EQ(choose_data_folder(machine, InstalledLocations{}), exe_folder / "data");
}

// What the sidebar is told about updates and where the data goes come from
// the same test of the running program's path.
TEST_F(DataFolderTest, TheRunningProgramIsInstalledExactlyWhenItKeepsNoDataBesideItself) {
    InstalledLocations where;
    where.roots = {tmp / "usr", tmp / "opt"};
    struct Case {
        const char* folder;  // under tmp; empty: the path is unknown
        bool installed;
    };
    const Case cases[] = {
        {"usr/bin", true}, {"opt/Lumaret Web", true}, {"usr2/bin", false}, {"home/ana/apps", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        if (*c.folder) {
            install_at(c.folder);
        } else {
            machine.exe.reset();
            machine.data_dir = tmp / "share";
        }
        EXPECT_EQ(running_installed_copy(machine, where), c.installed);
        if (*c.folder) {
            const fs::path chosen = choose_data_folder(machine, where);
            EXPECT_EQ(chosen, c.installed ? user_folder() : exe_folder / "data");
        }
    }
    machine.exe = "usr/bin/lumaret-web";  // a relative path is never trusted
    EXPECT_FALSE(running_installed_copy(machine, InstalledLocations{{"usr"}}));
}

}  // namespace
}  // namespace lumaret::config
