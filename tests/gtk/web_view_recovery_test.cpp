// Real WebKit: what a view reports when its web process ends and when its
// page cannot be loaded, the local pages in a real view, and the network
// monitor on GIO.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_window.h"
#include "platform/gtk/network_monitor.h"
#include "platform/gtk/web_view.h"
#include "platform/gtk/web_view_errors.h"
#include "view_test_support.h"
#include "workspaces/local_page.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::count_prefixed;
using lumaret::testing::descendant_names;
using lumaret::testing::descendants;
using lumaret::testing::read_proc;
using lumaret::testing::TempDir;
using lumaret::testing::wait_until;

// What one view reported.
struct Reports {
    // Lists rather than flags, so a test can compare the whole sequence and notice a callback that
    // fires twice.
    std::vector<WebProcessEnd> ends;
    std::vector<LoadFailure> failures;
    std::vector<std::string> committed;
    std::vector<std::string> asked;  // the navigation policy's questions
    // The policy's answer is read when a navigation is asked about, so a test that wants a refusal
    // sets this before it loads anything.
    bool allow = true;

    // The lambdas capture `this`, so a Reports must stay at its address and outlive the view using
    // it. The tests declare it before the view, which makes the view go first.
    WebViewCallbacks callbacks() {
        WebViewCallbacks cb;
        cb.allow_navigation = [this](const std::string& url, bool) {
            // Recorded before the answer is given, so refused navigations show up here as well.
            asked.push_back(url);
            return allow;
        };
        cb.process_ended = [this](WebProcessEnd end) { ends.push_back(end); };
        cb.load_failed = [this](const LoadFailure& f) { failures.push_back(f); };
        cb.load_committed = [this](const std::string& uri) { committed.push_back(uri); };
        return cb;
    }
    // An exact string match over everything committed since the list was last cleared. Nothing is
    // normalised, so callers pass the full URL, path included.
    bool committed_to(const std::string& uri) const {
        return std::find(committed.begin(), committed.end(), uri) != committed.end();
    }
};

