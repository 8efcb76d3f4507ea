// The update commands end to end over fakes: the sidebar's message, the
// worker (run by the test), its one posted result and what the dispatcher
// makes of it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/commands.h"
#include "app/dispatch.h"
#include "config/json.h"
#include "fakes/app_harness.h"
#include "fakes/log_capture.h"
#include "updater/download.h"
#include "updater/install.h"

namespace lumaret::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpClient;

// Drives the sidebar's check_update and install_update messages through handle_event and reads
// back what the page was told. Fixture wires a fake web view, tray, HTTP client, launcher and
// worker list to one event queue. post() hands a message to the dispatcher at once, so a test can
// look at the state before the worker has run. finish_workers() then runs the worker and delivers
// its posted result through the queue to the same dispatcher. last_state() decodes the latest
// script pushed to the sidebar, so it needs at least one push before it.
constexpr const char* kBase = "https://updates.example";

std::string manifest(const std::string& version, const std::string& digest) {
    return R"({"apps":[{"id":"lumaret-web","name":"Lumaret Web","version":")" + version +
           R"(","whatsNew":"Faster","apkUrl":"/dl/lumaret-web","sha256":")" + digest + "\"}]}";
}

// An executable large enough to pass the size floor.
std::string elf_bytes() {
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the E of ELF would become part of the escape. The length 4 covers the byte 0x7f
    // and the three letters.
    std::string bytes(
        "\x7f"
        "ELF",
        4);
    // Makes 4 + 5000 = 5004 bytes, the size the install test later finds among the script's
    // arguments.
    bytes.append(5000, 'x');
    return bytes;
}

// The harness is declared first because the queue is built on its loop; members are destroyed in
// reverse order, so the loop outlives the fixture's hold on the queue. The handler captures this,
// so a Fixture must stay where it was built.
struct Fixture {
    testing::AppHarness h;
    std::shared_ptr<testing::ViewRecord> sidebar = std::make_shared<testing::ViewRecord>();
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(h.loop);
    testing::FakeTray* tray = nullptr;
    // Outlives the tray.
    std::shared_ptr<bool> tray_removed;

    Fixture() {
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
        h.deployment.update_base_url = kBase;
        // Results posted by workers end in the same handle_event that post() calls directly, so
        // both routes act on one context.
        queue->set_handler([this](LoopEvent& e) { handle_event(h.ctx, e); });
        h.ctx.proxy = EventProxy(queue);
        auto t = std::make_unique<testing::FakeTray>();
        tray = t.get();
        // The flag has to be taken before the tray is moved into the context. It is shared, so a
        // test can still read it after the program has destroyed the tray.
        tray_removed = t->removed_flag;
        h.ctx.app.tray = std::move(t);
        fs::create_directories(h.dir / "app");
        fs::create_directories(h.dir / "run");
        // The program and the runtime folder get separate directories, so a test can tell the copy
        // beside the program from the staged download.
        h.machine.exe = h.dir / "app" / "lumaret-web";
        h.machine.runtime = h.dir / "run";
        h.machine.tmp = h.dir.path();
        // Tests of refused installs compare the program with this text to show it was not touched.
        testing::write_file(*h.machine.exe, "old");
    }
    // Closing comes before the members go, so nothing reaches the handler, and through it this,
    // during destruction.
    ~Fixture() { queue->close(); }

