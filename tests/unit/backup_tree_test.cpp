#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/tree_walk.h"
#include "backup_test_support.h"
#include "fakes/fakes.h"
#include "fakes/log_capture.h"

namespace lumaret::backup {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::LogCapture;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;

// Keeps the order of the walk, so comparing the result also checks the order unless the test sorts
// it first.
std::vector<std::string> entry_names(const std::vector<SourceFile>& files) {
    std::vector<std::string> names;
    for (const SourceFile& f : files) {
        names.push_back(f.entry_name);
    }
    return names;
}

TEST(BackupTree, LeavesOutCachesLocksAndTemporaryFiles) {
    TempDir dir;
    const fs::path root = dir / "EBWebView";
    for (const char* rel : {"Default/Cache/data_0", "Default/Code Cache/js/index", "Default/LOCK",
                            "Default/Session.tmp", "Default/Service Worker/CacheStorage/x",
                            "Default/Service Worker/Database/CURRENT"}) {
        write_file(root / rel, "x");
    }
    auto files = list_tree(root);
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(entry_names(*files),
              std::vector<std::string>{"EBWebView/Default/Service Worker/Database/CURRENT"});
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().path, root / "Default/Service Worker/Database/CURRENT");
}

// The order a depth-first walk in listing order gives, from the file
// system's own listing.
void listing_order(const fs::path& folder, const std::string& rel, std::vector<std::string>& out) {
    // The order of a directory listing is unspecified, so the expected names cannot be written out
    // in the test. This relies on two listings of an unchanged folder giving the same order. A
    // subfolder is walked at the moment it is met, before its later siblings.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const std::string child = rel.empty() ? name : rel + "/" + name;
        if (entry.is_directory()) {
            listing_order(entry.path(), child, out);
        } else {
            out.push_back("EBWebView/" + child);
        }
    }
}

TEST(BackupTree, WalksDepthFirstInListingOrderWithSizes) {
    TempDir dir;
    const fs::path root = dir / "EBWebView";
    for (const char* rel :
         {"Local State", "Default/Preferences", "Default/storage/a/1", "Default/storage/a/2",
          "Default/storage/b", "z", "Default/IndexedDB/x", "empty.dat"}) {
        // Each file is as long as its own relative path, so sizes vary: "z" holds 1 byte and
        // "empty.dat" holds 9. A size taken from the wrong file is then likely to show.
        write_file(root / rel, std::string(std::string_view(rel).size(), 'x'));
    }
    // Has no files, so it must add nothing to the list; listing_order gives it no entry either.
    fs::create_directories(root / "Default/empty folder");
    auto files = list_tree(root);
    ASSERT_TRUE(files.ok());
    std::vector<std::string> expected;
    listing_order(root, "", expected);
    EXPECT_EQ(entry_names(*files), expected);
    for (const SourceFile& f : *files) {
        EXPECT_EQ(f.size, fs::file_size(f.path)) << f.entry_name;
    }
}

TEST(BackupTree, KeepsNamesThatAreNotUtf8AsTheyAre) {
    TempDir dir;
    const fs::path root = dir / "EBWebView";
    write_file(root / "Tệp.txt", "a");
    // The file f is absent from the expected names because its folder Cache is left out, even
    // below a folder whose name is not UTF-8.
    write_file(root / "\xff\xfe" / "Cache" / "f", "b");  // a folder not UTF-8, walked
    write_file(root / "\xfe.tmp", "c");                  // not UTF-8: never excluded
    auto files = list_tree(root);
    ASSERT_TRUE(files.ok());
    auto names = entry_names(*files);
    // Listing order is up to the file system, so the names are sorted before comparing. Strings
    // compare as unsigned bytes, which puts T (0x54) before 0xFE.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"EBWebView/Tệp.txt", "EBWebView/\xfe.tmp"}));
}

TEST(BackupTree, FollowsNoLinkAndWalksEveryFolderOnce) {
    TempDir dir;
    const fs::path root = dir / "EBWebView";
    write_file(root / "Default/Cookies", "c");
    write_file(root / "Default/Cache/secret", "s");
    write_file(dir / "outside/private.key", "k");
    // Following this link would lead back into the root again and again. The others would add
    // files from outside, bring back an excluded folder, or list Cookies a second time.
    fs::create_directory_symlink(root, root / "Default/loop");                  // to an ancestor
    fs::create_directory_symlink(dir / "outside", root / "Default/elsewhere");  // out of the tree
    fs::create_symlink(dir / "outside/private.key", root / "key");          // file out of the tree
    fs::create_directory_symlink(root / "Default/Cache", root / "cached");  // an excluded folder
    fs::create_symlink(root / "Default/Cookies", root / "Cookies again");   // inside
    fs::create_symlink(dir / "nothing", root / "dangling");
    // Must exist before the walk so that it sees the messages the walk logs.
    LogCapture log;
    auto files = list_tree(root);
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(entry_names(*files), std::vector<std::string>{"EBWebView/Default/Cookies"});
    // A skipped link is not silent: one message has to name it, and the dangling link is no
    // exception.
    for (const char* link : {"loop", "elsewhere", "key", "cached", "Cookies again", "dangling"}) {
        EXPECT_EQ(log.count(log::kBackup, std::string(link)), 1u) << link;
    }
}

// Only links below the root are refused; a profile folder that was moved and linked back must
// still be found. The link and its target are both called EBWebView, so this test does not settle
// which of the two gives the entry names their prefix.
TEST(BackupTree, RootMayBeALink) {
    TempDir dir;
    write_file(dir / "moved/EBWebView/Local State", "{}");
    fs::create_directory_symlink(dir / "moved/EBWebView", dir / "EBWebView");
    auto files = list_tree(dir / "EBWebView");
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(entry_names(*files), std::vector<std::string>{"EBWebView/Local State"});
}

TEST(BackupTree, BindMountLoopIsWalkedOnce) {
    if (!testing::private_mount_namespace()) {
        GTEST_SKIP() << "needs a private mount namespace (root) for a bind mount";
    }
    TempDir dir;
    const fs::path root = dir / "EBWebView";
    write_file(root / "Default/Cookies", "c");
    fs::create_directories(root / "Default/again");
    // A bind mount is an ordinary folder to the walk, not a link, so the link rule does not catch
    // it. Without a check for folders already visited, the same file would appear again as
    // EBWebView/Default/again/Default/Cookies.
    ASSERT_EQ(::mount(root.c_str(), (root / "Default/again").c_str(), nullptr, MS_BIND, nullptr),
              0);
    // The unmount follows directly, before the assertions: a failed ASSERT returns at once and
    // would leave the mount in place while dir is destroyed.
    auto files = list_tree(root);
    ::umount((root / "Default/again").c_str());
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(entry_names(*files), std::vector<std::string>{"EBWebView/Default/Cookies"});
}

// A root that is a plain file is an error and is not returned as a single entry. The message
// carries the full path and the system's reason, which tells the two failures apart.
TEST(BackupTree, FolderThatCannotBeListedEndsTheWalk) {
    TempDir dir;
    write_file(dir / "EBWebView", "not a folder");
    auto files = list_tree(dir / "EBWebView");
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error(),
              "Could not read directory " + (dir / "EBWebView").string() + ": Not a directory");
    auto missing = list_tree(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Could not read directory " + (dir / "missing").string() +
                                   ": No such file or directory");
}

}  // namespace
}  // namespace lumaret::backup
