/*
 * Checks which cloud storage folders are found on a machine, in which order and under which
 * labels. Each test builds real directories in a temporary tree, and a fake machine points its
 * home, configuration folder and environment variables into that tree. Discovery then runs once
 * the folders are in place, and its result is compared as an ordered list. The reader of the
 * Nextcloud client's configuration text is also tested directly.
 */
#include "backup/cloud_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fakes.h"

namespace lumaret::backup {
namespace {
namespace fs = std::filesystem;

struct FakeHome {
    testing::TempDir dir;
    testing::FakeMachine machine;
    FakeHome() {
        machine.home = dir / "home";
        machine.config_dir = dir / "home" / ".config";
        // Only the home folder exists from the start. The configuration folder is just a path
        // until a test creates something in it.
        fs::create_directories(*machine.home);
    }
    // The path is relative to the temporary root and not to the home folder, so "home/Dropbox"
    // lies inside the home and "od-work" beside it.
    fs::path mk(const fs::path& rel) {
        fs::create_directories(dir / rel);
        return dir / rel;
    }
    std::vector<CloudLocation> discover() {
        // The two roots stand for places where drives are mounted. Several tests never create
        // them, so discovery has to cope with missing roots.
        return discover_cloud_locations(machine, {dir / "media", dir / "run-media"});
    }
};

struct Expected {
    std::string provider;
    std::string label;
    fs::path folder;
};

void expect_list(const std::vector<CloudLocation>& got, const std::vector<Expected>& want) {
    // Fatal, so that the loop never indexes past the end of a shorter result.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].provider, want[i].provider) << i;
        EXPECT_EQ(got[i].label, want[i].label) << i;
        EXPECT_EQ(got[i].path, want[i].folder / "LumaretWeb_Backup") << i;
    }
}

TEST(CloudFolders, NoClientsGiveAnEmptyList) {
    FakeHome h;
    h.mk("home/Documents");
    h.mk("media/USB/Photos");
    EXPECT_TRUE(h.discover().empty());
}

TEST(CloudFolders, EveryProviderInDiscoveryOrder) {
    // Drives under the mount roots come first, in the order the roots are passed, and carry their
    // path in the label because several can be present at once. The folder named by
    // OneDriveCommercial gets the label "OneDrive Work" and comes before the home folder's
    // OneDrive.
    FakeHome h;
    auto usb_drive = h.mk("media/GDRIVE/My Drive");
    auto usb_vi = h.mk("media/GDRIVE/Drive của tôi");
    auto other = h.mk("run-media/Other/My Drive");
    auto gdrive = h.mk("home/Google Drive");
    auto work = h.mk("od-work");
    h.machine.environment["OneDriveCommercial"] = work.string();
    auto onedrive = h.mk("home/OneDrive");
    auto dropbox = h.mk("home/Dropbox");
    auto nextcloud = h.mk("home/Nextcloud");
    expect_list(h.discover(),
                {
                    {"Google Drive", "Google Drive (" + usb_drive.string() + ")", usb_drive},
                    {"Google Drive", "Google Drive (" + usb_vi.string() + ")", usb_vi},
                    {"Google Drive", "Google Drive (" + other.string() + ")", other},
                    {"Google Drive", "Google Drive", gdrive},
                    {"OneDrive", "OneDrive Work", work},
                    {"OneDrive", "OneDrive", onedrive},
                    {"Dropbox", "Dropbox", dropbox},
                    {"Nextcloud", "Nextcloud", nextcloud},
                });
}

TEST(CloudFolders, PathsEqualBeforeCaseAreListedOnceFirstWins) {
    FakeHome h;
    // The two names differ only in case, including the letter Ö, so folding ASCII letters alone
    // would list both. The folder from OneDrive wins over the one from OneDriveConsumer.
    auto one = h.mk("ÖneDrive");
    h.mk("öNEDRIVE");
    h.machine.environment["OneDrive"] = one.string();
    h.machine.environment["OneDriveConsumer"] = (h.dir / "öNEDRIVE").string();
    expect_list(h.discover(), {{"OneDrive", "OneDrive", one}});
}

TEST(CloudFolders, MissingFoldersAndUnsetVariablesContributeNothing) {
    FakeHome h;
    h.machine.environment["OneDrive"] = (h.dir / "gone").string();
    h.machine.environment["OneDriveConsumer"] = "";
    // The Dropbox folder made below does exist on disk, but without a home path there is nowhere
    // to look for it.
    h.machine.home.reset();
    h.machine.config_dir.reset();
    h.mk("home/Dropbox");
    EXPECT_TRUE(h.discover().empty());
    // A file is not a folder.
    FakeHome f;
    testing::write_file(f.dir / "home" / "Dropbox", "x");
    EXPECT_TRUE(f.discover().empty());
}

TEST(CloudFolders, NextcloudFolderComesFromTheClientConfigurationElseTheHomeFolder) {
    FakeHome h;
    // The first configured folder does not exist and is passed over; the second does, and is
    // listed without its closing slash and carriage return. Because the configuration gave a
    // usable folder, home/Nextcloud is left out.
    auto synced = h.mk("sync/cloud");
    h.mk("home/Nextcloud");
    h.mk("home/.config/Nextcloud");
    testing::write_file(h.dir / "home/.config/Nextcloud/nextcloud.cfg",
                        "[General]\nlocalPath=ignored-no\n[Accounts]\n0\\Folders\\1\\localPath=" +
                            (h.dir / "missing").string() + "/\n0\\Folders\\2\\localPath=" +
                            synced.string() + "/\r\n0\\Folders\\2\\paused=false\n");
    expect_list(h.discover(), {{"Nextcloud", "Nextcloud", synced}});

    FakeHome plain;
    auto home_nc = plain.mk("home/Nextcloud");
    expect_list(plain.discover(), {{"Nextcloud", "Nextcloud", home_nc}});
}

TEST(CloudFolders, NextcloudKeysAreReadByTheirLastComponent) {
    // Two of the five lines count. A longer key, a line without an equals sign and an empty value
    // are skipped, while spaces around the key and value are trimmed. The closing slash must go
    // too, because paths with and without it compare unequal.
    auto paths = nextcloud_local_paths(
        "0\\Folders\\1\\localPath=/home/u/Nextcloud/\nlocalPathX=/no\n 1\\Folders\\1\\localPath = "
        "/data/nc \nnoequals\n0\\Folders\\3\\localPath=\n");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], fs::path("/home/u/Nextcloud"));
    EXPECT_EQ(paths[1], fs::path("/data/nc"));
}

}  // namespace
}  // namespace lumaret::backup
