/*
 * Decides the theme and language in effect, the saved setting first and the system's value
 * otherwise, and saves the configuration.
 */
#include "shell/app.h"

#include "config/storage.h"
#include "workspaces/address.h"

namespace lumaret {

bool effective_dark(const App& app) {
    std::string theme = workspaces::trim_lower_ascii(app.config.settings.theme);
    if (theme == "dark") {
        return true;
    }
    if (theme == "light") {
        return false;
    }
    // An empty or unrecognised theme lands here, so "Dark" gives true whatever the system says
    // while "auto" follows it.
    return app.system_dark;
}

std::string effective_language(const App& app) {
    std::string lang = workspaces::trim_lower_ascii(app.config.settings.language);
    if (lang == "vi" || lang == "en") {
        return lang;
    }
    return app.system_lang;
}

bool is_vietnamese(const App& app) {
    return effective_language(app) == "vi";
}

void AppContext::save() {
    (void)config::save_config(app.data_dir, app.config, services.protection);
}

}  // namespace lumaret
