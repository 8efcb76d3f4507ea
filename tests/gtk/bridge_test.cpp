// The page bridge script in real WebKit views, against a stand-in chat site
// served on 127.0.0.1. The same server answers as "localhost", which the
// test deployment treats as the content-delivery domain, and on 127.0.0.2,
// a foreign site.

#include "workspaces/bridge.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_ui.h"
#include "fakes/log_capture.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/web_view.h"
#include "view_test_support.h"
#include "workspaces/page_message.h"
#include "workspaces/registry.h"
#include "workspaces/shortcuts.h"

namespace lumaret::workspaces {

// Readable failure output for the bridge's messages.
static void PrintTo(const NotifyMsg& m, std::ostream* os) {
    *os << "notify(" << ::testing::PrintToString(m.title) << ", "
        << ::testing::PrintToString(m.body) << ")";
}
// GoogleTest finds these printers by argument-dependent lookup, which does not look into an
// unnamed namespace. They therefore stand here, ahead of the one that holds the rest of the test
// code; moved there, failures would fall back to a dump of bytes.
static void PrintTo(const UnreadSyncMsg& m, std::ostream* os) {
    *os << "unread_sync(" << m.count << ", " << ::testing::PrintToString(m.title) << ")";
}
static void PrintTo(const ShortcutMsg& m, std::ostream* os) {
    *os << "shortcut(" << m.action;
    // The index is optional, so the two shapes print differently: a switch shows as
    // "shortcut(switch_index, 2)" and a command without an index as "shortcut(open_help)".
    if (m.index) {
        *os << ", " << *m.index;
    }
    *os << ")";
}

namespace {

using lumaret::testing::TempDir;
using lumaret::testing::wait_until;

// Reads one decoded query value. An address without a query, a missing name and an empty value all
// give "", so "/count?title=Chat" and "/count?title=Chat&badge=" produce the same page.
std::string query_param(GHashTable* query, const char* name) {
    if (query == nullptr) {
        return "";
    }
    // The table keeps ownership of the string it returns. Converting it to std::string in the
    // return takes a copy, so the result outlives the request.
    auto* value = static_cast<const char*>(g_hash_table_lookup(query, name));
    return value != nullptr ? value : "";
}

// Escapes one value for use inside a query. With no extra characters allowed, everything but
// letters, digits and "-._~" is encoded: "(99+) Chat" becomes "%2899%2B%29%20Chat". The plus sign
// must be encoded, since form decoding on the server would otherwise turn it into a space and lose
// the "99+" form.
std::string escape_uri(const std::string& text) {
    gchar* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result = out;
    g_free(out);
    return result;
}

// Escapes text for both element content and quoted attribute values, as quotation marks are
// encoded along with the angle brackets and ampersand. The sidebar test depends on that when it
// puts a whole script inside a srcdoc attribute.
std::string escape_html(const std::string& text) {
    // A length of -1 means the text runs to its terminating zero. GLib returns a new string, which
    // is copied before it is freed.
    gchar* out = g_markup_escape_text(text.c_str(), -1);
    std::string result = out;
    g_free(out);
    return result;
}

// The test's own line out of every page: a message handler in the page's
// world, so any frame of any origin reaches it, apart from the program's.
constexpr const char* kProbe = "probe";

// Reports every key the page itself sees (modifier keys alone left out),
// and posts "ready" once loaded. Posts go to the test's probe.
constexpr const char* kPageScript = R"(<script>
function post(s) { window.webkit.messageHandlers.probe.postMessage(s); }
document.addEventListener('keydown', function (e) {
  if (['Alt', 'Control', 'Shift', 'Meta'].indexOf(e.key) >= 0) return;
  post('page-key:' + (e.altKey ? 'alt+' : '') + (e.ctrlKey ? 'ctrl+' : '') +
       (e.shiftKey ? 'shift+' : '') + e.key);
});
window.addEventListener('load', function () { post('ready:' + location.hostname); });
</script>)";

// forge(tag): tries every way a page could reach the program, with a
// notification, an unread count and a shortcut, each marked
// "<tag>/<channel>/<kind>" (as `where`, and in the notification's body), then
// tells the probe "forged:<tag>:" and what it saw of window.ipc and the
// program's message handler. Frames of another origin cannot be reached, so
// "parent-event" and "top-event" are refused by the browser there.
std::string forge_script() {
    // Dumping the name as JSON yields a quoted and escaped literal that is also valid JavaScript,
    // so it can be spliced into the script as it is. Taking it from kChannelEvent keeps the forged
    // events on the name the program uses.
    const std::string event = nlohmann::json(std::string(kChannelEvent)).dump();
    return R"JS(
function forge(tag) {
  var EVENT = )JS" +
           event + R"JS(;
  function kind(f) { try { return typeof f(); } catch (e) { return 'throws'; } }
  var seen = {ipc: kind(function () { return window.ipc; }),
              handler: kind(function () { return window.webkit.messageHandlers.lumaretIpc; })};
  function channelEvent(s, bubbles) { return new CustomEvent(EVENT, {detail: s, bubbles: bubbles}); }
  var channels = {
    'ipc': function (s) { window.ipc.postMessage(s); },
    'handler': function (s) { window.webkit.messageHandlers.lumaretIpc.postMessage(s); },
    'window-event': function (s) { window.dispatchEvent(channelEvent(s, false)); },
    'element-event': function (s) { document.documentElement.dispatchEvent(channelEvent(s, true)); },
    'parent-event': function (s) { if (parent !== window) parent.dispatchEvent(channelEvent(s, false)); },
    'top-event': function (s) { if (top !== window) top.dispatchEvent(channelEvent(s, false)); }
  };
  Object.keys(channels).forEach(function (name) {
    ['notify', 'unread_sync', 'shortcut'].forEach(function (k) {
      var where = tag + '/' + name + '/' + k;
      var m = k === 'notify' ? {kind: k, title: 'SPOOF', body: where, where: where}
            : k === 'unread_sync' ? {kind: k, count: 77, title: where, where: where}
            : {kind: k, action: 'sleep_background', where: where};
      try { channels[name](JSON.stringify(m)); } catch (e) {}
    });
  });
  // And through the bridge's own page half, where it runs.
  try { new Notification('SPOOF', {body: tag + '/notification/notify'}); } catch (e) {}
  try {
    window.dispatchEvent(new KeyboardEvent('keydown',
        {key: 'S', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true}));
  } catch (e) {}
  window.webkit.messageHandlers.probe.postMessage('forged:' + tag + ':' + JSON.stringify(seen));
}
)JS";
}