// A local server whose every answer the test writes; it counts requests.
class Server {
  public:
    using Handler = std::function<void(SoupServerMessage*)>;
    explicit Server(Handler handler, GTlsCertificate* certificate = nullptr)
        : handler_(std::move(handler)) {
        // The "tls-certificate" property takes its own reference, so the caller may drop its
        // reference once the constructor returns.
        server_ = certificate != nullptr ? soup_server_new("tls-certificate", certificate, nullptr)
                                         : soup_server_new(nullptr, nullptr);
        // A null path registers the handler for every path. `this` goes along as user data, which
        // is why a Server must not be copied or moved.
        soup_server_add_handler(server_, nullptr, &Server::handle, this, nullptr);
        GError* error = nullptr;
        const auto options = certificate != nullptr ? SOUP_SERVER_LISTEN_HTTPS
                                                    : static_cast<SoupServerListenOptions>(0);
        if (!soup_server_listen_local(
                server_, 0,
                static_cast<SoupServerListenOptions>(options | SOUP_SERVER_LISTEN_IPV4_ONLY),
                &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        // The chosen port is known only after listening has begun. If listening failed there is no
        // URI, and port_ stays 0.
        GSList* uris = soup_server_get_uris(server_);
        if (uris != nullptr) {
            port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        }
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~Server() {
        // Stops listening and drops open connections before the reference goes, so handle() is not
        // called with a destroyed Server.
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    // `https` changes nothing but the scheme; it does not depend on the server having a
    // certificate. The refused tunnel case uses this to form an https URL on a plain server that
    // must not be reached.
    std::string url(const std::string& path, bool https = false) const {
        return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               path;
    }
    // Counts requests that got as far as the HTTP handler, whatever their path or answer. A
    // connection given up during the TLS handshake leaves it unchanged.
    int requests = 0;
    std::vector<std::string> proxy_authorizations;

  private:
    // Runs from the main loop, on the test's own thread. The counters therefore need no lock, but
    // the server answers only while something such as wait_until iterates the loop.
    static void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                       gpointer data) {
        auto* self = static_cast<Server*>(data);
        ++self->requests;
        SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
        // Requests without the header add no entry, so the list can be shorter than the request
        // count.
        if (const char* auth = soup_message_headers_get_one(in, "Proxy-Authorization")) {
            self->proxy_authorizations.emplace_back(auth);
        }
        self->handler_(msg);
    }

    Handler handler_;
    SoupServer* server_ = nullptr;
    int port_ = 0;
};

void answer(SoupServerMessage* msg, unsigned status,
            const std::string& body = "<title>ok</title>") {
    soup_server_message_set_status(msg, status, nullptr);
    // The body has to be copied: the string is often a temporary that is gone before libsoup
    // writes the response.
    soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
}

// A port on which nothing listens (for a moment nothing else takes it).
int closed_port() {
    // Binding to port 0 makes the system assign a free port; the socket never listens and is
    // closed again, so a later connection to that number is refused.
    GSocket* socket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
    g_socket_bind(socket, any_port, FALSE, nullptr);
    // The address must be read while the socket is still open, since closing it gives up the
    // binding.
    GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
    const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any_port);
    g_object_unref(loopback);
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    return port;
}

// A self-signed certificate for 127.0.0.1, made for the test.
GTlsCertificate* self_signed(const std::filesystem::path& dir) {
    const auto key = dir / "key.pem";
    const auto cert = dir / "cert.pem";
    // The subjectAltName covers the address the tests connect to, so the host matches and the
    // unknown issuer is what is left to object to. -nodes leaves the key unencrypted, so openssl
    // does not stop to ask for a passphrase.
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string();
    gint status = 0;
    gchar* out = nullptr;
    gchar* err = nullptr;
    GError* error = nullptr;
    // Blocks until openssl exits. There are two ways to fail: it could not be started, which sets
    // `error`, or it ran and returned a non-zero status, in which case `error` is null and its
    // stderr is the message.
    const bool ran = g_spawn_command_line_sync(command.c_str(), &out, &err, &status, &error);
    const std::string said = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    if (!ran || status != 0) {
        ADD_FAILURE() << "openssl: " << (error != nullptr ? error->message : said);
        g_clear_error(&error);
        return nullptr;
    }
    // The caller owns the returned reference. On failure the result is null, with the test failure
    // already recorded.
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
    if (certificate == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return certificate;
}

// Zombies are already left out by descendants(), so a killed process stops counting even before it
// is reaped.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    for (pid_t pid : descendants()) {
        // Matched by prefix because the kernel cuts comm to 15 characters and the file ends in a
        // newline: "WebKitWebProcess" has 16 and reads as "WebKitWebProces\n".
        if (read_proc("/proc/" + std::to_string(pid) + "/comm").rfind("WebKitWebProc", 0) == 0) {
            out.push_back(pid);
        }
    }
    return out;
}

// Gives each test its own window, data directory and view host. Views are locals of the test body,
// so they are destroyed before TearDown takes the window away.
class WebViewRecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        window = lumaret::testing::open_mapped_window("recovery", 800, 600);
        // A fatal failure here makes gtest skip the test body, so tests use `window` without
        // checking it.
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override { window.reset(); }

    // Returns null after recording a failure, so callers assert on the result. Views made within
    // one test share the same data and cache directories, and `reports` must outlive the view.
    std::unique_ptr<WebView> make_view(Reports& reports,
                                       std::optional<ProxySpec> proxy = std::nullopt) {
        WebViewSpec spec;
        spec.data_dir = dir.path() / "EBWebView";
        spec.cache_dir = dir.path() / "EBWebView" / "Cache";
        spec.bounds = Rect{0, 0, 800, 600};
        spec.proxy = std::move(proxy);
        auto view = host.create_view(*window, spec, reports.callbacks());
        EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error());
        return view.ok() ? std::move(view).value() : nullptr;
    }

    // Digs out the engine's own widget, for calls that the tests make on WebKit directly. The
    // pointer is borrowed, and null if there is no view. With several views the last child would
    // win, but the tests keep one at a time.
    WebKitWebView* widget() {
        GList* children = gtk_container_get_children(GTK_CONTAINER(window->workspace_area()));
        WebKitWebView* found = nullptr;
        for (GList* it = children; it != nullptr; it = it->next) {
            if (WEBKIT_IS_WEB_VIEW(it->data)) {
                found = WEBKIT_WEB_VIEW(it->data);
            }
        }
        // Frees the list alone; the widgets still belong to the container.
        g_list_free(children);
        return found;
    }

    // The page's answer to `script`, as text.
    std::string evaluate(const std::string& script) {
        // Lives in this stack frame; the callback fills it through the pointer while the wait
        // below runs the loop.
        struct Result {
            bool done = false;
            std::string text;
        } result;
        // The -1 says the script is null-terminated, and the null world name selects the page's
        // own script world.
        webkit_web_view_evaluate_javascript(
            widget(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                auto* out = static_cast<Result*>(data);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             async, nullptr);
                // A script that throws yields no value. The text then stays empty but `done` is
                // still set, so the caller gets "" at once instead of waiting for the deadline.
                if (value != nullptr) {
                    gchar* text = jsc_value_to_string(value);
                    out->text = text != nullptr ? text : "";
                    g_free(text);
                    g_object_unref(value);
                }
                out->done = true;
            },
            &result);
        EXPECT_TRUE(wait_until([&] { return result.done; }));
        return result.text;
    }

    // Declared first and so destroyed last, after the window and the host.
    TempDir dir;
    std::unique_ptr<GtkMainWindow> window;
    GtkWebViewHost host;
};

