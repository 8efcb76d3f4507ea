// Downloads in real WebKit views against local servers: where they land,
// under which names, what is reported, and what a broken one leaves.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/web_view.h"
#include "platform/gtk/web_view_downloads.h"
#include "view_test_support.h"

namespace lumaret::platform {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::TempDir;
using lumaret::testing::wait_until;
using Kind = DownloadReport::Kind;

// The byte at `i` of every served file: a missing, doubled or shifted chunk
// shows.
char pattern_byte(size_t i) {
    // The first term alone would repeat every 251 bytes; the quotient adds one more for each 4093
    // bytes, so the sequence repeats only after 251 * 4093 = 1027343 bytes. With 4096 bytes
    // dropped, a value is off by 222 or 223 modulo 251, so a lost chunk of that size shows at
    // once. For example, byte 0 is 0, byte 1 is 31 and byte 4093 is 129.
    return static_cast<char>((i * 31 + i / 4093) % 251);
}

// A byte depends on its index alone, so a test can rebuild the expected file from the reported
// size. Size 0 gives an empty string.
std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = pattern_byte(i);
    }
    return out;
}

// Serves
//   /file?size=N&name=X  N pattern bytes as an attachment named X (raw, as given)
//   /page/<n>            pages_[n] as HTML
// and, on a port of its own, a download that breaks off mid-body.
class DownloadServer {
  public:
    // A server that cannot listen records a non-fatal failure and construction goes on, with an
    // empty origin_ or with port 0 in broken_origin_.
    DownloadServer() {
        server_ = soup_server_new(nullptr, nullptr);
        // A null path registers the handler for all paths. It runs on the main loop, so requests
        // are answered only while a test iterates that loop, as wait_until does.
        soup_server_add_handler(server_, nullptr, &DownloadServer::handle, this, nullptr);
        GError* error = nullptr;
        // Port 0 lets the system pick a free port, so parallel test runs do not collide; the port
        // has to be read back from the server's URIs below.
        if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        GSList* uris = soup_server_get_uris(server_);
        if (uris != nullptr) {
            origin_ = "http://127.0.0.1:" +
                      std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
        }
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

        // Raw, so the body can stop short of what its header promised.
        broken_ = g_threaded_socket_service_new(4);
        guint16 port = 0;
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        // Filled in only when the bind succeeds, with the port the system chose in place of 0.
        // That is why it is read and released in the success branch alone.
        GSocketAddress* bound = nullptr;
        if (!g_socket_listener_add_address(G_SOCKET_LISTENER(broken_), address,
                                           G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                           &bound, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        } else {
            port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
            g_object_unref(bound);
        }
        g_object_unref(address);
        g_object_unref(loopback);
        // The "run" signal is emitted on a worker thread, so on_broken may block on its socket
        // without holding up the view under test.
        g_signal_connect(broken_, "run", G_CALLBACK(&DownloadServer::on_broken), this);
        broken_origin_ = "http://127.0.0.1:" + std::to_string(port);
    }
    ~DownloadServer() {
        // Stopping the service ends accepting but leaves the listening socket open, so the
        // listener is closed as well before the reference is dropped.
        g_socket_service_stop(broken_);
        g_socket_listener_close(G_SOCKET_LISTENER(broken_));
        g_object_unref(broken_);
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    // Both servers keep `this` as callback data, so the object has to stay at one address.
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    // Reserved characters in the name are escaped, so it survives the query string and reaches the
    // handler exactly as given: "../../escaped.txt" travels as "..%2F..%2Fescaped.txt", and a name
    // that already holds "%2e" has its percent signs escaped too.
    std::string file(size_t size, const std::string& name) const {
        char* escaped = g_uri_escape_string(name.c_str(), nullptr, FALSE);
        std::string url = origin_ + "/file?size=" + std::to_string(size) + "&name=" + escaped;
        g_free(escaped);
        return url;
    }
    // The index in the address is the page's position in pages_, which only grows, so addresses
    // given out earlier stay valid. No lock is needed: the handler reads pages_ on the main loop,
    // the same thread that calls this.
    std::string page(const std::string& html) {
        pages_.push_back(html);
        return origin_ + "/page/" + std::to_string(pages_.size() - 1);
    }
    std::string broken() const { return broken_origin_ + "/broken.bin"; }
    // Bytes the broken download sends before it hangs up, of what it promises.
    static constexpr size_t kBrokenSent = 512 * 1024;
    // Eight times what is sent, so the body ends 3.5 MiB short and the client can tell the close
    // from a normal end.
    static constexpr size_t kBrokenPromised = 4 * 1024 * 1024;
    // Atomic because a worker thread sets it while the test reads it on the main thread.
    std::atomic<bool> broken_hung_up{false};

  private:
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                       gpointer data) {
        auto* self = static_cast<DownloadServer*>(data);
        const std::string p = path;
        auto param = [query](const char* name) -> std::string {
            // The table is null when the address has no query; that and an absent parameter both
            // come back as an empty string.
            auto* value = query != nullptr
                              ? static_cast<const char*>(g_hash_table_lookup(query, name))
                              : nullptr;
            return value != nullptr ? value : "";
        };
        SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
        if (p == "/file") {
            // std::stoul throws on an empty or non-numeric size, so addresses for this path should
            // come from file(), which writes the number itself.
            const std::string body = pattern(std::stoul(param("size")));
            // The name goes into the header without cleaning or escaping, so the view under test
            // is the one that has to deal with path separators and dots.
            const std::string disposition = "attachment; filename=\"" + param("name") + "\"";
            soup_message_headers_append(out, "Content-Disposition", disposition.c_str());
            // The body is a local that is gone before the main loop sends the response, hence the
            // copy.
            soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY,
                                             body.data(), body.size());
            soup_server_message_set_status(msg, 200, nullptr);
        } else if (p.rfind("/page/", 0) == 0) {
            // Skips the six characters of "/page/". An index that page() never gave out makes the
            // at() below throw.
            const size_t n = std::stoul(p.substr(6));
            const std::string& html = self->pages_.at(n);
            soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, html.data(),
                                             html.size());
            soup_server_message_set_status(msg, 200, nullptr);
        } else {
            soup_server_message_set_status(msg, 404, nullptr);
        }
    }

    // On a thread of the service's own: the main loop keeps running.
    static gboolean on_broken(GThreadedSocketService*, GSocketConnection* connection, GObject*,
                              gpointer data) {
        // Only the atomic flag and constants of the object are used from here, since this runs
        // beside the main thread.
        auto* self = static_cast<DownloadServer*>(data);
        // What the request said does not matter; the client sends it whole
        // before it waits for the answer.
        GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
        // The request is read even though it is ignored: closing a socket with unread input can
        // reset the connection and discard bytes already sent, which would be a different failure
        // from a short body.
        char request[4096];
        (void)g_input_stream_read(in, request, sizeof request, nullptr, nullptr);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename=\"broken.bin\"\r\n"
            "Content-Length: " +
            std::to_string(kBrokenPromised) + "\r\n\r\n";
        // Header and partial body go out in one blocking write, followed by the close. The client
        // has then been promised 4194304 bytes and can receive at most 524288.
        const std::string body = head + pattern(kBrokenSent);
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        (void)g_output_stream_write_all(out, body.data(), body.size(), nullptr, nullptr, nullptr);
        (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        self->broken_hung_up = true;
        // TRUE ends the signal's emission, so no further handler sees this connection.
        return TRUE;
    }

    SoupServer* server_ = nullptr;
    GSocketService* broken_ = nullptr;
    // Stays empty when the server could not listen; file() and page() build on it.
    std::string origin_;
    std::string broken_origin_;
    std::vector<std::string> pages_;
};

