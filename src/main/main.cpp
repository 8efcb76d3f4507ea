// Lumaret Web entry point: builds the Linux facilities and hands them to the
// platform-neutral start-up.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/app.h"
#include "app/startup.h"
#include "config/deployment.h"
#include "icon/icon.h"
#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/gtk/factories.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/http_client.h"
#include "platform/gtk/log.h"
#include "platform/gtk/network_monitor.h"
#include "platform/gtk/notifications.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/ui_heartbeat.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "updater/facilities.h"
#include "updater/workers.h"
#include "util/log.h"
#include "util/resources.h"
#include "workspaces/bridge.h"

namespace {

using namespace lumaret;

// Without a display no window can exist; start-up reports it like any other
// window failure.
class NoDisplayWindows final : public platform::WindowFactory {
  public:
    Result<std::unique_ptr<platform::MainWindow>> create_main_window(
        const platform::WindowSpec&, platform::WindowEventSink) override {
        return make_error("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)");
    }
};

// A core dump would hold the proxy passwords, the key that protects them
// and the signed-in sessions in clear. WebKit's processes, which hold them
// too, inherit the limit, and neither can raise it again.
void forbid_core_dumps() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) {
        log::warning(log::kApp, "Could not turn off core dumps: ", std::strerror(errno));
    }
}

Result<Deployment> deployment() {
#ifdef LUMARET_TEST_BUILD
    // The test build serves chat pages and updates from local servers.
    const char* file = std::getenv("LUMARET_TEST_DEPLOYMENT");
    if (file == nullptr) {
        return make_error("LUMARET_TEST_DEPLOYMENT is not set");
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return parse_deployment_json(text.str());
#else
    return production_deployment();
#endif
}

// The argument that makes a process only show a fatal error's text.
constexpr const char* kShowFatalError = "--show-fatal-error";

// A library's fatal error (WebKit's sandbox failing to start, above all)
// is shown by a process of its own, then this one ends: the engine is
// half-way through something, and its loop must not run here again.
[[noreturn]] void report_fatal_error(const char* message) {
    const std::string text = app::engine_failure_text(message);
    const char* argv[] = {"/proc/self/exe", kShowFatalError, text.c_str(), nullptr};
    pid_t child = 0;
    int status = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: %s\n", kProductName, text.c_str());
    }
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    platform::install_glib_log_sink();
    if (argc == 3 && std::strcmp(argv[1], kShowFatalError) == 0) {
        platform::init_gtk();
        platform::make_gtk_desktop()->show_error(kProductName, argv[2]);
        return 0;
    }
    platform::set_fatal_error_reporter(&report_fatal_error);
    forbid_core_dumps();
    auto dep = deployment();
    if (!dep) {
        std::fprintf(stderr, "%s: %s\n", kProductName, dep.error().c_str());
        return 1;
    }
    auto& machine = platform::system_machine();

    bool display = platform::init_gtk();
#ifdef LUMARET_TEST_BUILD
    // The benchmarks' record of the main loop's longest stalls.
    std::unique_ptr<platform::UiHeartbeat> heartbeat;
    if (const char* file = std::getenv("LUMARET_TEST_HEARTBEAT")) {
        auto started = platform::UiHeartbeat::start(file);
        if (!started) {
            std::fprintf(stderr, "%s: %s\n", kProductName, started.error().c_str());
            return 1;
        }
        heartbeat = std::move(started.value());
    }
#endif
    auto loop = platform::make_gtk_event_loop();
    auto instance = platform::make_single_instance(kAppId);
    auto desktop = platform::make_gtk_desktop();
    auto gtk_windows = platform::make_gtk_window_factory();
    NoDisplayWindows no_windows;
    auto views = platform::make_gtk_web_view_host();
    auto dialogs = platform::make_gtk_dialogs();
    std::unique_ptr<platform::TrayFactory> trays;
    if (display) {
        if (auto runtime = machine.runtime_dir()) {
            trays = platform::make_gtk_tray_factory(*runtime / "lumaret-web-tray");
        }
    }

    // The workers are stopped by the loop's end; the client outlives them.
    auto http = platform::make_curl_http_client();
    updater::ThreadWorkers update_workers;
    updater::Facilities updates{*http, platform::system_launcher(), machine, update_workers};

    app::Platform p{machine,
                    platform::system_clock(),
                    platform::system_sleeper(),
                    platform::user_data_protection(),
                    *loop,
                    display ? *gtk_windows : static_cast<platform::WindowFactory&>(no_windows),
                    *views,
                    *desktop,
                    *instance,
                    trays.get(),
                    [] {
                        platform::DesktopNotifierOptions options;
                        options.app_name = kProductName;
                        options.desktop_entry = kAppId;
                        // The installed icon's name; the picture too, for a copy
                        // that was never installed.
                        options.icon_name = kAppId;
                        options.image = icon::render_app_icon(64, 0);
                        return platform::make_desktop_notifier(options);
                    },
                    *dep,
                    std::string(resources::sidebar_html()),
                    workspaces::bridge_script(*dep),
                    updates};
    auto network = platform::make_gio_network_monitor();
    p.network = network.get();
    p.dialogs = display ? dialogs.get() : nullptr;
    return app::run_app(p);
}
