#pragma once
// The program's start-up, from the single-instance check to the running loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/deployment.h"
#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/machine.h"
#include "platform/main_window.h"
#include "platform/network_monitor.h"
#include "platform/notifications.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/web_view.h"
#include "updater/facilities.h"

namespace lumaret::app {

struct Platform {
    platform::Machine& machine;
    platform::Clock& clock;
    platform::Sleeper& sleeper;
    platform::DataProtection& protection;
    platform::EventLoop& loop;
    platform::WindowFactory& windows;
    platform::WebViewHost& views;
    platform::Desktop& desktop;
    platform::SingleInstance& instance;
    platform::TrayFactory* trays = nullptr;  // none: no tray
    // Makes the desktop notification client; empty: no notifications. A
    // factory, so a refused second start never connects to the server.
    std::function<std::unique_ptr<platform::Notifier>()> notifier_factory;
    const Deployment& deployment;
    std::string sidebar_html;
    std::string bridge_script;
    // Update checks, downloads and the installer; the loop's end stops its
    // workers.
    updater::Facilities& updates;
    // Tells when the network comes back; none: failed pages retry on their
    // timer alone.
    platform::NetworkMonitor* network = nullptr;
    platform::Dialogs* dialogs = nullptr;  // none: no choosers
};

// How long after start-up the automatic update check runs.
inline constexpr platform::Millis kFirstUpdateCheckDelay{2000};

inline constexpr platform::Millis kTickPeriod{20000};

// The longest the sidebar's page waits for the active chat page to show.
inline constexpr platform::Millis kSidebarPageWait{500};

std::string sidebar_failure_text(const std::string& detail);
// What a person reads when the web engine stops the program with a fatal
// error, its sandbox's failure above all.
std::string engine_failure_text(const std::string& detail);
// A later start that another instance on the same data folder cannot hear.
std::string already_running_text(bool vietnamese, const std::filesystem::path& data_dir);

// Returns the process's exit code (0 in every case the program knows).
int run_app(Platform& p);

}  // namespace lumaret::app
