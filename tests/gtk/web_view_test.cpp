/*
 * Drives real WebKitGTK views in a mapped GTK window against fixture servers and temporary profile
 * folders, and checks what the views report and what they leave behind. A test fills a
 * WebViewSpec, creates the view through the fixture's host, and acts on it with page loads,
 * scripts, cookie calls or simulated clicks. A view's callbacks append to a Recorder, which is
 * declared before the view so that it outlives it. The results come in asynchronously, so a check
 * follows a wait for some title, message, request or process state that proves the work is over.
 * Where nothing should happen, a later event serves as the barrier.
 */
#include "platform/gtk/web_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "platform/gtk/gtk_window.h"
#include "view_test_support.h"
#include "workspaces/proxy_address.h"
#include "workspaces/registry.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::count_prefixed;
using lumaret::testing::descendant_names;
using lumaret::testing::FixtureServer;
using lumaret::testing::processes_holding;
using lumaret::testing::TempDir;
using lumaret::testing::wait_until;

// The program's own window.ipc definition: it hands texts to the channel.
const std::string kIpcScript = workspaces::ipc_definition_script();
using lumaret::testing::kPassAllChannel;

// No reserved characters are allowed through and the last argument turns UTF-8 off, so delimiters
// and non-ASCII bytes are both percent-encoded: "a b/" becomes "a%20b%2F". That lets a whole
// address travel as one query value. GLib returns a buffer the caller owns, so the text is copied
// before it is freed. Input ends at its first NUL.
std::string escape(const std::string& text) {
    gchar* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result = out;
    g_free(out);
    return result;
}

// What the program may grow by while a page floods it: tens of MB, and
// some more on a loaded machine, where the engine queues more messages
// before the view's check sees them; without the bound it is gigabytes.
// The sanitizer build also keeps freed blocks, up to its quarantine (256 MB
// by default, or ASAN_OPTIONS' quarantine_size_mb).
const size_t kFloodMemoryBound = [] {
    // The shift counts in MiB: 160 << 20 is 167772160 bytes. With the default quarantine added, a
    // sanitizer build gets 160 + 256 = 416 MiB.
    size_t bound = size_t{160} << 20;
#if defined(__SANITIZE_ADDRESS__)
    size_t quarantine_mb = 256;
    if (const char* options = std::getenv("ASAN_OPTIONS")) {
        const std::string text = options;
        const auto at = text.find("quarantine_size_mb=");
        if (at != std::string::npos) {
            // 19 is the length of "quarantine_size_mb=", so parsing begins at the digits, and
            // strtoul stops at the first character that is not one.
            // "quarantine_size_mb=64:other=1" gives 64, for a bound of 224 MiB. A value without
            // digits gives 0 and adds nothing.
            quarantine_mb = std::strtoul(text.c_str() + at + 19, nullptr, 10);
        }
    }
    bound += quarantine_mb << 20;
#endif
    return bound;
}();

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Tells when an object has been finalized.
class FinalizeWatch {
  public:
    explicit FinalizeWatch(GObject* object) : object_(object) {
        // A weak reference does not keep the object alive, so watching it cannot delay the end it
        // is meant to detect. GObject keeps the address of this watch as the callback's argument.
        g_object_weak_ref(object_, &FinalizeWatch::on_finalized, this);
    }
    ~FinalizeWatch() {
        if (object_ != nullptr) {
            // Removed just while the object still lives. Once it has gone, its weak references
            // went with it and the pointer would dangle, which is why on_finalized clears it.
            g_object_weak_unref(object_, &FinalizeWatch::on_finalized, this);
        }
    }
    // A copy would sit at an address GObject knows nothing about: its pointer would never be
    // cleared, and its destructor would remove a registration that belongs to the original.
    FinalizeWatch(const FinalizeWatch&) = delete;
    FinalizeWatch& operator=(const FinalizeWatch&) = delete;
    bool gone() const { return object_ == nullptr; }

  private:
    // GObject calls this as it tears the object down. The second argument points at an object that
    // is already going, so it is left unused, and a null object_ is the whole record of the event.
    static void on_finalized(gpointer self, GObject*) {
        static_cast<FinalizeWatch*>(self)->object_ = nullptr;
    }
    GObject* object_;
};

// What one view told the program, and how the program answers it.
struct Recorder {
    // Texts in order of arrival, from the main frame, its iframes and the pop-ups alike. Tests
    // clear the lists between steps, so that an old entry cannot satisfy a new wait.
    std::vector<std::string> messages;
    std::vector<std::string> titles;
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
    // Whether each of them answered the user's gesture.
    std::vector<bool> navigation_gestures;
    // Each entry belongs to the address at the same index in new_windows, as navigation_gestures
    // does for navigations. A test that clears one list of a pair and not the other loses that
    // match.
    std::vector<bool> new_window_gestures;
    // Both policies allow everything unless a test replaces them. The callbacks look them up
    // through the recorder at each call, so a replacement counts even after the view exists.
    std::function<bool(const std::string&)> navigation_policy = [](const std::string&) {
        return true;
    };
    std::function<bool(const std::string&)> new_window_policy = [](const std::string&) {
        return true;
    };

    // The callbacks capture this, so the recorder must stay where it is for as long as a view can
    // call them. process_ended is not set here; a test that needs it adds it to the returned
    // value.
    WebViewCallbacks callbacks() {
        WebViewCallbacks cb;
        cb.message = [this](const std::string& m) { messages.push_back(m); };
        cb.title_changed = [this](const std::string& t) { titles.push_back(t); };
        cb.allow_navigation = [this](const std::string& url, bool gesture) {
            // The question is recorded before the policy answers, so refused addresses appear in
            // the list as well. Tests use that to see that the program was asked at all.
            navigations.push_back(url);
            navigation_gestures.push_back(gesture);
            return navigation_policy(url);
        };
        cb.allow_new_window = [this](const std::string& url, bool gesture) {
            new_windows.push_back(url);
            new_window_gestures.push_back(gesture);
            return new_window_policy(url);
        };
        return cb;
    }
    bool has_message(const std::string& m) const { return contains(messages, m); }
    // rfind with position 0 can match at the start and nowhere else, so a text that merely
    // contains the prefix further on does not count.
    bool has_message_starting(const std::string& prefix) const {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    }
};

class WebViewTest : public ::testing::Test {
  protected:
    // The size matches the bounds in spec_for, and the click tests rely on it for their
    // coordinates. A failed assertion here keeps the test body from running with a null window.
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        window = lumaret::testing::open_mapped_window("views", 900, 600);
        ASSERT_NE(window, nullptr);
    }
    // A test's local views are destroyed when its body returns, before this runs, so the window
    // outlives the views placed in it.
    void TearDown() override { window.reset(); }

    // The profile lies one level below the given folder, with the cache inside it, so watching the
    // given folder for open files covers both. The channel script passes every text on, which
    // leaves the view's own limits as what the message tests measure. Tests change the returned
    // value before creating a view from it.
    WebViewSpec spec_for(const std::filesystem::path& dir) {
        WebViewSpec spec;
        spec.data_dir = dir / "EBWebView";
        spec.cache_dir = dir / "EBWebView" / "Cache";
        spec.user_scripts = {kIpcScript};
        spec.channel_scripts = {kPassAllChannel};
        spec.bounds = Rect{0, 0, 900, 600};
        return spec;
    }

    // A function that returns a value cannot use ASSERT, so a failure is recorded here and null
    // comes back; the caller has to assert on the pointer before using it. The error text is read
    // only when there is one. Tests that expect a failure call the host directly.
    std::unique_ptr<WebView> make_view(const WebViewSpec& spec, Recorder& recorder) {
        auto view = host.create_view(*window, spec, recorder.callbacks());
        EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error());
        return view.ok() ? std::move(view).value() : nullptr;
    }

    // The browser widget most recently put into a layer.
    WebKitWebView* newest_widget(ViewLayer layer) {
        // Sidebar views sit in the window's overlay and workspace views in its workspace area, so
        // the two layers are searched apart. The last browser widget in the container's list wins,
        // and null means the layer has none. The pointer is borrowed: it is good only while the
        // view that owns the widget exists.
        GtkWidget* container =
            layer == ViewLayer::Sidebar ? window->overlay() : window->workspace_area();
        GList* children = gtk_container_get_children(GTK_CONTAINER(container));
        WebKitWebView* found = nullptr;
        for (GList* it = children; it != nullptr; it = it->next) {
            if (WEBKIT_IS_WEB_VIEW(it->data)) {
                found = WEBKIT_WEB_VIEW(it->data);
            }
        }
        // This frees the list's links, not the widgets, which the container still owns.
        g_list_free(children);
        return found;
    }

    // Top-level windows (other than the main one) showing a page.
    std::vector<GtkWindow*> popup_windows(bool visible_only = false) {
        std::vector<GtkWindow*> found;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            auto* w = GTK_WINDOW(it->data);
            // A window in the middle of its destruction can still be listed by GTK. Skipping it
            // lets a test expect no pop-ups right after it has destroyed their view.
            if (w == window->gtk_window() || gtk_widget_in_destruction(GTK_WIDGET(w))) {
                continue;
            }
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
            // The child test leaves out empty windows and those of other kinds. A pop-up exists
            // for a while before it is shown, so visible_only separates "created" from "on the
            // screen"; without it hidden ones count too.
            if (child != nullptr && WEBKIT_IS_WEB_VIEW(child) &&
                (!visible_only || gtk_widget_get_visible(GTK_WIDGET(w)))) {
                found.push_back(w);
            }
        }
        g_list_free(toplevels);
        return found;
    }

    std::unique_ptr<GtkMainWindow> window;
    // One host serves all the views of a test, so tests with several views also check that these
    // do not disturb one another through it.
    GtkWebViewHost host;
};

