#pragma once
// The long-lived application record and what the event handler owns.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "backup/cloud_location.h"
#include "config/deployment.h"
#include "config/model.h"
#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/main_window.h"
#include "platform/tray.h"
#include "platform/web_view.h"
#include "sidebar/snapshot.h"
#include "updater/update_info.h"
#include "util/product.h"
#include "workspaces/notifications.h"
#include "workspaces/registry.h"

namespace lumaret {

using backup::CloudLocation;
using sidebar::Banner;

struct App {
    std::filesystem::path data_dir;
    config::AppConfig config;
    std::string system_lang = "en";
    std::vector<CloudLocation> cloud_locations;
    std::optional<Banner> backup_toast;
    std::unique_ptr<platform::Tray> tray;
    std::optional<updater::UpdateInfo> update_info;
    std::optional<uint32_t> icon_badge;
    workspaces::Registry workspaces;
    std::map<std::string, platform::Millis> notify_times;
    std::map<std::string, platform::Millis> unread_sync_times;
    bool modal_open = false;
    bool system_dark = false;
    bool update_checking = false;
    bool update_installing = false;
};

bool effective_dark(const App& app);
std::string effective_language(const App& app);
bool is_vietnamese(const App& app);

// The system facilities the handler calls.
struct Services {
    platform::Clock& clock;
    platform::Sleeper& sleeper;
    platform::DataProtection& protection;
    platform::WebViewHost& views;
    platform::Desktop& desktop;
    platform::EventLoop& loop;
    const Deployment& deployment;
};

struct AppContext {
    Services services;
    EventProxy proxy;
    App app;
    std::unique_ptr<platform::MainWindow> window;
    std::unique_ptr<platform::WebView> sidebar;
    std::string bridge_script;
    std::optional<int> exit_code;  // set by the quit sequence
    // Desktop notifications; none: nothing is ever shown.
    std::unique_ptr<workspaces::ToastState> toasts;
    // The system's choosers; none: every chooser counts as cancelled.
    platform::Dialogs* dialogs = nullptr;

    workspaces::ViewEnv view_env();
    // Saves the configuration; failures are ignored, the memory copy stays
    // authoritative.
    void save();
};

}  // namespace lumaret