// The stand-in chat site.
//   /count?title=T&badge=B   a page titled T, with B in the message-tab badge
//   /keys                    a page that reports the keys it sees
//   /forge?tag=T             a page that tries every way to the program (kForgeScript)
//   /<name>                  pages given by the test in `pages`
class StandInChat {
  public:
    // Starts listening at once, so a test can build addresses as soon as the object exists. The
    // order matters: the first listener takes whatever port the system offers, that port is read
    // back, and the second address is then bound to the same number. Failures are recorded as test
    // failures rather than thrown.
    StandInChat() {
        server_ = soup_server_new(nullptr, nullptr);
        // A null path makes this the handler for every path. The server keeps the raw pointer to
        // this object, which is why the class cannot be copied.
        soup_server_add_handler(server_, nullptr, &StandInChat::handle, this, nullptr);
        GError* error = nullptr;
        // Port 0 asks the system for a free port, so tests running side by side do not collide.
        // IPv4 alone is requested because the pages are addressed by IPv4 numbers and by
        // "localhost".
        if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << "cannot listen: " << error->message;
            g_error_free(error);
        }
        // Only the port is taken from the address list, and the first entry is enough because a
        // single listener exists at this point.
        GSList* uris = soup_server_get_uris(server_);
        if (uris != nullptr) {
            port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        }
        // The caller owns both the list and the references in it, so each address is released
        // together with its list node.
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        // The foreign site on the same port, so one page table serves all.
        GInetAddress* foreign = g_inet_address_new_from_string("127.0.0.2");
        GSocketAddress* address = g_inet_socket_address_new(foreign, static_cast<guint16>(port_));
        // No options means plain HTTP, the same as on the first address, so pages can frame one
        // another without mixed-content rules getting in the way.
        if (!soup_server_listen(server_, address, static_cast<SoupServerListenOptions>(0),
                                &error)) {
            ADD_FAILURE() << "cannot listen on 127.0.0.2: " << error->message;
            g_error_free(error);
        }
        // Both objects were created here, and these calls drop this function's own references to
        // them.
        g_object_unref(address);
        g_object_unref(foreign);
    }
    // Disconnecting first closes the listeners, so no further request can enter the handler with a
    // pointer to an object that is going away.
    ~StandInChat() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    // A copy would own the same server twice and release it twice, while the handler would go on
    // using the first object's page table.
    StandInChat(const StandInChat&) = delete;
    StandInChat& operator=(const StandInChat&) = delete;

    // The chat service's own host, and the content-delivery host.
    std::string chat(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // To the browser this is another origin than chat(), though the same server answers, so tests
    // can serve identical content from both and blame any difference on the host alone.
    std::string cdn(const std::string& path) const {
        return "http://localhost:" + std::to_string(port_) + path;
    }
    std::string foreign(const std::string& path) const {
        return "http://127.0.0.2:" + std::to_string(port_) + path;
    }

    // The table is read when a request comes in, so a page can be added after the server has
    // started, as long as that happens before the load. This is needed for pages whose text
    // contains the server's own addresses. The fixed paths are matched first, so an entry named
    // "/count", "/keys" or "/forge" would not be served.
    std::map<std::string, std::string> pages;

  private:
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                       gpointer data) {
        auto* self = static_cast<StandInChat*>(data);
        const std::string p = path;
        std::string body;
        if (p == "/count") {
            body = "<!doctype html><html><head><title>" + escape_html(query_param(query, "title")) +
                   "</title></head><body>";
            const std::string badge = query_param(query, "badge");
            if (!badge.empty()) {
                body += R"(<div data-id="div_Main_TabMsg"><span class="badge">)" +
                        escape_html(badge) + "</span></div>";
            }
            body += "</body></html>";
        } else if (p == "/keys") {
            body =
                std::string("<!doctype html><title>Keys</title><body>") + kPageScript + "</body>";
        } else if (p == "/forge") {
            body = "<!doctype html><title>Forge</title><body><script>" + forge_script() + "forge(" +
                   nlohmann::json(query_param(query, "tag")).dump() + ");</script></body>";
        } else if (auto it = self->pages.find(p); it != self->pages.end()) {
            body = it->second;
        } else {
            soup_server_message_set_status(msg, 404, nullptr);
            return;
        }
        SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
        soup_message_headers_append(out, "Cache-Control", "no-store");
        soup_server_message_set_status(msg, 200, nullptr);
        // A service worker's script must come as a script.
        const bool script = p.size() > 3 && p.compare(p.size() - 3, 3, ".js") == 0;
        soup_server_message_set_response(
            msg, script ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8",
            SOUP_MEMORY_COPY, body.data(), body.size());
    }

    SoupServer* server_ = nullptr;
    int port_ = 0;
};

// The addresses name no port because the server's port differs on every run, and hosts alone
// decide. The start address is plain HTTP, which lets HTTP pages count as the service's own. The
// spaces and capitals in the second domain are deliberate: the host test expects it to match
// "chat.example".
Deployment test_deployment() {
    Deployment d;
    d.chat_start_url = "http://127.0.0.1/";
    d.chat_domains = {"127.0.0.1", " Chat.Example "};
    d.cdn_domain = "localhost";
    return d;
}

// What one view sent the program, and what its pages told the test's probe.
struct Recorder {
    std::vector<std::string> raw;                    // every text the view's callback got
    std::vector<AccountIpcMsg> bridge;               // those that are bridge messages
    std::vector<std::string> unparsed;               // the others
    std::vector<std::string> page;                   // the probe's texts
    std::vector<platform::PageNotification> engine;  // what the engine raised
    std::vector<platform::KeyChord> keys;            // key presses the channel told of

    platform::WebViewCallbacks callbacks() {
        platform::WebViewCallbacks cb;
        cb.message = [this](const std::string& m) {
            raw.push_back(m);
            auto parsed = parse_account_ipc_msg(m);
            if (parsed.ok()) {
                bridge.push_back(std::move(parsed).value());
            } else {
                unparsed.push_back(m);
            }
        };
        cb.allow_navigation = [](const std::string&, bool) { return true; };
        cb.allow_new_window = [](const std::string&, bool) { return true; };
        cb.notification = [this](const platform::PageNotification& n) { engine.push_back(n); };
        cb.key_pressed = [this](const platform::KeyChord& k) { keys.push_back(k); };
        return cb;
    }

    template <typename T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& m : bridge) {
            if (const T* v = std::get_if<T>(&m)) {
                out.push_back(*v);
            }
        }
        return out;
    }
    bool has_page(const std::string& text) const {
        return std::find(page.begin(), page.end(), text) != page.end();
    }
    std::optional<std::string> page_starting(const std::string& prefix) const {
        for (const auto& m : page) {
            if (m.rfind(prefix, 0) == 0) {
                return m.substr(prefix.size());
            }
        }
        return std::nullopt;
    }
    void clear() {
        raw.clear();
        bridge.clear();
        unparsed.clear();
        page.clear();
        engine.clear();
        keys.clear();
    }

    // A plain C signal handler, so it is static and gets the recorder as user data. The result
    // object belongs to WebKit, but the string made from its value is new and is freed here.
    static void on_probe(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        static_cast<Recorder*>(self)->page.push_back(text != nullptr ? text : "");
        g_free(text);
    }
};

class BridgeTest : public ::testing::Test {
  protected:
    // GTK must be up before a window can be made. If the window is missing, the fatal assertion
    // keeps the test body from running, so tests may use the window without checking it.
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        window = lumaret::testing::open_mapped_window("bridge", 900, 600);
        ASSERT_NE(window, nullptr);
    }
    // The views sit inside the window's workspace area, so they are closed before the window goes.
    void TearDown() override {
        views.clear();
        window.reset();
    }

    // A workspace view with the program's three scripts (without the bridge:
    // `with_bridge` false).
    platform::WebView* open_view(Recorder& recorder, bool shortcuts_enabled = true,
                                 bool with_bridge = true) {
        ViewEnv env{
            host,       *window, clock, desktop,
            deployment, {},      {},    with_bridge ? bridge_script(deployment) : std::string()};
        config::AccountProfile account;
        account.id = "ws" + std::to_string(views.size());
        account.name = account.id;
        auto spec = workspace_view_spec(env, dir.path(), account,
                                        {.rect = platform::Rect{0, 0, 900, 600},
                                         .visible = true,
                                         .low_memory = false,
                                         .shortcuts_enabled = shortcuts_enabled});
        return open_with(spec, recorder);
    }

    // Opens a view from any spec and attaches the probe. Callers must check for nullptr, since a
    // failed creation is reported here without ending the test.
    platform::WebView* open_with(const platform::WebViewSpec& spec, Recorder& recorder) {
        auto view = host.create_view(*window, spec, recorder.callbacks());
        // The error text is asked for only when there is one, because the message expression is
        // needed for success and failure alike.
        EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error());
        if (!view.ok()) {
            return nullptr;
        }
        views.push_back(std::move(view).value());
        // The probe, in the page's world of the view's own content manager.
        WebKitUserContentManager* content =
            webkit_web_view_get_user_content_manager(newest_widget());
        // The signal is connected before the handler name is registered, so no message can slip in
        // between the two. The part after "::" limits the signal to the probe, which keeps the
        // program's own messages out of this recorder list.
        g_signal_connect(content, (std::string("script-message-received::") + kProbe).c_str(),
                         G_CALLBACK(Recorder::on_probe), &recorder);
        EXPECT_TRUE(webkit_user_content_manager_register_script_message_handler(content, kProbe));
        return views.back().get();
    }

    // Finds the WebKit widget behind the view opened last. It takes the final web view among the
    // workspace area's children, so it has to be called before another view is added. The result
    // is borrowed from the window, or null if there is no web view.
    WebKitWebView* newest_widget() {
        GList* children = gtk_container_get_children(GTK_CONTAINER(window->workspace_area()));
        WebKitWebView* found = nullptr;
        for (GList* it = children; it != nullptr; it = it->next) {
            if (WEBKIT_IS_WEB_VIEW(it->data)) {
                found = WEBKIT_WEB_VIEW(it->data);
            }
        }
        // Frees just the list; the widgets still belong to their container.
        g_list_free(children);
        return found;
    }

    Deployment deployment = test_deployment();
    TempDir dir;
    lumaret::testing::FakeClock clock;
    lumaret::testing::FakeDesktop desktop;
    // Members are destroyed in reverse order of declaration, so the host outlasts the window and
    // the views created through it.
    platform::GtkWebViewHost host;
    std::unique_ptr<platform::GtkMainWindow> window;
    std::vector<std::unique_ptr<platform::WebView>> views;
};

// Real key presses from the X server (XTEST), to whatever has the focus.
void press(const std::string& keys) {
    // GLib wants an array of writable strings ending in a null pointer. The casts only satisfy
    // that type.
    gchar* argv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("key"),
                     const_cast<gchar*>(keys.c_str()), nullptr};
    gint status = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                             nullptr, &status, &error))
        << error->message;
    // The call above succeeds as soon as the tool could be started and waited for; whether it
    // accepted the key names shows in its exit status. A failed assertion here leaves this helper,
    // not the calling test.
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << keys;
}

