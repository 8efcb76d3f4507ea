#include "backup/pickers.h"

#include <gtest/gtest.h>

#include "app/backups.h"
#include "app/dispatch.h"
#include "fakes/app_harness.h"

namespace lumaret::app {
namespace {

namespace fs = std::filesystem;

TEST(BackupPickers, TheFolderChooserStartsAtThePathElseItsParent) {
    testing::TempDir dir;
    fs::create_directories(dir / "cloud" / "kept");
    struct Case {
        const char* label;
        std::optional<std::string> start;
        std::optional<fs::path> want;
    };
    // The search climbs one level at most: cloud/deleted opens cloud, but gone/deleted has no
    // parent on disk and gives no start. The row with the trailing slash needs the slash removed,
    // because as paths "kept/" and "kept" are not equal.
    const Case cases[] = {
        {"existing folder", (dir / "cloud" / "kept").string(), dir / "cloud" / "kept"},
        {"with a trailing slash", (dir / "cloud" / "kept").string() + "/", dir / "cloud" / "kept"},
        {"last component deleted", (dir / "cloud" / "deleted").string(), dir / "cloud"},
        {"parent gone too", (dir / "gone" / "deleted").string(), std::nullopt},
        {"a file's parent", (dir / "cloud" / "kept" / "file.zip").string(), dir / "cloud" / "kept"},
        {"empty", "", std::nullopt},
        {"none", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto spec = backup::backup_folder_chooser(c.start);
        EXPECT_EQ(spec.kind, platform::ChooserSpec::Kind::Folder) << c.label;
        EXPECT_EQ(spec.title, "Choose Cloud Backup Folder") << c.label;
        EXPECT_EQ(spec.start_folder, c.want) << c.label;
    }
}

TEST(BackupPickers, TheArchiveChooserFiltersZipFilesAndStartsOnlyInAnExistingFolder) {
    testing::TempDir dir;
    auto spec = backup::backup_zip_chooser(dir.path());
    EXPECT_EQ(spec.kind, platform::ChooserSpec::Kind::OpenFile);
    EXPECT_EQ(spec.title, "Select Lumaret Web Backup (.zip)");
    EXPECT_EQ(spec.filter_name, "Lumaret Web Backup");
    EXPECT_EQ(spec.filter_pattern, "*.zip");
    EXPECT_EQ(spec.start_folder, dir.path());
    // Unlike the folder chooser, this one does not fall back to the parent: dir exists, yet
    // dir/missing gives no start folder.
    EXPECT_FALSE(backup::backup_zip_chooser(dir / "missing").start_folder);
    EXPECT_FALSE(backup::backup_zip_chooser(std::nullopt).start_folder);
}

struct PickerFixture {
    PickerFixture() {
        sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
        h.ctx.dialogs = &dialogs;
        fs::create_directories(h.dir / "cloud");
        // Names a folder that does not exist, so the dialog has to open in its parent, cloud.
        h.ctx.app.config.settings.default_backup_dir = (h.dir / "cloud" / "deleted").string();
    }
    void post(const std::string& text) {
        LoopEvent ev(AppEvent(events::SidebarMessage{text}));
        handle_event(h.ctx, ev);
    }
    testing::AppHarness h;
    testing::FakeDialogs dialogs;
    std::shared_ptr<testing::ViewRecord> sidebar;
};

TEST(BackupPickers, APickedFolderGoesIntoThePageFieldAndNothingIsStored) {
    struct Case {
        const char* command;
        const char* setter;
    };
    const Case cases[] = {
        {R"({"action":"pick_default_backup_dir"})", "__setDefaultBackupDir"},
        {R"({"action":"pick_account_backup_dir"})", "__setAccountBackupDir"},
    };
    for (const auto& c : cases) {
        PickerFixture f;
        const auto before = f.h.ctx.app.config;
        // The chooser stays open while the loop goes on; an event that
        // comes meanwhile waits for the answer.
        f.post(c.command);
        f.h.loop.run_pending();
        const bool answered_while_waiting = f.dialogs.pending != nullptr;
        LoopEvent tick(AppEvent(events::Tick{}));
        handle_event(f.h.ctx, tick);
        f.dialogs.answer(fs::path("/media/u/My Drive/Sao lưu \"q\""));
        f.h.run_jobs();
        EXPECT_TRUE(answered_while_waiting) << c.setter;
        ASSERT_EQ(f.dialogs.shown.size(), 1u);
        EXPECT_EQ(f.dialogs.parents[0], f.h.window);
        EXPECT_EQ(f.dialogs.shown[0].title, "Choose Cloud Backup Folder");
        EXPECT_EQ(f.dialogs.shown[0].start_folder, f.h.dir / "cloud");
        ASSERT_EQ(f.sidebar->scripts.size(), 1u);
        EXPECT_EQ(f.sidebar->scripts[0], std::string("window.") + c.setter + " && window." +
                                             c.setter + R"(("/media/u/My Drive/Sao lưu \"q\"");)");
        EXPECT_EQ(f.h.ctx.app.config.settings.default_backup_dir,
                  before.settings.default_backup_dir);
        EXPECT_FALSE(f.h.saved());
    }
}

TEST(BackupPickers, ACancelledOrMissingChooserChangesNothing) {
    for (bool has_dialogs : {true, false}) {
        PickerFixture f;
        if (!has_dialogs) {
            f.h.ctx.dialogs = nullptr;
        }
        f.dialogs.answer_at_once = std::optional<fs::path>{};
        f.post(R"({"action":"pick_default_backup_dir"})");
        f.post(R"({"action":"pick_account_backup_dir"})");
        f.h.run_jobs();
        EXPECT_EQ(f.dialogs.shown.size(), has_dialogs ? 2u : 0u);
        EXPECT_TRUE(f.sidebar->scripts.empty());
        EXPECT_FALSE(f.h.saved());
    }
}

}  // namespace
}  // namespace lumaret::app