// One view and every download report it gave.
struct DownloadingView {
    // Reports of all the view's downloads in order of arrival; the `download` number tells them
    // apart.
    std::vector<DownloadReport> reports;
    // Null when the view could not be made, and again once a test or TearDown has closed it; the
    // reports outlive it.
    std::unique_ptr<WebView> view;
    // Runs after each report is recorded; it may destroy the view.
    std::function<void(const DownloadReport&)> then;

    // Keeps the order of arrival, so front() is the download's first report and back() its latest.
    // The tests rely on a view numbering its first download 1.
    std::vector<DownloadReport> of(uint64_t download) const {
        std::vector<DownloadReport> out;
        for (const auto& r : reports) {
            if (r.download == download) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Counts endings of any kind over the view's whole life, so a test that starts downloads in
    // turn waits for 1, then 2, and so on. Waiting on this rather than on finished() lets a failed
    // download end the wait at once instead of running into the deadline.
    size_t ended() const {
        return std::count_if(reports.begin(), reports.end(), [](const DownloadReport& r) {
            return r.kind == Kind::Finished || r.kind == Kind::Failed || r.kind == Kind::Cancelled;
        });
    }
    std::vector<DownloadReport> finished() const {
        std::vector<DownloadReport> out;
        for (const auto& r : reports) {
            if (r.kind == Kind::Finished) {
                out.push_back(r);
            }
        }
        return out;
    }
};

// The error code makes a folder that does not exist read as an empty set instead of throwing. A
// check for "nothing left" therefore also passes when the folder was never made. Subfolders are
// listed by name but not entered.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Holds one shown window in which a test may open several views, each with its own record of
// reports.
class WebViewDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        window = lumaret::testing::open_mapped_window("downloads", 800, 600);
        ASSERT_NE(window, nullptr);
    }
    // The views close before the window they sit in. The records themselves stay until the fixture
    // is destroyed, so a report given while a view closes still has somewhere to go. Resetting a
    // view that is already null does nothing, which covers tests that closed it themselves.
    void TearDown() override {
        for (auto& v : views) {
            v->view.reset();
        }
        window.reset();
    }

