#pragma once
// Helpers for the window and browser-view tests: GTK start-up, waiting on the
// main loop, a local HTTP server for the fixture pages, and a look at the
// browser processes.

#include <dirent.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "platform/gtk/gtk_window.h"

namespace lumaret::testing {

// A channel script that passes on whatever any document hands it (which
// documents to trust is the program's business, not the view's).
inline constexpr const char* kPassAllChannel = R"(
(function () {
  var handler = window.webkit.messageHandlers.lumaretIpc;
  window.addEventListener('lumaret:channel', function (e) { handler.postMessage(e.detail); }, true);
})();)";

// Waits are for events, not for time: the deadline only stops a test that
// would otherwise hang.
inline constexpr std::chrono::seconds kDeadline{20};

// Synthetic clicks (gdk_test_simulate_button) are core X events, which GDK
// only reads when it is not using XInput2. Must be set before GTK opens the
// display, so it is done when the test binary loads.
inline const bool kCoreEvents = [] {
    setenv("GDK_CORE_DEVICE_EVENTS", "1", 0);
    return true;
}();

inline void ensure_gtk() {
    static const bool ok = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(ok) << "no display";
}

// Runs the main loop until `done` holds; false when the deadline passed.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = kDeadline) {
    // A periodic wake-up, so conditions that change without a GLib event
    // (a process exiting) are seen too.
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, TRUE);
        // Whatever else is ready runs before the (possibly costly) check, so
        // a slow condition cannot starve the loop it is waiting on.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        met = done();
    }
    g_source_remove(tick);
    return met;
}

// Lets everything already queued on the main loop run.
// A main window at the screen's origin, shown and mapped; nullptr (with the
// failure recorded) when it cannot be had.
// `key_filter` as WindowSpec's.
inline std::unique_ptr<platform::GtkMainWindow> open_mapped_window(
    const char* title, uint32_t width, uint32_t height,
    std::function<bool(const platform::KeyChord&)> key_filter = {}) {
    platform::WindowSpec spec;
    spec.title = title;
    spec.width = width;
    spec.height = height;
    spec.position = platform::PhysicalPoint{0, 0};
    spec.key_filter = std::move(key_filter);
    auto created = platform::GtkMainWindow::create(spec, [](platform::WindowEventKind) {});
    if (!created.ok()) {
        ADD_FAILURE() << created.error();
        return nullptr;
    }
    auto window = std::move(created).value();
    if (!wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window())); })) {
        ADD_FAILURE() << "the window was never mapped";
        return nullptr;
    }
    return window;
}

