/*
 * Checks how log records reach GLib, and what the platform code logs when something it depends on
 * fails. For the first part, a process-wide GLib writer stores our own lines in a shared list,
 * which each test empties and compares. The fixture starts each of these tests without a sink and
 * without G_MESSAGES_DEBUG, and restores both afterwards. The second part provokes failures of the
 * keyring, notifications, tray and web view, then looks through the captured lines for one clear
 * report and no secrets.
 */
#include "platform/gtk/log.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/log_capture.h"
#include "icon/icon.h"
#include "platform/gtk/data_protection_linux.h"
#include "platform/gtk/factories.h"
#include "platform/gtk/notifications.h"
#include "platform/gtk/tray.h"
#include "view_test_support.h"

namespace lumaret::platform {
namespace {

// What GLib handed to the writer for one of our lines.
struct Entry {
    GLogLevelFlags level;
    std::string domain;
    std::string priority;
    std::string message;
    // Whether GLib's default writer would leave it out.
    bool dropped_by_default;
};

// GLib calls the writer on whichever thread logs, so the list is touched only under this lock.
std::mutex entries_mutex;
std::vector<Entry> entries;

// A negative length marks a NUL-terminated string. Otherwise the length counts the bytes, and
// there may be no terminator to rely on.
std::string field_text(const GLogField& field) {
    const char* value = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string(value)
                            : std::string(value, static_cast<size_t>(field.length));
}

GLogWriterOutput record_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                               gpointer) {
    // The mask removes flag bits such as the fatal one, so that the level can be compared
    // directly.
    Entry entry{static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), {}, {}, {}, false};
    bool has_domain = false;
    for (gsize i = 0; i < n_fields; ++i) {
        const std::string key = fields[i].key;
        if (key == "GLIB_DOMAIN") {
            entry.domain = field_text(fields[i]);
            has_domain = true;
        } else if (key == "PRIORITY") {
            entry.priority = field_text(fields[i]);
        } else if (key == "MESSAGE") {
            entry.message = field_text(fields[i]);
        }
    }
    // Everything else (GTK's own messages) goes on as usual.
    if (!has_domain || entry.domain.rfind("lumaret-", 0) != 0) {
        return g_log_writer_default(level, fields, n_fields, nullptr);
    }
    // Has to be asked at the moment of writing, because the answer depends on G_MESSAGES_DEBUG,
    // which the tests change between lines.
    entry.dropped_by_default = g_log_writer_default_would_drop(level, entry.domain.c_str());
    std::lock_guard lock(entries_mutex);
    entries.push_back(std::move(entry));
    // Tells GLib that the line is dealt with, so our test lines are not printed.
    return G_LOG_WRITER_HANDLED;
}

// GLib takes one writer per process, set before it is first needed.
void install_recording_writer() {
    static std::once_flag once;
    // The writer stays for the rest of the process, so it also sees lines from tests that know
    // nothing of it; this is why it passes on foreign domains.
    std::call_once(once, [] { g_log_set_writer_func(record_writer, nullptr, nullptr); });
}

// Swaps the list out under the lock, so each line is returned once and the next check starts from
// empty.
std::vector<Entry> take_entries() {
    std::lock_guard lock(entries_mutex);
    std::vector<Entry> taken;
    taken.swap(entries);
    return taken;
}

class GlibLog : public ::testing::Test {
  protected:
    void SetUp() override {
        install_recording_writer();
        (void)take_entries();
        const char* debug = g_getenv("G_MESSAGES_DEBUG");
        // Copied into a string, since the pointer from g_getenv may not survive the change to the
        // environment on the next line.
        saved_debug_ = debug != nullptr ? std::optional<std::string>(debug) : std::nullopt;
        g_unsetenv("G_MESSAGES_DEBUG");
        // Starts the test with an empty sink, so only what the test installs itself can pass lines
        // on. The old sink is kept for TearDown.
        previous_ = log::replace_sink({});
    }
    void TearDown() override {
        (void)log::replace_sink(std::move(previous_));
        // An unset variable and an empty one are different states, hence the optional.
        if (saved_debug_) {
            g_setenv("G_MESSAGES_DEBUG", saved_debug_->c_str(), TRUE);
        } else {
            g_unsetenv("G_MESSAGES_DEBUG");
        }
    }

  private:
    std::optional<std::string> saved_debug_;
    log::Sink previous_;
};

