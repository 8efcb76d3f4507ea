// The choosers beside a stand-in FileChooser portal on the session bus (the
// "chooser-portal" child role): the portal's chooser when it offers one, GTK's
// own when no portal runs, when it has no chooser, or when it never answers.

#include "platform/gtk/portal_chooser.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/pickers.h"
#include "child_process.h"
#include "fakes/log_capture.h"
#include "platform/dialogs.h"
#include "platform/gtk/gtk_platform.h"
#include "view_test_support.h"

// Last: X11's macros (None, Bool) would break the test framework's headers.
#include <gdk/gdkx.h>

namespace lumaret::platform {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::ChildProcess;
using lumaret::testing::LogCapture;
using lumaret::testing::shown_file_chooser;
using lumaret::testing::TempDir;
using lumaret::testing::wait_until;
using namespace std::chrono_literals;

// A deadline far beyond any wait of these tests: a chooser that shows while
// the portal's check is given this long did not wait for the check.
constexpr std::chrono::milliseconds kNeverAnswers = 60s;

// Owns one reference; a floating value is sunk.
struct Variant {
    // Null when the text did not parse or a bus call gave no reply, so users of such a value
    // assert on it before unpacking.
    GVariant* v = nullptr;
    // g_variant_take_ref sinks a floating value and adopts a full reference as it is, so freshly
    // built values, parsed ones and bus replies all end up with one reference here. A caller that
    // wants to keep its own reference must pass an extra one.
    explicit Variant(GVariant* value) : v(value != nullptr ? g_variant_take_ref(value) : nullptr) {}
    ~Variant() {
        if (v != nullptr) {
            g_variant_unref(v);
        }
    }
    // A copy would release the same reference twice. Declaring these also leaves the type without
    // a move, so functions can return it only as a freshly made temporary, as parse() does.
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// Without a type the text decides its own, so it must carry annotations wherever the default would
// be wrong. A text that does not parse is recorded as a test failure and gives an empty holder
// instead of stopping the test.
Variant parse(const std::string& text, const GVariantType* type = nullptr) {
    GError* error = nullptr;
    GVariant* value = g_variant_parse(type, text.c_str(), nullptr, nullptr, &error);
    if (value == nullptr) {
        ADD_FAILURE() << "cannot parse " << text << ": " << error->message;
        g_error_free(error);
    }
    return Variant(value);
}

std::string print(GVariant* value) {
    // TRUE adds type annotations, so a failure message tells apart values that differ only in
    // type.
    gchar* text = g_variant_print(value, TRUE);
    std::string out = text;
    g_free(text);
    return out;
}

// Checks an a{sv} against the expected entries, each in GVariant's text
// form with its type; a handle token is expected besides them, of any value.
void expect_options(GVariant* options, const std::map<std::string, std::string>& expected) {
    // Each match is erased from this copy: what remains after the loop was never sent, and a key
    // sent twice is reported as unexpected the second time.
    std::map<std::string, std::string> rest = expected;
    bool token = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, options);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the container, while the value comes unboxed with a new reference.
    // Each pass must therefore reach the unref at the loop's end; an early continue would leak it.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        const std::string name = key;
        if (name == "handle_token") {
            // The type is checked first because g_variant_get_string may only be called on a
            // string-like value. An empty token counts as none.
            token = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
                    g_variant_get_string(value, nullptr)[0] != '\0';
        } else if (auto it = rest.find(name); it == rest.end()) {
            ADD_FAILURE() << "unexpected option " << name << " = " << print(value);
        } else {
            // g_variant_equal compares type as well as content, so the expected text has to spell
            // out what plain parsing would not choose. In "@(sa(us)) ('Lumaret Web Backup', [(0,
            // '*.zip')])" the 0 is unsigned; without the prefix it would be read as a signed
            // integer and never match.
            Variant want = parse(it->second);
            EXPECT_TRUE(want.v != nullptr && g_variant_equal(value, want.v))
                << name << " = " << print(value) << ", expected " << it->second;
            rest.erase(it);
        }
        g_variant_unref(value);
    }
    EXPECT_TRUE(token) << "no handle_token in " << print(options);
    for (const auto& [name, text] : rest) {
        ADD_FAILURE() << "option " << name << " missing; expected " << text;
    }
}