// ---- the web process ----

TEST_F(WebViewRecoveryTest, AKilledWebProcessIsReportedAndANewLoadBringsThePageBack) {
    Server server([](SoupServerMessage* msg) { answer(msg, 200); });
    // Earlier views of this test program may still be ending.
    ASSERT_TRUE(wait_until([] { return web_processes().empty(); }));
    Reports reports;
    auto view = make_view(reports);
    ASSERT_TRUE(view);
    const std::string page = server.url("/page");
    view->load_uri(page);
    ASSERT_TRUE(wait_until([&] { return reports.committed_to(page); }));
    // Kept past the kill, so the end of the test can check that none of these pids serves the
    // reloaded page.
    const auto killed = web_processes();
    ASSERT_FALSE(killed.empty());
    // The engine may run more than one web process, and which one holds the page is not visible
    // from here, so all of them are killed.
    for (pid_t pid : killed) {
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    }
    ASSERT_TRUE(wait_until([&] { return !reports.ends.empty(); }));
    // Comparing the whole list checks both the kind and that the end was reported once.
    EXPECT_EQ(reports.ends, std::vector<WebProcessEnd>{WebProcessEnd::Crashed});
    EXPECT_TRUE(reports.failures.empty());

    // Without this the first load's entry would satisfy the next wait immediately, before the
    // reload had happened.
    reports.committed.clear();
    const int before = server.requests;
    view->load_uri(page);
    ASSERT_TRUE(wait_until([&] { return reports.committed_to(page); }));
    // Shows that the page was fetched again from the server rather than taken from a cache.
    EXPECT_GT(server.requests, before);
    for (pid_t pid : web_processes()) {
        EXPECT_EQ(std::find(killed.begin(), killed.end(), pid), killed.end())
            << "the page runs in a fresh process";
    }
}

TEST_F(WebViewRecoveryTest, AProcessEndedThroughTheEngineIsReportedAsSuch) {
    Reports reports;
    auto view = make_view(reports);
    ASSERT_TRUE(view);
    view->load_html("<title>x</title>");
    // HTML loaded from a string has no address of its own and is committed as about:blank.
    ASSERT_TRUE(wait_until([&] { return reports.committed_to("about:blank"); }));
    // Ending the process through WebKit's API gives a different reason than a signal from outside,
    // which is what separates Terminated from Crashed.
    webkit_web_view_terminate_web_process(widget());
    ASSERT_TRUE(wait_until([&] { return !reports.ends.empty(); }));
    EXPECT_EQ(reports.ends, std::vector<WebProcessEnd>{WebProcessEnd::Terminated});
}

TEST_F(WebViewRecoveryTest, DestroyingAViewIsNoUnexpectedEnd) {
    Reports reports;
    auto view = make_view(reports);
    ASSERT_TRUE(view);
    view->load_html("<title>x</title>");
    ASSERT_TRUE(wait_until([&] { return reports.committed_to("about:blank"); }));
    view.reset();
    // The process must really be gone, and the loop drained after that, before an empty list means
    // anything; a late report would otherwise arrive after the check.
    ASSERT_TRUE(wait_until([] { return web_processes().empty(); }));
    lumaret::testing::drain_main_loop();
    EXPECT_TRUE(reports.ends.empty());
}

