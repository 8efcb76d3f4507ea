// How the running program writes its configuration: a burst of changes is
// written once, a failed write is told once per failure and again when
// writes work, and the quit writes what is left.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "app/window_ops.h"
#include "config/json.h"
#include "config/storage.h"
#include "fakes/app_harness.h"
#include "fakes/log_capture.h"
#include "fakes/pushed_state.h"

namespace lumaret::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hands the event straight to the dispatcher. Timers it starts do not fire here; a test calls
// settle() for that.
void send(testing::AppHarness& h, AppEvent e) {
    LoopEvent ev(std::move(e));
    handle_event(h.ctx, ev);
}

// A harness whose sidebar keeps the snapshots pushed to it.
struct Saving {
    // The context owns the fake view, while its record is shared, so the test can read what was
    // pushed without reaching into the view.
    explicit Saving(size_t accounts = 3) : h(accounts) {
        sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
    }
    fs::path file() const { return h.ctx.app.data_dir / config::kConfigFile; }
    // The banners pushed so far, in order.
    std::vector<nlohmann::json> banners() const {
        // Counts pushes, not distinct banners: one repeated in a second snapshot would appear
        // twice. The expected sizes of 1 and 2 in the tests therefore also prove that a banner is
        // not sent again.
        std::vector<nlohmann::json> out;
        for (auto& snapshot : testing::pushed_snapshots(*sidebar)) {
            if (snapshot["backup_toast"].is_object()) {
                out.push_back(snapshot["backup_toast"]);
            }
        }
        return out;
    }
    // A failed parse is reported here and yields an empty config, so the caller goes on without
    // reading a missing value.
    config::AppConfig on_disk() const {
        auto parsed = config::parse_config_json(testing::read_file(file()));
        EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
        return parsed.ok() ? *parsed : config::AppConfig{};
    }

    testing::AppHarness h;
    std::shared_ptr<testing::ViewRecord> sidebar;
};