std::string file_uri(const fs::path& path) {
    // Takes an absolute path; GLib gives null for a relative one. Special characters are escaped,
    // so "My Drive" becomes "My%20Drive", and a case that expects the plain path back also covers
    // the decoding.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri;
    g_free(uri);
    return out;
}

// ---- the pure parts ----

TEST(PortalChooserRules, TheChooserNeedsAVersionThatKnowsTheRequest) {
    using Kind = ChooserSpec::Kind;
    // A file needs at least version 1 and a folder at least version 3, so version 2 can still be
    // refused for a folder. No version and version 0 both mean that the portal is not used.
    struct Case {
        std::optional<uint32_t> version;
        Kind kind;
        bool portal;
    } cases[] = {
        {std::nullopt, Kind::OpenFile, false},
        {std::nullopt, Kind::Folder, false},
        {0, Kind::OpenFile, false},
        {1, Kind::OpenFile, true},
        {2, Kind::Folder, false},
        {3, Kind::Folder, true},
        {4, Kind::Folder, true},
        {4, Kind::OpenFile, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(portal_can_choose(c.version, c.kind), c.portal)
            << "version " << (c.version ? std::to_string(*c.version) : "none") << ", "
            << (c.kind == Kind::Folder ? "folder" : "file");
    }
}

// In a request path the sender loses its colon and its dots become underscores: ":1.42" gives
// "1_42". A window is written in bare lower-case hex, 0x2a00007 as "x11:2a00007", and both a
// missing window and id 0 give the empty string.
TEST(PortalChooserRules, RequestPathsAndParentWindowsAreNamedAsThePortalNamesThem) {
    EXPECT_EQ(portal_request_path(":1.42", "lumaret7"),
              "/org/freedesktop/portal/desktop/request/1_42/lumaret7");
    EXPECT_EQ(portal_request_path(":12.3456", "t"),
              "/org/freedesktop/portal/desktop/request/12_3456/t");
    EXPECT_EQ(portal_parent_window(0x2a00007ul), "x11:2a00007");
    EXPECT_EQ(portal_parent_window(std::nullopt), "");
    EXPECT_EQ(portal_parent_window(0ul), "");
}

TEST(PortalChooserRules, OpenFileAsksForWhatTheBackupPickersAskFor) {
    TempDir dir;
    // The folder has to exist for current_folder to be sent at all. The space in its name shows
    // that the option carries the raw path, not an escaped one.
    fs::create_directories(dir / "start here");
    {
        Variant params(portal_open_file_parameters(
            backup::backup_folder_chooser((dir / "start here").string()), "x11:1f", "tok1"));
        // Fatal, because unpacking a value with a format string that does not fit its type is a
        // programming error in GLib.
        ASSERT_TRUE(g_variant_is_of_type(params.v, G_VARIANT_TYPE("(ssa{sv})")));
        const gchar* parent = nullptr;
        const gchar* title = nullptr;
        GVariant* options = nullptr;
        // The two strings are borrowed and stay valid only as long as params does; options is a
        // new reference that has to be released below.
        g_variant_get(params.v, "(&s&s@a{sv})", &parent, &title, &options);
        EXPECT_STREQ(parent, "x11:1f");
        EXPECT_STREQ(title, "Choose Cloud Backup Folder");
        expect_options(options, {{"modal", "true"},
                                 {"directory", "true"},
                                 {"current_folder", "b'" + (dir / "start here").string() + "'"}});
        const gchar* token = nullptr;
        // expect_options takes any non-empty token, so the exact one handed in is compared here.
        EXPECT_TRUE(g_variant_lookup(options, "handle_token", "&s", &token));
        EXPECT_STREQ(token, "tok1");
        g_variant_unref(options);
    }
    {
        // No start folder where the folder does not exist.
        Variant params(
            portal_open_file_parameters(backup::backup_zip_chooser(dir / "gone"), "", "tok2"));
        const gchar* parent = nullptr;
        const gchar* title = nullptr;
        GVariant* options = nullptr;
        g_variant_get(params.v, "(&s&s@a{sv})", &parent, &title, &options);
        EXPECT_STREQ(parent, "");
        EXPECT_STREQ(title, "Select Lumaret Web Backup (.zip)");
        expect_options(options,
                       {{"modal", "true"},
                        {"filters", "@a(sa(us)) [('Lumaret Web Backup', [(0, '*.zip')])]"},
                        {"current_filter", "@(sa(us)) ('Lumaret Web Backup', [(0, '*.zip')])"}});
        g_variant_unref(options);
    }
}

TEST(PortalChooserRules, AResponseGivesTheFirstLocalFileOrNothing) {
    using Kind = PortalAnswer::Kind;
    // Response 0 counts as a choice only if its first URI is a local file; 1 is a cancel, and
    // other codes fail even when a URI came along, as in the row with response 7. Escapes are
    // decoded to raw bytes: "a%C3%A9.zip" becomes "a\xC3\xA9.zip".
    struct Case {
        uint32_t response;
        const char* results;  // nullptr: none at all
        Kind kind;
        const char* path;
        const char* problem;  // a part of the problem's text
    } cases[] = {
        {0, "{'uris': <['file:///home/u/My%20Drive/a%C3%A9.zip']>}", Kind::Chosen,
         "/home/u/My Drive/a\xC3\xA9.zip", ""},
        {0, "{'uris': <['file:///one', 'file:///two']>, 'choices': <@a(ss) []>}", Kind::Chosen,
         "/one", ""},
        {0, "{'uris': <['https://example.com/a.zip']>}", Kind::Failed, "", "https"},
        {0, "{'uris': <@as []>}", Kind::Failed, "", "no file"},
        {0, "@a{sv} {}", Kind::Failed, "", "no file"},
        {0, nullptr, Kind::Failed, "", "no file"},
        {1, "@a{sv} {}", Kind::Cancelled, "", ""},
        {2, "@a{sv} {}", Kind::Failed, "", "response 2"},
        {7, "{'uris': <['file:///x']>}", Kind::Failed, "", "response 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.response) + " " + (c.results ? c.results : "(none)"));
        // Left empty for the row without results, so that portal_answer gets a real null there and
        // not an empty dictionary.
        std::optional<Variant> results;
        if (c.results != nullptr) {
            // The temporary from parse() releases its own reference at the end of this statement,
            // so the stored holder needs one of its own. Without g_variant_ref the value would be
            // freed while still in use.
            results.emplace(g_variant_ref(parse(c.results, G_VARIANT_TYPE_VARDICT).v));
        }
        PortalAnswer answer = portal_answer(c.response, results ? results->v : nullptr);
        EXPECT_EQ(answer.kind, c.kind);
        EXPECT_EQ(answer.path, fs::path(c.path));
        // An empty expected text is found in any string, so this line tests only the failing rows.
        // The next one requires a problem text exactly when the kind is Failed.
        EXPECT_NE(answer.problem.find(c.problem), std::string::npos) << answer.problem;
        EXPECT_EQ(answer.problem.empty(), c.kind != Kind::Failed) << answer.problem;
    }
}

// ---- against a stand-in portal ----

class PortalChooserTest : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // members that were never set.
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        window = lumaret::testing::open_mapped_window("choosers", 600, 400);
        ASSERT_TRUE(window);
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus, nullptr) << error->message;
    }
    // The dialogs go first, while the window they were given and the portal they may be talking to
    // still exist. The bus goes last because stop_portal() still asks it whether the name is free.
    void TearDown() override {
        dialogs.reset();
        stop_portal();
        window.reset();
        if (bus != nullptr) {
            g_object_unref(bus);
        }
    }

    void start_portal(const std::string& arg) {
        portal = std::make_unique<ChildProcess>("chooser-portal", arg);
        ASSERT_EQ(portal->read_line(), "ready") << portal->stderr_text();
    }
    // Harmless to call twice: the tests stop the portal after each case, and TearDown does so
    // again for a test that ended early.
    void stop_portal() {
        if (!portal) {
            return;
        }
        portal.reset();
        // The next test's stand-in must find the name free.
        EXPECT_TRUE(wait_until([&] { return !portal_runs(); }));
    }
    bool portal_runs() {
        // The question goes to the bus daemon, not to the portal, because a message to the
        // portal's own name could start it. A call that fails counts as not running.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", kPortalBusName), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned == TRUE;
    }
    // The stand-in's lines so far, without waiting.
    std::vector<std::string> portal_lines() {
        // Each line is handed out once, so a caller that polls has to collect the lines itself.
        // With no portal the list is empty, which the cases without one rely on.
        std::vector<std::string> lines;
        while (portal) {
            auto line = portal->read_line(0ms);
            if (!line) {
                break;
            }
            lines.push_back(*line);
        }
        return lines;
    }
    std::string parent_id() {
        // Needs a realized window, which SetUp ensures by opening a mapped one. The text is built
        // apart from portal_parent_window, so the comparison does not lean on the code under test.
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
        char text[32];
        std::snprintf(text, sizeof(text), "x11:%lx", gdk_x11_window_get_xid(gdk_window));
        return text;
    }

    // The path is empty both before an answer and after a cancel, so only the count tells the two
    // apart. It also reveals a second answer.
    struct Outcome {
        int answers = 0;
        std::optional<fs::path> path;
    };
    void choose(const ChooserSpec& spec, Outcome& outcome) {
        // The callback keeps a reference to outcome, which must outlive either the answer or the
        // dialogs. Tests wait for the answer or reset the dialogs before it leaves scope.
        dialogs->choose(*window, spec, [&outcome](std::optional<fs::path> path) {
            ++outcome.answers;
            outcome.path = std::move(path);
        });
    }
    // Waits for GTK's chooser, cancels it and waits for its answer: none.
    void cancel_gtk_chooser(const Outcome& outcome) {
        GtkFileChooserDialog* chooser = nullptr;
        // The predicate stores the dialog it finds, so the response below goes to that very
        // chooser.
        ASSERT_TRUE(wait_until([&] { return (chooser = shown_file_chooser()) != nullptr; }));
        EXPECT_EQ(outcome.answers, 0);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(wait_until([&] { return outcome.answers == 1; }));
        EXPECT_FALSE(outcome.path);
        // Waits until the chooser is gone, or the next case could take it for its own.
        ASSERT_TRUE(wait_until([] { return shown_file_chooser() == nullptr; }));
    }

    LogCapture log;
    std::unique_ptr<GtkMainWindow> window;
    GDBusConnection* bus = nullptr;
    std::unique_ptr<ChildProcess> portal;
    // Made by each test, as the deadline for the portal's check is fixed when it is created.
    std::unique_ptr<Dialogs> dialogs;
};