struct LevelCase {
    log::Level level;
    GLogLevelFlags glib_level;
    const char* priority;
    bool dropped_by_default;
};

// The priority is the syslog number that GLib sends as text, where a smaller number is more
// severe. Without G_MESSAGES_DEBUG, the default writer leaves out debug and info.
const LevelCase kLevels[] = {
    {log::Level::Debug, G_LOG_LEVEL_DEBUG, "7", true},
    {log::Level::Info, G_LOG_LEVEL_INFO, "6", true},
    {log::Level::Warning, G_LOG_LEVEL_WARNING, "4", false},
    // GLib's own error level would end the program.
    {log::Level::Error, G_LOG_LEVEL_CRITICAL, "3", false},
};

TEST_F(GlibLog, InstalledSinkSendsEachLevelWithDomainPriorityAndMessage) {
    install_glib_log_sink();
    for (const LevelCase& c : kLevels) {
        log::write(c.level, log::kConfig, "Could not save /tmp/config.json: No space left");
        const std::vector<Entry> got = take_entries();
        // Stops here when nothing came, as the checks below read the first entry.
        ASSERT_EQ(got.size(), 1u) << log::level_name(c.level);
        EXPECT_EQ(got[0].level, c.glib_level) << log::level_name(c.level);
        EXPECT_EQ(got[0].domain, "lumaret-config");
        EXPECT_EQ(got[0].priority, c.priority) << log::level_name(c.level);
        EXPECT_EQ(got[0].message, "Could not save /tmp/config.json: No space left");
        EXPECT_EQ(got[0].dropped_by_default, c.dropped_by_default) << log::level_name(c.level);
    }
    // The pieces, including the number, must be joined into a single message.
    log::warning(log::kWorkspaces, "view ", 2, " did not answer");
    const std::vector<Entry> got = take_entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].domain, "lumaret-workspaces");
    EXPECT_EQ(got[0].message, "view 2 did not answer");
}

// Calls the GLib writer function directly, so no sink is installed. The setting has to match the
// whole domain: "lumaret" alone does not switch on "lumaret-backup". The line reaches the
// recording writer in each case; only the default writer's verdict changes.
TEST_F(GlibLog, DebugAndInfoShowWhenTheirDomainIsAskedFor) {
    struct DebugCase {
        const char* setting;
        bool shown;
    };
    const DebugCase cases[] = {
        {"lumaret-backup", true},
        {"all", true},
        {"lumaret-config", false},
        {"lumaret", false},
    };
    for (const DebugCase& d : cases) {
        g_setenv("G_MESSAGES_DEBUG", d.setting, TRUE);
        for (log::Level level : {log::Level::Debug, log::Level::Info}) {
            write_to_glib(log::Record{level, log::kBackup, "archive written"});
            const std::vector<Entry> got = take_entries();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].dropped_by_default, !d.shown)
                << d.setting << " " << log::level_name(level);
        }
    }
}

TEST_F(GlibLog, MessageIsPassedWhole) {
    // Not NUL-terminated where the record's text ends.
    const std::string text = "first part|second part";
    // The view covers the first 10 characters and is followed by '|', not NUL. Code that took it
    // for a C string would log the second part as well.
    write_to_glib(
        log::Record{log::Level::Warning, log::kUpdater, std::string_view(text).substr(0, 10)});
    const std::vector<Entry> got = take_entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "first part");
    EXPECT_EQ(got[0].domain, "lumaret-updater");
}

// The backend's absorbed failures: each is logged once, with its reason, and
// nothing secret goes with it.

