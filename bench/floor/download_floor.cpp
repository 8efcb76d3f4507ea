// The least a WebKitGTK program does to download one address: one window,
// one view in a context of its own (sandbox on, its own data folder, as the
// program's views have), every download saved to --dest. The download
// benchmark measures Lumaret Web against it.
//
//   download_floor --url URL --dest FILE --profile DIR [--heartbeat FILE]
//
// Exits 0 once the download finished, 1 when it failed. --heartbeat writes
// the main loop's longest gaps as the program's test build does
// (src/platform/gtk/ui_heartbeat.h): a line per 100 ms of
// "<window end> <tick> <gap> <CPU in the gap>", in microseconds.

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

const char* g_dest = nullptr;
int g_result = -1;

struct Heartbeat {
    std::FILE* out = nullptr;
    int64_t last = 0;
    int64_t last_cpu = 0;
    int64_t window_start = 0;
    int64_t longest = 0;
    int64_t longest_at = 0;
    int64_t longest_cpu = 0;
};

int64_t thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

gboolean on_tick(gpointer data) {
    auto* h = static_cast<Heartbeat*>(data);
    const int64_t now = g_get_monotonic_time();
    const int64_t cpu = thread_cpu_us();
    if (now - h->last > h->longest) {
        h->longest = now - h->last;
        h->longest_at = now;
        h->longest_cpu = cpu - h->last_cpu;
    }
    h->last = now;
    h->last_cpu = cpu;
    if (now - h->window_start >= 100000) {
        std::fprintf(h->out, "%" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n", now,
                     h->longest_at, h->longest, h->longest_cpu);
        std::fflush(h->out);
        h->window_start = now;
        h->longest = 0;
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_decide(WebKitDownload* download, gchar*, gpointer) {
    gchar* uri = g_filename_to_uri(g_dest, nullptr, nullptr);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

gboolean on_failed(WebKitDownload*, GError* error, gpointer) {
    std::fprintf(stderr, "download failed: %s\n", error != nullptr ? error->message : "?");
    g_result = 1;
    return TRUE;
}

void on_finished(WebKitDownload*, gpointer) {
    if (g_result < 0) {
        g_result = 0;
    }
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* url = nullptr;
    const char* profile = nullptr;
    const char* heartbeat_file = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--url") == 0) {
            url = argv[i + 1];
        } else if (std::strcmp(argv[i], "--dest") == 0) {
            g_dest = argv[i + 1];
        } else if (std::strcmp(argv[i], "--profile") == 0) {
            profile = argv[i + 1];
        } else if (std::strcmp(argv[i], "--heartbeat") == 0) {
            heartbeat_file = argv[i + 1];
        }
    }
    if (url == nullptr || g_dest == nullptr || profile == nullptr || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s --url URL --dest FILE --profile DIR [--heartbeat FILE]\n",
                     argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    Heartbeat heartbeat;
    if (heartbeat_file != nullptr) {
        heartbeat.out = std::fopen(heartbeat_file, "we");
        if (heartbeat.out == nullptr) {
            std::perror(heartbeat_file);
            return 2;
        }
        heartbeat.last = heartbeat.window_start = g_get_monotonic_time();
        heartbeat.last_cpu = thread_cpu_us();
        g_timeout_add(5, on_tick, &heartbeat);
    }

    gchar* cache = g_build_filename(profile, "Cache", nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", profile, "base-cache-directory", cache, nullptr);
    g_free(cache);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    g_signal_connect(context, "download-started", G_CALLBACK(on_started), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "WebKit download floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    while (g_result < 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
    gtk_widget_destroy(window);
    if (heartbeat.out != nullptr) {
        std::fclose(heartbeat.out);
    }
    return g_result;
}
