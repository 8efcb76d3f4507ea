#include "platform/gtk/log.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

std::mutex entries_mutex;
std::vector<Entry> entries;

std::string field_text(const GLogField& field) {
    const char* value = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string(value)
                            : std::string(value, static_cast<size_t>(field.length));
}

GLogWriterOutput record_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                               gpointer) {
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
    entry.dropped_by_default = g_log_writer_default_would_drop(level, entry.domain.c_str());
    std::lock_guard lock(entries_mutex);
    entries.push_back(std::move(entry));
    return G_LOG_WRITER_HANDLED;
}

// GLib takes one writer per process, set before it is first needed.
void install_recording_writer() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(record_writer, nullptr, nullptr); });
}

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
        saved_debug_ = debug != nullptr ? std::optional<std::string>(debug) : std::nullopt;
        g_unsetenv("G_MESSAGES_DEBUG");
        previous_ = log::replace_sink({});
    }
    void TearDown() override {
        (void)log::replace_sink(std::move(previous_));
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
        ASSERT_EQ(got.size(), 1u) << log::level_name(c.level);
        EXPECT_EQ(got[0].level, c.glib_level) << log::level_name(c.level);
        EXPECT_EQ(got[0].domain, "lumaret-config");
        EXPECT_EQ(got[0].priority, c.priority) << log::level_name(c.level);
        EXPECT_EQ(got[0].message, "Could not save /tmp/config.json: No space left");
        EXPECT_EQ(got[0].dropped_by_default, c.dropped_by_default) << log::level_name(c.level);
    }
    log::warning(log::kWorkspaces, "view ", 2, " did not answer");
    const std::vector<Entry> got = take_entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].domain, "lumaret-workspaces");
    EXPECT_EQ(got[0].message, "view 2 did not answer");
}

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
    write_to_glib(
        log::Record{log::Level::Warning, log::kUpdater, std::string_view(text).substr(0, 10)});
    const std::vector<Entry> got = take_entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "first part");
    EXPECT_EQ(got[0].domain, "lumaret-updater");
}

}  // namespace
}  // namespace lumaret::platform