TEST_F(PortalChooserTest, APortalWithAChooserAnswersWithItsChoiceOrNothing) {
    TempDir dir;
    fs::create_directories(dir / "start");
    const std::string start = (dir / "start").string();
    const std::string folder_options = "b'" + start + "'";
    const auto zip_filter = std::string("('Lumaret Web Backup', [(0, '*.zip')])");
    struct Case {
        const char* name;
        std::string portal;  // the stand-in's argument
        ChooserSpec spec;
        std::map<std::string, std::string> options;
        std::optional<fs::path> chosen;
        bool failure_logged;
    } cases[] = {
        {"folder chosen",
         "choose|3|" + file_uri(dir / "start" / "My Drive"),
         backup::backup_folder_chooser(start),
         {{"modal", "true"}, {"directory", "true"}, {"current_folder", folder_options}},
         dir / "start" / "My Drive",
         false},
        {"archive chosen from an old portal",
         "choose|1|" + file_uri(dir / "start" / "a b.zip"),
         backup::backup_zip_chooser(dir / "start"),
         {{"modal", "true"},
          {"filters", "@a(sa(us)) [" + zip_filter + "]"},
          {"current_filter", "@(sa(us)) " + zip_filter},
          {"current_folder", folder_options}},
         dir / "start" / "a b.zip",
         false},
        {"archive chooser cancelled",
         "cancel|3|",
         backup::backup_zip_chooser(std::nullopt),
         {{"modal", "true"},
          {"filters", "@a(sa(us)) [" + zip_filter + "]"},
          {"current_filter", "@(sa(us)) " + zip_filter}},
         std::nullopt,
         false},
        {"folder chooser failed",
         "fail|3|",
         backup::backup_folder_chooser(std::nullopt),
         {{"modal", "true"}, {"directory", "true"}},
         std::nullopt,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure count below is per case, so entries from the case before must not be left in
        // the log.
        log.clear();
        start_portal(c.portal);
        // The deadline is the portal's to meet; one that answers never
        // comes near it.
        dialogs = make_gtk_dialogs({kNeverAnswers});
        Outcome outcome;
        bool gtk_shown = false;
        choose(c.spec, outcome);
        // Looks for GTK's chooser on every poll and remembers a sighting, so one that showed
        // briefly and closed before the answer still fails the case.
        ASSERT_TRUE(wait_until([&] {
            gtk_shown = gtk_shown || shown_file_chooser() != nullptr;
            return outcome.answers > 0;
        }));
        EXPECT_FALSE(gtk_shown);
        EXPECT_EQ(outcome.answers, 1);
        EXPECT_EQ(outcome.path, c.chosen);

        std::vector<std::string> lines = portal_lines();
        // Exactly one version query and one OpenFile call, in that order. Fatal, because both
        // lines are indexed below.
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "get version");
        const std::string call = "call OpenFile ";
        ASSERT_EQ(lines[1].rfind(call, 0), 0u) << lines[1];
        // After the prefix, the line holds the call's parameters as GVariant text. Giving the type
        // turns a call with another signature into a parse failure.
        Variant params = parse(lines[1].substr(call.size()), G_VARIANT_TYPE("(ssa{sv})"));
        ASSERT_TRUE(params.v);
        const gchar* parent = nullptr;
        const gchar* title = nullptr;
        GVariant* options = nullptr;
        g_variant_get(params.v, "(&s&s@a{sv})", &parent, &title, &options);
        EXPECT_EQ(parent, parent_id());
        EXPECT_EQ(title, c.spec.title);
        expect_options(options, c.options);
        g_variant_unref(options);

        // Cancelled and failed choosers both answer with no path; only the log sets them apart.
        EXPECT_EQ(log.count(log::kPlatform, "file chooser failed"), c.failure_logged ? 1u : 0u);
        dialogs.reset();
        stop_portal();
    }
}

