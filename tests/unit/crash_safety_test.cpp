// Crash safety of a restore: what a power cut, unlike a kill, would show.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "backup/restore.h"
#include "fakes/fakes.h"
#include "restore_test_support.h"
#include "util/file_steps.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;

using Tree = std::map<std::string, std::string>;

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(engine() & 0xFF);
    }
    return out;
}

// The picture (see backup::testing::picture) of a tree of these files.
Tree with_folders(const Tree& files) {
    Tree out = files;
    for (const auto& [rel, bytes] : files) {
        for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) {
            out[p.string()] = "<dir>";
        }
    }
    return out;
}

void write_tree(const fs::path& root, const Tree& files) {
    std::error_code ec;
    fs::remove_all(root, ec);
    for (const auto& [rel, bytes] : files) {
        write_file(root / rel, bytes);
    }
}

// State 0 is the session before any restore; state k the tree of archive k.
// Trees differ in their names as well as their bytes.
Tree restore_tree(int k) {
    Tree tree = {
        {"Local State", "state " + std::to_string(k)},
        {"Default/Preferences", random_bytes(size_t{200} << 10, 100 + k)},
    };
    tree["Default/Only in " + std::to_string(k)] = std::to_string(k);
    return tree;
}

// What a power cut, unlike a kill, would show: the staged files must reach
// the disk before the live tree goes aside, and the new tree's name before
// the old tree is removed, or the profile could come back with the new
// names over data never written, or with no tree at all.
TEST(CrashSafety, ARestoreFlushesTheNewTreeBeforeTheOldOneGoesAside) {
    TempDir dir;
    const fs::path profile = dir / "profiles/Alpha";
    write_tree(profile / "EBWebView", restore_tree(0));
    std::vector<backup::testing::Named> entries;
    for (const auto& [rel, bytes] : restore_tree(1)) {
        entries.push_back({"EBWebView/" + rel, bytes});
    }
    backup::testing::write_backup(dir / "in.zip", entries);

    std::vector<std::string> steps;
    const auto in_profile = [&](const fs::path& path) {
        return path == profile ? std::string("profile") : fs::relative(path, profile).string();
    };
    backup::RestoreSeams seams;  // durable, as the program restores
    seams.rename = [&](const fs::path& from, const fs::path& to) {
        const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        steps.push_back("move " + in_profile(from) + " to " + in_profile(to));
        return err;
    };
    seams.after_step = [&](FileStep step, const fs::path& path) {
        if (step != FileStep::Renamed) {
            steps.push_back(std::string(file_step_name(step)) + " " + in_profile(path));
        }
    };
    auto restored = backup::restore_archive_into(dir / "in.zip", profile, seams);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "flushed _restore_staging/EBWebView",
                         "move EBWebView to EBWebView._old",
                         "move _restore_staging/EBWebView to EBWebView",
                         "folder flushed profile",
                         "removed EBWebView._old",
                     }));
    EXPECT_EQ(backup::testing::picture(profile / "EBWebView"), with_folders(restore_tree(1)));
}

}  // namespace
}  // namespace lumaret
