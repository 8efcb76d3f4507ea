/*
 * Creates, shows, rests and removes the web views of the workspaces, and keeps what must outlast a
 * view in its registry entry. Creating one runs from the account's settings to a view spec, then
 * to callbacks tagged with the workspace id, then to the view itself, which enters the registry
 * once it exists. Resting destroys the view but keeps the entry, so zoom, the view serial and the
 * record of outside openings carry over to the next view. The callbacks refer to the registry and
 * to parts of ViewEnv, so both must outlive the views. Workspaces are registered before saved zoom
 * levels are restored, since unknown ids are skipped.
 */
#include "workspaces/registry.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/data_folder.h"
#include "util/ascii.h"
#include "util/log.h"
#include "workspaces/address.h"
#include "workspaces/bridge.h"
#include "workspaces/context_menu.h"
#include "workspaces/recovery.h"

namespace lumaret::workspaces {
// The outer function takes dispatchEvent, CustomEvent and window at once, so a page that replaces
// those globals later does not change what postMessage uses. defineProperty leaves `ipc` neither
// writable nor configurable, and the freeze protects its method. String(s) means the channel
// receives text whatever the page passes. kChannelEvent is put between single quotes unescaped, so
// it must hold no quote or backslash.
std::string ipc_definition_script() {
    return std::string(
               "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: "
               "((d, E, w) => s => { d.call(w, new E('") +
           std::string(kChannelEvent) +
           "', { detail: String(s) })); })(EventTarget.prototype.dispatchEvent, CustomEvent, "
           "window) }) });";
}

// set_shortcuts_flag runs this same text in live views that workspace_view_spec gives to new ones,
// so both set one global.
std::string shortcut_flag_script(bool enabled) {
    return std::string("window.__lumShortcutsEnabled = ") + (enabled ? "true" : "false") + ";";
}

// Puts the spec together without touching the registry or the disk; create_view_importing adds the
// zoom level, which lives in the registry entry.
platform::WebViewSpec workspace_view_spec(const ViewEnv& env, const std::filesystem::path& data_dir,
                                          const config::AccountProfile& account,
                                          const ViewOptions& options) {
    platform::WebViewSpec spec;
    spec.layer = platform::ViewLayer::Workspace;
    // Data, cache and cookies all lie below the account's profile folder, the one
    // create_view_importing creates as private before the view is made.
    auto browser_dir = config::profile_dir(data_dir, account) / "EBWebView";
    spec.data_dir = browser_dir;
    spec.cache_dir = browser_dir / "Cache";
    spec.cookie_file = browser_dir / "cookies.sqlite";
    const auto& proxy = account.proxy;
    if (config::is_proxy_active(proxy)) {
        platform::ProxySpec p;
        p.scheme = proxy.kind == config::ProxyKind::Socks5 ? platform::ProxySpec::Scheme::Socks5
                                                           : platform::ProxySpec::Scheme::Http;
        p.host = trim_ascii(proxy.host);
        p.port = trim_ascii(proxy.port);
        // A locked password (its key is out of reach this run, logged at load)
        // is no credential: the proxy goes without one until a later run.
        if (proxy.username && proxy.password && !trim_ascii(*proxy.username).empty()) {
            // The user name is trimmed like host and port, but the password goes as it is, since a
            // space in it may be meant. A blank user name gives no credentials at all.
            p.credentials =
                platform::ProxyCredentials{trim_ascii(*proxy.username), *proxy.password};
        }
        spec.proxy = std::move(p);
    }
    // The page's world has no way to the program of its own: the bridge
    // hands its messages to the channel script, which checks the document.
    spec.channel_scripts.push_back(chat_channel_script(env.deployment));
    spec.user_scripts.push_back(shortcut_flag_script(options.shortcuts_enabled));
    if (!env.bridge_script.empty()) {
        spec.user_scripts.push_back(env.bridge_script);
    }
    // Granted whatever the setting says: the program decides on each
    // notification when it comes, as it does for the bridge's.
    spec.notification_origins = notification_origins(env.deployment);
    spec.bounds = options.rect;
    spec.visible = options.visible;
    // A view that starts visible is never kept small, whatever the option says.
    spec.low_memory = !options.visible && options.low_memory;
    spec.spell_languages = env.spell_languages;
    spec.developer_tools = env.deployment.developer_tools;
    return spec;
}

// Turns saved cookies into the form the view's store takes. A cookie without a name or a domain is
// skipped; an odd expiry or same-site value costs just that attribute, not the cookie.
std::vector<platform::ViewCookie> view_cookies(const std::vector<backup::SavedCookie>& saved) {
    std::vector<platform::ViewCookie> out;
    for (const auto& c : saved) {
        if (c.name.empty() || !c.domain || trim_ascii(*c.domain).empty()) {
            continue;
        }
        platform::ViewCookie v;
        v.name = c.name;
        v.value = c.value;
        // Archives keep the domain without its leading dot; restoring it as a
        // domain cookie lets every host of the service see it again.
        std::string domain = trim_ascii(*c.domain);
        // "example.com" becomes ".example.com", and ".example.com" stays as it is. front() needs a
        // non-empty string, which the check at the top of the loop ensures.
        v.domain = domain.front() == '.' ? domain : "." + domain;
        v.path = c.path && !c.path->empty() ? *c.path : "/";
        // Years -9999 to 9999, as the cookie store accepts.
        constexpr int64_t kMin = -377705116800;  // -9999-01-01T00:00:00Z
        constexpr int64_t kMax = 253402300799;   // 9999-12-31T23:59:59Z
        // An expiry outside the range is left unset, so the cookie goes in without one.
        if (c.expires_unix && *c.expires_unix >= kMin && *c.expires_unix <= kMax) {
            v.expires_unix = c.expires_unix;
        }
        v.http_only = c.http_only;
        v.secure = c.secure;
        // The comparison is exact: "lax" in lower case is not taken over, and the attribute stays
        // unset.
        if (c.same_site &&
            (*c.same_site == "Strict" || *c.same_site == "Lax" || *c.same_site == "None")) {
            v.same_site = c.same_site;
        }
        out.push_back(std::move(v));
    }
    return out;
}

// The result is the answer for the view: true lets it load the address itself, false stops it
// there. An address that is not a web address is neither kept nor handed to the desktop.
bool keep_or_open_outside(const std::string& url, bool keep, platform::Desktop& desktop) {
    if (keep) {
        return true;
    }
    if (is_web_address(url)) {
        desktop.open_uri(trim_ascii(url));
    }
    return false;
}

// The order of the checks matters. Chat addresses stay in the view without a gesture or a limit;
// other schemes are refused next, so they never use up an opening; what is left needs the user's
// gesture and then the interval.
bool decide_navigation(const std::string& url, bool user_gesture, const Deployment& deployment,
                       platform::Desktop& desktop, OutsideOpens& opens, platform::Millis now) {
    if (is_chat_address(url, deployment)) {
        return true;
    }
    if (!is_web_address(url)) {
        return false;
    }
    // A page's own scripts must not flood the desktop with browser windows.
    if (!user_gesture) {
        // `opens` belongs to the workspace, not the view, so this line is logged once even when
        // the view is made anew. The flag below works the same way.
        if (!opens.logged_without_gesture) {
            opens.logged_without_gesture = true;
            log::info(log::kWorkspaces,
                      "A page tried to open an address outside without the user's gesture; "
                      "such attempts are dropped");
        }
        return false;
    }
    // If the clock reads earlier than the last opening, the limit does not apply; otherwise a
    // clock set back could block openings until it caught up.
    if (opens.last_opened && now - *opens.last_opened < kOutsideOpenInterval &&
        now >= *opens.last_opened) {
        if (!opens.logged_too_soon) {
            opens.logged_too_soon = true;
            log::info(log::kWorkspaces,
                      "A page opened addresses outside faster than one a second; the extra "
                      "ones are dropped");
        }
        return false;
    }
    // Set for an accepted opening alone, so dropped ones do not extend the wait. With a one-second
    // interval, openings at 10.0, 10.4 and 11.0 s give open, drop, open.
    opens.last_opened = now;
    return keep_or_open_outside(url, false, desktop);
}

// Registering an id again changes nothing: its view, zoom and times stay.
void register_workspace(Registry& registry, const std::string& id, platform::Millis now) {
    if (registry.count(id) != 0) {
        return;
    }
    WorkspaceRuntime entry;
    entry.last_used_at = now;
    entry.last_refresh_at = now;
    registry.emplace(id, std::move(entry));
}

namespace {

// `cookies` go in before the chat page loads, which waits behind a
// placeholder meanwhile; none: it loads at once.
Status create_view_importing(Registry& registry, ViewEnv& env,
                             const std::filesystem::path& data_dir,
                             const config::AccountProfile& account, const ViewOptions& options,
                             std::optional<std::vector<platform::ViewCookie>> cookies) {
    // 0700: the folder holds the signed-in session; WebKit's files inside
    // take whatever mode it gives them. A failure shows when the view loads.
    (void)config::create_private_folder(config::profile_dir(data_dir, account));

    auto spec = workspace_view_spec(env, data_dir, account, options);
    const std::string id = account.id;
    // The level comes from the entry, so a workspace that rested comes back at the zoom it had.
    // Without an entry the spec keeps its default.
    if (auto zoomed = registry.find(id); zoomed != registry.end()) {
        spec.zoom_level = zoom_factor(zoomed->second.zoom.percent);
    }
    platform::WebViewCallbacks callbacks;
    const auto known = registry.find(id);
    // Numbers the views of one workspace: 1 for the first, and 3 when the entry says 2. Download
    // reports carry it, so one from an earlier view can be told from one of the current view.
    const uint64_t serial = (known != registry.end() ? known->second.view_serial : 0) + 1;
    if (auto on_download = env.on_download) {
        callbacks.download = [on_download, id, serial](const platform::DownloadReport& report) {
            on_download(id, serial, report);
        };
    }
    auto on_message = env.on_page_message;
    auto on_title = env.on_title_changed;
    // The callbacks keep these pointers for the life of the view, so the deployment, desktop and
    // clock they point to must stay in place that long.
    const Deployment* deployment = &env.deployment;
    platform::Desktop* desktop = &env.desktop;
    platform::Clock* clock = &env.clock;
    // Captures its own copy of the handler and the id; with no handler set, the page's messages
    // are dropped.
    callbacks.message = [on_message, id](const std::string& text) {
        if (on_message) {
            on_message(id, text);
        }
    };
    // The engine's notifications take the bridge's way, as its notify
    // message, when they come from the chat service's own page.
    callbacks.notification = [on_message, id, deployment, logged = std::make_shared<bool>(false)](
                                 const platform::PageNotification& shown) {
        // Compares the origin of the notification itself, as the view may grant notifications to a
        // page the chat service did not serve. The flag is shared, so copies of this callback
        // still log once per view.
        if (!is_chat_origin(shown.origin, *deployment)) {
            if (!*logged) {
                *logged = true;
                log::warning(log::kWorkspaces, "Workspace ", id,
                             " dropped a notification from a page of another origin: ",
                             shown.origin.empty() ? "(none)" : shown.origin);
            }
            return;
        }
        if (on_message) {
            // Has the shape of the bridge's notify message, so on_page_message needs no second
            // path. With `replace`, bytes that are not valid UTF-8 become a replacement character;
            // the default handler would throw out of the callback.
            nlohmann::json msg = {{"kind", "notify"},
                                  {"title", shown.title.empty() ? "Chat" : shown.title},
                                  {"body", shown.body}};
            on_message(id, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    };
    callbacks.title_changed = [on_title, id](const std::string& title) {
        if (on_title) {
            on_title(id, title);
        }
    };
    // Both count against the workspace's openings outside, which outlive
    // its view; the registry outlives every view it holds.
    auto decide = [&registry, id, deployment, desktop, clock](const std::string& url,
                                                              bool user_gesture) {
        // decide_navigation needs a record to write to. When the id has no entry, this one serves
        // for the single call.
        OutsideOpens unused;
        auto entry = registry.find(id);
        OutsideOpens& opens = entry != registry.end() ? entry->second.outside_opens : unused;
        return decide_navigation(url, user_gesture, *deployment, *desktop, opens, clock->now());
    };
    callbacks.allow_navigation = decide;
    // New windows get the same rules as navigations and share one interval, so a page gains no
    // extra openings by mixing the two.
    callbacks.allow_new_window = decide;
    if (auto on_zoom = env.on_zoom_gesture) {
        callbacks.zoom_gesture = [on_zoom, id](const platform::ZoomGesture& gesture) {
            on_zoom(id, gesture);
        };
    }
    if (auto on_key = env.on_page_key) {
        callbacks.key_pressed = [on_key, id](const platform::KeyChord& key) { on_key(id, key); };
    }
    // The language is asked for each time a menu opens, so a change shows without a new view; the
    // developer tools setting is fixed when the view is made.
    callbacks.context_menu = [vietnamese = env.vietnamese, tools = env.deployment.developer_tools](
                                 const std::vector<platform::MenuAction>& stock,
                                 const platform::MenuTarget& target) {
        MenuPolicy policy;
        policy.developer_tools = tools;
        policy.vietnamese = vietnamese && vietnamese();
        return context_menu_items(stock, target, policy);
    };
    // The user's own choice: always outside, never counted against the
    // page's openings.
    callbacks.open_in_browser = [desktop](const std::string& uri) {
        (void)keep_or_open_outside(uri, false, *desktop);
    };
    connect_lifecycle(callbacks, env.lifecycle, id);

    // On failure TRY returns here, before the registry is touched, so an earlier view and its
    // state remain as they were.
    std::unique_ptr<platform::WebView> view =
        TRY(env.host.create_view(env.window, spec, std::move(callbacks)));

    // Tests whether a list was given, not whether it has cookies: a list whose entries were all
    // skipped still takes the placeholder route, and the chat page loads when the import reports
    // back.
    if (cookies) {
        view->load_html(kPlaceholderPage);
        platform::WebView* raw = view.get();
        // Copied into the callback, as the import may finish after this function has returned.
        std::string start = env.deployment.chat_start_url;
        // The view never calls back after it is destroyed, so `raw` is valid.
        raw->import_cookies(std::move(*cookies), [raw, start] { raw->load_uri(start); });
    } else {
        view->load_uri(env.deployment.chat_start_url);
    }

    // Adds the entry if the workspace was not registered. Assigning the view destroys an earlier
    // one, whose downloads and wish to rest are then cleared below.
    auto& entry = registry[account.id];
    entry.view = std::move(view);
    entry.view_serial = serial;
    entry.downloads.clear();
    entry.rest_after_downloads = false;
    auto now = env.clock.now();
    entry.last_used_at = now;
    entry.last_refresh_at = now;
    entry.wake_deadline.reset();
    entry.refresh_requested = false;
    // Visible here means shown on screen; activate_workspace corrects it for a view made behind a
    // modal.
    entry.state = options.visible ? RunState::Visible : RunState::Background;
    // Ends and failures noted for an earlier view must not count against this one.
    reset_recovery(entry.recovery);
    return ok_status();
}

}  // namespace

Status create_view(Registry& registry, ViewEnv& env, const std::filesystem::path& data_dir,
                   const config::AccountProfile& account, const ViewOptions& options,
                   const std::vector<backup::SavedCookie>* cookies) {
    std::optional<std::vector<platform::ViewCookie>> imported;
    // A null pointer and an empty list mean the same: nothing to import, so the chat page loads at
    // once.
    if (cookies != nullptr && !cookies->empty()) {
        imported = view_cookies(*cookies);
    }
    return create_view_importing(registry, env, data_dir, account, options, std::move(imported));
}

Status create_view(Registry& registry, ViewEnv& env, const std::filesystem::path& data_dir,
                   const config::AccountProfile& account, const ViewOptions& options,
                   const std::vector<platform::ViewCookie>& cookies) {
    std::optional<std::vector<platform::ViewCookie>> imported;
    if (!cookies.empty()) {
        // These cookies are already in the view's form, so they are copied without the filtering
        // that view_cookies does.
        imported = cookies;
    }
    return create_view_importing(registry, env, data_dir, account, options, std::move(imported));
}

// Leaves one workspace in front: hides the other views, then shows the view it finds or creates
// one from the account. `cookies` matter just when a view is created; an existing view ignores
// them.
Status activate_workspace(Registry& registry, ViewEnv& env, const std::filesystem::path& data_dir,
                          const std::vector<config::AccountProfile>& accounts,
                          const std::string& id, const ActivateOptions& options,
                          const std::vector<backup::SavedCookie>* cookies) {
    for (auto& [other_id, entry] : registry) {
        if (other_id != id && entry.view) {
            entry.view->set_visible(false);
            entry.state = RunState::Background;
        }
    }
    auto it = registry.find(id);
    if (it != registry.end() && it->second.view) {
        auto& entry = it->second;
        entry.view->set_bounds(options.rect);
        // Under an open modal the view stays hidden, though its state below becomes Visible;
        // show_active_view can bring it up later.
        if (!options.modal_open) {
            entry.view->set_visible(true);
            entry.view->focus();
        }
        auto now = env.clock.now();
        // Counts as a use and a refresh, and drops a pending wake-up or refresh request, since the
        // user now has the page in front of them.
        entry.last_used_at = now;
        entry.last_refresh_at = now;
        entry.wake_deadline.reset();
        entry.refresh_requested = false;
        entry.state = RunState::Visible;
        // Shown again: it stays.
        entry.rest_after_downloads = false;
        return ok_status();
    }
    for (const auto& account : accounts) {
        if (account.id == id) {
            // The workspace made here is the active one, also while a modal
            // hides it: it shows when the modal closes, so it is neither
            // kept small nor listed as in the background.
            Status s = create_view(registry, env, data_dir, account,
                                   {.rect = options.rect,
                                    .visible = !options.modal_open,
                                    .low_memory = false,
                                    .shortcuts_enabled = options.shortcuts_enabled},
                                   cookies);
            if (s) {
                // create_view took the state from `visible`, which is false under a modal, and so
                // set Background.
                registry[id].state = RunState::Visible;
                if (!options.modal_open) {
                    registry[id].view->focus();
                }
            }
            return s;
        }
    }
    // An id with neither a view nor an account is not an error; the other views have been hidden
    // by then.
    return ok_status();
}

// Destroys the view but keeps the entry. What belonged to the page goes with it: downloads, unread
// count and recovery state. Zoom, view serial and outside openings stay for the next view.
void rest_workspace(Registry& registry, const std::string& id) {
    auto it = registry.find(id);
    if (it == registry.end()) {
        return;
    }
    it->second.view.reset();
    it->second.downloads.clear();
    it->second.rest_after_downloads = false;
    it->second.wake_deadline.reset();
    it->second.unread = 0;
    it->second.state = RunState::Resting;
    reset_recovery(it->second.recovery);
}

bool rest_workspace_when_idle(Registry& registry, const std::string& id) {
    auto it = registry.find(id);
    if (it == registry.end()) {
        return false;
    }
    if (it->second.view && !it->second.downloads.empty()) {
        // Resting now would destroy the view under its running downloads, so just the wish is
        // noted. Activating the workspace or creating a new view withdraws it.
        it->second.rest_after_downloads = true;
        return false;
    }
    // Also reached when there is no view; the result is then true, as the workspace is at rest.
    rest_workspace(registry, id);
    return true;
}

// Reloads whatever document the view holds. For a local page use reload_page, which loads the chat
// address instead.
void reload_workspace(Registry& registry, const std::string& id) {
    auto it = registry.find(id);
    if (it != registry.end() && it->second.view) {
        it->second.view->run_script(kReloadScript);
    }
}

void remove_workspace_runtime(Registry& registry, const std::string& id) {
    // Destroys the view along with the entry, so unlike resting this also forgets the zoom, the
    // serial and the outside openings.
    registry.erase(id);
}

size_t rest_background_workspaces(Registry& registry, const std::optional<std::string>& active_id) {
    size_t count = 0;
    for (auto& [id, entry] : registry) {
        if (entry.view && (!active_id || id != *active_id)) {
            // Safe inside the loop because resting changes the entry and never erases it. The
            // count includes workspaces still waiting for downloads: of three in the background
            // with one downloading, two rest now and 3 is returned.
            rest_workspace_when_idle(registry, id);
            ++count;
        }
    }
    return count;
}

// Changes visibility and not the run state, so the active workspace still counts as Visible while
// hidden, and show_active_view can undo this.
void hide_all_views(Registry& registry) {
    for (auto& [id, entry] : registry) {
        if (entry.view) {
            entry.view->set_visible(false);
        }
    }
}

void show_active_view(Registry& registry, const std::optional<std::string>& active_id) {
    if (!active_id) {
        return;
    }
    auto it = registry.find(*active_id);
    if (it != registry.end() && it->second.view) {
        it->second.view->set_visible(true);
        it->second.view->focus();
    }
}

void set_shortcuts_flag(Registry& registry, bool enabled) {
    for (auto& [id, entry] : registry) {
        if (entry.view) {
            // Reaches the document now in each view; resting workspaces get the flag from the spec
            // when their view is created.
            entry.view->run_script(shortcut_flag_script(enabled));
        }
    }
}

bool apply_zoom_gesture(Registry& registry, const std::string& id,
                        const platform::ZoomGesture& gesture) {
    auto it = registry.find(id);
    // A gesture that arrives after its view went to rest is dropped with it.
    if (it == registry.end() || !it->second.view) {
        return false;
    }
    auto& entry = it->second;
    const ZoomState next = next_zoom(entry.zoom, gesture);
    const bool changed = next.percent != entry.zoom.percent;
    // Stored even when the percentage is unchanged, because ZoomState holds a second value that
    // the next gesture builds on.
    entry.zoom = next;
    if (changed) {
        entry.view->set_zoom_level(zoom_factor(next.percent));
    }
    return changed;
}

config::ZoomLevels zoom_levels(const Registry& registry) {
    config::ZoomLevels out;
    for (const auto& [id, entry] : registry) {
        // Default levels are left out, so an id missing from the result means the default zoom.
        if (entry.zoom.percent != config::kZoomDefaultPercent) {
            out[id] = entry.zoom.percent;
        }
    }
    return out;
}

// Applies each level it can and returns false if an id was not registered; the known ones are
// still set. A resting workspace just stores its level, and create_view_importing uses it later.
bool restore_zoom_levels(Registry& registry, const config::ZoomLevels& levels) {
    bool all_known = true;
    for (const auto& [id, percent] : levels) {
        auto it = registry.find(id);
        if (it == registry.end()) {
            all_known = false;
            continue;
        }
        // The saved number may lie outside the allowed range, so it is clamped before use; the
        // gesture part starts at zero.
        it->second.zoom = ZoomState{config::clamp_zoom_percent(percent), 0};
        if (it->second.view) {
            it->second.view->set_zoom_level(zoom_factor(it->second.zoom.percent));
        }
    }
    return all_known;
}

// Updates live views alone. Views created later take their languages from ViewEnv, so that list
// has to be kept in step with this call.
void set_spell_languages(Registry& registry, const std::vector<std::string>& languages) {
    for (auto& [id, entry] : registry) {
        if (entry.view) {
            entry.view->set_spell_languages(languages);
        }
    }
}

}  // namespace lumaret::workspaces