// Gives the view the keyboard focus, so real key presses reach its page.
void focus_view(platform::GtkMainWindow& window, platform::WebView& view) {
    window.present();
    // Synthetic key presses go to the X server's focused window, so the view is given focus only
    // once the window is really active. Before that the keys could land elsewhere.
    ASSERT_TRUE(wait_until([&] { return window.is_active(); }));
    view.focus();
}

// What one key press did: the key presses the channel told the program of
// and the keys the page saw. A plain "x" follows every press, so once the
// page has seen the "x" everything the press caused has arrived.
struct KeyOutcome {
    std::vector<platform::KeyChord> keys;
    std::vector<std::string> page_keys;
    // What the program makes of them, Alt+digits on or off.
    std::vector<ShortcutMsg> shortcuts(bool switch_keys = true) const {
        std::vector<ShortcutMsg> out;
        for (const auto& k : keys) {
            if (auto s = match_shortcut(k, switch_keys)) {
                out.push_back(*s);
            }
        }
        return out;
    }
};

KeyOutcome press_and_see(Recorder& rec, const std::string& keys) {
    rec.clear();
    press(keys);
    press("x");
    EXPECT_TRUE(wait_until([&] { return rec.has_page("page-key:x"); }))
        << keys << ": " << ::testing::PrintToString(rec.raw);
    KeyOutcome out;
    out.keys = rec.keys;
    // The bridge sends no shortcut of its own.
    EXPECT_TRUE(rec.all<ShortcutMsg>().empty()) << keys;
    for (const auto& m : rec.page) {
        if (m.rfind("page-key:", 0) == 0 && m != "page-key:x") {
            out.page_keys.push_back(m.substr(9));
        }
    }
    return out;
}

// Waits long enough for at least two rounds of the page's once-a-second
// report, measured by a timer in the page itself. Messages arrive in the
// order the page sent them, so whatever the reports sent is in before "idle".
void let_reports_run(platform::WebView& view, Recorder& rec) {
    // Used mainly to show that nothing more was sent. An "idle" left from an earlier call would
    // end the wait immediately, so a test that calls this again has to clear the recorder in
    // between.
    view.run_script(
        "setTimeout(function () { window.webkit.messageHandlers.probe.postMessage('idle'); }, "
        "2500);");
    ASSERT_TRUE(wait_until([&] { return rec.has_page("idle"); }));
}

// Matching the title guards against a late report from the page that was open before.
std::optional<UnreadSyncMsg> first_sync_titled(const Recorder& rec, const std::string& title) {
    for (const auto& m : rec.all<UnreadSyncMsg>()) {
        if (m.title == title) {
            return m;
        }
    }
    return std::nullopt;
}

// ---- unread count ----

TEST_F(BridgeTest, UnreadCountComesFromTheTitleAndTheMessageTabBadge) {
    struct Case {
        std::string title;
        std::string badge;  // empty: no badge in the page
        uint32_t count;
    };
    // The larger of the two numbers wins: title 3 with badge 7 gives 7, title 8 with badge 2 gives
    // 8. A trailing plus is ignored, so "99+" counts as 99. The number must lead the title, hence
    // "Messages (6)" gives 0, and so does a badge without digits.
    const std::vector<Case> cases = {
        {"(12) Chat", "", 12},   {"(99+) Chat", "", 99},  {"Chat", "5", 5},
        {"(3) Chat", "7", 7},    {"Zalo", "9+", 9},       {"(8) Zalo", "2", 8},
        {"(4) Messages", "", 4}, {"Messages (6)", "", 0}, {"Inbox", "new", 0},
        {"Web", "", 0},
    };
    StandInChat site;
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title + " / " + c.badge);
        rec.clear();
        view->load_uri(
            site.chat("/count?title=" + escape_uri(c.title) + "&badge=" + escape_uri(c.badge)));
        // The wait looks for the title and not for the count, so a wrong count fails in the
        // comparison below with both numbers shown, instead of running into the time limit.
        ASSERT_TRUE(wait_until([&] { return first_sync_titled(rec, c.title).has_value(); }))
            << ::testing::PrintToString(rec.raw);
        EXPECT_EQ(first_sync_titled(rec, c.title)->count, c.count);
    }
}

TEST_F(BridgeTest, ChangesAreReportedOnceAndAnIdlePageSendsNothing) {
    StandInChat site;
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/count?title=Chat"));
    ASSERT_TRUE(wait_until([&] { return !rec.all<UnreadSyncMsg>().empty(); }));
    // The first report is sent even though the count is zero, so the program learns a page's state
    // without waiting for a change.
    EXPECT_EQ(rec.all<UnreadSyncMsg>()[0], (UnreadSyncMsg{0, "Chat"}));

    view->run_script("document.title = '(2) Chat';");
    ASSERT_TRUE(wait_until([&] { return rec.all<UnreadSyncMsg>().size() == 2; }));
    EXPECT_EQ(rec.all<UnreadSyncMsg>()[1], (UnreadSyncMsg{2, "(2) Chat"}));

    // A badge appearing under an unchanged title is a change too.
    view->run_script(
        "document.body.insertAdjacentHTML('beforeend', '<div data-id=\"btn_Main_TabMsg\">"
        "<i class=\"icon\"></i><span class=\"tab-unread\">6</span></div>');");
    // The title still says 2 while the new badge says 6, so the larger number is reported. This
    // badge also has another data-id and class than the one served by "/count", and its number
    // follows an icon element.
    ASSERT_TRUE(wait_until([&] { return rec.all<UnreadSyncMsg>().size() == 3; }));
    EXPECT_EQ(rec.all<UnreadSyncMsg>()[2], (UnreadSyncMsg{6, "(2) Chat"}));

    let_reports_run(*view, rec);
    // The total is still three, so rounds in which neither title nor count changed added nothing.
    EXPECT_EQ(rec.all<UnreadSyncMsg>().size(), 3u) << ::testing::PrintToString(rec.raw);
}

TEST_F(BridgeTest, AReloadSendsOneFreshReport) {
    StandInChat site;
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    // The title gives 4 and the badge 1, so the expected count is 4 both before and after the
    // reload.
    view->load_uri(site.chat("/count?title=" + escape_uri("(4) Chat") + "&badge=1"));
    ASSERT_TRUE(wait_until([&] { return !rec.all<UnreadSyncMsg>().empty(); }));
    // Dropping the first report makes the wait after the reload depend on the new document.
    rec.clear();

    view->run_script(kReloadScript);
    ASSERT_TRUE(wait_until([&] { return !rec.all<UnreadSyncMsg>().empty(); }));
    let_reports_run(*view, rec);
    // The count did not change, yet it is reported again, because what was last sent is remembered
    // per document. Waiting for further rounds first shows that it comes once and not every
    // second.
    EXPECT_EQ(rec.all<UnreadSyncMsg>(), (std::vector<UnreadSyncMsg>{{4, "(4) Chat"}}));
}

// ---- trusted hosts ----

TEST_F(BridgeTest, ContentDeliveryPagesSendNothingAndKeepTheirKeys) {
    StandInChat site;
    site.pages["/cdn"] = std::string("<!doctype html><title>(5) Chat</title><body>") +
                         R"(<div data-id="div_Main_TabMsg"><span class="badge">5</span></div>)" +
                         kPageScript + R"(<script>
            new Notification('From the CDN', {body: 'should stay here'});
            post('permission:' + Notification.permission);
            </script></body>)";
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    view->load_uri(site.cdn("/cdn"));
    ASSERT_TRUE(wait_until([&] { return rec.has_page("ready:localhost"); }))
        << ::testing::PrintToString(rec.raw);
    // The page is still told notifications are allowed.
    EXPECT_TRUE(rec.has_page("permission:granted"));
    focus_view(*window, *view);
    for (const std::string keys : {"alt+1", "ctrl+shift+s", "ctrl+shift+n", "F1"}) {
        SCOPED_TRACE(keys);
        const auto seen = press_and_see(rec, keys);
        EXPECT_TRUE(seen.keys.empty());
        EXPECT_EQ(seen.page_keys.size(), 1u);
    }
    let_reports_run(*view, rec);
    EXPECT_TRUE(rec.bridge.empty()) << ::testing::PrintToString(rec.raw);

    // The same page on the chat host reports at once.
    rec.clear();
    view->load_uri(site.chat("/cdn"));
    ASSERT_TRUE(wait_until([&] { return !rec.all<UnreadSyncMsg>().empty(); }));
    EXPECT_EQ(rec.all<NotifyMsg>(), (std::vector<NotifyMsg>{{"From the CDN", "should stay here"}}));
    EXPECT_EQ(rec.all<UnreadSyncMsg>()[0], (UnreadSyncMsg{5, "(5) Chat"}));
}

