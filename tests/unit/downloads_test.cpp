// The program's handling of its workspaces' downloads, over fakes: from the
// view's report through the queue to the notification, its buttons, and the
// rests that wait for a download.

#include "app/downloads.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "config/storage.h"
#include "fakes/app_harness.h"
#include "fakes/startup_harness.h"

namespace lumaret::app {
namespace {

using platform::DownloadReport;
using Kind = DownloadReport::Kind;

// One notification as the program asked for it. on_action is kept so that a test can play the
// user's click later; the two show functions without buttons store null there, so it may be called
// just for an entry that came through show_with_actions.
struct Shown {
    std::string tag;
    std::string title;
    std::string body;
    std::vector<platform::NotificationAction> actions;
    std::function<void(const std::string&, const std::string&)> on_action;
};

// Holds a reference to a vector that RunningApp owns, so what was recorded can be read without
// reaching the notifier itself, which the program makes through the factory.
class RecordingNotifier final : public platform::Notifier {
  public:
    explicit RecordingNotifier(std::vector<Shown>& shown) : shown_(shown) {}
    bool available() const override { return true; }
    void show(const std::string& tag, const std::string& title, const std::string& body,
              std::function<void(const std::string&)>) override {
        shown_.push_back(Shown{tag, title, body, {}, nullptr});
    }
    void show_replacing(const std::string&, const std::string& tag, const std::string& title,
                        const std::string& body, std::function<void(const std::string&)>) override {
        // The unnamed first argument is dropped and the entry is appended like the others, so the
        // size of shown counts calls, not the notifications still on screen.
        shown_.push_back(Shown{tag, title, body, {}, nullptr});
    }
    void show_with_actions(
        const std::string& tag, const std::string& title, const std::string& body,
        std::vector<platform::NotificationAction> actions,
        std::function<void(const std::string&, const std::string&)> on_action) override {
        shown_.push_back(Shown{tag, title, body, std::move(actions), std::move(on_action)});
    }

  private:
    std::vector<Shown>& shown_;
};

// The same strings serve as the tag of a workspace's notifications and as the "id" in the
// sidebar's JSON commands.
constexpr const char* kA = "aaaaaaaaaaaa";
constexpr const char* kB = "bbbbbbbbbbbb";

// The whole program over fakes; "a" active, "b" live in the background,
// "c" resting.
struct RunningApp : testing::RunningProgram {
    std::vector<Shown> shown;

    explicit RunningApp(const std::string& language = "en", uint64_t auto_sleep_minutes = 15)
        : RunningProgram(language, auto_sleep_minutes) {
        // Set in the constructor, so it is in place before run(). The lambda captures this, so a
        // RunningApp must stay where it was built.
        platform.notifier_factory = [this] { return std::make_unique<RecordingNotifier>(shown); };
    }