    // `download_dir` empty: the desktop's download folder.
    // `allowed`: the navigation policy; unset allows everything.
    DownloadingView& open(const fs::path& profile, const fs::path& download_dir,
                          std::function<bool(const std::string&)> allowed = nullptr,
                          std::optional<std::chrono::milliseconds> stall_timeout = {}) {
        // The record is made on the heap so that its address holds when `views` grows. Both the
        // callback's raw pointer and the reference returned here depend on that, for instance when
        // a test opens a second view and goes on using the first.
        auto v = std::make_unique<DownloadingView>();
        WebViewSpec spec;
        spec.data_dir = profile / "EBWebView";
        spec.cache_dir = profile / "EBWebView" / "Cache";
        spec.bounds = Rect{0, 0, 800, 600};
        spec.download_dir = download_dir;
        if (stall_timeout) {
            spec.download_stall_timeout = *stall_timeout;
        }
        WebViewCallbacks cb;
        DownloadingView* raw = v.get();
        // The report is stored before `then` runs, so the hook sees an up-to-date list. Nothing is
        // touched after the hook, because it may have destroyed the view.
        cb.download = [raw](const DownloadReport& r) {
            raw->reports.push_back(r);
            if (raw->then) {
                raw->then(r);
            }
        };
        if (allowed) {
            cb.allow_navigation = [allowed](const std::string& url, bool) { return allowed(url); };
        }
        auto made = host.create_view(*window, spec, std::move(cb));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
        // On failure the record is still kept and returned, with a null view, so callers have to
        // check `view` before using it.
        if (made.ok()) {
            v->view = std::move(made).value();
        }
        views.push_back(std::move(v));
        return *views.back();
    }

    std::unique_ptr<GtkMainWindow> window;
    GtkWebViewHost host;
    std::vector<std::unique_ptr<DownloadingView>> views;
};