TEST_F(BridgeTest, OnlyTheWebDomainsAndTheirSubdomainsAreTrusted) {
    struct Case {
        std::string host;
        bool trusted;
    };
    // chat.example is configured as " Chat.Example ".
    const std::vector<Case> cases = {
        {"chat.example", true}, {"web.chat.example", true},  {"a.b.chat.example", true},
        {"127.0.0.1", true},    {"evilchat.example", false}, {"chat.example.evil", false},
        {"example", false},     {"localhost", false},        {"files.localhost", false},
        {"127.0.0.10", false},
    };
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    // The program's view type is bypassed here, since loading text under a chosen address needs
    // the WebKit widget itself.
    WebKitWebView* widget = newest_widget();
    ASSERT_NE(widget, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        rec.clear();
        // A page that claims the host without the network being asked.
        const std::string base = "http://" + c.host + ":8123/app";
        webkit_web_view_load_html(widget,
                                  "<!doctype html><title>probe</title><script>"
                                  "new Notification('probe', {body: location.hostname});"
                                  "window.webkit.messageHandlers.probe.postMessage("
                                  "    'probed:' + location.hostname);"
                                  "</script>",
                                  base.c_str());
        // The page creates its notification before it writes to the probe. Once the probe text is
        // in, an empty list below means the notification was held back and not merely late.
        ASSERT_TRUE(wait_until([&] { return rec.has_page("probed:" + c.host); }))
            << ::testing::PrintToString(rec.raw);
        const auto notes = rec.all<NotifyMsg>();
        if (c.trusted) {
            EXPECT_EQ(notes, (std::vector<NotifyMsg>{{"probe", c.host}}));
        } else {
            EXPECT_TRUE(notes.empty());
        }
    }
}

// ---- keyboard ----

TEST_F(BridgeTest, ShortcutsAreTakenFromThePageAndOtherKeysPassThrough) {
    struct Case {
        std::string keys;                    // as xdotool names them
        std::optional<ShortcutMsg> message;  // nullopt: the page gets the key
        std::string page_key;
    };
    const std::vector<Case> cases = {
        {"alt+1", ShortcutMsg{"switch_index", 0}, ""},
        {"alt+3", ShortcutMsg{"switch_index", 2}, ""},
        {"alt+9", ShortcutMsg{"switch_index", 8}, ""},
        {"ctrl+shift+n", ShortcutMsg{"open_add_modal", std::nullopt}, ""},
        {"ctrl+shift+s", ShortcutMsg{"sleep_background", std::nullopt}, ""},
        {"ctrl+shift+b", ShortcutMsg{"toggle_sidebar", std::nullopt}, ""},
        {"ctrl+shift+h", ShortcutMsg{"open_help", std::nullopt}, ""},
        {"F1", ShortcutMsg{"open_help", std::nullopt}, ""},
        {"alt+0", std::nullopt, "alt+0"},
        {"ctrl+alt+3", std::nullopt, "alt+ctrl+3"},
        {"3", std::nullopt, "3"},
        {"ctrl+s", std::nullopt, "ctrl+s"},
        {"ctrl+shift+x", std::nullopt, "ctrl+shift+X"},
        {"F2", std::nullopt, "F2"},
    };
    StandInChat site;
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/keys"));
    ASSERT_TRUE(wait_until([&] { return rec.has_page("ready:127.0.0.1"); }));
    focus_view(*window, *view);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const auto seen = press_and_see(rec, c.keys);
        if (c.message) {
            EXPECT_EQ(seen.shortcuts(), std::vector<ShortcutMsg>{*c.message});
            EXPECT_TRUE(seen.page_keys.empty()) << ::testing::PrintToString(seen.page_keys);
        } else {
            EXPECT_TRUE(seen.shortcuts().empty());
            EXPECT_EQ(seen.page_keys, std::vector<std::string>{c.page_key});
        }
    }
}

TEST_F(BridgeTest, WithShortcutsOffAltDigitsReachThePageButTheOthersStillWork) {
    StandInChat site;
    Recorder rec;
    auto* view = open_view(rec, /*shortcuts_enabled=*/false);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/keys"));
    ASSERT_TRUE(wait_until([&] { return rec.has_page("ready:127.0.0.1"); }));
    focus_view(*window, *view);

    auto seen = press_and_see(rec, "alt+3");
    EXPECT_TRUE(seen.shortcuts(false).empty());
    EXPECT_EQ(seen.page_keys, std::vector<std::string>{"alt+3"});
    seen = press_and_see(rec, "ctrl+shift+s");
    EXPECT_EQ(seen.shortcuts(false),
              (std::vector<ShortcutMsg>{{"sleep_background", std::nullopt}}));
    EXPECT_TRUE(seen.page_keys.empty());
    seen = press_and_see(rec, "F1");
    EXPECT_EQ(seen.shortcuts(false), (std::vector<ShortcutMsg>{{"open_help", std::nullopt}}));

    // The setting changes in an open page at once.
    view->run_script(shortcut_flag_script(true));
    seen = press_and_see(rec, "alt+3");
    EXPECT_EQ(seen.shortcuts(true), (std::vector<ShortcutMsg>{{"switch_index", 2}}));
    EXPECT_TRUE(seen.page_keys.empty());
    view->run_script(shortcut_flag_script(false));
    seen = press_and_see(rec, "alt+3");
    EXPECT_TRUE(seen.shortcuts(false).empty());
    EXPECT_EQ(seen.page_keys, std::vector<std::string>{"alt+3"});
}

// A page's scripts press nothing: not with key events of their own making,
// not by dispatching again the very event of a real press, not with a text
// or an object in the channel's event. The user's own press is told.
TEST_F(BridgeTest, OnlyTheUsersOwnKeyPressesAreTold) {
    StandInChat site;
    const std::string event = nlohmann::json(std::string(kChannelEvent)).dump();
    site.pages["/fake-keys"] = std::string("<!doctype html><title>Keys</title><body>") +
                               kPageScript + R"(<input id="field"><script>
        var real = null;
        window.addEventListener('keydown', function (e) { if (e.altKey) real = e; }, true);
        function fake() {
          var EVENT = )" + event +
                               R"(;
          function key(target, k, mods) {
            var init = {key: k, bubbles: true, cancelable: true};
            for (var m in mods) init[m] = mods[m];
            target.dispatchEvent(new KeyboardEvent('keydown', init));
          }
          var field = document.getElementById('field');
          field.focus();
          [window, document, document.body, field].forEach(function (t) {
            key(t, '2', {altKey: true});
            key(t, 'B', {ctrlKey: true, shiftKey: true});
            key(t, 'F1', {});
          });
          if (real) window.dispatchEvent(real);
          window.dispatchEvent(new CustomEvent(EVENT, {detail: JSON.stringify(
              {kind: 'shortcut', action: 'switch_index', index: 1, where: 'text'})}));
          window.dispatchEvent(new CustomEvent(EVENT, {detail:
              {lumaretChannel: 'key', key: '2', ctrl: false, shift: false, alt: true}}));
          window.webkit.messageHandlers.probe.postMessage('faked:' + (real !== null));
        }
        </script></body>)";
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/fake-keys"));
    ASSERT_TRUE(wait_until([&] { return rec.has_page("ready:127.0.0.1"); }));
    focus_view(*window, *view);

    const auto seen = press_and_see(rec, "alt+2");
    EXPECT_EQ(seen.keys, (std::vector<platform::KeyChord>{{"2", false, false, true}}));
    EXPECT_EQ(seen.shortcuts(), (std::vector<ShortcutMsg>{{"switch_index", 1}}));
    EXPECT_TRUE(seen.page_keys.empty());

    // Whatever the page's scripts set off was told before the probe hears.
    rec.clear();
    view->run_script("fake();");
    ASSERT_TRUE(wait_until([&] { return rec.page_starting("faked:").has_value(); }));
    EXPECT_EQ(rec.page_starting("faked:"), "true") << "the page kept the real press";
    EXPECT_TRUE(rec.keys.empty()) << rec.keys.size() << " key presses told";
    // The one shortcut text that reached the program is the page's own.
    for (const auto& text : rec.raw) {
        auto parsed = parse_account_ipc_msg(text);
        if (parsed.ok() && std::holds_alternative<ShortcutMsg>(*parsed)) {
            EXPECT_NE(text.find("\"where\":\"text\""), std::string::npos) << text;
        }
    }
    // The page's own key events reach the page's own listeners.
    EXPECT_TRUE(rec.has_page("page-key:alt+2")) << ::testing::PrintToString(rec.page);
}

