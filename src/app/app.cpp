#include "app/app.h"

#include "config/storage.h"
#include "util/ascii.h"
#include "util/log.h"
#include "workspaces/address.h"

namespace lumaret {

bool effective_dark(const App& app) {
    std::string theme = trim_lower_ascii(app.config.settings.theme);
    if (theme == "dark") {
        return true;
    }
    if (theme == "light") {
        return false;
    }
    return app.system_dark;
}

std::string effective_language(const App& app) {
    std::string lang = trim_lower_ascii(app.config.settings.language);
    if (lang == "vi" || lang == "en") {
        return lang;
    }
    return app.system_lang;
}

bool is_vietnamese(const App& app) {
    return effective_language(app) == "vi";
}

workspaces::ViewEnv AppContext::view_env() {
    EventProxy poster = proxy;
    return workspaces::ViewEnv{
        services.views,
        *window,
        services.clock,
        services.desktop,
        services.deployment,
        [poster](const std::string& id, const std::string& text) {
            poster.post(events::PageMessage{id, text});
        },
        [poster](const std::string& id, const std::string& title) {
            poster.post(events::PageTitleChanged{id, title});
        },
        bridge_script,
        workspaces::ViewLifecycle{
            [poster](const std::string& id, platform::WebProcessEnd reason) {
                poster.post(events::WebProcessEnded{id, reason});
            },
            [poster](const std::string& id, const platform::LoadFailure& failure) {
                poster.post(events::PageLoadFailed{id, failure});
            },
            [poster](const std::string& id, const std::string& uri) {
                poster.post(events::PageCommitted{id, uri});
            },
        },
    };
}

void AppContext::save() {
    if (Status saved = config::save_config(app.data_dir, app.config, services.protection); !saved) {
        log::warning(log::kConfig, "Could not save the configuration: ", saved.error());
    }
}

}  // namespace lumaret