// The desktop's download folder, named in a user-dirs.dirs of the test's own.
class DesktopDownloadFolder {
  public:
    explicit DesktopDownloadFolder(const fs::path& folder) {
        // The old value is copied because setenv may invalidate the pointer getenv gave. The
        // optional tells an unset variable from an empty one, so the destructor can restore either
        // state.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old != nullptr) {
            old_ = old;
        }
        lumaret::testing::write_file(config_ / "user-dirs.dirs",
                                     "XDG_DOWNLOAD_DIR=\"" + folder.string() + "\"\n");
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        // GLib caches the special folders, so it has to read them again, and only after the file
        // is written and the variable points at it.
        g_reload_user_special_dirs_cache();
    }
    // The body runs before config_ is destroyed, so the variable no longer names the temporary
    // folder by the time that goes.
    ~DesktopDownloadFolder() {
        if (old_) {
            setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        g_reload_user_special_dirs_cache();
    }

  private:
    TempDir config_;
    std::optional<std::string> old_;
};

TEST_F(WebViewDownloadTest, ALargeFileArrivesWholeInTheDesktopsDownloadFolderWithProgress) {
    TempDir dir;
    DownloadServer server;
    const fs::path downloads = dir / "Tải về";  // not there yet
    DesktopDownloadFolder desktop(downloads);
    // Fatal on purpose in effect: if the redirection did not take hold, the test stops before it
    // could write into the user's real download folder.
    ASSERT_EQ(default_download_folder(), downloads);
    constexpr size_t kSize = 20 * 1024 * 1024;

    DownloadingView& v = open(dir / "profile", {});
    ASSERT_NE(v.view, nullptr);
    v.view->load_uri(server.file(kSize, "big.bin"));
    ASSERT_TRUE(wait_until([&] { return v.ended() > 0; }));

    const auto reports = v.of(1);
    // At least one start, one progress report and one end.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().kind, Kind::Started);
    EXPECT_EQ(reports.front().name, "big.bin");
    EXPECT_EQ(reports.front().path, downloads / "big.bin");
    ASSERT_EQ(reports.back().kind, Kind::Finished) << reports.back().reason;
    EXPECT_EQ(reports.back().path, downloads / "big.bin");
    EXPECT_EQ(reports.back().received, kSize);
    // Progress in between, rising, against the size the server gave.
    uint64_t last = 0;
    size_t progress = 0;
    // Walks the reports between the first and the last; with three reports that is index 1 alone.
    // Since `last` starts at 0, even the first progress report must have bytes to show, and two
    // reports with the same count fail.
    for (size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].kind, Kind::Progress);
        EXPECT_GT(reports[i].received, last);
        EXPECT_EQ(reports[i].total, std::optional<uint64_t>(kSize));
        last = reports[i].received;
        ++progress;
    }
    EXPECT_GE(progress, 1u);
    // A ceiling that holds however many pieces the 20 MiB arrive in, so reporting every small
    // chunk would fail.
    EXPECT_LE(progress, 101u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 20 MiB strings.
    EXPECT_TRUE(lumaret::testing::read_file(downloads / "big.bin") == pattern(kSize));
    // The exact set also rules out a leftover temporary file beside the finished one.
    EXPECT_EQ(names_in(downloads), std::set<std::string>{"big.bin"});
}