// ---- proxy address ----

// The address itself is built (and tested) in the core, without GLib; WebKit
// reads it with GLib's rules.
TEST(ProxyAddressTest, CredentialsAreEncodedAsGLibEncodesThem) {
    std::vector<std::string> texts;
    for (int b = 1; b < 256; ++b) {  // not NUL, which ends GLib's text
        texts.emplace_back(1, static_cast<char>(b));
    }
    // The single bytes from 128 up are not valid UTF-8 by themselves, so they check encoding byte
    // by byte. This text adds whole multi-byte characters, a space and the delimiters that would
    // split an address if they stayed as they are.
    texts.push_back("Nguy\xE1\xBB\x85n m\xE1\xBA\xADt kh\xE1\xBA\xA9u @:/%?#[]");
    for (const std::string& text : texts) {
        const ProxySpec proxy{ProxySpec::Scheme::Socks5, "h", "1", ProxyCredentials{text, text}};
        auto address = workspaces::proxy_address(proxy);
        ASSERT_TRUE(address.ok()) << address.error();
        // The same text serves as user and password, so both places are checked at once: for ":"
        // each becomes %3A, and the one bare colon between them is the separator. A failure prints
        // the first byte as a number, through unsigned char so that values above 127 do not come
        // out negative.
        EXPECT_EQ(address.value(), "socks5://" + escape(text) + ":" + escape(text) + "@h:1")
            << static_cast<int>(static_cast<unsigned char>(text[0]));
    }
}

// A host name with a space in it cannot form a proxy address. The view must fail with an error,
// not start without its proxy, and the second check shows that no widget was left in the window.
TEST_F(WebViewTest, InvalidProxyFailsViewCreation) {
    TempDir dir;
    Recorder rec;
    auto spec = spec_for(dir.path());
    spec.proxy = ProxySpec{ProxySpec::Scheme::Http, "bad host", "80", std::nullopt};
    auto view = host.create_view(*window, spec, rec.callbacks());
    EXPECT_FALSE(view.ok());
    EXPECT_EQ(newest_widget(ViewLayer::Workspace), nullptr);
}

// WebKit's sandbox cannot start a web process on a data folder it cannot
// bind, and ends the whole program when it tries: such a folder is the
// view's error.
TEST_F(WebViewTest, ADataFolderThatCannotBeUsedFailsViewCreation) {
    TempDir dir;
    lumaret::testing::write_file(dir / "file", "not a folder");
    // NAME_MAX is 255 on Linux, so 256 characters is one too many for a single path component
    // while the path as a whole stays short.
    const std::string too_long_name(256, 'n');
    std::filesystem::path deep = dir.path();
    // Each round adds 201 bytes, 200 letters and a separator, so no component is too long by
    // itself and the total alone breaks the limit. With PATH_MAX at 4096 and a starting path of 20
    // bytes it takes 21 rounds. Nothing is created on disk here.
    while (deep.native().size() < PATH_MAX) {
        deep /= std::string(200, 'd');
    }
    struct Case {
        const char* what;
        std::filesystem::path profile;
        // A part of the expected message, not the whole of it: the check below searches for it
        // inside the view's error.
        std::string error;
    };
    const Case cases[] = {
        {"a file in the way", dir / "file", "Could not create " + (dir / "file").string()},
        {"a name past NAME_MAX", dir / too_long_name, "File name too long"},
        {"a path past PATH_MAX", deep, "has too long a path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        // spec_for appends its own folder name, so in the first case the view is asked to create a
        // folder beneath a regular file.
        auto view = host.create_view(*window, spec_for(c.profile), rec.callbacks());
        ASSERT_FALSE(view.ok());
        EXPECT_NE(view.error().find(c.error), std::string::npos) << view.error();
        EXPECT_EQ(newest_widget(ViewLayer::Workspace), nullptr);
    }
    // The same host still makes views.
    Recorder rec;
    EXPECT_NE(make_view(spec_for(dir / "fine"), rec), nullptr);
}

// The sidebar's view is drawn without accelerated compositing and has no
// back-forward cache, media or calls, shown or not. A workspace's view,
// created shown or hidden, keeps the engine's defaults and can take calls.
TEST_F(WebViewTest, OnlyTheSidebarViewIsSetUpAsASmallLocalPage) {
    struct Case {
        const char* name;
        ViewLayer layer;
        bool visible;
        bool low_memory;
        // The expected outcome, not an input: true stands for the reduced settings. The last three
        // cases vary visibility and low_memory to show that neither of them leads to those
        // settings; the layer does.
        bool sidebar_settings;
    };
    const Case cases[] = {
        {"sidebar", ViewLayer::Sidebar, true, false, true},
        {"shown workspace", ViewLayer::Workspace, true, false, false},
        {"hidden workspace", ViewLayer::Workspace, false, true, false},
        {"hidden, low memory off", ViewLayer::Workspace, false, false, false},
    };
    auto defaults = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    const auto default_policy = webkit_settings_get_hardware_acceleration_policy(defaults.get());
    // If the engine's default were already NEVER, the sidebar and the workspace could not be told
    // apart and the checks below would prove nothing.
    ASSERT_NE(default_policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Recorder rec;
        auto spec = spec_for(dir.path());
        spec.layer = c.layer;
        spec.visible = c.visible;
        spec.low_memory = c.low_memory;
        auto view = make_view(spec, rec);
        ASSERT_TRUE(view);
        WebKitWebView* widget = newest_widget(c.layer);
        ASSERT_NE(widget, nullptr);
        WebKitSettings* settings = webkit_web_view_get_settings(widget);
        const auto policy =
            c.sidebar_settings ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : default_policy;
        EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), policy);
        // The cache model is one for every context: the sidebar's would be
        // the chat pages' too.
        EXPECT_EQ(webkit_web_context_get_cache_model(webkit_web_view_get_context(widget)),
                  WEBKIT_CACHE_MODEL_WEB_BROWSER);
        EXPECT_EQ(webkit_settings_get_enable_page_cache(settings), !c.sidebar_settings);
        EXPECT_EQ(webkit_settings_get_enable_media_stream(settings), !c.sidebar_settings);
        EXPECT_EQ(webkit_settings_get_enable_webrtc(settings), !c.sidebar_settings);

        // Showing and hiding must not bring the engine's choice back for the sidebar or take it
        // from a workspace, so the policy is read again from the same settings object after the
        // changes.
        view->set_visible(true);
        view->set_visible(false);
        view->set_visible(true);
        EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), policy);
    }
}

// ---- cookies and profiles ----

TEST_F(WebViewTest, ProfilesKeepSeparateCookies) {
    // Both views talk to the same host, so cookies would be shared if the profiles were not
    // separate. The second view is hidden and in low-memory mode, which puts the two ways of
    // setting up a workspace side by side in one program.
    FixtureServer server;
    TempDir a_dir;
    TempDir b_dir;
    Recorder a;
    Recorder b;
    auto view_a = make_view(spec_for(a_dir.path()), a);
    auto b_spec = spec_for(b_dir.path());
    b_spec.low_memory = true;
    b_spec.visible = false;
    auto view_b = make_view(b_spec, b);
    ASSERT_TRUE(view_a && view_b);

    view_a->load_uri(server.url("/set-cookie?name=from_server&value=a1"));
    ASSERT_TRUE(wait_until([&] { return contains(a.titles, "cookie set"); }));
    view_a->load_uri(server.page("webview_cookie_js.html"));
    ASSERT_TRUE(wait_until([&] { return a.has_message_starting("cookie-set:"); }));
    view_a->load_uri(server.url("/echo?who=a"));
    // The server's log is the barrier: once it holds one request, index 0 is this view's. The
    // later request is found at index 1 in the same way, and its query confirms whose it is.
    ASSERT_TRUE(wait_until([&] { return server.requests_to("/echo").size() == 1; }));
    const auto seen_by_a = server.requests_to("/echo")[0].cookie;
    // One cookie came from a response header and the other from a script. Both must be in the
    // first profile before their absence from the second means anything.
    EXPECT_NE(seen_by_a.find("from_server=a1"), std::string::npos) << seen_by_a;
    EXPECT_NE(seen_by_a.find("js_cookie=from-script"), std::string::npos) << seen_by_a;

    view_b->load_uri(server.url("/echo?who=b"));
    ASSERT_TRUE(wait_until([&] { return server.requests_to("/echo").size() == 2; }));
    const auto from_b = server.requests_to("/echo")[1];
    EXPECT_EQ(from_b.query, "who=b");
    EXPECT_FALSE(from_b.had_cookie) << from_b.cookie;
}

