// Downloads one address through a workspace view the way the program does
// and prints what it took, as one JSON object, for bench/download_bench.py:
//
//   download_run --url URL --folder DIR [--runs N]
//
// Needs a display (run it under tests/with-display.sh). Each run starts at
// the view's load of the address and ends at its Finished report, so the
// view's own start-up is not counted; every run gets a fresh view.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_window.h"
#include "platform/gtk/web_view.h"

namespace {

using namespace lumaret;
using SteadyClock = std::chrono::steady_clock;

// Times repeated downloads of one address and prints the byte count and each run's seconds as
// JSON. One window and one view host serve the whole process, while each pass of the loop makes
// its own folders, callback and view. Callback and waiting loop meet in `ended`: the loop turns
// the GLib main context until a closing report is stored there. A failed run returns 1 before any
// figures are printed; bad arguments or a missing display return 2.
int usage() {
    std::fprintf(stderr, "usage: download_run --url URL --folder DIR [--runs N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url;
    std::filesystem::path folder;
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--url" && has_value) {
            url = argv[++i];
        } else if (arg == "--folder" && has_value) {
            folder = argv[++i];
        } else if (arg == "--runs" && has_value) {
            runs = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    // `runs < 1` also catches text after --runs, since atoi turns "abc" into 0. gtk_init_check
    // stands last, so GTK is started only when the arguments hold.
    if (url.empty() || folder.empty() || runs < 1 || !gtk_init_check(nullptr, nullptr)) {
        return usage();
    }
    platform::WindowSpec window_spec;
    window_spec.title = "download bench";
    window_spec.width = 800;
    window_spec.height = 600;
    auto window = platform::GtkMainWindow::create(window_spec, [](platform::WindowEventKind) {});
    if (!window.ok()) {
        std::fprintf(stderr, "no window: %s\n", window.error().c_str());
        return 1;
    }
    platform::GtkWebViewHost host;
    std::vector<double> seconds;
    uint64_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
        const std::filesystem::path profile = folder / ("profile-" + std::to_string(run));
        const std::filesystem::path into = folder / ("run-" + std::to_string(run));
        platform::WebViewSpec spec;
        spec.data_dir = profile / "EBWebView";
        spec.cache_dir = profile / "EBWebView" / "Cache";
        spec.bounds = platform::Rect{0, 0, 800, 600};
        spec.download_dir = into;
        // Declared ahead of the view because the callback writes to it by reference; being inside
        // the loop, it starts empty for each run.
        std::optional<platform::DownloadReport> ended;
        SteadyClock::time_point began;
        platform::WebViewCallbacks callbacks;
        callbacks.download = [&](const platform::DownloadReport& r) {
            // Every kind but these two ends the wait, failures included; the check after the loop
            // tells them apart.
            if (r.kind != platform::DownloadReport::Kind::Started &&
                r.kind != platform::DownloadReport::Kind::Progress) {
                ended = r;
            }
        };
        auto view = host.create_view(*window.value(), spec, std::move(callbacks));
        if (!view.ok()) {
            std::fprintf(stderr, "no view: %s\n", view.error().c_str());
            return 1;
        }
        began = SteadyClock::now();
        view.value()->load_uri(url);
        while (!ended) {
            // TRUE makes the call sleep until a source is ready, so waiting does not spin.
            g_main_context_iteration(nullptr, TRUE);
        }
        const auto took = std::chrono::duration<double>(SteadyClock::now() - began).count();
        if (ended->kind != platform::DownloadReport::Kind::Finished) {
            std::fprintf(stderr, "download failed: %s\n", ended->reason.c_str());
            return 1;
        }
        seconds.push_back(took);
        // Overwritten by each run, so the printed count is the last run's.
        bytes = ended->received;
        std::error_code ec;
        std::filesystem::remove_all(into, ec);
        bool released = false;
        // The handler has to be set while the view still exists. The profile folder is deleted
        // only after the release has been reported.
        view.value()->when_released([&] { released = true; });
        view.value().reset();
        while (!released) {
            g_main_context_iteration(nullptr, TRUE);
        }
        std::filesystem::remove_all(profile, ec);
    }
    std::printf("{\"bytes\": %llu, \"seconds\": [", static_cast<unsigned long long>(bytes));
    for (size_t i = 0; i < seconds.size(); ++i) {
        std::printf("%s%.4f", i == 0 ? "" : ", ", seconds[i]);
    }
    std::printf("]}\n");
    return 0;
}