TEST_F(WebViewDownloadTest, ANameAlreadyThereIsNeverReplaced) {
    TempDir dir;
    DownloadServer server;
    const fs::path downloads = dir / "Downloads";
    fs::create_directories(downloads);
    lumaret::testing::write_file(downloads / "kept.txt", "mine");

    DownloadingView& first = open(dir / "one", downloads);
    DownloadingView& second = open(dir / "two", downloads);
    ASSERT_NE(first.view, nullptr);
    ASSERT_NE(second.view, nullptr);
    // One after the other in one view, then two at once in two views.
    first.view->load_uri(server.file(1000, "same.txt"));
    // Waiting for the end before the next start fixes which download gets which name: 1000 bytes
    // take "same.txt" and 2000 take "same (2).txt". The sizes all differ, so a size identifies its
    // download.
    ASSERT_TRUE(wait_until([&] { return first.ended() == 1; }));
    first.view->load_uri(server.file(2000, "same.txt"));
    ASSERT_TRUE(wait_until([&] { return first.ended() == 2; }));
    // No wait between these two, so both views choose a name in the same folder while the other is
    // at work.
    first.view->load_uri(server.file(3000, "same.txt"));
    second.view->load_uri(server.file(4000, "same.txt"));
    ASSERT_TRUE(wait_until([&] { return first.ended() == 3 && second.ended() == 1; }));
    second.view->load_uri(server.file(5000, "kept.txt"));
    ASSERT_TRUE(wait_until([&] { return second.ended() == 2; }));

    // Each view reports its own downloads alone.
    auto received = [](const DownloadingView& v) {
        std::multiset<uint64_t> out;
        for (const auto& r : v.finished()) {
            out.insert(r.received);
        }
        return out;
    };
    EXPECT_EQ(received(first), (std::multiset<uint64_t>{1000, 2000, 3000}));
    EXPECT_EQ(received(second), (std::multiset<uint64_t>{4000, 5000}));
    std::map<std::string, size_t> sizes;
    for (const auto* v : {&first, &second}) {
        for (const auto& r : v->finished()) {
            // Keyed by name, so two downloads reported under one name would collapse into a single
            // entry and the count of five below would fail.
            sizes[r.name] = r.received;
            EXPECT_EQ(lumaret::testing::read_file(r.path), pattern(r.received)) << r.name;
        }
    }
    ASSERT_EQ(sizes.size(), 5u);
    EXPECT_EQ(sizes.at("same.txt"), 1000u);
    EXPECT_EQ(sizes.at("same (2).txt"), 2000u);
    // The two at once get the next two names, whichever gets which.
    ASSERT_EQ(sizes.count("same (3).txt") + sizes.count("same (4).txt"), 2u);
    // 3000 + 4000 in either order. The fatal check above makes sure both names are present, since
    // at() would throw otherwise.
    EXPECT_EQ(sizes.at("same (3).txt") + sizes.at("same (4).txt"), 7000u);
    EXPECT_EQ(sizes.at("kept (2).txt"), 5000u);
    EXPECT_EQ(lumaret::testing::read_file(downloads / "kept.txt"), "mine");
    // Five downloads and the file that was there before.
    EXPECT_EQ(names_in(downloads).size(), 6u);
}

TEST_F(WebViewDownloadTest, HostileSuggestedNamesLandInsideTheFolder) {
    TempDir dir;
    DownloadServer server;
    // Two levels down, so that a name climbing with "../../" would land in the test's own folder,
    // where the last check lists the contents.
    const fs::path downloads = dir / "deep" / "Downloads";
    const std::vector<std::string> hostile = {
        "../../escaped.txt",
        "/etc/passwd",
        ".bashrc",
        "..",
        ".",
        "",
        "%2e%2e%2fup.txt",
        "a\\..\\..\\win.txt",
        std::string(400, 'n') + ".txt",
    };
    DownloadingView& v = open(dir / "profile", downloads);
    ASSERT_NE(v.view, nullptr);
    for (size_t i = 0; i < hostile.size(); ++i) {
        // Sizes run from 100 to 108, so a file's length shows which name it was served under.
        v.view->load_uri(server.file(100 + i, hostile[i]));
        ASSERT_TRUE(wait_until([&] { return v.ended() == i + 1; })) << hostile[i];
    }
    const auto finished = v.finished();
    // The loop above also moves on after a failed download; this is where all of them must have
    // succeeded.
    ASSERT_EQ(finished.size(), hostile.size());
    std::set<fs::path> paths;
    for (const auto& r : finished) {
        EXPECT_EQ(r.path.parent_path(), downloads) << r.name;
        EXPECT_EQ(r.path.filename().string(), r.name);
        EXPECT_NE(r.name.front(), '.') << r.name;
        EXPECT_EQ(r.name.find('/'), std::string::npos) << r.name;
        // The usual limit for a file name on Linux, in bytes. The last name has 404 and must have
        // been shortened to be saved at all.
        EXPECT_LE(r.name.size(), 255u);
        EXPECT_EQ(lumaret::testing::read_file(r.path), pattern(r.received)) << r.name;
        paths.insert(r.path);
    }
    // Names with nothing usable in them, such as "..", "." and the empty one, must still end up as
    // separate files.
    EXPECT_EQ(paths.size(), hostile.size());
    EXPECT_EQ(names_in(downloads).size(), hostile.size());
    // Nothing outside: the folders above hold only what they held.
    EXPECT_EQ(names_in(dir / "deep"), std::set<std::string>{"Downloads"});
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"deep", "profile"}));
}