// ---- failed loads ----

TEST_F(WebViewRecoveryTest, FailedLoadsAreReportedWithWhatFailed) {
    Server ok([](SoupServerMessage* msg) { answer(msg, 200); });
    Server broken([](SoupServerMessage* msg) { answer(msg, 503, "<title>busy</title>"); });
    // A proxy that never takes the credentials it is given.
    Server strict_proxy([](SoupServerMessage* msg) {
        // The challenge is sent with every 407, even when credentials came with the request, so
        // the proxy keeps refusing.
        soup_message_headers_append(soup_server_message_get_response_headers(msg),
                                    "Proxy-Authenticate", "Basic realm=\"test\"");
        answer(msg, 407, "");
    });
    // One closed port plays both the missing web server and the missing proxy.
    const int nothing = closed_port();
    const auto http_proxy = [](int port, std::optional<ProxyCredentials> credentials) {
        return ProxySpec{ProxySpec::Scheme::Http, "127.0.0.1", std::to_string(port),
                         std::move(credentials)};
    };
    // `status` is the HTTP status expected in the report. It is 0 for the proxy refusals too,
    // although the proxy answers 407; the 503 from the web server is the one that is passed on.
    struct Case {
        const char* label;
        std::string url;
        std::optional<ProxySpec> proxy;
        LoadFailureKind kind;
        unsigned status;
    };
    // The .invalid top-level domain is reserved and does not resolve, so the unknown host case
    // does not depend on the network the test runs in.
    const std::vector<Case> cases = {
        {"no server", "http://127.0.0.1:" + std::to_string(nothing) + "/", std::nullopt,
         LoadFailureKind::Offline, 0},
        {"unknown host", "http://no-such-host.invalid/", std::nullopt, LoadFailureKind::Offline, 0},
        {"no proxy", ok.url("/"), http_proxy(nothing, std::nullopt),
         LoadFailureKind::ProxyUnreachable, 0},
        {"proxy refuses", ok.url("/"), http_proxy(strict_proxy.port(), ProxyCredentials{"u", "pw"}),
         LoadFailureKind::ProxyRefused, 0},
        // The tunnel for https: the engine would take the 407 for a download.
        {"proxy refuses a tunnel", ok.url("/", true),
         http_proxy(strict_proxy.port(), ProxyCredentials{"u", "pw"}),
         LoadFailureKind::ProxyRefused, 0},
        {"server error", broken.url("/"), std::nullopt, LoadFailureKind::ServerError, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh view for each case, because the proxy is part of the spec a view is created
        // from, and fresh reports so that counting starts at zero.
        Reports reports;
        auto view = make_view(reports, c.proxy);
        ASSERT_TRUE(view);
        // A retry fails the same way (the engine does not ask for proxy
        // credentials it saw refused a second time).
        for (size_t attempt = 1; attempt <= 2; ++attempt) {
            view->load_uri(c.url);
            // Waiting for "at least", draining the loop and then demanding the exact number
            // catches a load that reports its failure twice.
            ASSERT_TRUE(wait_until([&] { return reports.failures.size() >= attempt; }));
            lumaret::testing::drain_main_loop();
            ASSERT_EQ(reports.failures.size(), attempt);
            const auto& failure = reports.failures.back();
            EXPECT_EQ(failure.kind, c.kind) << attempt << ": " << failure.detail;
            // The status is checked for the first attempt alone; the retry has to agree in kind
            // and address, and to carry some detail.
            if (attempt == 1) {
                EXPECT_EQ(failure.http_status, c.status);
            }
            EXPECT_EQ(failure.uri, c.url);
            EXPECT_FALSE(failure.detail.empty());
        }
        EXPECT_FALSE(reports.committed_to(c.url));
    }
    // Each proxy view offered its credentials only after being asked.
    EXPECT_FALSE(strict_proxy.proxy_authorizations.empty());
    // Both cases that use this proxy give the same credentials, so one header value fits every
    // entry.
    for (const auto& sent : strict_proxy.proxy_authorizations) {
        EXPECT_EQ(sent, "Basic dTpwdw==");
    }
    // The cases that name this server go through a proxy that is absent or refuses. A single
    // request here would mean the view had gone around its proxy.
    EXPECT_EQ(ok.requests, 0);
}

TEST_F(WebViewRecoveryTest, AnUntrustedCertificateIsReportedAndNeverAccepted) {
    GTlsCertificate* certificate = self_signed(dir.path());
    ASSERT_NE(certificate, nullptr);
    Server secure([](SoupServerMessage* msg) { answer(msg, 200, "<title>secret</title>"); },
                  certificate);
    // The server holds its own reference by now.
    g_object_unref(certificate);
    Reports reports;
    auto view = make_view(reports);
    ASSERT_TRUE(view);
    const std::string url = secure.url("/", true);
    view->load_uri(url);
    ASSERT_TRUE(wait_until([&] { return !reports.failures.empty(); }));
    lumaret::testing::drain_main_loop();
    ASSERT_EQ(reports.failures.size(), 1u);
    EXPECT_EQ(reports.failures[0].kind, LoadFailureKind::Certificate);
    EXPECT_EQ(reports.failures[0].uri, url);
    // The handshake is broken off before any HTTP is sent, so the handler must not have run, even
    // though the server would have answered 200.
    EXPECT_EQ(secure.requests, 0) << "no request went over the untrusted connection";
    EXPECT_FALSE(reports.committed_to(url));
}

TEST_F(WebViewRecoveryTest, ALoadTheProgramRefusesIsNoFailure) {
    Reports reports;
    reports.allow = false;
    auto view = make_view(reports);
    ASSERT_TRUE(view);
    // A closed port makes the test telling: if the refusal were ignored, the load would go ahead,
    // fail to connect and show up in `failures`.
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/outside";
    view->load_uri(url);
    // A refused load has no report of its own to wait for, so the test waits for the policy
    // question and then drains the loop.
    ASSERT_TRUE(wait_until([&] {
        return std::find(reports.asked.begin(), reports.asked.end(), url) != reports.asked.end();
    }));
    lumaret::testing::drain_main_loop();
    EXPECT_TRUE(reports.failures.empty());
}

TEST_F(WebViewRecoveryTest, ACommittedPageIsReportedOnce) {
    Server ok([](SoupServerMessage* msg) { answer(msg, 200); });
    Reports reports;
    auto view = make_view(reports);
    ASSERT_TRUE(view);
    view->load_uri(ok.url("/a"));
    ASSERT_TRUE(wait_until([&] { return reports.committed_to(ok.url("/a")); }));
    view->load_html("<p>local</p>");
    ASSERT_TRUE(wait_until([&] { return reports.committed_to("about:blank"); }));
    // Comparing the full list in order rules out duplicates and stray commits, for the network
    // page as well as the local one.
    EXPECT_EQ(reports.committed, (std::vector<std::string>{ok.url("/a"), "about:blank"}));
    EXPECT_TRUE(reports.failures.empty());
}

// ---- the local pages in a real view ----

TEST_F(WebViewRecoveryTest, TheLocalPagesShowTheirTextAndTheirButtonOpensTheChatPage) {
    Server chat([](SoupServerMessage* msg) { answer(msg, 200, "<title>chat</title>"); });
    // Markup, an ampersand, quotes and non-ASCII letters in one name: it must come out as plain
    // text, so this exercises both the escaping and the encoding.
    const std::string name = "<b>Công việc</b> & \"bạn\"";
    struct Case {
        bool vietnamese;
        bool dark;
        bool stopped;
    };
    // Four of the eight combinations are enough for both page kinds to be seen in both languages
    // and in both the light and the dark look.
    for (const Case& c : {Case{false, false, false}, Case{true, true, false},
                          Case{false, true, true}, Case{true, false, true}}) {
        // Three digits in field order: "110" is the Vietnamese, dark, load-failed page.
        SCOPED_TRACE(std::to_string(c.vietnamese) + std::to_string(c.dark) +
                     std::to_string(c.stopped));
        Reports reports;
        auto view = make_view(reports);
        ASSERT_TRUE(view);
        const workspaces::PageLook look{name, c.vietnamese, c.dark};
        const LoadFailure failure{LoadFailureKind::Offline, "", "", 0};
        // The "&" must survive being written into the page: if it were mangled, the address
        // committed after the click would not equal this string.
        const std::string chat_url = chat.url("/start?x=1&y=2");
        view->load_html(c.stopped ? workspaces::stopped_page_html(look, chat_url)
                                  : workspaces::load_failed_page_html(look, failure, chat_url));
        ASSERT_TRUE(wait_until([&] { return reports.committed_to("about:blank"); }));
        // The expected wording comes from the same module as the page, so the test checks that the
        // text is shown, not how it is phrased.
        const auto text = c.stopped ? workspaces::stopped_page_text(c.vietnamese)
                                    : workspaces::load_failed_text(failure, c.vietnamese);
        // textContent gives back decoded text, so it equals the raw name only if that was escaped.
        // Read as markup, the <b> tags would be missing from it.
        EXPECT_EQ(evaluate("document.querySelector('.name').textContent"), name);
        EXPECT_EQ(evaluate("document.querySelector('h1').textContent"), text.heading);
        EXPECT_EQ(evaluate("document.getElementById('retry').textContent"), text.button);
        // A name taken as markup would add a <b> element here. The count is compared as text
        // because evaluate() returns strings.
        EXPECT_EQ(evaluate("document.querySelectorAll('script,img,b').length"), "0");
        EXPECT_EQ(evaluate("getComputedStyle(document.body).backgroundColor"),
                  c.dark ? "rgb(28, 28, 30)" : "rgb(242, 242, 247)");
        const int before = chat.requests;
        // The trailing string is the script's value, as click() itself returns nothing.
        evaluate("document.getElementById('retry').click(); 'clicked'");
        ASSERT_TRUE(wait_until([&] { return reports.committed_to(chat_url); }));
        // Exactly one more, so a click does not load the chat page twice.
        EXPECT_EQ(chat.requests, before + 1);
    }
}

// ---- the engine's errors, one by one ----

TEST(LoadErrorKinds, EachEngineErrorMeansWhatTheUserIsTold) {
    using K = LoadFailureKind;
    // Equal strings give equal quarks throughout the process, so the domain is matched by its
    // name.
    const GQuark soup = g_quark_from_static_string("soup-session-error-quark");
    struct Case {
        GQuark domain;
        int code;
        bool via_proxy;
        // Empty means there is nothing to tell the user: the load was cancelled, stopped by a
        // policy decision or turned into a download.
        std::optional<K> kind;
    };
    // Several codes appear with and without a proxy because the proxy changes their meaning: a
    // refused connection is Offline when direct but ProxyUnreachable through a proxy. TLS errors
    // stay Certificate either way.
    const Case cases[] = {
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, false, K::Offline},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, true, K::ProxyUnreachable},
        {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, false, K::Offline},
        {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, false, K::Offline},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, false, K::Offline},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, false, K::Offline},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, true, K::ProxyUnreachable},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, true, K::ProxyUnreachable},
        {G_IO_ERROR, G_IO_ERROR_PROXY_FAILED, true, K::ProxyUnreachable},
        {G_IO_ERROR, G_IO_ERROR_PROXY_NOT_ALLOWED, true, K::ProxyUnreachable},
        {G_IO_ERROR, G_IO_ERROR_PROXY_AUTH_FAILED, true, K::ProxyRefused},
        {G_IO_ERROR, G_IO_ERROR_PROXY_NEED_AUTH, true, K::ProxyRefused},
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, false, std::nullopt},
        {G_IO_ERROR, G_IO_ERROR_FAILED, false, K::Other},
        {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, false, K::Certificate},
        {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, true, K::Certificate},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, false, std::nullopt},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, false, K::Other},
        {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, false,
         std::nullopt},
        {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, false, std::nullopt},
        {WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK, false, std::nullopt},
        {soup, 0, false, K::ServerError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_load_error(c.domain, c.code, c.via_proxy), c.kind)
            << g_quark_to_string(c.domain) << " " << c.code << " proxy " << c.via_proxy;
    }
    // Among the statuses tried here, 407 alone speaks for the proxy; the 4xx and 5xx answers below
    // all count as the server's error.
    EXPECT_EQ(classify_http_status(407), K::ProxyRefused);
    for (unsigned status : {400u, 404u, 500u, 502u, 503u}) {
        EXPECT_EQ(classify_http_status(status), K::ServerError) << status;
    }
}