TEST_F(WebViewTest, CookiesPersistInTheDataFolder) {
    FixtureServer server;
    TempDir dir;
    Recorder first;
    auto spec = spec_for(dir.path());
    auto view = make_view(spec, first);
    ASSERT_TRUE(view);
    view->load_uri(server.url("/set-cookie?name=persist&value=yes"));
    ASSERT_TRUE(wait_until([&] { return contains(first.titles, "cookie set"); }));
    view->load_uri(server.page("webview_storage.html", "set=kept"));
    ASSERT_TRUE(wait_until([&] { return first.has_message("stored:kept"); }));
    // The second view must open files that nobody else is writing. Destroying the view only begins
    // the shutdown; the wait lasts until no process has anything open in the folder, and only then
    // is the cookie file looked for.
    view.reset();
    ASSERT_TRUE(wait_until([&] { return processes_holding(dir.path()).empty(); }));
    EXPECT_TRUE(std::filesystem::exists(spec.data_dir / "cookies.sqlite"));

    Recorder second;
    auto again = make_view(spec, second);
    ASSERT_TRUE(again);
    again->load_uri(server.url("/echo"));
    ASSERT_TRUE(wait_until([&] { return !server.requests_to("/echo").empty(); }));
    // Equality, not a search: the one stored cookie comes back and nothing is added to it.
    EXPECT_EQ(server.requests_to("/echo")[0].cookie, "persist=yes");
    // Page storage lives in the same folder and comes back as well.
    again->load_uri(server.page("webview_storage.html"));
    ASSERT_TRUE(wait_until([&] { return second.has_message_starting("stored-value:"); }));
    EXPECT_TRUE(second.has_message("stored-value:kept"))
        << ::testing::PrintToString(second.messages);
}

TEST_F(WebViewTest, CookieFileCanBeNamed) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    auto spec = spec_for(dir.path());
    // The file lies beside the data folder and not in it, yet still under the test's folder, so
    // the wait for open files below covers it too. Its parent is created by the test before the
    // view starts.
    spec.cookie_file = dir / "elsewhere" / "jar.sqlite";
    std::filesystem::create_directories(dir / "elsewhere");
    auto view = make_view(spec, rec);
    ASSERT_TRUE(view);
    view->load_uri(server.url("/set-cookie?name=named&value=1"));
    ASSERT_TRUE(wait_until([&] { return contains(rec.titles, "cookie set"); }));
    view.reset();
    ASSERT_TRUE(wait_until([&] { return processes_holding(dir.path()).empty(); }));
    // The named file has to replace the default one. If both existed, cookies could be kept in two
    // places.
    EXPECT_TRUE(std::filesystem::exists(spec.cookie_file));
    EXPECT_FALSE(std::filesystem::exists(spec.data_dir / "cookies.sqlite"));
}

TEST_F(WebViewTest, ImportedCookiesReachTheServer) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    const int64_t in_an_hour = static_cast<int64_t>(time(nullptr)) + 3600;
    // Four of these six are usable. The one without a name and the one whose domain is just blanks
    // are dropped, and neither may stop the rest or the final callback.
    std::vector<ViewCookie> cookies(6);
    cookies[0] = {"imported", "v1", "127.0.0.1", "/", in_an_hour, true, false, "Lax"};
    cookies[1] = {"", "nameless", "127.0.0.1", "/", std::nullopt, false, false, std::nullopt};
    // The path is left empty to check that it becomes "/", as the export shows below. No expiry
    // makes it a session cookie.
    cookies[2] = {"session_one", "s", "127.0.0.1", "", std::nullopt, false, false, std::nullopt};
    cookies[3] = {"other_host", "x", "example.com", "/", in_an_hour, false, false, std::nullopt};
    // Secure cookies never travel over plain http.
    cookies[4] = {"secure_one", "x", "127.0.0.1", "/", in_an_hour, false, true, "None"};
    cookies[5] = {"no_domain", "x", "  ", "/", in_an_hour, false, false, std::nullopt};
    int done = 0;
    view->import_cookies(cookies, [&] { ++done; });
    EXPECT_EQ(done, 0);  // never from inside the call
    ASSERT_TRUE(wait_until([&] { return done == 1; }));

    view->load_uri(server.url("/echo"));
    ASSERT_TRUE(wait_until([&] { return !server.requests_to("/echo").empty(); }));
    const std::string header = server.requests_to("/echo")[0].cookie;
    // The header shows what the engine will send to this host, the export shows what it has
    // stored. other_host and secure_one are missing here and present there, so their absence is a
    // matter of matching rules and not of a failed import.
    EXPECT_NE(header.find("imported=v1"), std::string::npos) << header;
    EXPECT_NE(header.find("session_one=s"), std::string::npos) << header;
    EXPECT_EQ(header.find("other_host"), std::string::npos) << header;
    EXPECT_EQ(header.find("secure_one"), std::string::npos) << header;

    // The empty optional means that the callback has not run. An assertion inside the callback
    // leaves just the callback, so after a failed export the optional stays empty and the wait
    // fails the test.
    std::optional<std::vector<ViewCookie>> exported;
    view->export_cookies([&](Result<std::vector<ViewCookie>> r) {
        ASSERT_TRUE(r.ok()) << r.error();
        exported = std::move(r).value();
    });
    ASSERT_TRUE(wait_until([&] { return exported.has_value(); }));
    auto find = [&](const std::string& name) -> std::optional<ViewCookie> {
        for (const auto& c : *exported) {
            if (c.name == name) {
                return c;
            }
        }
        return std::nullopt;
    };
    // Six given, less the nameless one and the one with a blank domain, makes four.
    EXPECT_EQ(exported->size(), 4u);
    auto imported = find("imported");
    ASSERT_TRUE(imported);
    // The expiry makes the round trip without losing a second. The session cookie must come back
    // with no expiry at all rather than with zero, which would be a date in the past.
    EXPECT_EQ(imported->expires_unix, in_an_hour);
    EXPECT_TRUE(imported->http_only);
    EXPECT_EQ(imported->same_site, "Lax");
    auto session = find("session_one");
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->expires_unix.has_value());
    EXPECT_EQ(session->path, "/");
    auto secure = find("secure_one");
    ASSERT_TRUE(secure);
    EXPECT_TRUE(secure->secure);
    EXPECT_EQ(secure->same_site, "None");
    auto other = find("other_host");
    ASSERT_TRUE(other);
    // The domain comes back as it was given, with no leading dot added.
    EXPECT_EQ(other->domain, "example.com");
}

TEST_F(WebViewTest, ImportWithNothingUsableStillFinishes) {
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    // Both calls share one counter: an empty list, and a list whose one cookie has no domain. With
    // no cookie to store there is nothing to wait for, yet the callback must still come, once for
    // each call and not from inside it.
    int done = 0;
    view->import_cookies({}, [&] { ++done; });
    ViewCookie empty_domain;
    empty_domain.name = "n";
    view->import_cookies({empty_domain}, [&] { ++done; });
    EXPECT_EQ(done, 0);
    ASSERT_TRUE(wait_until([&] { return done == 2; }));
}

TEST_F(WebViewTest, ExportReturnsWhatThePageSet) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    // The attributes hold "; " and "=", which would break the query apart, so they are escaped
    // into one value.
    view->load_uri(
        server.url("/set-cookie?name=srv&value=1&attrs=" + escape("HttpOnly; SameSite=Strict")));
    ASSERT_TRUE(wait_until([&] { return contains(rec.titles, "cookie set"); }));
    view->load_uri(server.page("webview_cookie_js.html"));
    ASSERT_TRUE(wait_until([&] { return rec.has_message_starting("cookie-set:"); }));
    // HttpOnly keeps the server's cookie out of the page's view.
    EXPECT_TRUE(rec.has_message("cookie-set:js_cookie=from-script"));

    std::optional<Result<std::vector<ViewCookie>>> result;
    view->export_cookies([&](Result<std::vector<ViewCookie>> r) { result = std::move(r); });
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
    ASSERT_TRUE(result->ok()) << result->error();
    const auto& cookies = result->value();
    // An assertion, not an expectation: the loop below would pass on an empty list without
    // checking anything.
    ASSERT_EQ(cookies.size(), 2u);
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (const auto& c : cookies) {
        EXPECT_EQ(c.domain, "127.0.0.1");
        EXPECT_EQ(c.path, "/");
        ASSERT_TRUE(c.expires_unix.has_value()) << c.name;
        // Both cookies are expected to last an hour from when they were set, but "now" is read
        // later than that. The 120 seconds of tolerance cover the time the loads took.
        EXPECT_NEAR(static_cast<double>(*c.expires_unix), static_cast<double>(now + 3600), 120);
        EXPECT_FALSE(c.secure);
        // The order of the exported cookies is not relied on, so each is recognized by its name.
        // Anything that is not the server's cookie must be the script's.
        if (c.name == "srv") {
            EXPECT_EQ(c.value, "1");
            EXPECT_TRUE(c.http_only);
            EXPECT_EQ(c.same_site, "Strict");
        } else {
            EXPECT_EQ(c.name, "js_cookie");
            EXPECT_EQ(c.value, "from-script");
            EXPECT_FALSE(c.http_only);
        }
    }
}

