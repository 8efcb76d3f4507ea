// Long work as jobs: their order against each other, against the events
// that come while one runs, and against the quit.
#include "app/jobs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/backups.h"
#include "app/dispatch.h"
#include "backup/records.h"
#include "backup_test_support.h"
#include "fakes/app_harness.h"
#include "fakes/log_capture.h"
#include "fakes/pushed_state.h"
#include "restore_test_support.h"

namespace lumaret::app {
namespace {

namespace fs = std::filesystem;

// Drives the queue alone on a fake loop. The vector records jobs and events together, so one
// comparison checks their order against each other.
TEST(Jobs, QueuedJobsRunInOrderOneAtATimeEachStepInATaskOfItsOwn) {
    testing::FakeEventLoop loop;
    std::vector<std::string> ran;
    size_t handled = 0;
    JobQueue queue(loop, [&](LoopEvent&) {
        ran.push_back("event");
        ++handled;
    });
    // The waiting step stores its continuation here, so the first job stands still until the test
    // calls it. Steps added with then_do go on by themselves.
    Job::Next resume;
    Job first;
    first.then_do([&] { ran.push_back("first 1"); });
    first.then([&](const Job::Next& next) {
        ran.push_back("first waits");
        resume = next;
    });
    first.then_do([&] { ran.push_back("first 2"); });
    Job second;
    second.then_do([&] { ran.push_back("second"); });
    queue.enqueue(std::move(first));
    queue.enqueue(std::move(second));
    EXPECT_TRUE(ran.empty());  // nothing runs inside the caller
    EXPECT_TRUE(queue.busy());

    loop.run_pending();
    // The loop has nothing left to run, yet "first 2" is missing and the second job has not begun:
    // a waiting step blocks its own job and those behind it.
    EXPECT_EQ(ran, (std::vector<std::string>{"first 1", "first waits"}));
    // An event that comes now is kept until no job runs.
    LoopEvent tick(AppEvent(events::Tick{}));
    // True means that the queue took the event over and will pass it to the handler later; false,
    // as at the end of this test, leaves it to the caller.
    EXPECT_TRUE(queue.hold(tick));
    loop.run_pending();
    EXPECT_EQ(handled, 0u);

    // The answer and a late second one: the job goes on once, in a task of
    // its own.
    resume();
    resume();
    // Still two entries, because resume() does not run the next step inside the call.
    EXPECT_EQ(ran.size(), 2u);
    loop.run_pending();
    // The event comes after "second", not between the jobs: held events wait until the whole queue
    // is empty.
    EXPECT_EQ(ran,
              (std::vector<std::string>{"first 1", "first waits", "first 2", "second", "event"}));
    EXPECT_FALSE(queue.busy());
    LoopEvent later(AppEvent(events::Tick{}));
    EXPECT_FALSE(queue.hold(later));
}

// One workspace floods the queue while a job waits, and a second one sends a single message. The
// bound must cost the noisy workspace its oldest messages and the quiet one nothing.
TEST(Jobs, APagesFloodDuringAJobKeepsItsNewestMessagesWithinTheQueuesBound) {
    testing::FakeEventLoop loop;
    std::vector<std::string> handled;
    JobQueue queue(loop, [&](LoopEvent& event) {
        const auto& message = std::get<events::PageMessage>(std::get<AppEvent>(event));
        handled.push_back(message.id + ":" + message.text);
    });
    Job::Next resume;
    Job job;
    job.then([&](const Job::Next& next) { resume = next; });
    queue.enqueue(std::move(job));
    loop.run_pending();
    testing::LogCapture log;
    // The numbers run from 0 to the bound + 39, so 40 messages of "b" have to go: 0 to 39. The
    // first one kept is number 40, which is flood - kMaxWaitingPageMessages.
    const size_t flood = kMaxWaitingPageMessages + 40;
    for (size_t i = 0; i < flood; ++i) {
        LoopEvent event(AppEvent(events::PageMessage{"b", std::to_string(i)}));
        ASSERT_TRUE(queue.hold(event));
        // The quiet message arrives between numbers 5 and 6 of the flood. Both of these are
        // dropped later, so it ends up at the front.
        if (i == 5) {
            LoopEvent other(AppEvent(events::PageMessage{"a", "quiet"}));
            ASSERT_TRUE(queue.hold(other));
        }
    }
    resume();
    loop.run_pending();
    // One more than the bound, since the message of "a" does not count against the limit of "b".
    ASSERT_EQ(handled.size(), kMaxWaitingPageMessages + 1);
    EXPECT_EQ(handled.front(), "a:quiet");
    EXPECT_EQ(handled[1], "b:" + std::to_string(flood - kMaxWaitingPageMessages));
    EXPECT_EQ(handled.back(), "b:" + std::to_string(flood - 1));
    // Forty messages are dropped but the log says so once, so a flood of messages does not become
    // a flood of log lines.
    EXPECT_EQ(log.count(log::kWorkspaces, "dropping its oldest"), 1u);
}

// Plays the race between an answer and the time limit in both orders. Whichever comes second must
// change nothing, and the job goes on exactly once either way.
TEST(Jobs, AWaitEndsOnceAtTheAnswerOrAtTheTimeoutWhicheverComesFirst) {
    for (const bool answer_first : {true, false}) {
        SCOPED_TRACE(answer_first ? "answered" : "timed out");
        testing::AppHarness h;
        Job::Next answer;
        int timeouts = 0;
        int went_on = 0;
        Job job;
        // The first function starts the wait and receives the continuation to call with the
        // answer; the second runs if the time limit comes first.
        job.then(wait_for(
            h.ctx, platform::Millis{1234}, [&](const Job::Next& answered) { answer = answered; },
            [&] { ++timeouts; }));
        job.then_do([&] { ++went_on; });
        job_queue(h.ctx).enqueue(std::move(job));
        h.loop.run_pending();
        ASSERT_TRUE(answer);
        EXPECT_EQ(h.loop.timer_periods(), std::vector<platform::Millis>{platform::Millis{1234}});
        if (answer_first) {
            answer();
            // Fired before the loop has run the next step: the answer must already have settled
            // the race, or the timeout would be counted too.
            h.loop.fire_timers();
        } else {
            h.loop.fire_timers();
            answer();
        }
        h.loop.fire_timers();
        h.loop.run_pending();
        EXPECT_EQ(went_on, 1);
        EXPECT_EQ(timeouts, answer_first ? 0 : 1);
        EXPECT_TRUE(h.loop.timer_periods().empty());  // the bound is gone
        EXPECT_FALSE(h.ctx.jobs->busy());
    }
}

// A program with "a" and "b" awake and "c" resting, and a faked sidebar whose pushed snapshots can
// be read back. The context points at the dialogs member, so a Fixture must not be moved.
struct Fixture {
    Fixture() {
        sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
        h.ctx.dialogs = &dialogs;
        h.ctx.app.config.settings.default_backup_dir = backups.path().string();
        // "Work c" gets files too although it is never woken, so the backup at quit has something
        // to archive for it.
        for (const char* folder : {"Work a", "Work b", "Work c"}) {
            testing::write_file(h.dir / "profiles" / folder / "EBWebView" / "Local State", "state");
        }
        h.wake("a");
        h.wake("b");
    }
    // Enters through handle_event, so an event sent while a job runs can be held back like a real
    // one.
    void send(AppEvent event) {
        LoopEvent ev(std::move(event));
        handle_event(h.ctx, ev);
    }
    void post(const std::string& text) { send(events::SidebarMessage{text}); }
    // Runs the loop until the job writes its archive or unpacks on the
    // worker, which is left waiting.
    void until_the_worker() {
        // Timers are fired just when the loop alone has not brought the job to the worker, since a
        // job may be waiting on one. The limit of 100 turns makes a stuck job fail the test
        // instead of hanging it.
        for (int turn = 0; turn < 100 && h.workers.pending() == 0; ++turn) {
            h.loop.run_pending();
            if (h.workers.pending() == 0) {
                h.loop.fire_timers();
            }
        }
        ASSERT_EQ(h.workers.pending(), 1u);
    }
    // Views that have closed stay on record, so a folder can have several; the one still alive
    // counts, and null means the workspace has none.
    std::shared_ptr<testing::ViewRecord> live_view(const std::string& folder) const {
        for (const auto& view : h.views.for_dir("/profiles/" + folder + "/")) {
            if (view->alive) {
                return view;
            }
        }
        return nullptr;
    }
    fs::path archive(const std::string& name) const {
        return backups.path() / name / (name + ".zip");
    }
    // Whether the archive is whole: the profile's file is in it.
    bool whole_archive(const std::string& name) const {
        auto zip = backup::testing::read_with_python(archive(name));
        // A zip file keeps its directory at the end, so one that is half written does not open.
        return zip.opened && zip.find("EBWebView/Local State") != nullptr;
    }
    // Lists the message of each pushed snapshot that has a toast, in the order of pushing, so that
    // tests can compare the whole sequence.
    std::vector<std::string> banners() const {
        std::vector<std::string> out;
        for (const auto& s : testing::pushed_snapshots(*sidebar)) {
            if (s["backup_toast"].is_object()) {
                out.push_back(s["backup_toast"]["message"]);
            }
        }
        return out;
    }