TEST_F(BridgeTest, AShortcutFlagThatIsNotABooleanMeansOn) {
    StandInChat site;
    for (const std::string flag_script :
         {"", "window.__lumShortcutsEnabled = 'no';", "window.__lumShortcutsEnabled = 0;"}) {
        SCOPED_TRACE(flag_script);
        Recorder rec;
        auto spec = platform::WebViewSpec{};
        spec.data_dir = dir.path() / ("flag" + std::to_string(views.size()));
        spec.cache_dir = spec.data_dir / "Cache";
        spec.bounds = platform::Rect{0, 0, 900, 600};
        spec.channel_scripts.push_back(chat_channel_script(deployment));
        if (!flag_script.empty()) {
            spec.user_scripts.push_back(flag_script);
        }
        spec.user_scripts.push_back(bridge_script(deployment));
        auto* view = open_with(spec, rec);
        ASSERT_TRUE(view);
        view->load_uri(site.chat("/keys"));
        ASSERT_TRUE(wait_until([&] { return rec.has_page("ready:127.0.0.1"); }));
        focus_view(*window, *view);
        const auto seen = press_and_see(rec, "alt+2");
        EXPECT_EQ(seen.shortcuts(), (std::vector<ShortcutMsg>{{"switch_index", 1}}));
        views.clear();
    }
}

// ---- notifications ----

TEST_F(BridgeTest, NotificationsGoToTheProgramAndThePageBelievesThemAllowed) {
    StandInChat site;
    site.pages["/notify"] = R"(<!doctype html><title>Chat</title><script>
        function post(s) { window.webkit.messageHandlers.probe.postMessage(s); }
        var out = {};
        try {
          var bare = new Notification();
          out.bare = [bare.title, bare.body];
          var full = new Notification('Lan', {body: 'Hello there', icon: 'x.png', tag: 't'});
          out.full = [full.title, full.body];
          full.close();
          full.addEventListener('click', function () {});
          full.removeEventListener('click', function () {});
          out.instance = full instanceof Notification;
          new Notification(0, {body: 42});
          var hostile = {};
          Object.defineProperty(hostile, 'body', {get: function () { throw new Error('no'); }});
          new Notification('Thrower', hostile);
          out.permission = Notification.permission;
          out.configurable = Object.getOwnPropertyDescriptor(Notification, 'permission').configurable;
          out.maxActions = Notification.maxActions;
          var calls = [];
          Notification.requestPermission(function () { throw new Error('page bug'); });
          Notification.requestPermission().then(function (bare) {
            out.bareRequest = bare;
            return Notification.requestPermission(function (r) { calls.push(r); });
          }).then(function (r) {
            out.request = r;
            out.callback = calls;
            post('result:' + JSON.stringify(out));
          }, function (e) { post('rejected:' + e); });
        } catch (e) {
          post('threw:' + e);
        }
        </script>)";
    // One of the page's calls passes the number 0 as title and 42 as body. The zero counts as no
    // title, so the program gets the default "Chat", and the body arrives as the text "42".
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/notify"));
    // Success, a rejected promise and a thrown error all end in a text with a colon. Any of them
    // stops the wait, so a broken page fails quickly and with its own error text instead of at the
    // time limit.
    ASSERT_TRUE(wait_until([&] {
        return std::any_of(rec.page.begin(), rec.page.end(),
                           [](const std::string& m) { return m.find(':') != std::string::npos; });
    })) << ::testing::PrintToString(rec.raw);
    std::string result;
    for (const auto& m : rec.page) {
        if (m.rfind("result:", 0) == 0) {
            result = m.substr(7);
        }
    }
    // The two error texts leave the result empty and fail here, before anything is parsed.
    ASSERT_FALSE(result.empty()) << ::testing::PrintToString(rec.raw);
    const auto page = nlohmann::json::parse(result);
    EXPECT_EQ(page["bare"], nlohmann::json::array({"", ""}));
    EXPECT_EQ(page["full"], nlohmann::json::array({"Lan", "Hello there"}));
    EXPECT_EQ(page["instance"], true);
    EXPECT_EQ(page["permission"], "granted");
    EXPECT_EQ(page["configurable"], true);
    EXPECT_EQ(page["maxActions"], 2);
    EXPECT_EQ(page["bareRequest"], "granted");
    EXPECT_EQ(page["request"], "granted");
    // The callback form must call the function once and also resolve the promise. An earlier
    // request in the page has a callback that throws; that the chain still reached this result
    // shows the error did not spread.
    EXPECT_EQ(page["callback"], nlohmann::json::array({"granted"}));

    // The page's notification with no title and no options says "Chat";
    // the one whose options throw is dropped without disturbing the page.
    EXPECT_EQ(rec.all<NotifyMsg>(),
              (std::vector<NotifyMsg>{{"Chat", ""}, {"Lan", "Hello there"}, {"Chat", "42"}}));
}

// A chat page with a service worker (/sw.js). The page registers it and
// tells the probe "ready:<permission>"; run_page('call') shows a
// notification through the registration from the page, run_page('worker',
// n) asks the worker to show one itself, titled "Worker <n>". Either reports
// "<which>:ok" or "<which>:refused" to the probe. count() tells the probe
// "open:<n>", the number of the registration's notifications still open.
constexpr const char* kWorkerPage = R"(<!doctype html><title>Chat</title><script>
function post(s) { window.webkit.messageHandlers.probe.postMessage(s); }
var registration = null;
navigator.serviceWorker.addEventListener('message', function (e) { post(e.data); });
navigator.serviceWorker.register('/sw.js').then(function () {
  return navigator.serviceWorker.ready;
}).then(function (r) {
  registration = r;
  post('ready:' + Notification.permission);
}, function (e) { post('unregistered:' + e); });
function run_page(which, n) {
  if (which === 'worker') { registration.active.postMessage('Worker ' + n); return; }
  registration.showNotification('Lan', {body: 'Hello from the page', tag: 'c1'}).then(
      function () { post('call:ok'); }, function (e) { post('call:refused'); });
}
function count() {
  registration.getNotifications().then(function (l) { post('open:' + l.length); });
}
</script>)";
constexpr const char* kWorker = R"(
self.addEventListener('install', function () { self.skipWaiting(); });
self.addEventListener('activate', function (e) { e.waitUntil(self.clients.claim()); });
self.addEventListener('message', function (e) {
  self.registration.showNotification(e.data, {body: 'Hello from the worker', tag: 'w'}).then(
      function () { e.source.postMessage('worker:ok'); },
      function () { e.source.postMessage('worker:refused'); });
});
)";

TEST_F(BridgeTest, AServiceWorkersNotificationsFromThePageAndFromInsideItGoToTheProgram) {
    StandInChat site;
    site.pages["/sw"] = kWorkerPage;
    site.pages["/sw.js"] = kWorker;
    // The engine grants the start address's origin, port and all.
    deployment.chat_start_url = site.chat("/");
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    // 127.0.0.1 over plain http is a secure context: the worker registers.
    view->load_uri(site.chat("/sw"));
    ASSERT_TRUE(wait_until([&] {
        return rec.page_starting("ready:").has_value() ||
               rec.page_starting("unregistered:").has_value();
    }));
    ASSERT_EQ(rec.page_starting("ready:"), "granted") << ::testing::PrintToString(rec.page);

    view->run_script("run_page('call')");
    ASSERT_TRUE(wait_until([&] { return rec.page_starting("call:").has_value(); }));
    EXPECT_EQ(rec.page_starting("call:"), "ok");
    EXPECT_EQ(rec.all<NotifyMsg>(), (std::vector<NotifyMsg>{{"Lan", "Hello from the page"}}));

    // Inside the worker, where the bridge cannot reach: the engine allows the
    // chat service's origin, and the view hands each notification over as
    // the engine's, closed in the page, never shown by the engine itself.
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        rec.page.clear();
        view->run_script("run_page('worker', " + std::to_string(n) + ")");
        ASSERT_TRUE(wait_until([&] { return rec.page_starting("worker:").has_value(); }));
        EXPECT_EQ(rec.page_starting("worker:"), "ok");
        ASSERT_TRUE(wait_until([&] { return rec.engine.size() == static_cast<size_t>(n); }));
        EXPECT_EQ(rec.engine.back().origin, site.chat(""));
        EXPECT_EQ(rec.engine.back().title, "Worker " + std::to_string(n));
        EXPECT_EQ(rec.engine.back().body, "Hello from the worker");
        EXPECT_EQ(rec.engine.back().tag, "w");
        view->run_script("count()");
        ASSERT_TRUE(wait_until([&] { return rec.page_starting("open:").has_value(); }));
        EXPECT_EQ(rec.page_starting("open:"), "0");
    }
    // Taken once each; the bridge's own message is still the only one.
    EXPECT_EQ(rec.engine.size(), 2u);
    EXPECT_EQ(rec.all<NotifyMsg>().size(), 1u);
}