TEST_F(WebViewTest, ReleaseIsReportedOnceTheContextAndDataManagerAreGone) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    // The manager and the context are reached through the widget, which is borrowed from the view,
    // so both watches are set up while the view still exists.
    WebKitWebView* widget = newest_widget(ViewLayer::Workspace);
    FinalizeWatch manager(G_OBJECT(webkit_web_view_get_website_data_manager(widget)));
    FinalizeWatch context(G_OBJECT(webkit_web_view_get_context(widget)));
    view->load_uri(server.page("webview_title.html"));
    ASSERT_TRUE(wait_until([&] { return !rec.titles.empty(); }));
    // A pending cookie export holds the data manager past the view.
    view->export_cookies([](Result<std::vector<ViewCookie>>) {});
    int released = 0;
    // Sampled inside the callback. Read after the wait, both objects might have gone in the
    // meantime, and a report that came too early would pass unnoticed.
    bool both_gone_then = false;
    view->when_released([&] {
        ++released;
        both_gone_then = manager.gone() && context.gone();
    });
    // With the view still alive, a turn of the main loop must not bring the report. After the view
    // is gone, the second drain gives a repeated report the chance to show up in the count.
    lumaret::testing::drain_main_loop();
    EXPECT_EQ(released, 0);
    view.reset();
    ASSERT_TRUE(wait_until([&] { return released > 0; }));
    lumaret::testing::drain_main_loop();
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(both_gone_then);
}

TEST_F(WebViewTest, ReleaseIsReportedOnlyOnceNoBrowserProcessHoldsTheProfile) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    // Cookies and page storage: the network process has both databases open.
    view->load_uri(server.url("/set-cookie?name=persist&value=yes"));
    ASSERT_TRUE(wait_until([&] { return contains(rec.titles, "cookie set"); }));
    view->load_uri(server.page("webview_storage.html", "set=kept"));
    ASSERT_TRUE(wait_until([&] { return rec.has_message("stored:kept"); }));
    // The test needs a process that really holds the profile. Without one, the empty list at the
    // end would be true from the start.
    ASSERT_FALSE(processes_holding(dir.path()).empty());
    bool released = false;
    std::vector<pid_t> holders_then;
    view->when_released([&] {
        released = true;
        // The processes are listed at the moment of the report, since a new view might be opened
        // on the folder from this very callback.
        holders_then = processes_holding(dir.path());
    });
    view.reset();
    ASSERT_TRUE(wait_until([&] { return released; }));
    EXPECT_EQ(holders_then, std::vector<pid_t>{});
}

TEST_F(WebViewTest, CookieCallbacksNeverRunAfterTheViewIsGone) {
    TempDir a_dir;
    TempDir b_dir;
    Recorder a;
    Recorder b;
    auto view_a = make_view(spec_for(a_dir.path()), a);
    ASSERT_TRUE(view_a);
    // Every operation holds the view's data manager until its own callback
    // has run, so once the manager is gone A's operations are all over.
    FinalizeWatch a_manager(
        G_OBJECT(webkit_web_view_get_website_data_manager(newest_widget(ViewLayer::Workspace))));
    // The second view comes after the watch on the first one's manager, because newest_widget
    // would return the second view's widget from here on.
    auto view_b = make_view(spec_for(b_dir.path()), b);
    ASSERT_TRUE(view_b);
    int a_calls = 0;
    ViewCookie cookie{"c", "v", "127.0.0.1", "/", std::nullopt, false, false, std::nullopt};
    view_a->import_cookies({cookie, cookie}, [&] { ++a_calls; });
    view_a->export_cookies([&](Result<std::vector<ViewCookie>>) { ++a_calls; });
    // No main-loop turn lies between starting the two operations and this, so both are still under
    // way when the view goes.
    view_a.reset();

    // The other view's operations still complete.
    int b_calls = 0;
    view_b->import_cookies({cookie}, [&] { ++b_calls; });
    view_b->export_cookies([&](Result<std::vector<ViewCookie>>) { ++b_calls; });
    ASSERT_TRUE(wait_until([&] { return b_calls == 2; }));
    // That no call arrived means nothing until it can no longer arrive. The manager's end shows
    // that the engine has finished with the first view's operations, and the drain runs whatever
    // was still queued.
    ASSERT_TRUE(wait_until([&] { return a_manager.gone(); }));
    lumaret::testing::drain_main_loop();
    EXPECT_EQ(a_calls, 0);
}

// ---- page messages, scripts and titles ----

TEST_F(WebViewTest, UserScriptsRunFirstInEveryFrameAndMessagesArriveUnchanged) {
    FixtureServer main_site;
    // Another host makes the frame a foreign origin, so the scripts are shown to run there as well
    // and not just in documents of the page's own site.
    FixtureServer other_site("127.0.0.2");
    TempDir dir;
    Recorder rec;
    auto spec = spec_for(dir.path());
    // This script creates the list and the next one appends to it. Run in the other order, the
    // append would fail on a missing list and the expected texts could not appear.
    spec.user_scripts.push_back("window.__order = ['second'];");
    spec.user_scripts.push_back("window.__order.push('third');");
    auto view = make_view(spec, rec);
    ASSERT_TRUE(view);
    view->load_uri(
        main_site.page("webview_messages.html",
                       "frame=" + escape(other_site.page("webview_messages_frame.html"))));
    const std::string main_msg = R"({"where":"main","order":["second","third","page"]})";
    const std::string frame_msg = R"({"where":"frame","order":["second","third","page"]})";
    const std::string frame_origin = "frame says: " + other_site.origin();
    ASSERT_TRUE(wait_until([&] {
        return rec.has_message(main_msg) && rec.has_message(frame_msg) &&
               rec.has_message(frame_origin);
    })) << ::testing::PrintToString(rec.messages);

    view->run_script(R"(window.ipc.postMessage('h\u00e9llo "q" \\ <b> \u{1F642} tab\t'))");
    view->run_script(R"(window.ipc.postMessage('a\u0000b'))");
    view->run_script("window.ipc.postMessage(42)");
    const std::string text = "h\xC3\xA9llo \"q\" \\ <b> \xF0\x9F\x99\x82 tab\t";
    // The length is given because a string built from a plain literal would end at the NUL, and
    // the check would then accept a message cut off after "a".
    const std::string with_nul("a\0b", 3);
    ASSERT_TRUE(wait_until([&] {
        return rec.has_message(text) && rec.has_message(with_nul) && rec.has_message("42");
    })) << ::testing::PrintToString(rec.messages);
    // window.ipc cannot be replaced by the page.
    view->run_script(
        "window.ipc = null; window.ipc.postMessage(String(Object.getOwnPropertyDescriptor(window, "
        "'ipc').writable))");
    ASSERT_TRUE(wait_until([&] { return rec.has_message("false"); }));
}

TEST_F(WebViewTest, OnlyTheChannelScriptsWorldReachesTheProgram) {
    TempDir dir;
    Recorder rec;
    auto spec = spec_for(dir.path());
    // The channel's world shares the document with the page, not its objects.
    spec.channel_scripts.push_back(
        "window.__channelOnly = 1;"
        "window.addEventListener('DOMContentLoaded', function () {"
        "  window.webkit.messageHandlers.lumaretIpc.postMessage("
        "      'channel sees: ' + document.title + ', page global ' + typeof window.__pageOnly);"
        "});");
    // Set in the page's world. The channel's script must report it as undefined although it reads
    // the title of the same document; the page in turn must not see __channelOnly.
    spec.user_scripts.push_back("window.__pageOnly = 1;");
    auto view = make_view(spec, rec);
    ASSERT_TRUE(view);
    view->load_html("<!doctype html><title>Shared</title><body></body>");
    ASSERT_TRUE(wait_until([&] {
        return rec.has_message("channel sees: Shared, page global undefined");
    })) << ::testing::PrintToString(rec.messages);

    // Each step of the lookup is guarded, because window.webkit may be missing altogether in the
    // page's world. An exception there would send no message, and the test would run into its
    // timeout instead of showing a result.
    view->run_script(
        "window.ipc.postMessage('handler ' + typeof (window.webkit && "
        "window.webkit.messageHandlers "
        "&& window.webkit.messageHandlers.lumaretIpc) + ', channel global ' + "
        "typeof window.__channelOnly)");
    ASSERT_TRUE(wait_until([&] { return rec.has_message_starting("handler "); }))
        << ::testing::PrintToString(rec.messages);
    EXPECT_TRUE(rec.has_message("handler undefined, channel global undefined"))
        << ::testing::PrintToString(rec.messages);
    // Posting straight to the handler from the page's world goes nowhere;
    // "after" comes the same way as every text, so it is the barrier.
    view->run_script(
        "try { window.webkit.messageHandlers.lumaretIpc.postMessage('direct'); } catch (e) {}"
        "window.ipc.postMessage('after');");
    ASSERT_TRUE(wait_until([&] { return rec.has_message("after"); }));
    EXPECT_FALSE(rec.has_message("direct"));
}