// GTK's own file chooser while one is shown, else nullptr.
inline GtkFileChooserDialog* shown_file_chooser() {
    GtkFileChooserDialog* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            found = GTK_FILE_CHOOSER_DIALOG(l->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

inline void drain_main_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

struct RecordedRequest {
    std::string path;
    std::string query;
    std::string cookie;  // the Cookie header, empty when none
    bool had_cookie = false;
};

// Serves tests/fixtures/site/<name> under /site/<name>, plus:
//   /set-cookie?name=N&value=V[&attrs=A]  Set-Cookie: N=V; Path=/; Max-Age=3600[; A]
//   /echo                                 a page that only records the request
// Every request is recorded.
class FixtureServer {
  public:
    explicit FixtureServer(const char* address = "127.0.0.1") {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, &FixtureServer::handle, this, nullptr);
        GInetAddress* inet = g_inet_address_new_from_string(address);
        GSocketAddress* socket = g_inet_socket_address_new(inet, 0);
        GError* error = nullptr;
        if (!soup_server_listen(server_, socket, static_cast<SoupServerListenOptions>(0), &error)) {
            ADD_FAILURE() << "cannot listen on " << address << ": " << error->message;
            g_error_free(error);
        }
        g_object_unref(socket);
        g_object_unref(inet);
        GSList* uris = soup_server_get_uris(server_);
        if (uris != nullptr) {
            auto* uri = static_cast<GUri*>(uris->data);
            origin_ = std::string("http://") + address + ":" + std::to_string(g_uri_get_port(uri));
        }
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~FixtureServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    const std::string& origin() const { return origin_; }
    std::string url(const std::string& path) const { return origin_ + path; }
    std::string page(const std::string& name, const std::string& query = "") const {
        return origin_ + "/site/" + name + (query.empty() ? "" : "?" + query);
    }

    std::vector<RecordedRequest> requests;
    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : requests) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }

  private:
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                       gpointer data) {
        auto* self = static_cast<FixtureServer*>(data);
        RecordedRequest record;
        record.path = path;
        GUri* uri = soup_server_message_get_uri(msg);
        record.query = g_uri_get_query(uri) != nullptr ? g_uri_get_query(uri) : "";
        SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
        if (const char* cookie = soup_message_headers_get_one(in, "Cookie")) {
            record.cookie = cookie;
            record.had_cookie = true;
        }
        self->requests.push_back(record);

        SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
        soup_message_headers_append(out, "Cache-Control", "no-store");
        auto param = [query](const char* name) -> std::string {
            if (query == nullptr) {
                return "";
            }
            auto* value = static_cast<const char*>(g_hash_table_lookup(query, name));
            return value != nullptr ? value : "";
        };
        const std::string p = path;
        std::string body;
        if (p == "/set-cookie") {
            std::string header = param("name") + "=" + param("value") + "; Path=/; Max-Age=3600";
            if (!param("attrs").empty()) {
                header += "; " + param("attrs");
            }
            soup_message_headers_append(out, "Set-Cookie", header.c_str());
            body = "<!doctype html><title>cookie set</title>";
        } else if (p == "/echo") {
            body = "<!doctype html><title>echo</title>";
        } else if (p.rfind("/site/", 0) == 0 && p.find("..") == std::string::npos) {
            std::ifstream file(fixture_dir() / "site" / p.substr(6), std::ios::binary);
            if (!file) {
                soup_server_message_set_status(msg, 404, nullptr);
                return;
            }
            std::ostringstream ss;
            ss << file.rdbuf();
            body = ss.str();
        } else {
            soup_server_message_set_status(msg, 404, nullptr);
            return;
        }
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                         body.data(), body.size());
    }

    SoupServer* server_ = nullptr;
    std::string origin_;
};

// ---- browser processes, read from /proc ----

// This process's resident memory in bytes, from /proc/self/statm.
inline size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    size_t total = 0;
    size_t resident = 0;
    in >> total >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

inline std::string read_proc(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return pids;
    }
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(dir);
    return pids;
}

inline pid_t parent_of(pid_t pid) {
    const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// Live (not zombie) descendants of this process.
inline std::vector<pid_t> descendants() {
    std::map<pid_t, pid_t> parents;
    for (pid_t pid : all_pids()) {
        parents[pid] = parent_of(pid);
    }
    std::vector<pid_t> out;
    const pid_t self = getpid();
    for (const auto& [pid, ppid] : parents) {
        pid_t p = ppid;
        int hops = 0;
        while (p > 1 && p != self && hops++ < 64) {
            auto it = parents.find(p);
            p = it == parents.end() ? 0 : it->second;
        }
        if (p != self) {
            continue;
        }
        const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
            continue;  // exited, waiting to be reaped
        }
        out.push_back(pid);
    }
    return out;
}

// Names (comm) of every live descendant of this process.
inline std::multiset<std::string> descendant_names() {
    std::multiset<std::string> names;
    for (pid_t pid : descendants()) {
        std::string comm = read_proc("/proc/" + std::to_string(pid) + "/comm");
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        names.insert(comm);
    }
    return names;
}

inline size_t count_prefixed(const std::multiset<std::string>& names, const std::string& prefix) {
    size_t n = 0;
    for (const auto& name : names) {
        n += name.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

// Descendants of this process (the browser processes it started, sandboxed
// or not) with a file open under `dir`.
inline std::vector<pid_t> processes_holding(const std::filesystem::path& dir) {
    std::vector<pid_t> holders;
    const std::string prefix = std::filesystem::weakly_canonical(dir).string() + "/";
    for (pid_t pid : descendants()) {
        const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (fds == nullptr) {
            continue;
        }
        bool holds = false;
        while (dirent* entry = readdir(fds)) {
            char target[4096];
            const std::string link = fd_dir + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                if (std::string(target).rfind(prefix, 0) == 0) {
                    holds = true;
                    break;
                }
            }
        }
        closedir(fds);
        if (holds) {
            holders.push_back(pid);
        }
    }
    return holders;
}

}  // namespace lumaret::testing
