/*
 * Checks how the desktop layer picks dark mode and language, reports errors, and opens addresses
 * and folders. Rules that depend only on their arguments run in-process over tables of inputs.
 * Results that depend on environment variables, the session bus or registered programs run in a
 * ChildProcess, built from a mode name, an argument and an Env of overrides. Such a child prints
 * its result as one line, which the test reads before waiting for exit code 0. Files those
 * children need live in a TempDir.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "child_process.h"
#include "fakes/fakes.h"
#include "platform/gtk/desktop_prefs.h"
#include "platform/gtk/gtk_platform.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::ChildProcess;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;
using Env = std::map<std::string, std::optional<std::string>>;

// One row for dark_from: nullopt in portal stands for no answer from the portal, which is
// different from an answer of 0.
struct DarkCase {
    std::optional<uint32_t> portal;
    const char* theme;
    bool dark;
};

TEST(DesktopPrefs, DarkFromPortalThenThemeName) {
    // Portal value 1 means dark and 2 means light whatever the theme; 0, unknown values such as 7,
    // and no answer leave it to the theme name. A name is dark when it ends in "-dark" or ":dark"
    // in any letter case, so "-dark" alone counts but "dark" and "Adwaita-darker" do not. With 7
    // and "Adwaita-dark" the result is therefore true.
    const DarkCase cases[] = {
        {std::nullopt, "Adwaita", false},
        {std::nullopt, "Adwaita-dark", true},
        {std::nullopt, "Yaru-Dark", true},
        {std::nullopt, "ADWAITA-DARK", true},
        {std::nullopt, "Adwaita:dark", true},
        {std::nullopt, "Adwaita-darker", false},
        {std::nullopt, "darkness", false},
        {std::nullopt, "dark", false},
        {std::nullopt, "-dark", true},
        {std::nullopt, "", false},
        {1u, "Adwaita", true},
        {1u, "", true},
        {2u, "Adwaita-dark", false},
        {0u, "Adwaita-dark", true},
        {0u, "Adwaita", false},
        {7u, "Adwaita-dark", true},
        {7u, "Adwaita", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dark_from(c.portal, c.theme), c.dark)
            << "portal " << (c.portal ? std::to_string(*c.portal) : "none") << ", theme \""
            << c.theme << "\"";
    }
}

TEST(DesktopPrefs, LanguageFromTheFirstLanguageName) {
    // The language part has to be exactly "vi", ended by '_', '.', '@' or the end of the string.
    // So "vi_" gives "vi", while "vie" and "xvi" fall back to "en", as do the empty name and "C".
    const std::pair<const char*, const char*> cases[] = {
        {"vi", "vi"},          {"vi_VN", "vi"}, {"vi_VN.UTF-8", "vi"}, {"vi.UTF-8", "vi"},
        {"vi@latin", "vi"},    {"vi_", "vi"},   {"vie", "en"},         {"vietnamese", "en"},
        {"en_US.UTF-8", "en"}, {"fr_FR", "en"}, {"C", "en"},           {"", "en"},
        {"v", "en"},           {"xvi", "en"},
    };
    for (const auto& [name, want] : cases) {
        EXPECT_EQ(language_from(name), want) << "\"" << name << "\"";
    }
}

struct LanguageCase {
    // Becomes the suffix of the test name, so it must be unique within the suite and hold only
    // characters googletest accepts there.
    const char* name;
    // A nullopt value removes the variable for the child; a variable left out of the map is not
    // overridden.
    Env env;
    const char* want;
};

// Found by googletest through argument-dependent lookup, so it has to stay in the namespace of
// LanguageCase. Failures then show the case name instead of a byte dump.
void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.name;
}

class SystemLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(SystemLanguage, FollowsTheUsersLocaleVariables) {
    // Locale variables belong to a whole process, so each case gets its own child and the test
    // runner's locale stays untouched.
    ChildProcess child("language", "", GetParam().env);
    EXPECT_EQ(child.read_line(), GetParam().want) << child.stderr_text();
    EXPECT_EQ(child.wait(), 0);
}

// LANGUAGE is a list whose first entry wins, here even over LC_ALL=C; after it LC_ALL outranks
// LANG. Rows without LANGUAGE also clear the other variables they don't set, so that a value from
// the developer's session cannot decide the result.
INSTANTIATE_TEST_SUITE_P(Desktop, SystemLanguage,
                         ::testing::Values(LanguageCase{"LanguageList",
                                                        {{"LANGUAGE", "vi_VN:en"},
                                                         {"LC_ALL", "C"},
                                                         {"LANG", "en_US.UTF-8"}},
                                                        "vi"},
                                           LanguageCase{"LcAll",
                                                        {{"LANGUAGE", std::nullopt},
                                                         {"LC_ALL", "vi_VN.UTF-8"},
                                                         {"LC_MESSAGES", std::nullopt},
                                                         {"LANG", "en_US.UTF-8"}},
                                                        "vi"},
                                           LanguageCase{"LangEnglish",
                                                        {{"LANGUAGE", std::nullopt},
                                                         {"LC_ALL", std::nullopt},
                                                         {"LC_MESSAGES", std::nullopt},
                                                         {"LANG", "en_GB.UTF-8"}},
                                                        "en"},
                                           LanguageCase{"Unset",
                                                        {{"LANGUAGE", std::nullopt},
                                                         {"LC_ALL", std::nullopt},
                                                         {"LC_MESSAGES", std::nullopt},
                                                         {"LANG", std::nullopt}},
                                                        "en"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DarkSystemCase {
    const char* name;
    const char* portal;          // fake portal mode, nullptr for none
    // "private" has no branch in the test: the bus address is not overridden for the child.
    const char* bus;             // "private", "dead" or "none"
    const char* gtk_theme;       // $GTK_THEME, nullptr for unset
    const char* settings_theme;  // gtk-3.0/settings.ini theme, nullptr for none
    bool dark;
};

void PrintTo(const DarkSystemCase& c, std::ostream* os) {
    *os << c.name;
}

class SystemDark : public ::testing::TestWithParam<DarkSystemCase> {};

TEST_P(SystemDark, AsksThePortalThenTheTheme) {
    const DarkSystemCase& c = GetParam();
    // Declared before both children, so it is destroyed after them and their files last as long as
    // they run.
    TempDir dir;
    std::filesystem::create_directories(dir / "runtime");
    // Keeps GTK from reading the settings.ini of the user who runs the tests.
    Env env{{"XDG_CONFIG_HOME", (dir / "config").string()}};
    // The entry is set even when there is no theme, because leaving it out would let an inherited
    // GTK_THEME override the theme from settings.ini.
    env["GTK_THEME"] = c.gtk_theme ? std::optional<std::string>(c.gtk_theme) : std::nullopt;
    if (c.settings_theme != nullptr) {
        write_file(dir / "config" / "gtk-3.0" / "settings.ini",
                   std::string("[Settings]\ngtk-theme-name=") + c.settings_theme + "\n");
    }
    if (std::string(c.bus) == "dead") {
        // A well-formed address with no socket behind it, so connecting fails, unlike "none",
        // where there is no address at all.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus-here").string();
    } else if (std::string(c.bus) == "none") {
        env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        // Without an address, GIO looks for a socket named "bus" in the runtime directory; an
        // empty directory makes that fallback fail too.
        env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    }
    // Lives to the end of the test and is destroyed after the child declared below, so the fake
    // portal is still there while the child asks.
    std::optional<ChildProcess> portal;
    if (c.portal != nullptr) {
        portal.emplace("portal", c.portal);
        // Waiting for "ready" matters: a child started earlier could ask before the portal can
        // answer and fall back to the theme.
        ASSERT_EQ(portal->read_line(), "ready") << portal->stderr_text();
    }
    ChildProcess child("dark", "", env);
    EXPECT_EQ(child.read_line(), c.dark ? "dark 1" : "dark 0") << child.stderr_text();
    EXPECT_EQ(child.wait(), 0);
}

// Most fallback rows pair a failing or undecided portal with a dark theme, so a plain default of
// light would not pass them. For example "readone:0" with "Adwaita-dark" must print "dark 1",
// while "readone:2" with the same theme must print "dark 0". HungPortal also requires that the
// wait for an answer ends.
INSTANTIATE_TEST_SUITE_P(
    Desktop, SystemDark,
    ::testing::Values(
        DarkSystemCase{"NoPortalDarkTheme", nullptr, "private", "Adwaita-dark", nullptr, true},
        DarkSystemCase{"NoPortalLightTheme", nullptr, "private", "Adwaita", nullptr, false},
        DarkSystemCase{"NoPortalNoTheme", nullptr, "private", nullptr, nullptr, false},
        DarkSystemCase{"NoPortalSettingsTheme", nullptr, "private", nullptr, "Adwaita-dark", true},
        DarkSystemCase{"PortalPrefersDark", "readone:1", "private", "Adwaita", nullptr, true},
        DarkSystemCase{"PortalPrefersLight", "readone:2", "private", "Adwaita-dark", nullptr,
                       false},
        DarkSystemCase{"PortalNoPreference", "readone:0", "private", "Adwaita-dark", nullptr, true},
        DarkSystemCase{"OldPortalReadOnly", "read:1", "private", "Adwaita", nullptr, true},
        DarkSystemCase{"HungPortal", "hang", "private", "Adwaita-dark", nullptr, true},
        DarkSystemCase{"DeadBus", nullptr, "dead", "Adwaita-dark", nullptr, true},
        DarkSystemCase{"NoBus", nullptr, "none", "HighContrast", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Desktop, ShowErrorWithoutADisplayWritesOneLineToStandardError) {
    // The percent sequences would be expanded or crash if the text were ever used as a format
    // string; they must come out unchanged.
    const std::string text = "Could not create window: 100% sure %s %n";
    ChildProcess child("show-error", text,
                       {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(child.read_line(), "display 0");
    EXPECT_EQ(child.wait(), 0);
    // Compared whole, so a stray toolkit warning on standard error fails the test as well.
    EXPECT_EQ(child.stderr_text(), "Lumaret Web: " + text + "\n");
}

TEST(Desktop, ShowErrorWithADisplayRunsAModalErrorDialog) {
    ASSERT_TRUE(init_gtk());
    auto desktop = make_gtk_desktop();
    ASSERT_TRUE(desktop->has_display());

    // Filled in by the timer callback and checked after show_error returns. The defaults differ
    // from the expected values, so a dialog that was never inspected fails each check.
    struct Seen {
        bool found = false;
        bool modal = false;
        GtkMessageType type = GTK_MESSAGE_OTHER;
        std::string text;
        bool has_ok = false;
    } seen;
    // Inspects the dialog from inside gtk_dialog_run, then answers it.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            // The lambda captures nothing, as a GLib callback must be a plain function; its state
            // arrives through the data pointer.
            auto* s = static_cast<Seen*>(data);
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w != nullptr; w = w->next) {
                // Skips other windows and a dialog not yet on screen; in that case the next tick,
                // 20 ms later, looks again.
                if (!GTK_IS_MESSAGE_DIALOG(w->data) ||
                    !gtk_widget_get_mapped(GTK_WIDGET(w->data)) ||
                    g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "Lumaret Web") != 0) {
                    continue;
                }
                s->found = true;
                s->modal = gtk_window_get_modal(GTK_WINDOW(w->data)) != FALSE;
                gchar* text = nullptr;
                // g_object_get returns a newly allocated copy of the string, hence the g_free
                // below, and it may be null, which std::string cannot be built from.
                g_object_get(w->data, "message-type", &s->type, "text", &text, nullptr);
                s->text = text != nullptr ? text : "";
                g_free(text);
                s->has_ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(w->data),
                                                               GTK_RESPONSE_OK) != nullptr;
                // Ends the nested loop of gtk_dialog_run, which would otherwise block the test
                // waiting for a click.
                gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
            }
            // Only the list belongs to the caller, not the windows in it.
            g_list_free(windows);
            return s->found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &seen);
    // Blocks until the timer has answered, so the timer must be installed first. The tags and "%s"
    // must show as plain text.
    desktop->show_error("Lumaret Web", "Could not create window: <b>no</b> 50%s");
    EXPECT_TRUE(seen.found);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(seen.text, "Could not create window: <b>no</b> 50%s");
    EXPECT_TRUE(seen.has_ok);
}

TEST(Desktop, OpenRefusesWhatCannotBeOpened) {
    auto desktop = make_gtk_desktop();
    EXPECT_FALSE(desktop->open_uri(""));
    EXPECT_FALSE(desktop->open_uri("not a web address"));
    EXPECT_FALSE(desktop->open_uri("/tmp/a-path-not-a-uri"));
    TempDir dir;
    // First a path that does not exist, then one that exists but is a regular file: existence
    // alone is not enough.
    EXPECT_FALSE(desktop->open_folder(dir / "missing"));
    write_file(dir / "file.txt", "x");
    EXPECT_FALSE(desktop->open_folder(dir / "file.txt"));
}

// A private desktop with one handler, registered for a test URI scheme and
// for folders, that records what it was asked to open.
class OpenWithDefaultHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto handler = dir_ / "handler.sh";
        // Appends instead of overwriting, so being started twice leaves two lines and fails the
        // exact comparisons.
        write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + marker().string() + "'\n");
        std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
        // The file name is the id that mimeapps.list refers to below; the two must stay the same.
        write_file(dir_ / "data" / "applications" / "lumaret-test-handler.desktop",
                   "[Desktop Entry]\nType=Application\nName=Lumaret test handler\nExec=" +
                       handler.string() +
                       " %u\nMimeType=x-scheme-handler/lumaret-test;inode/directory;\n"
                       "NoDisplay=true\n");
        write_file(dir_ / "config" / "mimeapps.list",
                   "[Default Applications]\n"
                   "x-scheme-handler/lumaret-test=lumaret-test-handler.desktop\n"
                   "inode/directory=lumaret-test-handler.desktop\n");
    }

    // Points data and configuration lookups at the fixture first, and clears the desktop name so
    // that no desktop-specific defaults list is consulted.
    Env env() const {
        return {{"XDG_DATA_HOME", (dir_ / "data").string()},
                {"XDG_DATA_DIRS", (dir_ / "data").string() + ":/usr/share"},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_CONFIG_DIRS", (dir_ / "config").string()},
                {"XDG_CURRENT_DESKTOP", std::nullopt},
                {"LUMARET_TEST_MARKER", marker().string()}};
    }
    std::filesystem::path marker() const { return dir_ / "opened.txt"; }

    TempDir dir_;
};

TEST_F(OpenWithDefaultHandler, AWebAddressGoesToTheSchemesHandler) {
    // The "%20" must not be decoded and the "&" must not be cut off by a shell on the way to the
    // handler.
    const std::string uri = "lumaret-test://chat.example/path?q=a%20b&x=1";
    ChildProcess child("open", "uri:" + uri, env());
    EXPECT_EQ(child.read_line(), "opened 1") << child.stderr_text();
    EXPECT_EQ(child.wait(), 0);
    // Looked for as soon as the child has exited, so the handler must have written by then.
    ASSERT_TRUE(std::filesystem::exists(marker())) << child.stderr_text();
    EXPECT_EQ(read_file(marker()), uri + "\n");
}

TEST_F(OpenWithDefaultHandler, AFolderIsRefusedAtOnceWhereNothingOpensFolders) {
    // The folder does exist, so the refusal can only come from the lack of a program to open it.
    const auto folder = dir_.path() / "data folder";
    std::filesystem::create_directories(folder);
    Env bare = env();
    // This directory is never created. The default entry is still reachable through
    // XDG_CONFIG_DIRS, but the desktop file it names can no longer be found.
    bare["XDG_DATA_DIRS"] = (dir_ / "empty").string();
    bare["XDG_DATA_HOME"] = (dir_ / "empty").string();
    bare["XDG_CONFIG_HOME"] = (dir_ / "empty").string();
    ChildProcess child("open", "folder:" + folder.string(), bare);
    EXPECT_EQ(child.read_line(), "opened 0") << child.stderr_text();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(child.stderr_text().find("No program is set up to open folders"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(OpenWithDefaultHandler, AFolderOpensWithTheFolderHandler) {
    const auto folder = dir_.path() / "Sao lưu 1";
    std::filesystem::create_directories(folder);

    ChildProcess child("open", "folder:" + folder.string(), env());
    EXPECT_EQ(child.read_line(), "opened 1") << child.stderr_text();
    EXPECT_EQ(child.wait(), 0);
    ASSERT_TRUE(std::filesystem::exists(marker())) << child.stderr_text();
    std::string got = read_file(marker());
    // back() on an empty string is undefined, so this has to stop the test first.
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back(), '\n');
    got.pop_back();
    // GIO hands local files to %u handlers as paths; either form must name
    // exactly this folder, space and Vietnamese letters included.
    if (got.rfind("file://", 0) == 0) {
        gchar* path = g_filename_from_uri(got.c_str(), nullptr, nullptr);
        ASSERT_NE(path, nullptr) << got;
        got = path;
        g_free(path);
    }
    EXPECT_EQ(got, folder.string());
}

}  // namespace
}  // namespace lumaret::platform