// Runs a script in the channel scripts' world, where the handler is.
void run_in_channel(WebKitWebView* widget, const std::string& script) {
    // The world's name has to match the one the view registers its handler in, or the script finds
    // no handler. No callback is passed, so an error in the script stays unseen, and the tests
    // wait for a message the script sends instead.
    webkit_web_view_evaluate_javascript(widget, script.data(), static_cast<gssize>(script.size()),
                                        "lumaret-channel", nullptr, nullptr, nullptr, nullptr);
}

TEST_F(WebViewTest, MessagesPastTheBoundAndObjectsAreDroppedWhereTheyArrive) {
    lumaret::testing::LogCapture log;
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    view->load_html("<html><head><title>bounds</title></head><body></body></html>");
    ASSERT_TRUE(wait_until([&] { return contains(rec.titles, "bounds"); }));
    const size_t max = kMaxPageMessageBytes;
    // "\u20ac" is three bytes in UTF-8: fewer characters than the bound,
    // more bytes.
    const std::string euros_over = std::to_string(max / 3 + 1);
    // With the bound at 65536 bytes, 65536 / 3 is 21845 characters, which make 65535 bytes and
    // fit. One character more makes 65538 bytes and does not, although 21846 characters are far
    // below the bound.
    const std::string euros_under = std::to_string(max / 3);
    // Straight to the handler, as a channel script could: what the view
    // takes, not what the channel passes on.
    run_in_channel(newest_widget(ViewLayer::Workspace),
                   "const post = m => window.webkit.messageHandlers.lumaretIpc.postMessage(m);"
                   "post('a'.repeat(" +
                       std::to_string(max) +
                       "));"
                       "post('b'.repeat(" +
                       std::to_string(max + 1) +
                       "));"
                       "post('\u20ac'.repeat(" +
                       euros_over +
                       "));"
                       "post('\u20ac'.repeat(" +
                       euros_under +
                       "));"
                       "post('c'.repeat(1 << 20));"
                       "post({kind: 'notify', title: 't', body: 'b'});"
                       "post([1, 2]);"
                       "let deep = []; for (let i = 0; i < 10000; i++) deep = [deep]; post(deep);"
                       "post(true); post(null);"
                       "for (let i = 0; i < 900; i++) post('burst');"
                       "post('end');");
    // "end" is posted last and messages keep their order, so once it is here, anything that has
    // not arrived was dropped.
    ASSERT_TRUE(wait_until([&] { return rec.has_message("end"); }));
    std::vector<std::string> kept;
    for (const auto& m : rec.messages) {
        if (m != "burst") {
            // Long texts are reduced to their first byte and their size, so that a failure prints
            // a readable list: 65536 letters become "a:65536". The euro text shows up under E2,
            // the first byte of that character, with 65535.
            kept.push_back(m.size() > 16 ? m.substr(0, 1) + ":" + std::to_string(m.size()) : m);
        }
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"a:" + std::to_string(max),
                                              "\xE2:" + std::to_string(max / 3 * 3), "true", "null",
                                              "end"}));
    // A burst below the flood bound arrives whole.
    EXPECT_EQ(std::count(rec.messages.begin(), rec.messages.end(), "burst"), 900);
    // Once per view and kind, without the page's text.
    EXPECT_EQ(log.count(log::kPlatform, "longer than 65536 bytes"), 1u);
    // Three objects were posted, the plain one, the array and the deeply nested array, and they
    // share one log line. The three texts that were too long share theirs in the same way.
    EXPECT_EQ(log.count(log::kPlatform, "sent an object as a message"), 1u);
    EXPECT_FALSE(log.mentions("bbbb"));
}

// A page posting past the channel's bounds all the same (this channel
// script passes everything on) fills WebKit's queues of messages, in its own
// process and the program's, faster than the program can read them; the
// page's web process ends instead, reported as any other end.
TEST_F(WebViewTest, AFloodingPageLosesItsWebProcess) {
    lumaret::testing::LogCapture log;
    TempDir dir;
    Recorder rec;
    std::vector<WebProcessEnd> ends;
    WebViewCallbacks callbacks = rec.callbacks();
    // The recorder has no place for the end of a web process, so this test adds its own callback
    // to the set before handing it over.
    callbacks.process_ended = [&ends](WebProcessEnd end) { ends.push_back(end); };
    auto view = host.create_view(*window, spec_for(dir.path()), std::move(callbacks));
    ASSERT_TRUE(view);
    // Small messages for 6 s through the page's own channel, then "over"
    // (the view's allowance of three seconds' worth is used up long before,
    // even while the program reads slowly);
    // then a megabyte each, straight to the handler.
    struct Flood {
        const char* name;
        // Chooses both the world the script runs in and the size of its message: false posts a
        // short text through window.ipc, true posts a megabyte straight to the handler.
        bool in_channel;
        std::string post;  // a function of one message
    };
    const Flood floods[] = {
        {"small, through window.ipc", false, "m => window.ipc.postMessage(m)"},
        {"a megabyte, to the handler", true,
         "m => window.webkit.messageHandlers.lumaretIpc.postMessage(m)"},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        // The titles are not cleared between the rounds, so each flood needs its own, or the wait
        // below would be met by the page of the round before.
        const std::string title = std::string("flood ") + (flood.in_channel ? "big" : "small");
        (*view)->load_html("<html><head><title>" + title + "</title></head><body></body></html>");
        ASSERT_TRUE(wait_until([&] { return contains(rec.titles, title); }));
        // Measured after the page has loaded, so that what loading costs the program is not
        // counted as growth from the flood.
        const size_t before = lumaret::testing::resident_bytes();
        rec.messages.clear();
        ends.clear();
        // The page posts for 50 ms at a time and then yields through a timer, for 6 seconds in
        // all, so it floods without being one endless script. "over" comes after the last burst
        // and can be sent only by a page that was left alive.
        const std::string script =
            "const post = " + flood.post +
            ";"
            "const message = " +
            (flood.in_channel ? std::string("'x'.repeat(1 << 20)") : "'{\"kind\":\"x\"}'") +
            ";"
            "const end = performance.now() + 6000;"
            "const burst = () => {"
            "  const stop = performance.now() + 50;"
            "  while (performance.now() < stop) post(message);"
            "  if (performance.now() < end) setTimeout(burst, 0);"
            "  else post('over');"
            "};"
            "burst();";
        if (flood.in_channel) {
            run_in_channel(newest_widget(ViewLayer::Workspace), script);
        } else {
            (*view)->run_script(script);
        }
        size_t peak = before;
        ASSERT_TRUE(wait_until([&] {
            // Memory is sampled each time the condition is tried, because the growth may be gone
            // again by the time the process has ended.
            peak = std::max(peak, lumaret::testing::resident_bytes());
            return !ends.empty();
        }));
        // Exactly one report, and with the reason for a process that was ended on purpose rather
        // than one that crashed.
        EXPECT_EQ(ends, std::vector<WebProcessEnd>{WebProcessEnd::Terminated});
        // At most the view's allowance, and what a second refills, reached
        // the program.
        EXPECT_LE(rec.messages.size(),
                  kPageMessageFloodCount * (kPageMessageFloodAllowanceSeconds + 1));
        // Had this text arrived, the page would have outlasted its 6 seconds and the flood would
        // not have been stopped.
        EXPECT_FALSE(rec.has_message("over"));
        EXPECT_LT(peak - before, kFloodMemoryBound)
            << "grew by " << ((peak - before) >> 20) << " MiB";
        // The same view loads a page again, in a new process.
        (*view)->load_html("<html><head><title>again</title></head><body></body></html>");
        ASSERT_TRUE(
            wait_until([&] { return !rec.titles.empty() && rec.titles.back() == "again"; }));
        (*view)->run_script("window.ipc.postMessage('back')");
        ASSERT_TRUE(wait_until([&] { return rec.has_message("back"); }));
    }
    // Two floods in the same view, yet one line: the log entry is made once per view, so a page
    // that is reloaded and floods again cannot fill the log.
    EXPECT_EQ(log.count(log::kPlatform, "its web process is ended"), 1u);
}

TEST_F(WebViewTest, TitleChangesAreReported) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    view->load_uri(server.page("webview_title.html"));
    ASSERT_TRUE(wait_until([&] { return contains(rec.titles, "Second (2)"); }))
        << ::testing::PrintToString(rec.titles);
    auto first = std::find(rec.titles.begin(), rec.titles.end(), "First title");
    auto second = std::find(rec.titles.begin(), rec.titles.end(), "Second (2)");
    // Both positions are compared in one step: a missing "First title" would give the end
    // position, which is not before the second, so the check covers presence as well as order.
    EXPECT_TRUE(first < second);
    view->run_script("document.title = 'Ba (3)'");
    ASSERT_TRUE(wait_until([&] { return rec.titles.back() == "Ba (3)"; }));
}

