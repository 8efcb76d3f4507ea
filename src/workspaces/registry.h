#pragma once
// The runtime record of every workspace and the operations on its view.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/saved_cookie.h"
#include "config/deployment.h"
#include "config/model.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/web_view.h"
#include "util/result.h"
#include "workspaces/recovery_state.h"
#include "workspaces/zoom.h"

namespace lumaret::workspaces {

enum class RunState { Visible, Background, Resting };

// A page may open an address outside (in the default browser) only in answer
// to the user's gesture, and at most once per this interval.
inline constexpr platform::Millis kOutsideOpenInterval{1000};

// The workspace's openings outside, and which refusals were logged.
struct OutsideOpens {
    std::optional<platform::Millis> last_opened;
    bool logged_without_gesture = false;
    bool logged_too_soon = false;
};

// A download of the workspace's current view that has not ended.
struct DownloadState {
    std::string name;
    uint64_t received = 0;
    std::optional<uint64_t> total;
    platform::Millis started_at{0};
};

struct WorkspaceRuntime {
    std::unique_ptr<platform::WebView> view;
    // Counts the views the workspace has had: a report of a view that is
    // gone names an older one.
    uint64_t view_serial = 0;
    // By the view's own download number. Cleared with the view, which
    // cancels them.
    std::map<uint64_t, DownloadState> downloads;
    // Put to rest once the last download ends.
    bool rest_after_downloads = false;
    uint32_t unread = 0;
    platform::Millis last_used_at{0};
    platform::Millis last_refresh_at{0};
    std::optional<platform::Millis> wake_deadline;
    bool refresh_requested = false;
    RunState state = RunState::Resting;
    Recovery recovery;
    OutsideOpens outside_opens;
    // Outlives the view: a view made again (after rest, a restore) starts
    // at it.
    ZoomState zoom;
};

using Registry = std::map<std::string, WorkspaceRuntime>;

// What a workspace view tells about its process and its page; any thread.
struct ViewLifecycle {
    std::function<void(const std::string& id, platform::WebProcessEnd reason)> process_ended;
    std::function<void(const std::string& id, const platform::LoadFailure& failure)> load_failed;
    std::function<void(const std::string& id, const std::string& uri)> load_committed;
};

// What creating and driving views needs from the rest of the program.
struct ViewEnv {
    platform::WebViewHost& host;
    platform::MainWindow& window;
    platform::Clock& clock;
    platform::Desktop& desktop;
    const Deployment& deployment;
    // Where a view's page messages and title changes go; any thread.
    std::function<void(const std::string& id, const std::string& text)> on_page_message;
    std::function<void(const std::string& id, const std::string& title)> on_title_changed;
    // Injected into every chat page after the shortcut script.
    std::string bridge_script;
    ViewLifecycle lifecycle = {};
    // Zoom keys and Ctrl+wheel in a view; UI thread. None: the page gets them.
    std::function<void(const std::string& id, const platform::ZoomGesture& gesture)>
        on_zoom_gesture = {};
    // The interface language, asked whenever a context menu opens.
    std::function<bool()> vietnamese = {};
    // The spell checker's dictionaries of new views; empty: off.
    std::vector<std::string> spell_languages = {};
    // What became of a download of the view numbered `view` (view_serial);
    // UI thread.
    std::function<void(const std::string& id, uint64_t view, const platform::DownloadReport&)>
        on_download = {};
    // A key the user pressed in a view's chat page that may be a shortcut
    // (platform::WebViewCallbacks::key_pressed); UI thread. None: the
    // page's keys are no shortcuts.
    std::function<void(const std::string& id, const platform::KeyChord& key)> on_page_key = {};
};

inline constexpr const char* kPlaceholderPage =
    "<html><body style='background:#1c1c1e;color:#aeaeb2;font-family:-apple-system,Segoe "
    "UI,sans-serif;display:flex;align-items:center;justify-content:center;height:100vh;margin:0'>"
    "Restoring session...</body></html>";
inline constexpr const char* kReloadScript = "window.location.reload();";

// The sidebar page's window.ipc.postMessage(text): hands the text to the
// view's channel script (sidebar_channel_script), the only way to the program.
std::string ipc_definition_script();
std::string shortcut_flag_script(bool enabled);

// How a workspace view is made.
struct ViewOptions {
    platform::Rect rect;
    bool visible = false;
    // A hidden view then runs with less memory (the settings' choice).
    bool low_memory = false;
    bool shortcuts_enabled = true;
};

// How the workspace to show is shown.
struct ActivateOptions {
    platform::Rect rect;
    // Made or kept hidden, but still the active one, until the modal closes.
    bool modal_open = false;
    bool shortcuts_enabled = true;
};

// The view's settings for an account: folders, proxy, scripts.
platform::WebViewSpec workspace_view_spec(const ViewEnv& env, const std::filesystem::path& data_dir,
                                          const config::AccountProfile& account,
                                          const ViewOptions& options);

// The cookies a view gets from a backup; records without a name or domain
// are skipped.
std::vector<platform::ViewCookie> view_cookies(const std::vector<backup::SavedCookie>& saved);

// True when `keep`; otherwise a web address goes to the default browser and
// the navigation is refused.
bool keep_or_open_outside(const std::string& url, bool keep, platform::Desktop& desktop);

// The navigation policy: true keeps a navigation inside the view; an
// external web address goes to the default browser instead, when it answers
// the user's gesture and the last one went at least kOutsideOpenInterval
// before `now`. Every other one is only refused.
bool decide_navigation(const std::string& url, bool user_gesture, const Deployment& deployment,
                       platform::Desktop& desktop, OutsideOpens& opens, platform::Millis now);

void register_workspace(Registry& registry, const std::string& id, platform::Millis now);

Status create_view(Registry& registry, ViewEnv& env, const std::filesystem::path& data_dir,
                   const config::AccountProfile& account, const ViewOptions& options,
                   const std::vector<backup::SavedCookie>* cookies = nullptr);

// `cookies` go into the view only when it is made here.
Status activate_workspace(Registry& registry, ViewEnv& env, const std::filesystem::path& data_dir,
                          const std::vector<config::AccountProfile>& accounts,
                          const std::string& id, const ActivateOptions& options,
                          const std::vector<backup::SavedCookie>* cookies = nullptr);

void rest_workspace(Registry& registry, const std::string& id);
// Rests the workspace now, or, while its view still downloads, once the
// last download ends. True when it rested now.
bool rest_workspace_when_idle(Registry& registry, const std::string& id);
void reload_workspace(Registry& registry, const std::string& id);
void remove_workspace_runtime(Registry& registry, const std::string& id);
// Rests every live view but the active one (a downloading one once its
// downloads end); returns how many were asked to.
size_t rest_background_workspaces(Registry& registry, const std::optional<std::string>& active_id);
void hide_all_views(Registry& registry);
void show_active_view(Registry& registry, const std::optional<std::string>& active_id);
void set_shortcuts_flag(Registry& registry, bool enabled);
// The spell checker of every live view, and of pages they load later.
void set_spell_languages(Registry& registry, const std::vector<std::string>& languages);

// A zoom gesture in the workspace's live view: the next level goes to that
// view alone. True when the level changed (and should be stored).
bool apply_zoom_gesture(Registry& registry, const std::string& id,
                        const platform::ZoomGesture& gesture);
// Every workspace's zoom that is not 100 %, for storing.
config::ZoomLevels zoom_levels(const Registry& registry);
// Gives each workspace in the registry its stored level (views made from
// now on start at it). False when `levels` holds a workspace the registry
// does not have, which the stored file then should lose.
bool restore_zoom_levels(Registry& registry, const config::ZoomLevels& levels);

// A view made again with the cookies the workspace's previous view had,
// exactly as it had them (host-only and session cookies included): the page
// loads once they are in.
Status create_view(Registry& registry, ViewEnv& env, const std::filesystem::path& data_dir,
                   const config::AccountProfile& account, const ViewOptions& options,
                   const std::vector<platform::ViewCookie>& cookies);

}  // namespace lumaret::workspaces
