#include "platform/gtk/web_view_profile.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "util/log.h"
#include "workspaces/proxy_address.h"

namespace lumaret::platform {
namespace {

struct MemoryPressureSettingsFree {
    void operator()(WebKitMemoryPressureSettings* s) const {
        webkit_memory_pressure_settings_free(s);
    }
};

// WebKit has no per-view memory switch; a view created hidden in the
// background gets a web process that gives memory back early and often.
std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> low_memory_settings() {
    std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> settings(
        webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), 1024);  // MB
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), 0.2);
    webkit_memory_pressure_settings_set_strict_threshold(settings.get(), 0.35);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), 15.0);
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

}  // namespace

Result<BrowserProfile> create_browser_profile(const WebViewSpec& spec) {
    std::string proxy_address;
    if (spec.proxy) {
        proxy_address = TRY(workspaces::proxy_address(*spec.proxy));
    }

    // WebKit makes do without them (in memory), so the view is still made.
    for (const std::filesystem::path& folder : {spec.data_dir, spec.cache_dir}) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            log::warning(log::kPlatform, "Could not create ", folder, ": ", ec.message());
        }
    }

    BrowserProfile profile;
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

    std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> memory;
    if (spec.layer == ViewLayer::Sidebar) {
        memory = sidebar_memory_settings();
    } else if (spec.low_memory) {
        memory = low_memory_settings();
    }
    if (memory) {
        profile.context = GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(g_object_new(
            WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", profile.data_manager.get(),
            "memory-pressure-settings", memory.get(), nullptr)));
    } else {
        profile.context = GObjectPtr<WebKitWebContext>::adopt(
            webkit_web_context_new_with_website_data_manager(profile.data_manager.get()));
    }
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

namespace {

struct ReleaseWatch {
    int remaining = 0;
    std::function<void()> released;
};

void on_profile_object_finalized(gpointer data, GObject*) {
    auto* watch = static_cast<ReleaseWatch*>(data);
    if (--watch->remaining > 0) {
        return;
    }
    std::function<void()> released = std::move(watch->released);
    delete watch;
    if (released) {
        released();
    }
}

}  // namespace

void notify_when_released(const BrowserProfile& profile, std::function<void()> released) {
    auto* watch = new ReleaseWatch{0, std::move(released)};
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