TEST_F(WebViewTest, LoadHtmlShowsTheGivenText) {
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    view->load_html(
        "<html><head><title>Restoring</title></head><body>Restoring session...</body></html>");
    ASSERT_TRUE(wait_until([&] { return contains(rec.titles, "Restoring"); }));
    // The address is sent along with the text to show that the page has no location of its own: it
    // stays about:blank.
    view->run_script("window.ipc.postMessage(document.body.textContent + '|' + location.href)");
    ASSERT_TRUE(wait_until([&] { return rec.has_message("Restoring session...|about:blank"); }))
        << ::testing::PrintToString(rec.messages);
}

// ---- navigation policy ----

TEST_F(WebViewTest, RefusedNavigationsKeepThePageAndIframesAreLeftAlone) {
    FixtureServer main_site;
    FixtureServer other_site("127.0.0.2");
    TempDir dir;
    Recorder rec;
    // The slash after the origin matters. Without it, an origin ending in port 4000 would also
    // match addresses on port 40001.
    rec.navigation_policy = [&](const std::string& url) {
        return url.rfind(main_site.origin() + "/", 0) == 0;
    };
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    const std::string out = other_site.page("webview_landing.html");
    const std::string mail = "mailto:someone@example.com";
    // A port nothing listens on any more.
    std::string refused;
    {
        // The server lives just inside this block. Its address stays well formed after it has
        // gone, while a connection to its port fails.
        FixtureServer gone;
        refused = gone.url("/nothing");
    }
    // The addresses are nested, so they are escaped at each level: the second frame's inside the
    // first's query, and the first's again inside the main page's. With one level left out, the
    // inner query would be read as part of the outer one.
    const std::string frame = other_site.page(
        "webview_nav_frame.html", "next=" + escape(other_site.page("webview_nav_frame2.html")));
    const std::string main = main_site.page(
        "webview_nav.html", "out=" + escape(out) + "&mail=" + escape(mail) +
                                "&refused=" + escape(refused) + "&frame=" + escape(frame));
    view->load_uri(main);
    // The foreign iframe loads, and then follows a link of its own.
    ASSERT_TRUE(wait_until([&] {
        return rec.has_message("main-ready") &&
               rec.has_message("frame2-ready:/site/webview_nav_frame2.html");
    })) << ::testing::PrintToString(rec.messages);
    EXPECT_TRUE(rec.has_message("frame-ready:/site/webview_nav_frame.html"));
    // Only the main frame's navigation was put to the program.
    EXPECT_EQ(rec.navigations, std::vector<std::string>{main});

    struct Case {
        const char* id;
        std::string url;
    };
    // Three kinds of refusal: a foreign site, a scheme the engine does not load as a page, and an
    // address that fails to connect. The program must hear of each, and the page must survive
    // each.
    for (const Case& c : {Case{"out", out}, Case{"mail", mail}, Case{"refused", refused}}) {
        SCOPED_TRACE(c.id);
        rec.navigations.clear();
        view->run_script(std::string("document.getElementById('") + c.id + "').click()");
        ASSERT_TRUE(wait_until([&] { return !rec.navigations.empty(); }));
        EXPECT_EQ(rec.navigations, std::vector<std::string>{c.url});
        // Let the refusal play out, then prove the same document is still there.
        const std::string alive = std::string("still-here:") + c.id + ":" + main;
        // The refused load has to be over before the page is asked for a sign of life, otherwise
        // the answer could come from a document about to be replaced.
        ASSERT_TRUE(wait_until(
            [&] { return !webkit_web_view_is_loading(newest_widget(ViewLayer::Workspace)); }));
        view->run_script(std::string("ping('") + c.id + "')");
        ASSERT_TRUE(wait_until([&] { return rec.has_message(alive); }))
            << ::testing::PrintToString(rec.messages);
        EXPECT_EQ(webkit_web_view_get_uri(newest_widget(ViewLayer::Workspace)), main);
        // Still one question after everything has settled, so the program is not asked about the
        // same navigation a second time.
        EXPECT_EQ(rec.navigations.size(), 1u);
    }
}

TEST_F(WebViewTest, AllowedNavigationProceeds) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    const std::string landing = server.page("webview_landing.html");
    const std::string main = server.page("webview_nav.html", "allowed=" + escape(landing));
    view->load_uri(main);
    ASSERT_TRUE(wait_until([&] { return rec.has_message("main-ready"); }));
    view->run_script("document.getElementById('allowed').click()");
    ASSERT_TRUE(wait_until([&] { return rec.has_message("landed:" + landing); }));
    // Each navigation is put to the program once and in order, and the load that the program
    // started itself is among them.
    EXPECT_EQ(rec.navigations, (std::vector<std::string>{main, landing}));
}

TEST_F(WebViewTest, ProgramLoadsGoThroughThePolicyToo) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    rec.navigation_policy = [](const std::string&) { return false; };
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    view->load_uri(server.page("webview_landing.html"));
    ASSERT_TRUE(wait_until([&] { return !rec.navigations.empty(); }));
    // The question alone does not show that the answer was obeyed. Once loading has stopped, the
    // page has had its chance to send "landed:", and it must not have.
    ASSERT_TRUE(wait_until(
        [&] { return !webkit_web_view_is_loading(newest_widget(ViewLayer::Workspace)); }));
    EXPECT_FALSE(rec.has_message_starting("landed:"));
}

// The program may put a workspace to rest from inside any of its callbacks;
// the view must not touch itself once that has happened (run under ASan).
TEST_F(WebViewTest, ACallbackMayDestroyTheView) {
    FixtureServer server;
    std::string refused;
    {
        // As this server goes out of scope its port closes, which gives the failure case an
        // address that cannot be reached.
        FixtureServer gone;
        refused = gone.url("/nothing");
    }
    enum class Hook { Navigation, Title, Message, NewWindow };
    struct Case {
        const char* name;
        Hook hook;
        std::string page;
        std::string script;  // run once the page is up, "" = nothing
    };
    const std::vector<Case> cases = {
        // Asked at the main frame's response.
        {"navigation at response", Hook::Navigation, server.page("webview_landing.html"), ""},
        // Asked when the main frame's load fails.
        {"navigation at failure", Hook::Navigation, refused, ""},
        {"title", Hook::Title, server.page("webview_title.html"), ""},
        {"message", Hook::Message, server.page("webview_landing.html"), ""},
        {"new window", Hook::NewWindow, server.page("webview_popup.html"),
         "openIt('" + server.page("webview_popup_target.html") + "')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::unique_ptr<WebView> view;
        int destroying_calls = 0;
        int calls_after = 0;
        bool ready = false;
        auto hook = [&](Hook which) {
            // A null view means that a callback came after the destruction. reset clears the
            // pointer before it destroys the view, so a callback made from within the destructor
            // is counted here as well.
            if (view == nullptr) {
                ++calls_after;
                return false;
            }
            // Callbacks other than the chosen one let things go on, so that the page gets as far
            // as the event under test.
            if (which != c.hook) {
                return true;
            }
            ++destroying_calls;
            view.reset();
            return true;  // an answer the view must not act on any more
        };
        // Each callback reads its own captured state after the hook, as a
        // callback may: the view must keep it alive through the call.
        int returned = 0;
        WebViewCallbacks cb;
        cb.allow_navigation = [&hook, count = &returned](const std::string&, bool) {
            const bool allowed = hook(Hook::Navigation);
            ++*count;
            return allowed;
        };
        cb.title_changed = [&hook, count = &returned](const std::string&) {
            hook(Hook::Title);
            ++*count;
        };
        cb.message = [&hook, &ready, count = &returned](const std::string& m) {
            // Once set it stays set, whatever other messages follow. Only the case with a script
            // waits for it; the others have their event caused by the load alone.
            ready = ready || m == "opener-ready";
            hook(Hook::Message);
            ++*count;
        };
        cb.allow_new_window = [&hook, count = &returned](const std::string&, bool) {
            const bool allowed = hook(Hook::NewWindow);
            ++*count;
            return allowed;
        };
        auto created = host.create_view(*window, spec_for(dir.path()), std::move(cb));
        ASSERT_TRUE(created.ok()) << created.error();
        view = std::move(created).value();

        view->load_uri(c.page);
        if (!c.script.empty()) {
            ASSERT_TRUE(wait_until([&] { return ready; }));
            view->run_script(c.script);
        }
        ASSERT_TRUE(wait_until([&] { return view == nullptr; }));
        // Whatever WebKit still had queued for the view plays out, and the
        // profile is released as after any other destruction.
        EXPECT_TRUE(wait_until([&] { return processes_holding(dir.path()).empty(); }));
        lumaret::testing::drain_main_loop();
        // Exactly one destroying call: the hook cannot reach that point twice, since the view is
        // null afterwards. returned is held to a lower bound, because other callbacks may have run
        // to their end before.
        EXPECT_EQ(destroying_calls, 1);
        EXPECT_EQ(calls_after, 0);
        EXPECT_GE(returned, 1);
        EXPECT_TRUE(popup_windows().empty());
    }
}

// Declared ahead of its definition further down, because the next test already needs real clicks.
bool click_at(GtkMainWindow& window, int x, int y);

// What WebKit says about the user's part reaches the policy: a real click
// is a gesture, what the page does by itself is none.
TEST_F(WebViewTest, NavigationsAndPopUpsTellWhetherTheUserAskedForThem) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    // The page's addresses with "/echo" are refused, so the same page stays loaded and can be
    // clicked again after each attempt.
    rec.navigation_policy = [&](const std::string& url) {
        return url.find("/echo") == std::string::npos;
    };
    rec.new_window_policy = [](const std::string&) { return false; };
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    const std::string top = server.url("/echo?to=top");
    const std::string blank = server.url("/echo?to=blank");
    const std::string page =
        server.page("webview_gesture.html", "top=" + escape(top) + "&blank=" + escape(blank));
    view->load_uri(page);
    ASSERT_TRUE(wait_until([&] { return rec.has_message("ready") && rec.navigations.size() == 2; }))
        << ::testing::PrintToString(rec.navigations);
    // The page's own attempts, refused; it is still there.
    EXPECT_EQ(rec.navigations, (std::vector<std::string>{page, top + "&by=script"}));
    // Neither the program's own load nor the script's attempt counts as a gesture.
    EXPECT_EQ(rec.navigation_gestures, (std::vector<bool>{false, false}));
    EXPECT_EQ(rec.new_windows, std::vector<std::string>{blank + "&by=script"});
    EXPECT_EQ(rec.new_window_gestures, std::vector<bool>{false});

    // Real clicks. One may be lost while the view catches up; it is sent
    // again until the program is asked.
    auto click_until = [&](int y, const std::vector<std::string>& asked) {
        // The list is taken by reference, so its size grows while the lambda waits, and any new
        // entry counts as the answer to the click. Up to five clicks are sent, with four seconds
        // of waiting for each.
        const size_t before = asked.size();
        bool reached = false;
        for (int attempt = 0; attempt < 5 && !reached; ++attempt) {
            ASSERT_TRUE(click_at(*window, 450, y));
            reached = wait_until([&] { return asked.size() > before; }, std::chrono::seconds(4));
        }
        // An assertion in a lambda leaves just the lambda. The test goes on to its next line after
        // a failure here, but is marked as failed.
        ASSERT_TRUE(reached);
    };
    // The height picks the target: a click at 150 must lead to a navigation in the same view, and
    // one at 450 to a new window.
    click_until(150, rec.navigations);
    EXPECT_EQ(rec.navigations.back(), top);
    EXPECT_TRUE(rec.navigation_gestures.back());
    click_until(450, rec.new_windows);
    EXPECT_EQ(rec.new_windows.back(), blank);
    EXPECT_TRUE(rec.new_window_gestures.back());
    // A gesture counts once: the same address again by the page's own timer,
    // long after the click, is none.
    ASSERT_TRUE(wait_until([&] { return rec.navigations.size() == 4; }));
    // This is the fourth navigation: the page itself, the script's attempt, the click, and now the
    // timer. The address equals the clicked one, so the gesture flag is all that tells them apart.
    EXPECT_EQ(rec.navigations.back(), top);
    EXPECT_FALSE(rec.navigation_gestures.back());
}