    // Goes past the queue and runs the dispatcher before returning; flags and pushes can be
    // checked on the next line while the worker is still pending.
    void post(const std::string& text) {
        LoopEvent e(AppEvent(events::SidebarMessage{text}));
        handle_event(h.ctx, e);
    }
    // Runs the started workers and delivers what they posted.
    void finish_workers() {
        // The order matters: the workers put their results in the loop while they run, and
        // run_pending then hands these to the handler. The other way round, the results would stay
        // queued.
        h.workers.run_all();
        h.loop.run_pending();
    }
    // Cuts the JSON out of the newest script: from window.__renderState({"a":1}) it parses
    // {"a":1}. The search for the closing bracket starts from the end, because texts inside the
    // JSON may hold brackets themselves, as the SHA-256 message does.
    nlohmann::json last_state() const {
        const std::string& script = sidebar->scripts.back();
        const std::string open = "window.__renderState(";
        auto start = script.find(open) + open.size();
        return nlohmann::json::parse(script.substr(start, script.rfind(')') - start));
    }
    // Puts an offer in place without running a check. The digest is the caller's choice: the hash
    // of the bytes the fake server sends lets the install go on, another one makes it fail.
    void offer(const std::string& digest) {
        h.ctx.app.update_info = updater::UpdateInfo{
            "2.1.0",       0,      "Faster", std::string(kBase) + "/dl/lumaret-web",
            "lumaret-web", "5 KB", digest};
    }
};