// Every write renames a new file into place, so each gives a new inode.
ino_t inode_of(const fs::path& path) {
    // Returns 0 when the file cannot be looked up, so a test must first make sure that the file
    // exists.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The index counts from zero: 0 is workspace "a", 1 is "b" and 2 is "c".
events::ShortcutPressed alt_digit(size_t index) {
    return events::ShortcutPressed{workspaces::ShortcutMsg{"switch_index", index}};
}

TEST(ConfigSaving, ABurstOfSwitchKeysIsWrittenOnceAndItsEndAtTheQuit) {
    Saving s;
    auto& h = s.h;
    // Puts a first file on disk, so the counting starts from a known inode.
    h.ctx.save_now();
    ino_t last = inode_of(s.file());
    ASSERT_NE(last, 0u);
    size_t writes = 0;
    // Has to run after each step that may write. A replaced file's inode number can be used again,
    // so two writes between two looks might go unnoticed.
    auto count_writes = [&] {
        const ino_t now = inode_of(s.file());
        if (now != last) {
            ++writes;
            last = now;
        }
    };

    // Alt+1 .. Alt+3 held down: 500 switches, the first 250 before the
    // write's delay has passed, the rest after it.
    for (size_t i = 0; i < 500; ++i) {
        send(h, alt_digit(i % 3));
        count_writes();
        if (i == 249) {
            // 250 changes share a single timer; a timer for each change would show up as further
            // entries here.
            EXPECT_EQ(h.loop.timer_periods(), std::vector<platform::Millis>{kSaveDelay});
            h.settle();
            count_writes();
            EXPECT_EQ(s.on_disk().active_account_id, "a");  // 249 % 3 = 0
        }
    }
    // The one write is that of the settle() halfway through. The second run of 250 switches is so
    // far only in memory.
    EXPECT_EQ(writes, 1u) << "nothing is written until the delay has passed";
    EXPECT_EQ(h.ctx.app.config.active_account_id, "b");  // 499 % 3 = 1
    h.settle();
    count_writes();
    EXPECT_EQ(writes, 2u);
    EXPECT_TRUE(h.loop.timer_periods().empty()) << "nothing left to write";
    // Settling again without a change must not write the same state once more.
    h.settle();
    count_writes();
    EXPECT_EQ(writes, 2u);

    // Switching to the workspace on screen writes nothing.
    for (int i = 0; i < 10; ++i) {
        // Index 1 is "b", which has been active since the last of the 500 switches.
        send(h, alt_digit(1));
    }
    EXPECT_TRUE(h.loop.timer_periods().empty());
    h.settle();
    count_writes();
    EXPECT_EQ(writes, 2u);

    // The last change before a quit is on disk when it ends.
    send(h, alt_digit(2));
    // There is no settle() between the switch and the quit, so the save timer is still waiting and
    // the write must come from the quit itself.
    send(h, events::Menu{"tray_quit"});
    count_writes();
    EXPECT_EQ(writes, 3u);
    EXPECT_EQ(s.on_disk().active_account_id, "c");
    // The quit must also drop the waiting timer.
    EXPECT_TRUE(h.loop.timer_periods().empty());
    EXPECT_FALSE(fs::exists(h.ctx.app.data_dir / config::kConfigTempFile));
}

// A folder where writes can be made to fail and to work again.
class Fault {
  public:
    // Faults are held and deleted through this base, and some unmount in their destructor.
    // prepare() comes first, as it stores the folder that start() and end() work on.
    virtual ~Fault() = default;
    // Empty when the fault can be made here; otherwise why not.
    virtual std::string prepare(const fs::path& folder) = 0;
    virtual void start() = 0;
    virtual void end() = 0;
};

// Mounting needs privileges. On failure errno is still that of mount(), and the callers put it
// into their message. The small size lets FullDisk fill the folder within a few blocks.
bool mount_small_tmpfs(const fs::path& folder) {
    fs::create_directories(folder);
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
}

class FullDisk final : public Fault {
  public:
    ~FullDisk() override {
        // A lazy unmount, which succeeds even if a file in the folder is still open. Without a
        // mount there is nothing to undo.
        if (mounted_) {
            (void)::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    std::string prepare(const fs::path& folder) override {
        folder_ = folder;
        mounted_ = mount_small_tmpfs(folder);
        return mounted_ ? "" : std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
    }
    void start() override {
        std::ofstream filler(folder_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Stops at the first block that does not fit, after at most 16 blocks of 4096 bytes in
        // 64k. The flush after each block matters: without it the stream could hold data back and
        // the folder would not be full when start() returns.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    void end() override { fs::remove(folder_ / "filler"); }

  private:
    fs::path folder_;
    bool mounted_ = false;
};

class ReadOnlyFolder final : public Fault {
  public:
    ~ReadOnlyFolder() override {
        if (mounted_) {
            (void)::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    // Root ignores modes: a read-only mount then. Any other user: the mode.
    std::string prepare(const fs::path& folder) override {
        folder_ = folder;
        // Decides which way set() works later, since mounted_ stays false on this path.
        if (::geteuid() != 0) {
            fs::create_directories(folder);
            return "";
        }
        mounted_ = mount_small_tmpfs(folder);
        return mounted_ ? "" : std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
    }
    void start() override { set(true); }
    void end() override { set(false); }

  private:
    // Returns void because ASSERT_EQ needs that. A failed ASSERT leaves this function only, not
    // the test that called it.
    void set(bool read_only) {
        if (mounted_) {
            // A remount changes the flags of the mount in place, so the files in it stay. Leaving
            // out MS_RDONLY makes it writable again.
            const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
            ASSERT_EQ(::mount(nullptr, folder_.c_str(), nullptr, flags, "size=64k"), 0)
                << std::strerror(errno);
        } else {
            // Without the write bit no file can be created or renamed in the folder, but the
            // existing config can still be opened and compared.
            fs::permissions(folder_, read_only ? fs::perms::owner_read | fs::perms::owner_exec
                                               : fs::perms::owner_all);
        }
    }
    fs::path folder_;
    bool mounted_ = false;
};

class TempNameIsAFolder final : public Fault {
  public:
    std::string prepare(const fs::path& folder) override {
        folder_ = folder;
        fs::create_directories(folder);
        return "";
    }
    void start() override {
        // The temporary name is now a folder, so opening it for writing fails with EISDIR. The
        // file inside keeps it from being deleted like an empty folder.
        testing::write_file(folder_ / config::kConfigTempFile / "inside", "x");
    }
    void end() override { fs::remove_all(folder_ / config::kConfigTempFile); }

  private:
    fs::path folder_;
};

TEST(ConfigSaving, AFailedWriteIsToldOncePerFailureAndAgainWhenWritesWork) {
    struct Case {
        const char* what;
        // A function, so a fault comes into being only when its row runs and is gone before the
        // next one.
        std::function<std::unique_ptr<Fault>()> make;
        // The system's own text for the error, looked for in both the banner and the log. The
        // read-only row depends on the user: EROFS for root, who gets a mount, and EACCES for
        // others, who get a changed mode.
        const char* reason;
        const char* language;
        const char* failed_text;
        const char* saved_text;
    };
    const Case cases[] = {
        {"a full disk", [] { return std::make_unique<FullDisk>(); }, std::strerror(ENOSPC), "en",
         "Settings could not be saved: ", "Settings are saved again."},
        {"a read-only data folder", [] { return std::make_unique<ReadOnlyFolder>(); },
         ::geteuid() == 0 ? std::strerror(EROFS) : std::strerror(EACCES), "en",
         "Settings could not be saved: ", "Settings are saved again."},
        {"config.json.tmp as a folder", [] { return std::make_unique<TempNameIsAFolder>(); },
         std::strerror(EISDIR), "vi",
         "Không thể lưu cài đặt: ", "Cài đặt đã được lưu trở lại bình thường."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Saving s;
        auto& h = s.h;
        h.ctx.app.config.settings.language = c.language;
        // A folder below the harness's own, so the fault can mount over it or lock it without
        // touching the rest. It must be set before prepare() and the first save.
        h.ctx.app.data_dir = h.dir / "data";
        // Declared after the harness, so it is destroyed first and its mount is gone before the
        // harness is.
        std::unique_ptr<Fault> fault = c.make();
        if (std::string why = fault->prepare(h.ctx.app.data_dir); !why.empty()) {
            // A machine where the fault cannot be made fails the test visibly, while the other
            // rows still run.
            ADD_FAILURE() << "skipped: " << why;
            continue;
        }
        h.ctx.save_now();
        // The last good file. It is compared with the file after the failure, which must not have
        // touched it.
        const std::string before = testing::read_file(s.file());
        ASSERT_FALSE(before.empty());
        fault->start();
        testing::LogCapture log;

        // The first failed write: told, with the reason; nothing else
        // changes on disk, and no temporary file stays.
        switch_workspace(h.ctx, "b");
        h.settle();
        auto banners = s.banners();
        ASSERT_EQ(banners.size(), 1u);
        EXPECT_EQ(banners[0]["ok"], false);
        const std::string message = banners[0]["message"];
        EXPECT_TRUE(message.starts_with(c.failed_text)) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_EQ(testing::read_file(s.file()), before);
        // Asks for a regular file and not for mere existence, because in the last row a folder of
        // that name is the fault itself.
        EXPECT_FALSE(fs::is_regular_file(h.ctx.app.data_dir / config::kConfigTempFile));
        EXPECT_EQ(log.count(log::kConfig, c.reason), 1u);

        // The same failure again is not told again.
        switch_workspace(h.ctx, "c");
        h.settle();
        EXPECT_EQ(s.banners().size(), 1u);
        EXPECT_EQ(log.count(log::kConfig, c.reason), 1u);
        EXPECT_EQ(h.ctx.app.config.active_account_id, "c") << "memory stays authoritative";

        // Writes work again: told once, and the latest state is on disk.
        fault->end();
        // Ending the fault saves nothing by itself. A new change is made so that a write is tried
        // and its success noticed.
        switch_workspace(h.ctx, "a");
        h.settle();
        banners = s.banners();
        ASSERT_EQ(banners.size(), 2u);
        EXPECT_EQ(banners[1]["ok"], true);
        EXPECT_EQ(banners[1]["message"], c.saved_text);
        EXPECT_EQ(s.on_disk().active_account_id, "a");
        switch_workspace(h.ctx, "b");
        h.settle();
        // A success that follows a success is not told.
        EXPECT_EQ(s.banners().size(), 2u);
        EXPECT_EQ(s.on_disk().active_account_id, "b");
        EXPECT_FALSE(fs::exists(h.ctx.app.data_dir / config::kConfigTempFile));
    }
}

// Uses the fault that needs neither a mount nor a particular user.
TEST(ConfigSaving, AChangeLeftUnwrittenByAFailureIsWrittenByTheQuit) {
    Saving s;
    auto& h = s.h;
    h.ctx.app.data_dir = h.dir / "data";
    TempNameIsAFolder fault;
    ASSERT_EQ(fault.prepare(h.ctx.app.data_dir), "");
    h.ctx.save_now();
    fault.start();
    switch_workspace(h.ctx, "c");
    h.settle();
    // The save of "c" has failed, so the file still names "a" while memory is ahead of it.
    EXPECT_EQ(s.on_disk().active_account_id, "a");
    fault.end();
    // Nothing changes between the failure and the quit, so the failed save must have left the
    // config counted as unsaved. Clearing that mark before the write succeeds would lose "c" here.
    send(h, events::Menu{"tray_quit"});
    EXPECT_EQ(s.on_disk().active_account_id, "c");
}

}  // namespace
}  // namespace lumaret::app