// ---- pop-ups ----

TEST_F(WebViewTest, PopupsFollowTheNewWindowPolicyAndCloseWithTheirView) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    rec.new_window_policy = [](const std::string& url) {
        return url.find("denied") == std::string::npos;
    };
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    view->load_uri(server.page("webview_popup.html"));
    ASSERT_TRUE(wait_until([&] { return rec.has_message("opener-ready"); }));

    const std::string allowed = server.page("webview_popup_target.html", "n=1");
    view->run_script("openIt('" + allowed + "')");
    // The pop-up runs the view's scripts, so its message arrives here too.
    ASSERT_TRUE(wait_until([&] {
        return rec.has_message("opened:window") && rec.has_message("popup-ready:?n=1");
    })) << ::testing::PrintToString(rec.messages);
    EXPECT_EQ(rec.new_windows, std::vector<std::string>{allowed});
    // The pop-up's script can answer before its window is on the screen, so visibility is waited
    // for separately.
    ASSERT_TRUE(wait_until([&] { return popup_windows(true).size() == 1; }));

    rec.new_windows.clear();
    const std::string denied = server.page("webview_popup_target.html", "denied=1");
    view->run_script("openIt('" + denied + "')");
    ASSERT_TRUE(wait_until([&] { return rec.has_message("opened:null"); }));
    EXPECT_EQ(rec.new_windows, std::vector<std::string>{denied});
    // Hidden windows are counted here too, so a refused pop-up has not even left an unshown window
    // behind. The one that remains is the first.
    EXPECT_EQ(popup_windows().size(), 1u);

    rec.new_windows.clear();
    rec.messages.clear();
    view->run_script("openIt()");
    ASSERT_TRUE(wait_until([&] { return rec.has_message("opened:window"); }));
    // A pop-up opened without an address is still put to the program, as about:blank.
    EXPECT_EQ(rec.new_windows, std::vector<std::string>{"about:blank"});

    // A target=_blank link: one question for one pop-up.
    rec.new_windows.clear();
    const std::string blank = server.page("webview_popup_target.html", "n=2");
    view->run_script("clickBlank('" + blank + "')");
    ASSERT_TRUE(wait_until([&] { return rec.has_message("popup-ready:?n=2"); }));
    EXPECT_EQ(rec.new_windows, std::vector<std::string>{blank});
    // Three windows by now: the first allowed one, the one without an address and the link's. The
    // refused one is not among them.
    ASSERT_TRUE(wait_until([&] { return popup_windows().size() == 3; }));

    // No wait follows: the pop-ups must be gone, or on their way out, by the time the view's
    // destruction returns.
    view.reset();
    EXPECT_TRUE(popup_windows().empty());
}

TEST_F(WebViewTest, PopupThatClosesItselfGoesAway) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    view->load_uri(server.page("webview_popup.html"));
    ASSERT_TRUE(wait_until([&] { return rec.has_message("opener-ready"); }));
    view->run_script("openIt('" + server.page("webview_popup_target.html", "close=1") + "')");
    // Before the pop-up opens there are no pop-up windows either, so its message has to come
    // first. Only then does the empty list below mean that it has closed.
    ASSERT_TRUE(wait_until([&] { return rec.has_message("popup-ready:?close=1"); }));
    ASSERT_TRUE(wait_until([&] { return popup_windows().empty(); }));
}

// ---- permissions ----

TEST_F(WebViewTest, CameraMicrophoneAndNotificationsAreGrantedOthersAreNot) {
    FixtureServer server;
    TempDir dir;
    Recorder rec;
    auto spec = spec_for(dir.path());
    // Notifications for the view's own origins only (the page's origin
    // ends where its path begins).
    const std::string page = server.page("webview_permissions.html");
    // Cutting the address at "/site/" leaves scheme, host and port. Using the page's own address
    // keeps the test independent of the port the server was given.
    spec.notification_origins = {page.substr(0, page.find("/site/"))};
    auto view = make_view(spec, rec);
    ASSERT_TRUE(view);
    // There is no camera here; WebKit's stand-in devices still ask permission.
    webkit_settings_set_enable_mock_capture_devices(
        webkit_web_view_get_settings(newest_widget(ViewLayer::Workspace)), TRUE);
    view->load_uri(server.page("webview_permissions.html"));
    ASSERT_TRUE(wait_until([&] { return rec.has_message("permissions-ready"); }));
    view->run_script("askNotification()");
    view->run_script("askMedia()");
    view->run_script("askGeolocation()");
    // All three answers are awaited before any is checked, since the requests overlap and may be
    // answered in any order.
    ASSERT_TRUE(wait_until([&] {
        return rec.has_message_starting("notification:") && rec.has_message_starting("media:") &&
               rec.has_message_starting("geolocation:");
    })) << ::testing::PrintToString(rec.messages);
    EXPECT_TRUE(rec.has_message("notification:granted"));
    EXPECT_TRUE(rec.has_message("media:granted"));
    // Only a grant would be wrong here; the page may word the refusal or the error as it likes.
    EXPECT_FALSE(rec.has_message("geolocation:granted"));

    // Any other origin asks, and is refused.
    TempDir other_dir;
    Recorder other;
    // The same page in a view whose notification_origins were left unset, so the list in the
    // specification is the one difference that can explain the other answer.
    auto stranger = make_view(spec_for(other_dir.path()), other);
    ASSERT_TRUE(stranger);
    stranger->load_uri(page);
    ASSERT_TRUE(wait_until([&] { return other.has_message("permissions-ready"); }));
    stranger->run_script("askNotification()");
    ASSERT_TRUE(wait_until([&] { return other.has_message_starting("notification:"); }));
    EXPECT_TRUE(other.has_message("notification:denied"))
        << ::testing::PrintToString(other.messages);
}

// ---- processes ----