TEST_F(PortalChooserTest, WithoutAPortalChooserGtksOwnShowsWithoutWaitingForTheDeadline) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* portal;  // nullptr: none runs
        ChooserSpec spec;
        bool asked;  // the stand-in was asked for its version
    } cases[] = {
        {"no portal, folder", nullptr, backup::backup_folder_chooser(std::nullopt), false},
        {"no portal, archive", nullptr, backup::backup_zip_chooser(std::nullopt), false},
        {"a portal without a chooser", "none", backup::backup_zip_chooser(std::nullopt), false},
        {"a chooser that cannot choose folders", "choose|2|file:///x",
         backup::backup_folder_chooser(std::nullopt), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.portal != nullptr) {
            start_portal(c.portal);
        } else {
            // A portal left on the bus would answer the check, and the case would no longer test
            // its absence.
            ASSERT_FALSE(portal_runs());
        }
        dialogs = make_gtk_dialogs({kNeverAnswers});
        Outcome outcome;
        choose(c.spec, outcome);
        cancel_gtk_chooser(outcome);
        std::vector<std::string> lines = portal_lines();
        // Version 2 is asked for and found too low for folders, which leaves one line. The portal
        // without a chooser logs no query at all.
        EXPECT_EQ(lines,
                  c.asked ? std::vector<std::string>{"get version"} : std::vector<std::string>{});
        EXPECT_EQ(log.count(log::kPlatform, "did not answer"), 0u);
        dialogs.reset();
        stop_portal();
    }
}