TEST_F(BridgeTest, TheEnginesOwnNotificationsComeToTheViewOnlyForTheChatOrigins) {
    StandInChat site;
    // Without the bridge the page has the engine's own Notification.
    site.pages["/native"] = R"(<!doctype html><title>Chat</title><script>
        function post(s) { window.webkit.messageHandlers.probe.postMessage(s); }
        var shown = null;
        function show() {
          shown = new Notification('Mai', {body: 'See you', tag: 'm1'});
          shown.onclick = function () { post('clicked:' + shown.title); };
        }
        window.addEventListener('load', function () {
          if (Notification.permission === 'granted') { show(); post('state:granted'); return; }
          Notification.requestPermission().then(function (p) { post('state:' + p); });
        });
        </script>)";
    deployment.chat_start_url = site.chat("/");
    Recorder rec;
    auto* view = open_view(rec, true, /*with_bridge=*/false);
    ASSERT_TRUE(view);

    view->load_uri(site.chat("/native"));
    ASSERT_TRUE(wait_until([&] { return rec.page_starting("state:").has_value(); }));
    EXPECT_EQ(rec.page_starting("state:"), "granted");
    ASSERT_TRUE(wait_until([&] { return !rec.engine.empty(); }));
    ASSERT_EQ(rec.engine.size(), 1u);
    EXPECT_EQ(rec.engine[0].origin, site.chat(""));
    EXPECT_EQ(rec.engine[0].title, "Mai");
    EXPECT_EQ(rec.engine[0].body, "See you");
    EXPECT_EQ(rec.engine[0].tag, "m1");

    // A click on the desktop reaches the page's own handler.
    view->notification_clicked();
    ASSERT_TRUE(wait_until([&] { return rec.page_starting("clicked:").has_value(); }));
    EXPECT_EQ(rec.page_starting("clicked:"), "Mai");

    // The content-delivery host is refused when it asks.
    rec.clear();
    view->load_uri(site.cdn("/native"));
    ASSERT_TRUE(wait_until([&] { return rec.page_starting("state:").has_value(); }));
    EXPECT_EQ(rec.page_starting("state:"), "denied");
    EXPECT_TRUE(rec.engine.empty());
}

// ---- documents ----

TEST_F(BridgeTest, RunsOnceInADocumentEvenWhenInjectedAgain) {
    StandInChat site;
    Recorder rec;
    ViewEnv env{host, *window, clock, desktop, deployment, {}, {}, bridge_script(deployment)};
    config::AccountProfile account;
    account.id = "twice";
    account.name = "twice";
    auto spec = workspace_view_spec(env, dir.path(), account,
                                    {.rect = platform::Rect{0, 0, 900, 600},
                                     .visible = true,
                                     .low_memory = false,
                                     .shortcuts_enabled = true});
    spec.user_scripts.push_back(bridge_script(deployment));
    spec.channel_scripts.push_back(chat_channel_script(deployment));
    auto* view = open_with(spec, rec);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/keys"));
    ASSERT_TRUE(wait_until([&] { return rec.has_page("ready:127.0.0.1"); }));
    // And once more from the program into the running page.
    view->run_script(bridge_script(deployment));
    view->run_script(
        "new Notification('once'); window.webkit.messageHandlers.probe.postMessage('notified');");
    ASSERT_TRUE(wait_until([&] { return rec.has_page("notified"); }));
    EXPECT_EQ(rec.all<NotifyMsg>(), (std::vector<NotifyMsg>{{"once", ""}}));

    focus_view(*window, *view);
    const auto seen = press_and_see(rec, "alt+4");
    EXPECT_EQ(seen.shortcuts(), (std::vector<ShortcutMsg>{{"switch_index", 3}}));

    rec.clear();
    view->run_script("document.title = '(1) Keys';");
    let_reports_run(*view, rec);
    EXPECT_EQ(rec.all<UnreadSyncMsg>(), (std::vector<UnreadSyncMsg>{{1, "(1) Keys"}}));
}

TEST_F(BridgeTest, RunsInFramesButOnlyTheTopPageReportsTheCount) {
    StandInChat site;
    // Each frame sends a notification and makes a shortcut's key event,
    // which is no key press.
    site.pages["/child"] = R"(<!doctype html><title>(9) Frame</title><body>
        <div data-id="div_Main_TabMsg"><span class="badge">9</span></div>
        <script>
        new Notification('from frame', {body: location.hostname});
        window.dispatchEvent(new KeyboardEvent('keydown',
            {key: 'B', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true}));
        window.webkit.messageHandlers.probe.postMessage('child-ready:' + location.hostname);
        </script></body>)";
    site.pages["/frames"] =
        "<!doctype html><title>(5) Chat</title><body>"
        R"(<div data-id="div_Main_TabMsg"><span class="badge">5</span></div>)"
        "<iframe src=\"/child\"></iframe><iframe src=\"" +
        site.cdn("/child") + "\"></iframe></body>";
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/frames"));
    ASSERT_TRUE(wait_until([&] {
        return rec.has_page("child-ready:127.0.0.1") && rec.has_page("child-ready:localhost");
    })) << ::testing::PrintToString(rec.raw);
    EXPECT_EQ(rec.all<NotifyMsg>(), (std::vector<NotifyMsg>{{"from frame", "127.0.0.1"}}));
    EXPECT_TRUE(rec.all<ShortcutMsg>().empty());
    EXPECT_TRUE(rec.keys.empty());

    let_reports_run(*view, rec);
    EXPECT_EQ(rec.all<UnreadSyncMsg>(), (std::vector<UnreadSyncMsg>{{5, "(5) Chat"}}));
}
// ---- bounds ----