TEST_F(WebViewTest, DestroyingAViewEndsItsBrowserProcesses) {
    FixtureServer server;
    TempDir a_dir;
    TempDir b_dir;
    Recorder a;
    Recorder b;
    // Earlier views of this process may still be shutting down.
    ASSERT_TRUE(wait_until([] { return count_prefixed(descendant_names(), "WebKit") == 0; }));

    auto view_b = make_view(spec_for(b_dir.path()), b);
    ASSERT_TRUE(view_b);
    view_b->load_uri(server.page("webview_landing.html"));
    ASSERT_TRUE(wait_until([&] { return b.has_message_starting("landed:"); }));
    ASSERT_TRUE(wait_until([&] { return !processes_holding(b_dir.path()).empty(); }));
    // The baseline with one view. The counts are compared with it rather than with fixed numbers,
    // since how many processes a view needs is up to the engine.
    const auto only_b = descendant_names();
    const size_t b_network = count_prefixed(only_b, "WebKitNetwork");
    const size_t b_web = count_prefixed(only_b, "WebKitWebProc");
    EXPECT_GE(b_network, 1u);
    EXPECT_GE(b_web, 1u);

    auto view_a = make_view(spec_for(a_dir.path()), a);
    ASSERT_TRUE(view_a);
    view_a->load_uri(server.page("webview_landing.html"));
    ASSERT_TRUE(wait_until([&] { return a.has_message_starting("landed:"); }));
    ASSERT_TRUE(wait_until([&] { return !processes_holding(a_dir.path()).empty(); }));
    const auto both = descendant_names();
    // More processes than before, so the second view has a network process and a web process of
    // its own. If it shared them, destroying it could not end them.
    EXPECT_GT(count_prefixed(both, "WebKitNetwork"), b_network);
    EXPECT_GT(count_prefixed(both, "WebKitWebProc"), b_web);

    view_a.reset();
    EXPECT_TRUE(wait_until([&] {
        const auto now = descendant_names();
        // The counts have to return to exactly the first view's numbers: more would mean something
        // was left behind, fewer that the other view lost a process.
        return processes_holding(a_dir.path()).empty() &&
               count_prefixed(now, "WebKitNetwork") == b_network &&
               count_prefixed(now, "WebKitWebProc") == b_web;
    })) << ::testing::PrintToString(descendant_names());
    // The other profile is untouched.
    EXPECT_FALSE(processes_holding(b_dir.path()).empty());
    // Process names alone do not show that the remaining view works, so it is made to send a new
    // message.
    b.messages.clear();
    view_b->run_script("window.ipc.postMessage('b still runs')");
    EXPECT_TRUE(wait_until([&] { return b.has_message("b still runs"); }));

    view_b.reset();
    EXPECT_TRUE(wait_until([&] {
        const auto now = descendant_names();
        // The sandbox starts helpers of its own, bwrap and xdg-dbus-proxy, which do not carry the
        // engine's prefix and must be counted by name.
        return processes_holding(b_dir.path()).empty() && count_prefixed(now, "WebKit") == 0 &&
               count_prefixed(now, "bwrap") == 0 && count_prefixed(now, "xdg-dbus-proxy") == 0;
    })) << ::testing::PrintToString(descendant_names());
}

// ---- layers ----

bool click_at(GtkMainWindow& window, int x, int y) {
    // The click is aimed at the top-level window with coordinates relative to it, not at one view,
    // so the stacking of the widgets decides who receives it. True means that press and release
    // could be sent, not that a page reacted. The release is not attempted if the press failed.
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    return gdk_test_simulate_button(target, x, y, 1, static_cast<GdkModifierType>(0),
                                    GDK_BUTTON_PRESS) &&
           gdk_test_simulate_button(target, x, y, 1, static_cast<GdkModifierType>(0),
                                    GDK_BUTTON_RELEASE);
}

TEST_F(WebViewTest, SidebarLayerTakesClicksAboveWorkspaceViews) {
    FixtureServer server;
    TempDir sidebar_dir;
    TempDir first_dir;
    TempDir later_dir;
    Recorder sidebar;
    Recorder first;
    Recorder later;
    auto sidebar_spec = spec_for(sidebar_dir.path());
    sidebar_spec.layer = ViewLayer::Sidebar;
    // The sidebar covers the left 256 pixels, and the workspace views span all 900, so the two
    // overlap there and the stacking shows.
    sidebar_spec.bounds = Rect{0, 0, 256, 600};
    auto sidebar_view = make_view(sidebar_spec, sidebar);
    auto first_spec = spec_for(first_dir.path());
    first_spec.bounds = Rect{0, 0, 900, 600};
    auto first_view = make_view(first_spec, first);
    // A view created hidden after the sidebar and shown later must not
    // cover it either.
    auto later_spec = first_spec;
    // The specification is a copy of the first view's, so both folders have to be replaced, or two
    // views would share one profile.
    later_spec.data_dir = later_dir / "EBWebView";
    later_spec.cache_dir = later_dir / "Cache";
    later_spec.visible = false;
    auto later_view = make_view(later_spec, later);
    ASSERT_TRUE(sidebar_view && first_view && later_view);
    sidebar_view->load_uri(server.page("webview_click.html", "name=sidebar"));
    first_view->load_uri(server.page("webview_click.html", "name=first"));
    later_view->load_uri(server.page("webview_click.html", "name=later"));
    ASSERT_TRUE(wait_until([&] {
        return sidebar.has_message("ready:sidebar") && first.has_message("ready:first") &&
               later.has_message("ready:later");
    }));

    // Each page reports a click as one message, so the sum over the three recorders grows
    // whichever view was hit. Reading the sum rather than one list keeps a click on the wrong view
    // from being taken for a lost one and sent again.
    auto clicks = [&] {
        return sidebar.messages.size() + first.messages.size() + later.messages.size();
    };
    // A view that was just shown or moved may not take input until its web
    // process has caught up, and a click it drops says nothing about
    // stacking; so a click that reached nobody is sent again. Which view got
    // it is what the test checks.
    auto click_and_wait = [&](int x, int y) {
        const size_t before = clicks();
        bool reached = false;
        for (int attempt = 0; attempt < 5 && !reached; ++attempt) {
            ASSERT_TRUE(click_at(*window, x, y));
            reached = wait_until([&] { return clicks() > before; }, std::chrono::seconds(4));
        }
        ASSERT_TRUE(reached);
    };

    first_view->set_visible(false);
    later_view->set_visible(true);
    sidebar.messages.clear();
    later.messages.clear();
    // x = 100 lies inside both the sidebar and the workspace view shown last, so only the stacking
    // decides. x = 600 lies to the right of the sidebar and must reach the workspace.
    click_and_wait(100, 100);
    EXPECT_EQ(sidebar.messages, std::vector<std::string>{"click:sidebar"});
    EXPECT_TRUE(later.messages.empty());
    click_and_wait(600, 100);
    EXPECT_EQ(later.messages, std::vector<std::string>{"click:later"});

    // A modal: the sidebar spans the whole window, over the workspace.
    sidebar.messages.clear();
    later.messages.clear();
    sidebar_view->set_bounds(Rect{0, 0, 900, 600});
    ASSERT_TRUE(wait_until([&] {
        // set_bounds takes effect at a later layout, so the click waits until GTK has really given
        // the widget its new width.
        return gtk_widget_get_allocated_width(GTK_WIDGET(newest_widget(ViewLayer::Sidebar))) == 900;
    }));
    click_and_wait(600, 100);
    EXPECT_EQ(sidebar.messages, std::vector<std::string>{"click:sidebar"});
    EXPECT_TRUE(later.messages.empty());

    // Collapsed sidebar, workspace moved: each takes its own part.
    sidebar_view->set_bounds(Rect{0, 0, 72, 600});
    later_view->set_bounds(Rect{72, 0, 828, 600});
    // The view created last is also the newest widget in the workspace layer, so this is the shown
    // view and not the hidden first one.
    GtkWidget* later_widget = GTK_WIDGET(newest_widget(ViewLayer::Workspace));
    ASSERT_TRUE(wait_until([&] {
        GtkAllocation a;
        gtk_widget_get_allocation(later_widget, &a);
        return a.x == 72 && a.width == 828 &&
               gtk_widget_get_allocated_width(GTK_WIDGET(newest_widget(ViewLayer::Sidebar))) == 72;
    }));
    sidebar.messages.clear();
    later.messages.clear();
    // The two areas now meet at x = 72, and 72 + 828 fills the 900 pixels. The same x = 100 that
    // the sidebar took at first now belongs to the workspace, and x = 30 to the sidebar.
    click_and_wait(100, 100);
    EXPECT_EQ(later.messages, std::vector<std::string>{"click:later"});
    click_and_wait(30, 100);
    EXPECT_EQ(sidebar.messages, std::vector<std::string>{"click:sidebar"});
}

TEST_F(WebViewTest, FocusMovesKeyboardFocusIntoTheView) {
    TempDir dir;
    Recorder rec;
    auto view = make_view(spec_for(dir.path()), rec);
    ASSERT_TRUE(view);
    window->present();
    // GTK reports a widget as focused only while its top-level window has the focus itself, so
    // without an active window the check below would fail whatever focus() did.
    ASSERT_TRUE(wait_until([&] { return window->is_active(); }));
    view->focus();
    EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(newest_widget(ViewLayer::Workspace))));
}

}  // namespace
}  // namespace lumaret::platform