TEST_F(PortalChooserTest, APortalThatIsNotRunningIsNeverStarted) {
    // Names the directory where the test bus looks for service files. Without it the portal cannot
    // be made startable, so there would be nothing to test.
    const char* services = std::getenv("LUMARET_TEST_SERVICE_DIR");
    if (services == nullptr) {
        GTEST_SKIP() << "needs the bus of tests/with-display.sh";
    }
    TempDir dir;
    const fs::path marker = dir / "started";
    const fs::path service = fs::path(services) / "org.freedesktop.portal.Desktop.service";
    // Started, it would leave a mark and never take the name.
    lumaret::testing::write_file(service,
                                 "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\n"
                                 "Exec=/usr/bin/touch " +
                                     marker.string() + "\n");
    // For daemon methods without arguments. A null type accepts any reply; an error is recorded as
    // a failure and gives an empty holder.
    auto bus_call = [&](const char* method, const GVariantType* type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            nullptr, type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return Variant(reply);
    };
    (void)bus_call("ReloadConfig", nullptr);
    {
        // Proves that the bus could start the portal now. Otherwise a missing marker at the end
        // would say nothing.
        Variant names = bus_call("ListActivatableNames", G_VARIANT_TYPE("(as)"));
        ASSERT_TRUE(names.v);
        EXPECT_NE(print(names.v).find(kPortalBusName), std::string::npos) << print(names.v);
    }
    dialogs = make_gtk_dialogs({kNeverAnswers});
    for (auto spec :
         {backup::backup_folder_chooser(std::nullopt), backup::backup_zip_chooser(std::nullopt)}) {
        Outcome outcome;
        choose(spec, outcome);
        cancel_gtk_chooser(outcome);
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(portal_runs());
    // Removed and reloaded so that later tests on this bus do not find a startable portal.
    fs::remove(service);
    (void)bus_call("ReloadConfig", nullptr);
}

TEST_F(PortalChooserTest, APortalThatNeverAnswersHoldsNothingUp) {
    start_portal("hang");
    const std::string asked = "call org.freedesktop.DBus.Properties.Get";
    {
        // While the check is pending the loop runs on, and nothing shows.
        dialogs = make_gtk_dialogs({kNeverAnswers});
        // Declared in this block but outlived by nothing that refers to it: the dialogs are reset
        // before the block ends.
        Outcome outcome;
        choose(backup::backup_zip_chooser(std::nullopt), outcome);
        std::vector<std::string> lines;
        ASSERT_TRUE(wait_until([&] {
            for (auto& line : portal_lines()) {
                lines.push_back(line);
            }
            return !lines.empty();
        }));
        EXPECT_EQ(lines, std::vector<std::string>{asked});
        // chooser_shown starts out true, so only a tick that really looked can clear it.
        struct Tick {
            bool fired = false;
            bool chooser_shown = true;
        } tick;
        // The timer can fire only if the main loop runs, which shows that the pending check does
        // not block it. It fires once and writes to a local, so the wait below must see it before
        // the block ends.
        g_timeout_add(
            0,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<Tick*>(data);
                t->fired = true;
                t->chooser_shown = shown_file_chooser() != nullptr;
                return G_SOURCE_REMOVE;
            },
            &tick);
        ASSERT_TRUE(wait_until([&] { return tick.fired; }));
        EXPECT_FALSE(tick.chooser_shown);
        EXPECT_EQ(outcome.answers, 0);
        // A check that had blocked until its deadline would have told so.
        EXPECT_EQ(log.count(log::kPlatform, "did not answer"), 0u);
        // Gone before the portal answered: no answer, no chooser, ever.
        dialogs.reset();
        // Lets whatever the dropped check left queued run now, while outcome still exists to
        // record a stray answer.
        lumaret::testing::drain_main_loop();
        EXPECT_EQ(outcome.answers, 0);
        EXPECT_EQ(shown_file_chooser(), nullptr);
    }
    // With the real deadline, GTK's chooser follows the check, every time;
    // the silent portal is worth one warning.
    dialogs = make_gtk_dialogs();
    for (auto spec :
         {backup::backup_folder_chooser(std::nullopt), backup::backup_zip_chooser(std::nullopt)}) {
        Outcome outcome;
        choose(spec, outcome);
        cancel_gtk_chooser(outcome);
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(wait_until([&] {
        for (auto& line : portal_lines()) {
            lines.push_back(line);
        }
        return lines.size() >= 2;
    }));
    EXPECT_EQ(lines, (std::vector<std::string>{asked, asked}));
    EXPECT_EQ(log.count(log::kPlatform, "The desktop portal did not answer within 500 ms"), 1u);
}

}  // namespace
}  // namespace lumaret::platform
