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
#include "config/load.h"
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
#include "updater/facilities.h"
#include "updater/update_info.h"
#include "util/product.h"
#include "util/weak_ptr.h"
#include "workspaces/notifications.h"
#include "workspaces/registry.h"

namespace lumaret {

namespace app {
class JobQueue;
}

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
    // The sidebar page said "ready": it renders what it is sent.
    bool sidebar_ready = false;
    bool system_dark = false;
    bool update_checking = false;
    bool update_installing = false;
    // The last check failed; a check that succeeds clears it.
    bool update_check_failed = false;
    // As the network monitor last reported it.
    bool network_available = true;
    // When the banner area last showed how the downloads are going.
    std::optional<platform::Millis> download_progress_shown_at;
    // Installed (a package, or an install prefix): its folder belongs to
    // whoever installed it, who updates it; the program never replaces it.
    bool installed_copy = false;
};

bool effective_dark(const App& app);
std::string effective_language(const App& app);
bool is_vietnamese(const App& app);
// The configured workspace with this id, or nullptr.
config::AccountProfile* find_account(App& app, const std::string& id);
const config::AccountProfile* find_account(const App& app, const std::string& id);
// The spell checker's dictionaries for chat pages; empty when it is off.
std::vector<std::string> spell_languages(const App& app);

// The system facilities the handler calls.
struct Services {
    platform::Clock& clock;
    platform::Sleeper& sleeper;
    platform::DataProtection& protection;
    platform::WebViewHost& views;
    platform::Desktop& desktop;
    platform::EventLoop& loop;
    const Deployment& deployment;
    updater::Facilities& updates;
};

// Changes within this time of the first unsaved one are written together.
inline constexpr platform::Millis kSaveDelay{500};

// Where the configuration's writes stand.
struct SaveState {
    // A change not yet on disk (also after a failed write, which the next
    // change or the quit tries again).
    bool pending = false;
    // Runs while a write is scheduled.
    std::unique_ptr<platform::Timer> timer;
    // The failure the user was last told about; none: writes work.
    std::optional<std::string> failure;
    // "config.json" must stay as it is for the whole run (see
    // config::LoadReport::keep_in_place): nothing is written.
    bool blocked = false;
    // The zoom levels (a file of their own, never blocked) changed since
    // they were last written; the failure last logged, if any.
    bool zoom_pending = false;
    std::optional<std::string> zoom_failure;
    // The proxy passwords the user was last told are left out of the file;
    // none: every one is in it.
    std::optional<config::PasswordsLeftOut> passwords_left_out;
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
    // Runs while a workspace's notifications are summed up.
    std::unique_ptr<platform::Timer> toast_summary_timer = nullptr;
    // Loaded again when the sidebar's web process ends.
    std::string sidebar_html = {};

    SaveState saves = {};
    // The system's choosers; none: every chooser counts as cancelled.
    platform::Dialogs* dialogs = nullptr;

    workspaces::ViewEnv view_env();
    // Schedules a write of the configuration kSaveDelay after the first
    // unsaved change, so a burst of changes is written once. The memory copy
    // stays authoritative; a failure is shown once per failure state, and
    // again when writes work again.
    void save();
    // Schedules a write of the zoom levels with the next write of the
    // configuration (or alone, when that is blocked).
    void save_zoom();
    // Writes a change not yet on disk now (the tail of a burst; the quit),
    // the zoom levels' among them.
    void flush_save();
    // Writes the configuration now, without waiting: for what must be on
    // disk at once (the quit sequence, SIGTERM, a backup's last_backup_at).
    void save_now();
    // The start-up outcome of loading: banners for the user, and whether
    // anything may be written over "config.json" in this run.
    void apply_load_report(const config::LoadReport& report);
    // Shows a banner once the sidebar takes the next state; a banner not yet
    // shown is kept in front of it.
    void add_banner(std::string message, bool ok);

    // Starts the delayed write unless one is scheduled already.
    void schedule_save();
    // Writes the zoom levels when they changed.
    void flush_zoom();
    // Tells the user of passwords a save left out, once until that changes;
    // true when a banner was added.
    bool note_passwords_left_out(const config::PasswordsLeftOut& left_out);

    // Backups, restores and imports, one at a time (app/jobs.h); made at
    // first use.
    std::shared_ptr<app::JobQueue> jobs = nullptr;

    WeakPtrFactory<AppContext> weak_factory{this};  // last
};

}  // namespace lumaret