    testing::AppHarness h;
    testing::FakeDialogs dialogs;
    std::shared_ptr<testing::ViewRecord> sidebar;
    testing::TempDir backups;
};

TEST(Jobs, ACommandThatComesWhileABackupRunsMeetsTheWorkspaceOnlyOnceItIsDone) {
    struct Case {
        const char* label;
        const char* command;
    };
    // Both commands would collide with the archive if they ran now: the first opens a view on the
    // files being read, the second deletes them.
    const Case cases[] = {
        {"switch", R"({"action":"switch","id":"b"})"},
        {"delete with data", R"({"action":"delete_account","id":"b","delete_data":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.post(R"({"action":"backup_account","id":"b"})");
        f.until_the_worker();
        ASSERT_FALSE(f.live_view("Work b"));  // let go for the archive

        f.post(c.command);
        f.h.loop.run_pending();
        // Nothing touched the workspace while its files are being read.
        EXPECT_FALSE(f.live_view("Work b"));
        EXPECT_EQ(f.h.ctx.app.config.active_account_id, "a");
        EXPECT_EQ(f.h.ctx.app.config.accounts.size(), 3u);
        EXPECT_TRUE(fs::exists(f.h.dir / "profiles" / "Work b" / "EBWebView"));

        // Lets the worker finish; the held command then runs, and its effect is checked below.
        f.h.run_jobs();
        EXPECT_TRUE(f.whole_archive("Work b"));
        ASSERT_FALSE(f.banners().empty());
        EXPECT_EQ(f.banners().front(), "Backed up \"Work b\" (2 files, 0 items)");
        if (std::string(c.label) == "switch") {
            EXPECT_EQ(f.h.ctx.app.config.active_account_id, "b");
            ASSERT_TRUE(f.live_view("Work b"));
            EXPECT_TRUE(f.live_view("Work b")->visible);
        } else {
            EXPECT_EQ(f.h.ctx.app.config.accounts.size(), 2u);
            EXPECT_FALSE(fs::exists(f.h.dir / "profiles" / "Work b"));
        }
    }
}

TEST(Jobs, TwoBackupsQueuedRunOneAfterTheOther) {
    Fixture f;
    // Queued straight away, not through events that wait for the first.
    cmd_backup_workspace(f.h.ctx, "b");
    cmd_backup_workspace(f.h.ctx, "a");
    f.until_the_worker();
    // The second has not begun: its view still runs.
    EXPECT_TRUE(f.live_view("Work a"));
    EXPECT_FALSE(fs::exists(f.archive("Work a")));
    f.h.run_jobs();
    EXPECT_EQ(f.banners(), (std::vector<std::string>{"Backed up \"Work b\" (2 files, 0 items)",
                                                     "Backed up \"Work a\" (2 files, 0 items)"}));
    EXPECT_TRUE(f.whole_archive("Work a"));
    // Both views are back, although each was let go while its own files were archived.
    EXPECT_TRUE(f.live_view("Work a"));
    EXPECT_TRUE(f.live_view("Work b"));
}

TEST(Jobs, AQuitWhileABackupRunsWaitsForItsEnd) {
    for (const bool auto_backup : {false, true}) {
        SCOPED_TRACE(auto_backup ? "with the backup at quit" : "plain quit");
        Fixture f;
        f.h.ctx.app.config.settings.auto_backup_on_exit = auto_backup;
        testing::LogCapture log;
        f.post(R"({"action":"backup_account","id":"b"})");
        f.until_the_worker();

        f.send(events::Menu{"tray_quit"});
        f.h.loop.run_pending();
        // The quit is held like other events, so neither the loop nor the exit code has noticed it
        // yet.
        EXPECT_FALSE(f.h.loop.quit_called());
        EXPECT_FALSE(f.h.ctx.exit_code);

        f.h.run_jobs();
        EXPECT_TRUE(f.h.loop.quit_called());
        EXPECT_EQ(f.h.ctx.exit_code, 0);
        EXPECT_TRUE(f.whole_archive("Work b"));
        EXPECT_EQ(f.banners().back(), "Backed up \"Work b\" (2 files, 0 items)");
        // Nobody asked for a backup of "c", so its archive can come from the backup at quit alone.
        EXPECT_EQ(fs::exists(f.archive("Work c")), auto_backup);
        // The count is three because the backup at quit takes "b" again, though it was just backed
        // up by hand.
        EXPECT_EQ(log.count(log::kBackup, "Backed up 3 workspaces at quit"), auto_backup ? 1u : 0u);
    }
}

TEST(Jobs, TheChoosersAnswerContinuesTheRestoreAndWhatCameMeanwhileFollows) {
    Fixture f;
    const fs::path picked = f.backups.path() / "picked.zip";
    // The entry says "restored" where the fixture wrote "state", so the file's content tells
    // whether the restore took place.
    backup::testing::write_backup(
        picked, {{"account_meta.json",
                  backup::metadata_to_json(backup::testing::sample_metadata("b", "Work b"))},
                 {"EBWebView/Local State", "restored"}});
    f.post(R"({"action":"restore_account","id":"b","choose_file":true})");
    f.h.loop.run_pending();
    ASSERT_TRUE(f.dialogs.pending);
    EXPECT_TRUE(f.live_view("Work b"));  // nothing let go before the answer

    // A backup asked for while the chooser is open starts after the restore.
    f.post(R"({"action":"backup_account","id":"a"})");
    f.h.loop.run_pending();
    EXPECT_TRUE(f.live_view("Work a"));
    EXPECT_FALSE(fs::exists(f.archive("Work a")));

    f.dialogs.answer(picked);
    f.h.run_jobs();
    EXPECT_EQ(testing::read_file(f.h.dir / "profiles" / "Work b" / "EBWebView" / "Local State"),
              "restored");
    // The picked archive has two entries but the banner says 1: the metadata is not counted as a
    // restored file.
    EXPECT_EQ(f.banners(), (std::vector<std::string>{"Restored \"Work b\" (1 files)",
                                                     "Backed up \"Work a\" (2 files, 0 items)"}));
    EXPECT_TRUE(f.whole_archive("Work a"));
}

}  // namespace
}  // namespace lumaret::app