// ---- the network monitor ----

// A GNetworkMonitor whose availability the test sets, as the system's own
// monitor would report it: "network-changed" on every change of the routes.
struct TestMonitor {
    // The parent instance has to come first: GObject relies on that layout, and so do the casts
    // from GObject and GNetworkMonitor pointers below.
    GObject parent;
    gboolean available;
};
struct TestMonitorClass {
    GObjectClass parent;
};
GType test_monitor_get_type();
// Numbering starts at 1 because GObject reserves property id 0.
enum { kPropAvailable = 1, kPropMetered, kPropConnectivity };

// Left empty so that the interface keeps its defaults; the tests need just the properties and the
// signal.
void test_monitor_iface_init(GNetworkMonitorInterface*) {}
// GNetworkMonitor has GInitable as a prerequisite, so the type must implement it, and it is added
// first below. There is nothing to set up, hence the plain TRUE.
void test_monitor_initable_init(GInitableIface* iface) {
    iface->init = [](GInitable*, GCancellable*, GError**) -> gboolean { return TRUE; };
}
G_DEFINE_TYPE_WITH_CODE(TestMonitor, test_monitor, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, test_monitor_initable_init)
                            G_IMPLEMENT_INTERFACE(G_TYPE_NETWORK_MONITOR, test_monitor_iface_init))