TEST(PlatformLogging, SilentKeyringIsLoggedOnceAndTheKeyStaysOut) {
    // The file keyring, once chosen in a process, would answer.
    if (std::getenv("SECRET_BACKEND") != nullptr) {
        GTEST_SKIP() << "the file keyring was chosen earlier in this process";
    }
    lumaret::testing::TempDir config;
    lumaret::testing::LogCapture capture;
    // The 200 ms limit keeps the test short when the keyring does not answer.
    LinuxDataProtection protection(config.path(), true, std::chrono::milliseconds(200));
    const std::string plain = "hunter2-proxy-password";
    const std::vector<uint8_t> bytes(plain.begin(), plain.end());
    for (int i = 0; i < 3; ++i) {
        Result<std::vector<uint8_t>> blob = protection.protect(bytes);
        // Protecting must still succeed without the keyring, three times over, while the log
        // mentions the trouble only once.
        ASSERT_TRUE(blob.ok()) << blob.error();
    }
    EXPECT_EQ(capture.count(log::kPlatform, "keyring"), 1u);
    EXPECT_EQ(capture.lines().size(), 1u);
    std::string key = lumaret::testing::read_file(protection.key_file_path());
    // The file holds 65 characters; the last is dropped and the other 64 are searched for in the
    // log.
    ASSERT_EQ(key.size(), 65u);
    key.pop_back();
    EXPECT_FALSE(capture.mentions(key));
    // The first 16 characters alone must be absent too, so a shortened key would also be noticed.
    EXPECT_FALSE(capture.mentions(key.substr(0, 16)));
    EXPECT_FALSE(capture.mentions(plain));
}

// The first five shows are made before the failure is known and wait for an answer, so they are
// dropped together and reported as 5. The five after it must add no further line.
TEST(PlatformLogging, UnreachableNotificationBusIsLoggedOnceForManyShows) {
    lumaret::testing::LogCapture capture;
    DesktopNotifierOptions options;
    options.app_name = "Lumaret Web";
    options.bus_address = "unix:path=/nonexistent/lumaret-test-bus";
    std::unique_ptr<Notifier> notifier = make_desktop_notifier(options);
    for (int i = 0; i < 5; ++i) {
        notifier->show("tag", "Secret chat title", "Secret chat text", {});
    }
    ASSERT_TRUE(lumaret::testing::wait_until([&] { return !notifier->available(); }));
    for (int i = 0; i < 5; ++i) {
        notifier->show("tag", "Secret chat title", "Secret chat text", {});
    }
    // Works off whatever is still ready, so that a late line is captured before the counting
    // starts.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(capture.count(log::kPlatform, "Desktop notifications are off"), 1u);
    EXPECT_EQ(capture.count(log::kPlatform, "cannot reach the bus"), 1u);
    // The shows that waited for an answer are dropped together.
    EXPECT_EQ(capture.count(log::kPlatform, "Dropped 5 waiting notifications"), 1u);
    EXPECT_FALSE(capture.mentions("Secret chat"));
}

TEST(PlatformLogging, TrayWithoutAWatcherIsLoggedWithTheSameReason) {
    lumaret::testing::ensure_gtk();
    lumaret::testing::TempDir dir;
    lumaret::testing::LogCapture capture;
    auto factory = make_gtk_tray_factory(dir / "lumaret-web-tray");
    auto tray = factory->create_tray(icon::render_app_icon(32, 0), "Lumaret Web", {}, {}, {});
    ASSERT_FALSE(tray.ok());
    // The caller's error text must appear in the log as well, so both tell the same reason.
    EXPECT_EQ(capture.count(log::kPlatform, tray.error()), 1u);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(PlatformLogging, ViewThatCannotBeMadeIsLoggedWithoutTheProxyPassword) {
    lumaret::testing::ensure_gtk();
    auto windows = make_gtk_window_factory();
    WindowSpec window_spec;
    window_spec.title = "log test";
    window_spec.width = 400;
    window_spec.height = 300;
    auto window = windows->create_main_window(window_spec, {});
    ASSERT_TRUE(window.ok()) << window.error();

    lumaret::testing::TempDir dir;
    WebViewSpec spec;
    spec.data_dir = dir / "data";
    spec.cache_dir = dir / "cache";
    ProxySpec proxy;
    proxy.scheme = ProxySpec::Scheme::Socks5;
    proxy.host = "user@proxy.example";
    proxy.port = "1080";
    proxy.credentials = ProxyCredentials{"user", "hunter2-proxy-password"};
    spec.proxy = proxy;

    // Capturing begins after the window has been made, so the single expected line can only
    // concern the view.
    lumaret::testing::LogCapture capture;
    auto views = make_gtk_web_view_host();
    auto view = views->create_view(**window, spec, {});
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(capture.count(log::kPlatform, view.error()), 1u);
    EXPECT_EQ(capture.lines().size(), 1u);
    // Searches for just the start of the password, which would also reveal one that was cut short.
    EXPECT_FALSE(capture.mentions("hunter2"));
}

}  // namespace
}  // namespace lumaret::platform