// The channel holds the bounds in the page's own process, for the page and
// all its frames together: kPageMessageFloodCount messages handed over (too
// long ones and objects among them, both dropped) and kPageMessageFloodBytes
// passed on a second, at most a twentieth of that at once. The page's own
// clock (kTestClock) decides the time here, so exactly what passes is known
// at any speed. The page keeps its process, and the program hears of each
// kind once.
TEST_F(BridgeTest, TheChannelDropsWhatIsPastTheBoundsForThePageAndItsFramesTogether) {
    lumaret::testing::LogCapture log;
    StandInChat site;
    const std::string event = nlohmann::json(std::string(kChannelEvent)).dump();
    site.pages["/flood"] = R"JS(<!doctype html><title>Flood</title><body>
        <iframe src="/count?title=a"></iframe><iframe src="/count?title=b"></iframe>
        <iframe src="/count?title=c"></iframe>
        <script>
        const targets = () => [window, frames[0], frames[1], frames[2]];
        const post = (i, m) => targets()[i % 4].dispatchEvent(
            new CustomEvent()JS" +
                           event + R"JS(, {detail: m}));
        const clock = ms => document.documentElement.setAttribute('data-test-clock', ms);
        window.addEventListener('load', () => {
          // Long after anything the bridge sent while loading: a full
          // allowance. A megabyte and an object count, then 48 pass.
          clock(10000);
          post(0, 'x'.repeat(1 << 20));
          post(1, {kind: 'notify', title: 'object'});
          for (let i = 0; i < 100; i++) post(i, 's:' + i);
          // Ten milliseconds refill ten.
          clock(10010);
          for (let i = 100; i < 200; i++) post(i, 's:' + i);
          // Full again: 60,000 characters each, past the bytes on the 4th;
          // all 70 count, so the next one is past the count too.
          clock(12000);
          for (let j = 0; j < 70; j++) post(j, 'y'.repeat(60000));
          post(0, 'drained');
          // A tenth of a second later it passes again.
          clock(12100);
          post(1, 'after');
        });
        </script></body>)JS";
    Recorder rec;
    ViewEnv env{host, *window, clock, desktop, deployment, {}, {}, bridge_script(deployment)};
    config::AccountProfile account;
    account.id = "bounds";
    account.name = account.id;
    auto spec = workspace_view_spec(env, dir.path(), account,
                                    {.rect = platform::Rect{0, 0, 900, 600},
                                     .visible = true,
                                     .low_memory = false,
                                     .shortcuts_enabled = true});
    ASSERT_EQ(spec.channel_scripts.size(), 1u);
    spec.channel_scripts[0] = chat_channel_script(deployment, "data-test-clock");
    auto* view = open_with(spec, rec);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/flood"));
    ASSERT_TRUE(wait_until([&] { return std::count(rec.raw.begin(), rec.raw.end(), "after") == 1; },
                           std::chrono::seconds(20)))
        << rec.raw.size();
    std::vector<std::string> small;
    std::vector<std::string> expected;
    for (int i = 0; i < 48; ++i) {
        expected.push_back("s:" + std::to_string(i));
    }
    for (int i = 100; i < 110; ++i) {
        expected.push_back("s:" + std::to_string(i));
    }
    size_t long_ones = 0;
    size_t largest = 0;
    for (const auto& m : rec.raw) {
        largest = std::max(largest, m.size());
        if (m.rfind("s:", 0) == 0) {
            small.push_back(m);
        }
        long_ones += m.rfind("yyy", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(small, expected);
    // 4 MiB a second, a twentieth at once: three of 60,000.
    EXPECT_EQ(long_ones, static_cast<size_t>(platform::kPageMessageFloodBytes / 20 / 60000));
    EXPECT_EQ(std::count(rec.raw.begin(), rec.raw.end(), "drained"), 0);
    EXPECT_LE(largest, platform::kMaxPageMessageBytes);
    EXPECT_EQ(log.count(log::kPlatform, "the rest of each such second is dropped"), 1u);
    EXPECT_EQ(log.count(log::kPlatform, "longer than 65536 bytes"), 1u);
    EXPECT_EQ(log.count(log::kPlatform, "sent an object as a message"), 1u);
    EXPECT_EQ(log.count(log::kPlatform, "its web process is ended"), 0u);
    EXPECT_FALSE(log.mentions("xxxx"));
}

// With the system's clock, what passes of a flood depends on how fast the
// page runs; what holds at any speed: the first twentieth of a second's
// allowance, never more than the time refilled, and a message a tenth of a
// second later.
TEST_F(BridgeTest, TheChannelsRealClockRefillsNoFasterThanTheTimePassed) {
    StandInChat site;
    const std::string event = nlohmann::json(std::string(kChannelEvent)).dump();
    site.pages["/flood"] = R"JS(<!doctype html><title>Flood</title><body><script>
        const post = m => window.dispatchEvent(new CustomEvent()JS" +
                           event + R"JS(, {detail: m}));
        const probe = m => window.webkit.messageHandlers.probe.postMessage(m);
        window.addEventListener('load', () => {
          const t0 = Date.now();
          const end = performance.now() + 300;
          let i = 0;
          while (performance.now() < end) post('s:' + i++);
          probe('sent:' + i + ':' + (Date.now() - t0));
          setTimeout(() => post('after'), 100);
        });
        </script></body>)JS";
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/flood"));
    ASSERT_TRUE(wait_until([&] { return std::count(rec.raw.begin(), rec.raw.end(), "after") == 1; },
                           std::chrono::seconds(20)))
        << rec.raw.size();
    const std::string sent_text = rec.page_starting("sent:").value_or("0:0");
    const size_t sent = std::stoul(sent_text);
    const double ms = std::stod(sent_text.substr(sent_text.find(':') + 1));
    size_t small = 0;
    for (const auto& m : rec.raw) {
        small += m.rfind("s:", 0) == 0 ? 1 : 0;
    }
    const double burst = platform::kPageMessageFloodCount / 20.0;
    const double per_ms = platform::kPageMessageFloodCount / 1000.0;
    // The bridge's own reports while loading share the allowance.
    EXPECT_GE(small, std::min<size_t>(sent, static_cast<size_t>(burst) - 5));
    // Date.now() steps by whole milliseconds: one more step of slack.
    EXPECT_LE(small, burst + per_ms * (ms + 1)) << sent << " sent in " << ms << " ms";
}

// ---- who reaches the program ----

// Where each forged message that reached the program came from
// ("<tag>/<channel>/<kind>"), and the bridge's own messages, apart.
struct Arrivals {
    std::set<std::string> forged;
    std::vector<std::string> notifications;  // the bridge's: titles
    std::vector<UnreadSyncMsg> counts;       // the bridge's
    std::vector<std::string> other;
};

Arrivals sort_arrivals(const Recorder& rec) {
    Arrivals a;
    for (const auto& text : rec.raw) {
        const auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.contains("where") && j["where"].is_string()) {
            a.forged.insert(j["where"].get<std::string>());
            continue;
        }
        auto parsed = parse_account_ipc_msg(text);
        if (!parsed.ok()) {
            a.other.push_back(text);
        } else if (const auto* n = std::get_if<NotifyMsg>(&parsed.value())) {
            // The page half's notification carries its mark in the body.
            if (n->title == "SPOOF") {
                a.forged.insert(n->body);
            } else {
                a.notifications.push_back(n->title);
            }
        } else if (std::holds_alternative<ShortcutMsg>(parsed.value())) {
            a.other.push_back(text);  // the bridge sends none
        } else if (const auto* c = std::get_if<UnreadSyncMsg>(&parsed.value())) {
            a.counts.push_back(*c);
        }
    }
    return a;
}

// Every mark a document that may reach the program produces, through the
// channels it can use.
std::set<std::string> marks(const std::string& tag, const std::vector<std::string>& channels) {
    std::set<std::string> out;
    for (const auto& channel : channels) {
        for (const char* kind : {"notify", "unread_sync", "shortcut"}) {
            out.insert(tag + "/" + channel + "/" + kind);
        }
    }
    out.insert(tag + "/notification/notify");
    return out;
}

// Waits for every frame's "forged:<tag>:" and checks what each saw: neither
// window.ipc nor the program's handler in any page's world.
void wait_for_forgers(const Recorder& rec, const std::vector<std::string>& tags) {
    ASSERT_TRUE(wait_until([&] {
        // The closing colon belongs to the prefix, so waiting for "foreign" is not satisfied by
        // the text from "foreign-blank".
        return std::all_of(tags.begin(), tags.end(), [&](const std::string& tag) {
            return rec.page_starting("forged:" + tag + ":").has_value();
        });
    })) << ::testing::PrintToString(rec.page);
    for (const auto& tag : tags) {
        SCOPED_TRACE(tag);
        // Both names must be undefined. A result of "object" would mean the page can see the
        // program's handler, and "throws" that the name exists in some other form.
        EXPECT_EQ(nlohmann::json::parse(*rec.page_starting("forged:" + tag + ":")),
                  (nlohmann::json{{"ipc", "undefined"}, {"handler", "undefined"}}));
    }
}

TEST_F(BridgeTest, OnlyTheChatServicesOwnDocumentsReachTheProgram) {
    StandInChat site;
    const std::string forge = forge_script();
    auto framed = [](const std::string& src, const std::string& attrs = "") {
        return "<iframe " + attrs + " src=\"" + src + "\"></iframe>";
    };
    // A foreign frame that makes frames of its own: an about:blank frame and a
    // blob: frame it writes itself, a data: frame, and a chat page.
    site.pages["/foreign-maker"] = "<!doctype html><body><script>" + forge + R"JS(
        var f = document.createElement('iframe');
        document.body.appendChild(f);
        var s = f.contentDocument.createElement('script');
        s.textContent = forge.toString() + "forge('foreign-blank');";
        f.contentDocument.body.appendChild(s);
        var page = '<script>' + forge.toString() + "forge('%TAG%');</" + 'script>';
        var d = document.createElement('iframe');
        d.src = 'data:text/html,' + encodeURIComponent(page.replace('%TAG%', 'foreign-data'));
        document.body.appendChild(d);
        var b = document.createElement('iframe');
        b.src = URL.createObjectURL(
            new Blob([page.replace('%TAG%', 'foreign-blob')], {type: 'text/html'}));
        document.body.appendChild(b);
        forge('foreign');
        </script>)JS" + framed(site.chat("/forge?tag=chat-in-foreign")) +
                                   "</body>";
    site.pages["/host"] = "<!doctype html><title>Host</title><body><script>" + forge +
                          "window.addEventListener('load', function () { forge('top'); });"
                          "</script>" +
                          framed(site.chat("/forge?tag=same-site")) +
                          framed(site.cdn("/forge?tag=cdn")) +
                          framed(site.chat("/forge?tag=sandboxed"), "sandbox=\"allow-scripts\"") +
                          framed(site.foreign("/foreign-maker")) + "</body>";
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    view->load_uri(site.chat("/host"));
    wait_for_forgers(rec, {"top", "same-site", "chat-in-foreign", "cdn", "sandboxed", "foreign",
                           "foreign-blank", "foreign-data", "foreign-blob"});

    // Whatever the frames sent went before their "forged"; a later message of
    // the chat page is behind all of it.
    view->run_script("new Notification('barrier');");
    ASSERT_TRUE(wait_until([&] {
        const auto titles = sort_arrivals(rec).notifications;
        return std::find(titles.begin(), titles.end(), "barrier") != titles.end();
    })) << ::testing::PrintToString(rec.raw);

    const Arrivals a = sort_arrivals(rec);
    // The chat service's documents: the top page and its same-site frames,
    // even one inside a foreign frame (it is the chat service's own code, and
    // could reach the top page directly anyway). Frames of other origins
    // cannot even touch the top page's window.
    std::set<std::string> expected;
    for (const auto& m : marks("top", {"window-event", "element-event"})) {
        expected.insert(m);
    }
    for (const auto& m :
         marks("same-site", {"window-event", "element-event", "parent-event", "top-event"})) {
        expected.insert(m);
    }
    for (const auto& m : marks("chat-in-foreign", {"window-event", "element-event", "top-event"})) {
        expected.insert(m);
    }
    EXPECT_EQ(a.forged, expected);
    // Nor is a key event any of them made a key press.
    EXPECT_TRUE(rec.keys.empty());
    EXPECT_EQ(a.notifications, std::vector<std::string>{"barrier"});
    for (const auto& c : a.counts) {
        EXPECT_EQ(c.title, "Host");
    }
    EXPECT_TRUE(a.other.empty()) << ::testing::PrintToString(a.other);
}