void test_monitor_init(TestMonitor* self) {
    self->available = FALSE;
}
void test_monitor_class_init(TestMonitorClass* klass) {
    auto* object = G_OBJECT_CLASS(klass);
    // Set before the overrides below, since GObject checks for a getter when a readable property
    // is installed. Connectivity is derived from the same flag, so the two cannot disagree.
    object->get_property = [](GObject* o, guint id, GValue* value, GParamSpec*) {
        auto* self = reinterpret_cast<TestMonitor*>(o);
        if (id == kPropAvailable) {
            g_value_set_boolean(value, self->available);
        } else if (id == kPropMetered) {
            g_value_set_boolean(value, FALSE);
        } else {
            g_value_set_enum(value, self->available ? G_NETWORK_CONNECTIVITY_FULL
                                                    : G_NETWORK_CONNECTIVITY_LOCAL);
        }
    };
    // An implementation must provide the interface's properties; each override ties one to the id
    // that the getter above switches on.
    g_object_class_override_property(object, kPropAvailable, "network-available");
    g_object_class_override_property(object, kPropMetered, "network-metered");
    g_object_class_override_property(object, kPropConnectivity, "connectivity");
}

void set_routes(GNetworkMonitor* monitor, bool available) {
    // The field changes before the signal goes out, so a handler that reads the property already
    // sees the new value.
    reinterpret_cast<TestMonitor*>(monitor)->available = available;
    // Emitted even when the value is unchanged, as the real monitor does for a route change; the
    // code under test has to filter those out.
    g_signal_emit_by_name(monitor, "network-changed", available ? TRUE : FALSE);
}