    // Sends the report through the callback that the view was given, then delivers, so
    // expectations right after the call see the outcome. The total is fixed at 1000; a test that
    // needs another size or an unknown one must fill its own report.
    void report(char id, Kind kind, uint64_t download, const std::string& name,
                uint64_t received = 0, const std::string& reason = "") {
        DownloadReport r;
        r.kind = kind;
        r.download = download;
        r.name = name;
        r.path = dir / "Downloads" / name;
        r.received = received;
        r.total = 1000;
        r.reason = reason;
        view(id).callbacks.download(r);
        deliver();
    }
    void sidebar_says(const std::string& json) {
        views.sidebar()->callbacks.message(json);
        deliver();
    }
    // Returns the last script the sidebar was given, whenever that was. A report that sends no new
    // snapshot therefore leaves the older text here.
    std::string last_snapshot() {
        const auto& scripts = views.sidebar()->scripts;
        return scripts.empty() ? "" : scripts.back();
    }
};

// Runs the three possible ends in both languages. The reason goes on a second line of the body for
// a failure, and buttons come with a finished download alone. A fresh program per case is needed
// because the language is fixed at construction and shown must start empty.
TEST(Downloads, AnEndedDownloadIsAnnouncedForItsOwnWorkspaceInBothLanguages) {
    struct Case {
        std::string language;
        char view;
        Kind end;
        std::string reason;
        std::string title;
        std::string body;
        std::vector<std::string> buttons;  // labels
    };
    const std::vector<Case> cases = {
        {"en",
         'a',
         Kind::Finished,
         "",
         "[W-a] Download complete",
         "report.pdf",
         {"Open", "Show in folder"}},
        {"vi", 'b', Kind::Finished, "", "[W-b] Đã tải xong", "report.pdf", {"Mở", "Mở thư mục"}},
        {"en",
         'b',
         Kind::Failed,
         "Connection terminated unexpectedly",
         "[W-b] Download failed",
         "report.pdf\nConnection terminated unexpectedly",
         {}},
        {"vi",
         'a',
         Kind::Failed,
         "No space",
         "[W-a] Tải xuống thất bại",
         "report.pdf\nNo space",
         {}},
        {"en", 'a', Kind::Cancelled, "", "[W-a] Download cancelled", "report.pdf", {}},
        {"vi", 'b', Kind::Cancelled, "", "[W-b] Đã hủy tải xuống", "report.pdf", {}},
    };
    for (const auto& c : cases) {
        RunningApp a(c.language);
        a.run([&] {
            a.report(c.view, Kind::Started, 1, "report.pdf");
            a.report(c.view, Kind::Progress, 1, "report.pdf", 500);
            EXPECT_TRUE(a.shown.empty()) << "nothing before the end";
            a.report(c.view, c.end, 1, "report.pdf", 1000, c.reason);
            // An ASSERT, because the next line indexes the first entry.
            ASSERT_EQ(a.shown.size(), 1u);
            const Shown& s = a.shown[0];
            EXPECT_EQ(s.tag, c.view == 'a' ? kA : kB);
            EXPECT_EQ(s.title, c.title);
            EXPECT_EQ(s.body, c.body);
            // The labels are what the language changes; what the action ids do is checked in the
            // button test below.
            std::vector<std::string> labels;
            for (const auto& action : s.actions) {
                labels.push_back(action.label);
            }
            EXPECT_EQ(labels, c.buttons) << c.title;
        });
    }
}

// The banner area's message in the latest snapshot, or "" when none.
std::string banner_of(const std::string& snapshot) {
    // The opening brace is part of the key, so a toast that is null does not match and the
    // function returns "".
    const std::string key = "\"backup_toast\":{";
    const size_t at = snapshot.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t message = snapshot.find("\"message\":\"", at);
    // Skips the 11 characters of "message":" with its quotes, to land on the first character of
    // the text.
    const size_t start = message + 11;
    // Reads the raw JSON up to the next quote without undoing escapes, so it suits messages that
    // hold no quote or backslash, like the ones compared here.
    return snapshot.substr(start, snapshot.find('"', start) - start);
}

TEST(Downloads, TheBannerAreaShowsDownloadsPastASecondInBothLanguages) {
    struct Case {
        std::string language;
        std::string one;    // one download at 47 %
        std::string two;    // two at once, one of unknown size
        std::string sized;  // two of known size
        std::string end;
    };
    const std::vector<Case> cases = {
        {"en", "Downloading report.pdf: 9.5 / 20.0 MB (47%)", "Downloading 2 files: 10.5 MB",
         "Downloading 2 files: 10.5 / 21.0 MB (50%)", "Downloaded report.pdf"},
        {"vi", "Đang tải report.pdf: 9.5 / 20.0 MB (47%)", "Đang tải 2 tệp: 10.5 MB",
         "Đang tải 2 tệp: 10.5 / 21.0 MB (50%)", "Đã tải xong report.pdf"},
    };
    constexpr uint64_t kMiB = 1024 * 1024;
    for (const auto& c : cases) {
        RunningApp a(c.language);
        a.run([&] {
            // Stands in for report() because this test needs totals in MiB or none at all. It
            // returns the banner of the latest snapshot, which may be older than this report.
            auto progress = [&](char view, uint64_t n, const char* name, uint64_t received,
                                std::optional<uint64_t> total) {
                DownloadReport r;
                r.kind = Kind::Progress;
                r.download = n;
                r.name = name;
                r.received = received;
                r.total = total;
                a.view(view).callbacks.download(r);
                a.deliver();
                return banner_of(a.last_snapshot());
            };
            a.report('a', Kind::Started, 1, "report.pdf");
            // The fake clock moves by half a second twice: at 500 ms the banner is still empty,
            // and at 1000 ms it appears.
            a.clock.advance(std::chrono::milliseconds(500));
            EXPECT_EQ(progress('a', 1, "report.pdf", 5 * kMiB, 20 * kMiB), "") << "too soon";
            a.clock.advance(std::chrono::milliseconds(500));
            // 9.5 of 20 MiB is 47.5 %, shown as 47: the percentage is cut, not rounded.
            EXPECT_EQ(progress('a', 1, "report.pdf", 9 * kMiB + kMiB / 2, 20 * kMiB), c.one);
            // Not again within the period: the snapshot is not sent at all.
            const size_t sent = a.views.sidebar()->scripts.size();
            a.clock.advance(kDownloadShownEvery / 2);
            progress('a', 1, "report.pdf", 10 * kMiB, 20 * kMiB);
            EXPECT_EQ(a.views.sidebar()->scripts.size(), sent);

            // Both workspaces use download number 1, so a number identifies a download just within
            // its own view.
            a.report('b', Kind::Started, 1, "notes.txt");
            a.clock.advance(kDownloadShownAfter);
            // The sum is 10 + 0.5 = 10.5 MB. The 10 comes from the report above that sent no
            // snapshot, so a report held back from the banner still counts. With one size unknown,
            // the total and the percentage are left out.
            EXPECT_EQ(progress('b', 1, "notes.txt", kMiB / 2, std::nullopt), c.two);
            a.clock.advance(kDownloadShownEvery);
            // Now both sizes are known: 20 + 1 = 21 MB, and 10.5 of 21 is 50 %.
            EXPECT_EQ(progress('b', 1, "notes.txt", kMiB / 2, kMiB), c.sized);
            // The first to end leaves the banner to the other's progress; the
            // last says how it ended.
            a.report('b', Kind::Finished, 1, "notes.txt", kMiB);
            // No progress came from "a" since, so the text for two files still stands.
            EXPECT_EQ(banner_of(a.last_snapshot()), c.sized);
            a.report('a', Kind::Finished, 1, "report.pdf", 20 * kMiB);
            EXPECT_EQ(banner_of(a.last_snapshot()), c.end);
            EXPECT_NE(a.last_snapshot().find("\"ok\":true"), std::string::npos);
        });
    }
}

// The file name has a space and Vietnamese letters so that the address handed to the desktop must
// be percent-encoded. "b" stays in the background, which lets the test tell a click that switches
// workspaces from one that does not.
TEST(Downloads, TheButtonsOpenTheFileOrItsFolderAndAFailureLeadsToItsWorkspace) {
    RunningApp a;
    a.run([&] {
        a.report('b', Kind::Started, 1, "Tải về.pdf");
        a.report('b', Kind::Finished, 1, "Tải về.pdf", 1000);
        ASSERT_EQ(a.shown.size(), 1u);
        ASSERT_EQ(a.shown[0].actions.size(), 2u);
        // A copy, so the handler stays usable when later notifications make the vector grow and
        // move its entries.
        const auto on_action = a.shown[0].on_action;
        const std::string downloads = (a.dir / "Downloads").string();
        struct Click {
            std::string action;
            std::string opened;
        };
        // The space becomes %20, and each accented letter becomes its three UTF-8 bytes: "ả" is E1
        // BA A3 and "ề" is E1 BB 81. The directory is joined as it is, so the temporary path must
        // hold nothing that needs encoding. The default action does the same as the second button.
        const std::vector<Click> clicks = {
            {a.shown[0].actions[0].id, "file://" + downloads + "/T%E1%BA%A3i%20v%E1%BB%81.pdf"},
            {a.shown[0].actions[1].id, "folder:" + downloads},
            {platform::kDefaultNotificationAction, "folder:" + downloads},
        };
        for (const auto& click : clicks) {
            // Cleared before the click, so the comparison with a one-element list also proves that
            // nothing else was opened.
            a.desktop.opened.clear();
            on_action(kB, click.action);
            a.deliver();
            EXPECT_EQ(a.desktop.opened, std::vector<std::string>{click.opened}) << click.action;
        }
        a.desktop.opened.clear();
        // An action id that the program did not hand out is ignored.
        on_action(kB, "something else");
        a.deliver();
        EXPECT_TRUE(a.desktop.opened.empty());
        EXPECT_FALSE(a.view('b').visible) << "a finished download's buttons switch nothing";

        a.report('b', Kind::Started, 2, "x.bin");
        a.report('b', Kind::Failed, 2, "x.bin", 10, "broken");
        ASSERT_EQ(a.shown.size(), 2u);
        // A failure shows no buttons but still carries a handler, and the default action leads to
        // the workspace instead of a folder.
        a.shown[1].on_action(kB, platform::kDefaultNotificationAction);
        a.deliver();
        EXPECT_TRUE(a.desktop.opened.empty());
        EXPECT_TRUE(a.view('b').visible) << "shown after the failure's click";
    });
}

// Four ways to put a workspace to rest are tried against two downloads. One download finishes and
// the other fails, which shows that the rest waits for the last of them and that a failure
// releases it just as a success does.
TEST(Downloads, RestingWaitsUntilTheWorkspacesDownloadsEnd) {
    enum class Rest { ByHand, AllBackground, Idle, EndOfKeepAliveWake };
    for (Rest how : {Rest::ByHand, Rest::AllBackground, Rest::Idle, Rest::EndOfKeepAliveWake}) {
        RunningApp a;
        a.run([&] {
            // "b" is live in the background; "c" rests until the wake.
            char w = 'b';
            // This case needs a view that was woken for a while, so it wakes the resting "c" and
            // works on that one instead of "b".
            if (how == Rest::EndOfKeepAliveWake) {
                a.sidebar_says(R"({"action":"keep_alive_now"})");
                w = 'c';
            }
            // Taken once and kept, so the checks below follow this very view and not a later one
            // of the same workspace.
            auto& v = a.view(w);
            ASSERT_TRUE(v.alive);
            a.report(w, Kind::Started, 1, "one.bin");
            a.report(w, Kind::Started, 2, "two.bin");
            auto ask = [&] {
                switch (how) {
                    case Rest::ByHand:
                        a.sidebar_says(std::string(R"({"action":"sleep_account","id":")") + kB +
                                       "\"}");
                        break;
                    case Rest::AllBackground:
                        a.sidebar_says(R"({"action":"sleep_background"})");
                        break;
                    case Rest::Idle:
                    case Rest::EndOfKeepAliveWake:
                        // Sixteen minutes exceed the fixture's default of 15 for the automatic
                        // sleep, and also the 35 seconds that keep_alive_test.cpp expects of a
                        // wake.
                        a.clock.advance(std::chrono::minutes(16));
                        a.loop.fire_timers();  // the tick
                        a.deliver();
                        break;
                }
            };
            ask();
            EXPECT_TRUE(v.alive) << "downloading";
            a.report(w, Kind::Progress, 1, "one.bin", 500);
            a.report(w, Kind::Finished, 1, "one.bin", 1000);
            // The idle case asks again with another 16 minutes and a tick. The other three do not,
            // so their first request must be remembered and carried out when the last download
            // ends.
            if (how == Rest::Idle) {
                ask();
            }
            EXPECT_TRUE(v.alive) << "one still downloading";
            a.report(w, Kind::Failed, 2, "two.bin", 10, "gone");
            if (how == Rest::Idle) {
                ask();
            }
            EXPECT_FALSE(v.alive) << "rested once both ended";
        });
    }
}

// A rest that waits for a download is dropped when the user shows the workspace. If it were kept,
// the end of the download would close the view on screen.
TEST(Downloads, ShowingTheWorkspaceAgainKeepsIt) {
    RunningApp a;
    a.run([&] {
        auto& b = a.view('b');
        a.report('b', Kind::Started, 1, "one.bin");
        a.sidebar_says(std::string(R"({"action":"sleep_account","id":")") + kB + "\"}");
        a.sidebar_says(std::string(R"({"action":"switch","id":")") + kB + "\"}");
        a.report('b', Kind::Finished, 1, "one.bin", 1000);
        EXPECT_TRUE(b.alive);
    });
}

TEST(Downloads, ReportsOfAViewThatIsGoneChangeNothing) {
    RunningApp a;
    a.run([&] {
        auto& old_view = a.view('b');
        // Nothing is downloading, so the view goes at once.
        a.sidebar_says(std::string(R"({"action":"sleep_account","id":")") + kB + "\"}");
        ASSERT_FALSE(old_view.alive);
        a.sidebar_says(std::string(R"({"action":"switch","id":")") + kB + "\"}");
        // Switching to "b" gave it a new view; going back to "a" leaves that view live in the
        // background, as the first one was.
        a.sidebar_says(std::string(R"({"action":"switch","id":")") + kA + "\"}");
        auto& fresh = a.view('b');
        ASSERT_TRUE(fresh.alive);
        // The old view's callbacks still exist in the fake; a report through
        // them names the old view.
        DownloadReport r;
        r.kind = Kind::Started;
        r.download = 1;
        r.name = "late.bin";
        old_view.callbacks.download(r);
        a.deliver();
        // If the old view's Started had been counted for the workspace, this rest would wait for a
        // download whose end could never count.
        a.sidebar_says(std::string(R"({"action":"sleep_account","id":")") + kB + "\"}");
        EXPECT_FALSE(fresh.alive) << "a stale download holds nothing back";
        r.kind = Kind::Finished;
        old_view.callbacks.download(r);
        a.deliver();
        EXPECT_TRUE(a.shown.empty());
    });
}

}  // namespace
}  // namespace lumaret::app