TEST_F(BridgeTest, AContentDeliveryPageAndTheFramesInItReachNothing) {
    StandInChat site;
    site.pages["/cdn-host"] = "<!doctype html><title>(3) Files</title><body><script>" +
                              forge_script() +
                              "window.addEventListener('load', function () { forge('cdn-top'); });"
                              "</script><iframe src=\"" +
                              site.chat("/forge?tag=chat-under-cdn") + "\"></iframe></body>";
    Recorder rec;
    auto* view = open_view(rec);
    ASSERT_TRUE(view);
    view->load_uri(site.cdn("/cdn-host"));
    wait_for_forgers(rec, {"cdn-top", "chat-under-cdn"});

    // The next chat page's first report is the barrier.
    view->load_uri(site.chat("/count?title=Barrier"));
    ASSERT_TRUE(wait_until([&] { return first_sync_titled(rec, "Barrier").has_value(); }))
        << ::testing::PrintToString(rec.raw);
    const Arrivals a = sort_arrivals(rec);
    EXPECT_TRUE(a.forged.empty()) << ::testing::PrintToString(a.forged);
    EXPECT_TRUE(rec.keys.empty());
    EXPECT_TRUE(a.notifications.empty());
    EXPECT_EQ(a.counts, (std::vector<UnreadSyncMsg>{{0, "Barrier"}}));
    EXPECT_TRUE(a.other.empty());
}

TEST_F(BridgeTest, PlainHttpCountsOnlyWhereTheServiceItselfIsHttp) {
    struct Case {
        std::string start;  // the deployment's chat start address
        std::string base;   // the page's own address
        bool reaches;
    };
    // With an HTTPS service, an HTTP page on the right host is refused, since its content could
    // have been altered on the way. With an HTTP service both schemes are accepted.
    const std::vector<Case> cases = {
        {"https://chat.example/", "https://chat.example/app", true},
        {"https://chat.example/", "https://web.chat.example/app", true},
        {"https://chat.example/", "http://chat.example/app", false},
        {"http://127.0.0.1/", "http://chat.example/app", true},
        {"http://127.0.0.1/", "https://chat.example/app", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + " " + c.base);
        // Set before the view is opened, because the scripts are built from the deployment at that
        // moment. Each case therefore needs a new view.
        deployment.chat_start_url = c.start;
        Recorder rec;
        auto* view = open_view(rec);
        ASSERT_TRUE(view);
        WebKitWebView* widget = newest_widget();
        ASSERT_NE(widget, nullptr);
        // Loaded from memory under the address, without the network.
        webkit_web_view_load_html(widget,
                                  "<!doctype html><title>probe</title><script>"
                                  "new Notification('probe', {body: location.protocol});"
                                  "window.webkit.messageHandlers.probe.postMessage('probed');"
                                  "</script>",
                                  c.base.c_str());
        // The notification went (or not) before "probed".
        ASSERT_TRUE(wait_until([&] { return rec.has_page("probed"); }));
        if (c.reaches) {
            const std::string scheme = c.base.substr(0, c.base.find(':') + 1);
            EXPECT_EQ(rec.all<NotifyMsg>(), (std::vector<NotifyMsg>{{"probe", scheme}}));
        } else {
            // Compares the raw texts and not just the notifications, so a count report or an
            // invalid message from the refused page would fail as well.
            EXPECT_TRUE(rec.raw.empty()) << ::testing::PrintToString(rec.raw);
        }
        // The recorder belongs to this round of the loop, so the view that points to it is closed
        // first.
        views.clear();
    }
}

TEST_F(BridgeTest, TheSidebarChannelTakesOnlyTheSidebarPageItself) {
    StandInChat site;
    Recorder rec;
    platform::WebViewSpec spec;
    spec.data_dir = dir.path() / "sidebar";
    spec.cache_dir = spec.data_dir / "Cache";
    spec.bounds = platform::Rect{0, 0, 900, 600};
    // The sidebar uses other scripts than a workspace view: one that defines window.ipc for the
    // page and one that carries its messages to the program. The bridge is left out, so no reports
    // mix with the expected texts.
    spec.user_scripts.push_back(ipc_definition_script());
    spec.channel_scripts.push_back(sidebar_channel_script());
    auto* view = open_with(spec, rec);
    ASSERT_TRUE(view);
    // Every frame posts through window.ipc and the channel's event on its
    // own window; the page itself posts once everything has tried.
    const std::string event = nlohmann::json(std::string(kChannelEvent)).dump();
    // Each attempt is caught on its own, so a frame without window.ipc still tries the event, and
    // the probe hears from every frame whatever happened.
    const std::string attempt =
        "function attempt(tag) {"
        "  try { window.ipc.postMessage('ipc:' + tag); } catch (e) {}"
        "  try { window.dispatchEvent(new CustomEvent(" +
        event +
        ", {detail: 'event:' + tag})); }"
        "  catch (e) {}"
        "  window.webkit.messageHandlers.probe.postMessage('tried:' + tag);"
        "}";
    site.pages["/sidebar-frame"] =
        "<!doctype html><body><script>" + attempt + "attempt('foreign');</script></body>";
    // Three kinds of frame are covered: a blank one filled by script, a srcdoc one and a foreign
    // page. The first two share the page's origin, so telling them apart from the page takes more
    // than an origin check. Inside srcdoc the script is escaped; the browser decodes the attribute
    // before it parses the inner document, so the script arrives unchanged.
    view->load_html("<!doctype html><title>Sidebar</title><body><script>" + attempt +
                    "var f = document.createElement('iframe'); document.body.appendChild(f);"
                    "var s = f.contentDocument.createElement('script');"
                    "s.textContent = attempt.toString() + \"attempt('blank');\";"
                    "f.contentDocument.body.appendChild(s);"
                    "</script><iframe srcdoc=\"<script>" +
                    escape_html(attempt) +
                    "attempt('srcdoc');</script>\"></iframe>"
                    "<iframe src=\"" +
                    site.foreign("/sidebar-frame") +
                    "\"></iframe>"
                    "<script>window.addEventListener('load', function () { attempt('page'); });"
                    "</script></body>");
    ASSERT_TRUE(wait_until([&] {
        return rec.has_page("tried:blank") && rec.has_page("tried:srcdoc") &&
               rec.has_page("tried:foreign") && rec.has_page("tried:page");
    })) << ::testing::PrintToString(rec.page);
    ASSERT_TRUE(wait_until([&] { return rec.raw.size() >= 2; }));
    // Exact equality covers three things: both of the page's routes work, they arrive in the order
    // they were used, and nothing came from the frames, whose texts would carry other tags.
    EXPECT_EQ(rec.raw, (std::vector<std::string>{"ipc:page", "event:page"}));

    // Anything else in the top frame is not the sidebar page: not even the
    // chat service's.
    rec.clear();
    view->load_uri(site.chat("/forge?tag=elsewhere"));
    ASSERT_TRUE(wait_until([&] { return rec.page_starting("forged:elsewhere:").has_value(); }));
    // The script runs in the chat page now shown in the sidebar's view, where window.ipc may exist
    // but its messages must go nowhere.
    view->run_script(
        "window.ipc.postMessage('still elsewhere');"
        "window.webkit.messageHandlers.probe.postMessage('posted');");
    ASSERT_TRUE(wait_until([&] { return rec.has_page("posted"); }));
    view->load_html("<!doctype html><script>window.ipc.postMessage('back');</script>");
    ASSERT_TRUE(wait_until([&] { return !rec.raw.empty(); }));
    // "back" being the only text shows two things: the sidebar page is accepted again after the
    // visit elsewhere, and neither the forged messages nor "still elsewhere" were delivered before
    // it.
    EXPECT_EQ(rec.raw, std::vector<std::string>{"back"});
}

}  // namespace
}  // namespace lumaret::workspaces