TEST(GioNetworkMonitor, ReportsOnlyChangesOfAvailability) {
    auto* fake = G_NETWORK_MONITOR(g_object_new(test_monitor_get_type(), nullptr));
    ASSERT_FALSE(g_network_monitor_get_network_available(fake));
    auto monitor = make_gio_network_monitor(fake);
    ASSERT_TRUE(monitor);
    EXPECT_FALSE(monitor->available());
    std::vector<bool> seen;
    monitor->on_change([&](bool available) { seen.push_back(available); });

    set_routes(fake, true);
    set_routes(fake, true);  // another route: no change of availability
    set_routes(fake, false);
    set_routes(fake, false);
    // Four signals, true, true, false, false, starting from unavailable: the repeats are dropped
    // and two reports remain.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_FALSE(monitor->available());

    // The test still holds its reference to the fake, so the signal below is really emitted, and a
    // handler left connected would add a third entry.
    monitor.reset();  // no call after it is gone
    set_routes(fake, true);
    EXPECT_EQ(seen.size(), 2u);
    g_object_unref(fake);
}

TEST(GioNetworkMonitor, TheSystemMonitorAnswers) {
    auto monitor = make_gio_network_monitor();
    ASSERT_TRUE(monitor);
    // Compared with GIO's own answer rather than a fixed value, so the test also passes on a
    // machine without a network.
    EXPECT_EQ(monitor->available(),
              g_network_monitor_get_network_available(g_network_monitor_get_default()) != FALSE);
}

}  // namespace
}  // namespace lumaret::platform