TEST_F(WebViewDownloadTest, PicturesMadeInThePageAreSavedWithDownloadLinks) {
    TempDir dir;
    DownloadServer server;
    const fs::path downloads = dir / "Downloads";
    // As in the chat's policy, a blob: address is no place to go to (a data:
    // one is).
    std::vector<std::string> asked;
    // Captured by reference because the page's address is known only after the view is open; it
    // must be set before the page is loaded, or the policy would refuse it.
    std::string page_url;
    DownloadingView& v = open(dir / "profile", downloads, [&](const std::string& url) {
        asked.push_back(url);
        return url == page_url || url.rfind("data:", 0) == 0;
    });
    ASSERT_NE(v.view, nullptr);
    // A 1×1 PNG made in the page, saved through <a download> from a blob: and
    // a data: address.
    const std::string html = R"(<!doctype html><title>blob</title><script>
      const bytes = Uint8Array.from(atob(
        'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='),
        c => c.charCodeAt(0));
      addEventListener('load', () => {
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob([bytes], {type: 'image/png'}));
        a.download = 'chụp.png';
        document.body.appendChild(a);
        a.click();
      });
      function saveData() {
        const b = document.createElement('a');
        b.href = 'data:image/png;base64,' + btoa(String.fromCharCode(...bytes));
        b.download = 'data.png';
        document.body.appendChild(b);
        b.click();
      }
    </script><body></body>)";
    page_url = server.page(html);
    v.view->load_uri(page_url);
    ASSERT_TRUE(wait_until([&] { return v.ended() == 1; }));
    // One link at a time: a second navigation would replace the first.
    v.view->run_script("saveData();");
    ASSERT_TRUE(wait_until([&] { return v.ended() == 2; }));
    EXPECT_EQ(asked.front(), page_url);
    // The page is asked for once: saving the pictures must not navigate the view back to it or
    // reload it.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), page_url), 1);
    ASSERT_EQ(v.finished().size(), 2u) << v.reports.back().reason;
    EXPECT_EQ(names_in(downloads), (std::set<std::string>{"chụp.png", "data.png"}));
    for (const char* name : {"chụp.png", "data.png"}) {
        const std::string png = lumaret::testing::read_file(downloads / name);
        // Both routes must deliver the same 70 bytes. A PNG file starts with one non-text byte
        // followed by the letters "PNG", hence the offset of 1.
        ASSERT_EQ(png.size(), 70u) << name;
        EXPECT_EQ(png.substr(1, 3), "PNG") << name;
    }
}

TEST_F(WebViewDownloadTest, ADownloadTheServerBreaksOffFailsAndLeavesNothing) {
    TempDir dir;
    DownloadServer server;
    const fs::path downloads = dir / "Downloads";
    DownloadingView& v = open(dir / "profile", downloads);
    ASSERT_NE(v.view, nullptr);
    v.view->load_uri(server.broken());
    ASSERT_TRUE(wait_until([&] { return v.ended() > 0; }));
    // Shows that the server really answered and closed, so the failure is not that of a connection
    // that was never made.
    EXPECT_TRUE(server.broken_hung_up);
    const auto reports = v.of(1);
    // A start and a failure; progress reports may or may not come between them.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().kind, Kind::Started);
    EXPECT_EQ(reports.back().kind, Kind::Failed);
    EXPECT_FALSE(reports.back().reason.empty());
    EXPECT_LT(reports.back().received, DownloadServer::kBrokenPromised);
    EXPECT_TRUE(v.finished().empty());
    EXPECT_EQ(names_in(downloads), std::set<std::string>{});
}