// Each row is run as a manual or an automatic check. Both kinds keep an offer and set the failure
// flag alike; they differ in the banner, and in the log line some automatic failures leave.
TEST(UpdateCommands, AManualCheckShowsItsBannerAnAutomaticOneNone) {
    const std::string digest = std::string(64, 'a');
    struct Case {
        const char* label;
        platform::HttpResponse response;
        std::string base;
        bool manual;
        nlohmann::json banner;  // null: none
        bool offered;
        size_t logged = 0;    // lines about an automatic check that failed
        bool failed = false;  // the status line says so until a check succeeds
    };
    // Against the running program, 2.0.0 counts as up to date and 2.1.0 as an offer. Rows that
    // leave out the last two fields expect no log line and no failure flag.
    const std::vector<Case> cases = {
        {"up to date, manual",
         FakeHttpClient::body(manifest("2.0.0", digest)),
         kBase,
         true,
         {{"message", "Lumaret Web v2.0.0 is up to date."}, {"ok", true}},
         false},
        {"up to date, automatic", FakeHttpClient::body(manifest("2.0.0", digest)), kBase, false,
         nullptr, false},
        {"offer, manual",
         FakeHttpClient::body(manifest("2.1.0", digest)),
         kBase,
         true,
         {{"message", "New version v2.1.0: Faster"}, {"ok", true}},
         true},
        {"offer, automatic", FakeHttpClient::body(manifest("2.1.0", digest)), kBase, false, nullptr,
         true},
        {"server error, manual",
         FakeHttpClient::status(503),
         kBase,
         true,
         {{"message", "Update check failed: Update server returned HTTP 503"}, {"ok", false}},
         false,
         0,
         true},
        {"server error, automatic", FakeHttpClient::status(503), kBase, false, nullptr, false, 1,
         true},
        // The transfer's own line carries the reason; nothing more is logged.
        {"no connection, automatic",
         FakeHttpClient::failed(platform::HttpResponse::Outcome::SendFailed), kBase, false, nullptr,
         false, 0, true},
        {"a bad manifest, automatic", FakeHttpClient::body("{"), kBase, false, nullptr, false, 1,
         true},
        {"no server, manual",
         FakeHttpClient::status(200),
         "",
         true,
         {{"message", "Update check failed: No update server is configured for this build"},
          {"ok", false}},
         false,
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture per row keeps an offer or a failure flag from one row out of the next.
        Fixture f;
        // Replaces the address the constructor set; the last row uses an empty one to stand for a
        // build without a server.
        f.h.deployment.update_base_url = c.base;
        f.h.http.answer = [&](const platform::HttpRequest&) { return c.response; };
        testing::LogCapture log;
        if (c.manual) {
            f.post(R"({"action":"check_update","manual":true})");
            EXPECT_TRUE(f.h.ctx.app.update_checking);
            // The page learns of a manual check from a push made before the worker runs.
            EXPECT_EQ(f.last_state()["update_checking"], true);
        } else {
            // The start-up check: started from its timer, no flag, no push.
            start_update_check(f.h.ctx.services, f.h.ctx.proxy, false);
        }
        // Holds for the row without a server too: that failure also comes back as a worker's
        // result.
        ASSERT_EQ(f.h.workers.pending(), 1u);
        f.finish_workers();
        EXPECT_EQ(log.count(log::kUpdater, "automatic update check failed"), c.logged);
        EXPECT_FALSE(f.h.ctx.app.update_checking);
        auto state = f.last_state();
        // An automatic row expects JSON null here, which is what nullptr in the table turns into.
        EXPECT_EQ(state["backup_toast"], c.banner);
        EXPECT_EQ(state["update_checking"], false);
        EXPECT_EQ(state["update_check_failed"], c.failed);
        ASSERT_EQ(f.h.ctx.app.update_info.has_value(), c.offered);
        if (c.offered) {
            EXPECT_EQ(state["update_info"]["version"], "2.1.0");
            EXPECT_EQ(f.h.ctx.app.update_info->download_url,
                      std::string(kBase) + "/dl/lumaret-web");
        }
        if (!c.base.empty()) {
            ASSERT_EQ(f.h.http.urls().size(), 1u);
            // The request names port 443 although kBase has none, and what follows t= is not
            // fixed, so the test compares just the beginning.
            EXPECT_TRUE(f.h.http.urls()[0].starts_with("https://updates.example:443/apps.json?t="));
        }
    }
}

TEST(UpdateCommands, AFailedCheckIsShownUntilACheckSucceeds) {
    const std::string digest = std::string(64, 'a');
    Fixture f;
    platform::HttpResponse next = FakeHttpClient::status(503);
    // Captures next by reference, so assigning to it later changes what the server answers to the
    // following check.
    f.h.http.answer = [&](const platform::HttpRequest&) { return next; };
    // One whole round: message, worker, result. It returns the failure flag as last pushed to the
    // page.
    auto check = [&] {
        f.post(R"({"action":"check_update","manual":true})");
        f.finish_workers();
        return f.last_state()["update_check_failed"];
    };
    EXPECT_EQ(check(), true);
    // Starting another check does not yet say anything new.
    f.post(R"({"action":"check_update","manual":true})");
    // The push made at the start of a check still carries the old failure: the flag follows
    // results, not attempts.
    EXPECT_EQ(f.last_state()["update_check_failed"], true);
    // This check has to end before the next call, or the new message would be ignored as a second
    // check.
    f.finish_workers();
    next = FakeHttpClient::body(manifest("2.0.0", digest));
    EXPECT_EQ(check(), false);
    next = FakeHttpClient::status(503);
    EXPECT_EQ(check(), true);
    next = FakeHttpClient::body(manifest("2.1.0", digest));
    // Finding an offer clears the failure just as being up to date did above.
    EXPECT_EQ(check(), false);
}

TEST(UpdateCommands, ACheckIsIgnoredWhileOneRunsOrAnUpdateInstalls) {
    Fixture f;
    f.post(R"({"action":"check_update","manual":true})");
    f.post(R"({"action":"check_update","manual":false})");
    // started() still counts a worker after it has run, so 1 here means the second message started
    // none.
    EXPECT_EQ(f.h.workers.started(), 1u);
    f.finish_workers();
    EXPECT_FALSE(f.h.ctx.app.update_checking);

    // Set by hand to stand for a running installation; no install worker exists in this test.
    f.h.ctx.app.update_installing = true;
    size_t pushes = f.sidebar->scripts.size();
    f.post(R"({"action":"check_update","manual":true})");
    EXPECT_EQ(f.h.workers.started(), 1u);
    EXPECT_FALSE(f.h.ctx.app.update_checking);
    // An ignored message does not push a new state either.
    EXPECT_EQ(f.sidebar->scripts.size(), pushes);
}

TEST(UpdateCommands, InstallTwiceStartsOneInstallationThatReplacesAndQuits) {
    Fixture f;
    const std::string bytes = elf_bytes();
    // The offer carries the true hash of what the server sends, so the download passes its check.
    f.offer(updater::sha256_hex(bytes));
    f.h.http.answer = [&](const platform::HttpRequest& r) {
        // Any other address gets 404, so the install succeeds just when it asks for the offered
        // file, with the port written out.
        return r.url == "https://updates.example:443/dl/lumaret-web" ? FakeHttpClient::body(bytes)
                                                                     : FakeHttpClient::status(404);
    };
    f.post(R"({"action":"install_update"})");
    EXPECT_TRUE(f.h.ctx.app.update_installing);
    EXPECT_EQ(f.last_state()["update_installing"], true);
    f.post(R"({"action":"install_update"})");
    // The second message finds the installing flag set and adds no worker.
    EXPECT_EQ(f.h.workers.started(), 1u);

    // The window moves after the install was started and before its result is handled; finding 33
    // in the saved file shows the bounds are read at quit time.
    f.h.window->outer = {33, 44};
    f.finish_workers();
    EXPECT_FALSE(f.h.ctx.app.update_installing);
    ASSERT_EQ(f.h.launcher.launches.size(), 1u);
    const auto& launch = f.h.launcher.launches[0];
    EXPECT_EQ(launch.program, fs::path(updater::kShell));
    // In order: the script, the staged download, the program, the process id, the copy beside the
    // program, its size and its digest. Position matters, since the script is handed plain
    // arguments.
    ASSERT_EQ(launch.args.size(), 7u);
    const fs::path staged = launch.args[1];
    EXPECT_EQ(staged.parent_path(), f.h.dir / "run" / "lumaret-web-update");
    EXPECT_EQ(testing::read_file(staged), bytes);
    EXPECT_EQ(launch.args[2], f.h.machine.exe->string());
    EXPECT_EQ(launch.args[3], std::to_string(updater::current_pid()));
    // The checked copy beside the program, its size and digest.
    const fs::path next = launch.args[4];
    EXPECT_EQ(next.parent_path(), f.h.dir / "app");
    EXPECT_TRUE(next.filename().string().starts_with(updater::kNextPrefix));
    EXPECT_EQ(testing::read_file(next), bytes);
    // The size travels as decimal text, here 5004.
    EXPECT_EQ(launch.args[5], std::to_string(bytes.size()));
    EXPECT_EQ(launch.args[6], updater::sha256_hex(bytes));
    EXPECT_EQ(testing::read_file(launch.args[0]), std::string(updater::apply_script()));

    // Bounds remembered and saved, tray gone, loop ending with 0.
    EXPECT_EQ(f.h.ctx.exit_code, 0);
    EXPECT_TRUE(f.h.loop.quit_called());
    EXPECT_TRUE(*f.tray_removed);
    EXPECT_FALSE(f.h.ctx.app.tray);
    // Reads the file back through the program's own parser, so the saved settings must be valid
    // and not just present.
    auto saved = config::parse_config_json(testing::read_file(f.h.dir / "config.json"));
    ASSERT_TRUE(saved.ok());
    ASSERT_TRUE(saved->settings.window_bounds);
    EXPECT_EQ(saved->settings.window_bounds->x, 33);
}

TEST(UpdateCommands, AFailedInstallationShowsItsTextAndKeepsTheProgramRunning) {
    const std::string bytes = elf_bytes();
    struct Case {
        const char* label;
        std::string digest;
        std::optional<std::string> launch_failure;
        std::string banner;
    };
    // The two rows fail at opposite ends: the first when the download is checked, the second when
    // files are already written and the launcher refuses.
    const std::vector<Case> cases = {
        {"digest differs", std::string(64, 'b'), std::nullopt,
         "SHA-256 verification failed (expected " + std::string(64, 'b') + ", got " +
             updater::sha256_hex(bytes) + ")"},
        {"the script does not start", updater::sha256_hex(bytes), "Permission denied",
         "Could not launch updater script: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.offer(c.digest);
        f.h.launcher.fail_with = c.launch_failure;
        f.h.http.answer = [&](const platform::HttpRequest&) { return FakeHttpClient::body(bytes); };
        f.post(R"({"action":"install_update"})");
        f.finish_workers();
        EXPECT_FALSE(f.h.ctx.app.update_installing);
        EXPECT_EQ(f.last_state()["backup_toast"],
                  (nlohmann::json{{"message", c.banner}, {"ok", false}}));
        // Tests for no exit code at all; a successful install sets it to 0, which would count as a
        // value here.
        EXPECT_FALSE(f.h.ctx.exit_code);
        EXPECT_FALSE(f.h.loop.quit_called());
        EXPECT_FALSE(*f.tray_removed);
        EXPECT_TRUE(f.h.launcher.launches.empty());
        EXPECT_EQ(testing::read_file(*f.h.machine.exe), "old");
        // Nothing of the refused update stays, beside the program or staged.
        EXPECT_EQ(std::distance(fs::directory_iterator(f.h.dir / "app"), {}), 1);
        EXPECT_FALSE(fs::exists(f.h.dir / "run" / "lumaret-web-update"));
        // The offer stays, so the user can try again.
        EXPECT_TRUE(f.h.ctx.app.update_info);
    }
}

// The package manager updates an installed copy: it still checks and keeps
// the offer, but a command to install it (which the page does not offer)
// downloads and starts nothing.
TEST(UpdateCommands, AnInstalledCopyChecksButNeverInstalls) {
    Fixture f;
    f.h.ctx.app.installed_copy = true;
    const std::string bytes = elf_bytes();
    const std::string digest = updater::sha256_hex(bytes);
    f.h.http.answer = [&](const platform::HttpRequest& r) {
        // Tells the two requests apart by path, so the check gets the list and anything else would
        // get the program's bytes.
        return r.url.find("/apps.json?t=") != std::string::npos
                   ? FakeHttpClient::body(manifest("2.1.0", digest))
                   : FakeHttpClient::body(bytes);
    };
    f.post(R"({"action":"check_update","manual":true})");
    f.finish_workers();
    ASSERT_TRUE(f.h.ctx.app.update_info);
    auto state = f.last_state();
    EXPECT_EQ(state["update_info"]["version"], "2.1.0");
    EXPECT_EQ(state["installed_copy"], true);

    // Begins after the check, so the count below covers the install command alone.
    testing::LogCapture log;
    const size_t pushes = f.sidebar->scripts.size();
    const size_t started = f.h.workers.started();
    f.post(R"({"action":"install_update"})");
    EXPECT_EQ(f.h.workers.started(), started);
    // Runs whatever might have been started, so the checks below would notice a late effect.
    f.finish_workers();
    EXPECT_FALSE(f.h.ctx.app.update_installing);
    EXPECT_EQ(f.sidebar->scripts.size(), pushes);
    EXPECT_TRUE(f.h.launcher.launches.empty());
    EXPECT_FALSE(f.h.ctx.exit_code);
    EXPECT_EQ(testing::read_file(*f.h.machine.exe), "old");
    EXPECT_EQ(log.count(log::kUpdater, "updated by the system's package manager"), 1u);
    EXPECT_TRUE(f.h.ctx.app.update_info);
}

TEST(UpdateCommands, InstallWithoutAnOfferDoesNothing) {
    Fixture f;
    f.post(R"({"action":"install_update"})");
    EXPECT_EQ(f.h.workers.started(), 0u);
    EXPECT_FALSE(f.h.ctx.app.update_installing);
    // Not even a state push happens, so last_state() could not be used here.
    EXPECT_TRUE(f.sidebar->scripts.empty());
}

}  // namespace
}  // namespace lumaret::app
