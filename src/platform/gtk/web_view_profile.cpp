#include "platform/gtk/web_view_profile.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "platform/process.h"
#include "util/log.h"
#include "workspaces/proxy_address.h"
#include "workspaces/web_memory.h"

namespace lumaret::platform {
namespace {

struct MemoryPressureSettingsFree {
    void operator()(WebKitMemoryPressureSettings* s) const {
        webkit_memory_pressure_settings_free(s);
    }
};

uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// WebKit has no per-view memory switch: the settings belong to the context,
// so every workspace has its own. A page past its limit loses its web
// process, never the machine's memory; a view created hidden in the
// background gets a web process that gives memory back early and often.
std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> memory_settings(
    bool low_memory) {
    const workspaces::WebMemorySettings wanted =
        workspaces::web_process_memory(physical_memory_bytes(), low_memory);
    std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> settings(
        webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), wanted.limit_mb);
    // Each threshold must stay below the next at every step: from the
    // defaults (0.33, 0.5, none) the kill one goes first, the strict one last.
    webkit_memory_pressure_settings_set_kill_threshold(settings.get(), wanted.kill_threshold);
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(),
                                                               wanted.conservative_threshold);
    webkit_memory_pressure_settings_set_strict_threshold(settings.get(), wanted.strict_threshold);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), wanted.poll_seconds);
    return settings;
}

// The sidebar's web process settles at about 35 MB; past 38 MB it gives
// memory back, past 51 MB at once. Checked rarely: the page seldom grows.
std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree>
sidebar_memory_settings() {
    std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> settings(
        webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), 64);  // MB
    // Each threshold must stay on its side of the other's current value.
    webkit_memory_pressure_settings_set_strict_threshold(settings.get(), 0.8);
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), 0.6);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), 15.0);
    return settings;
}

// WebKit's files lie a few folders below the data folder (storage, origin
// and database hashes, a file name): room kept for them in a path.
constexpr size_t kEngineSubpathBytes = 512;

// WebKit's sandbox binds folders of the browser data into each web
// process; one it cannot make or reach ends the whole program, not the
// view. So the folders must be there and usable before WebKit sees them.
Status prepare_browser_folder(const std::filesystem::path& folder) {
    if (folder.native().size() + kEngineSubpathBytes >= PATH_MAX) {
        return make_error("The browser data folder " + folder.string() + " has too long a path");
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return make_error("Could not create " + folder.string() + ": " + ec.message());
    }
    if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
        return make_error("Could not use " + folder.string() + ": " + g_strerror(errno));
    }
    return ok_status();
}

}  // namespace

Result<BrowserProfile> create_browser_profile(const WebViewSpec& spec) {
    std::string proxy_address;
    if (spec.proxy) {
        proxy_address = TRY(workspaces::proxy_address(*spec.proxy));
    }

    for (const std::filesystem::path& folder : {spec.data_dir, spec.cache_dir}) {
        TRY(prepare_browser_folder(folder));
    }

    BrowserProfile profile;
    profile.data_dir = spec.data_dir;
    profile.data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", spec.data_dir.c_str(),
                                        "base-cache-directory", spec.cache_dir.c_str(), nullptr));
    if (!profile.data_manager) {
        return make_error("Could not create the browser data manager");
    }
    if (spec.proxy) {
        WebKitNetworkProxySettings* proxy =
            webkit_network_proxy_settings_new(proxy_address.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            profile.data_manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
    } else {
        // Not DEFAULT: the desktop's proxy must not apply to a workspace
        // that has none.
        webkit_website_data_manager_set_network_proxy_settings(
            profile.data_manager.get(), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    }

    auto memory = spec.layer == ViewLayer::Sidebar ? sidebar_memory_settings()
                                                   : memory_settings(spec.low_memory);
    profile.context = GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", profile.data_manager.get(),
                     "memory-pressure-settings", memory.get(), nullptr)));
    if (!profile.context) {
        return make_error("Could not create the browser context");
    }
    webkit_web_context_set_sandbox_enabled(profile.context.get(), TRUE);

    // Cookies live in memory only unless told where to persist, which must
    // happen before the first load.
    const std::filesystem::path cookie_file =
        spec.cookie_file.empty() ? spec.data_dir / "cookies.sqlite" : spec.cookie_file;
    WebKitCookieManager* cookies = profile.cookie_manager();
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
    return profile;
}

void set_spell_checking(WebKitWebContext* context, const std::vector<std::string>& languages) {
    if (languages.empty()) {
        webkit_web_context_set_spell_checking_enabled(context, FALSE);
        return;
    }
    std::vector<const gchar*> names;
    for (const std::string& language : languages) {
        names.push_back(language.c_str());
    }
    names.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, names.data());
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    // WebKit keeps only the dictionaries it could open, and says nothing of
    // the others.
    const gchar* const* loaded = webkit_web_context_get_spell_checking_languages(context);
    static std::set<std::string> logged;  // UI thread only
    for (const std::string& language : languages) {
        bool found = false;
        for (const gchar* const* it = loaded; it != nullptr && *it != nullptr; ++it) {
            found = found || language == *it;
        }
        if (!found && logged.insert(language).second) {
            log::warning(log::kPlatform, "No spelling dictionary for ", language,
                         " is installed; text fields are not checked in that language");
        }
    }
}

namespace {

// How often, and how long at most, the helpers are looked at once the
// profile's objects are gone (a look reads /proc, a few milliseconds): soon
// at first, less often as it takes longer. The callers wait for less.
constexpr guint kFirstFilesPollMs = 5;
constexpr guint kLongestFilesPollMs = 160;
constexpr gint64 kFilesLetGoLimitUs = 10 * G_USEC_PER_SEC;

struct ReleaseWatch {
    int remaining = 0;
    std::function<void()> released;
    std::filesystem::path data_dir;
    gint64 give_up_at = 0;
    guint poll_ms = kFirstFilesPollMs;
};

gboolean on_files_poll(gpointer data) {
    auto* watch = static_cast<ReleaseWatch*>(data);
    if (!watch->data_dir.empty() && descendants_hold_files_below(watch->data_dir) &&
        g_get_monotonic_time() < watch->give_up_at) {
        g_timeout_add(watch->poll_ms, on_files_poll, watch);
        watch->poll_ms = std::min(watch->poll_ms * 2, kLongestFilesPollMs);
        return G_SOURCE_REMOVE;
    }
    std::function<void()> released = std::move(watch->released);
    delete watch;
    if (released) {
        released();
    }
    return G_SOURCE_REMOVE;
}

void on_profile_object_finalized(gpointer data, GObject*) {
    auto* watch = static_cast<ReleaseWatch*>(data);
    if (--watch->remaining > 0) {
        return;
    }
    watch->give_up_at = g_get_monotonic_time() + kFilesLetGoLimitUs;
    on_files_poll(watch);
}

}  // namespace

void notify_when_released(const BrowserProfile& profile, std::function<void()> released) {
    auto* watch = new ReleaseWatch{0, std::move(released), profile.data_dir};
    for (GObject* object :
         {G_OBJECT(profile.context.get()), G_OBJECT(profile.data_manager.get())}) {
        if (object != nullptr) {
            ++watch->remaining;
            g_object_weak_ref(object, on_profile_object_finalized, watch);
        }
    }
    if (watch->remaining == 0) {
        watch->remaining = 1;
        on_profile_object_finalized(watch, nullptr);
    }
}

}  // namespace lumaret::platform