TEST_F(WebViewDownloadTest, ANetworkProcessThatDiesMidDownloadLeavesNothing) {
    TempDir dir;
    DownloadServer server;
    const fs::path downloads = dir / "Downloads";
    // The engine never tells of the end; a download that stops receiving
    // fails after the stall time, here long enough that the first data
    // always comes within it on a loaded machine.
    DownloadingView& v = open(dir / "profile", downloads, nullptr, std::chrono::milliseconds(2000));
    ASSERT_NE(v.view, nullptr);
    // The process writing the file goes away with it half written, so it
    // cannot clean up after itself.
    std::vector<pid_t> killed;
    v.then = [&](const DownloadReport& r) {
        // Acts on the first progress report at which some process holds a file in the folder, and
        // tries again on the next one if none did. SIGKILL cannot be caught, so the victim gets no
        // chance to remove its partial file.
        if (r.kind == Kind::Progress && killed.empty()) {
            killed = lumaret::testing::processes_holding(downloads);
            for (pid_t pid : killed) {
                kill(pid, SIGKILL);
            }
        }
    };
    v.view->load_uri(server.file(64 * 1024 * 1024, "huge.bin"));
    ASSERT_TRUE(wait_until([&] { return v.ended() > 0; }));
    // Without a process killed, the failure checked next would prove nothing about this case.
    ASSERT_FALSE(killed.empty()) << "nothing held the partial file";
    EXPECT_EQ(v.reports.back().kind, Kind::Failed);
    // The wording follows from the 2000 ms passed to open(), so the two have to change together.
    EXPECT_EQ(v.reports.back().reason, "nothing arrived for 2 s");
    EXPECT_TRUE(v.finished().empty());
    EXPECT_EQ(names_in(downloads), std::set<std::string>{});
}

TEST_F(WebViewDownloadTest, ClosingTheViewCancelsItsDownloadWithoutAPartialFile) {
    TempDir dir;
    DownloadServer server;
    const fs::path downloads = dir / "Downloads";
    DownloadingView& v = open(dir / "profile", downloads);
    ASSERT_NE(v.view, nullptr);
    bool released = false;
    // Registered while the view still exists; the flag is a local that outlives the wait below. It
    // is the signal to wait on here, because a closed view gives no report of an end for ended()
    // to count.
    v.view->when_released([&] { released = true; });
    // Closed from inside its first progress report, with most still to come.
    v.then = [&](const DownloadReport& r) {
        if (r.kind == Kind::Progress) {
            v.view.reset();
        }
    };
    // 64 MiB, so that the first progress report comes long before the end.
    v.view->load_uri(server.file(64 * 1024 * 1024, "huge.bin"));
    // Once the profile is let go of its network process is gone: nothing it
    // wrote may stay.
    ASSERT_TRUE(wait_until([&] { return released; }));
    EXPECT_TRUE(wait_until([&] { return lumaret::testing::processes_holding(downloads).empty(); }));
    ASSERT_EQ(v.view, nullptr);
    // Exactly two: once the view is destroyed there is no cancellation report and no late
    // progress.
    ASSERT_EQ(v.reports.size(), 2u);
    EXPECT_EQ(v.reports[0].kind, Kind::Started);
    EXPECT_EQ(v.reports[1].kind, Kind::Progress);
    EXPECT_EQ(names_in(downloads), std::set<std::string>{});
}

}  // namespace
}  // namespace lumaret::platform
