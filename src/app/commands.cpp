/*
 * Carries out commands on workspaces, settings and updates. A command changes the state held in
 * AppContext on the loop; some then save and push it themselves, while others only report through
 * their return value whether something happened. Work that needs a closed view's processes to let
 * go of the profile goes through the job queue as rest, pause and then change, so the loop is
 * never blocked by the pause. Update checks and downloads run on workers, which get copies and
 * answer with a posted event. Messages for the person go into `backup_toast`, whatever they are
 * about.
 */
#include "app/commands.h"

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>

#include "app/backups.h"
#include "app/jobs.h"
#include "app/page_recovery.h"
#include "app/restores.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "backup/backup_folder.h"
#include "config/fields.h"
#include "config/profiles.h"
#include "platform/text.h"
#include "updater/download.h"
#include "updater/manifest.h"
#include "util/ascii.h"
#include "util/log.h"
#include "workspaces/address.h"
#include "workspaces/keep_alive.h"
#include "workspaces/recovery.h"

namespace lumaret::app {
namespace fs = std::filesystem;

namespace {

// Texts from the page are valid UTF-8 (the JSON reader checks); anything
// else is only trimmed of ASCII white space rather than rewritten.
std::string trim_white(const std::string& text) {
    return platform::text::is_valid_utf8(text) ? platform::text::strip_white(text)
                                               : trim_ascii(text);
}

// Nothing given and nothing but white space both come out as nullopt, so a stored folder is never
// an empty string: "  /mnt/b " gives "/mnt/b" and "   " gives no folder.
std::optional<std::string> normalise_folder(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::string t = trim_white(*text);
    if (t.empty()) {
        return std::nullopt;
    }
    return t;
}

bool is_active(const App& app, const std::string& id) {
    return app.config.active_account_id && *app.config.active_account_id == id;
}

// A workspace at rest can keep its entry with a null view, so finding the entry is not enough.
bool has_live_view(const App& app, const std::string& id) {
    auto it = app.workspaces.find(id);
    return it != app.workspaces.end() && it->second.view != nullptr;
}

void relayout(AppContext& ctx) {
    if (ctx.window) {
        app::layout(ctx.app, *ctx.window, ctx.sidebar.get());
    }
}

// Absent for sure; an entry the file system cannot answer about counts as
// present, so nothing is moved onto it.
bool exists_at(const fs::path& path) {
    // symlink_status does not follow links, so a dangling link also counts as present. On an error
    // other than absence the type is `none`, which differs from `not_found` and gives true; that
    // is why `ec` is not looked at.
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    return status.type() != fs::file_type::not_found;
}

// Whether renaming `from` to `to` would replace something. A change of letter
// case only may go on when `to` is `from` itself (a case-insensitive file
// system); on a case-sensitive one a distinct entry of that name stays.
bool rename_blocked(const fs::path& from, const fs::path& to, bool case_only) {
    if (!exists_at(to)) {
        return false;
    }
    if (!case_only) {
        return true;
    }
    std::error_code ec;
    // Compares the files themselves and not their spelling: "Work" and "work" are the same entry
    // on a case-insensitive file system. If this cannot be found out, the rename is held back.
    bool same = fs::equivalent(from, to, ec);
    return ec || !same;
}

// The folder name is worked out against the list as it is before the new profile joins it. The
// profile is listed and registered before the switch, which gets nothing but its id.
void create_workspace(AppContext& ctx, const SaveWorkspaceRequest& c, const std::string& name) {
    auto& app = ctx.app;
    std::string folder = config::unique_folder_name(name, app.config.accounts, std::nullopt);
    config::AccountProfile profile = config::new_account(name, app.config.accounts.size());
    profile.folder_name = folder;
    profile.color = c.color;
    profile.auto_wake = c.auto_wake;
    profile.backup_dir = normalise_folder(c.backup_dir);
    profile.proxy = c.proxy;
    // Taken before the profile is moved into the list, after which `profile` must not be read.
    std::string id = profile.id;
    app.config.accounts.push_back(std::move(profile));
    workspaces::register_workspace(app.workspaces, id, ctx.services.clock.now());
    app::switch_workspace(ctx, id);
}

// The edit once the view, when it had to go, is gone; `restart`: it comes
// back.
void apply_workspace_edit(AppContext& ctx, const SaveWorkspaceRequest& c, const std::string& id,
                          const std::string& name, const config::AccountProfile& before,
                          const std::string& new_folder, const config::ProxySettings& proxy,
                          const std::optional<std::string>& backup_dir, bool restart);

// Works out what the edit changes, then either applies it at once or queues it behind closing the
// view. Both ways end in apply_workspace_edit with the same values.
void edit_workspace(AppContext& ctx, const SaveWorkspaceRequest& c, const std::string& id,
                    const std::string& name) {
    auto& app = ctx.app;
    std::string new_folder = config::unique_folder_name(name, app.config.accounts, id);
    const config::AccountProfile* found = find_account(app, id);
    if (found == nullptr) {
        return;
    }
    // A copy: the list may not be touched through a reference while other
    // operations run.
    const config::AccountProfile before = *found;
    const std::string old_folder = config::account_folder(before);
    const bool folder_changed = old_folder != new_folder;
    // The form never holds a locked password; leaving its field empty keeps it.
    const config::ProxySettings proxy = config::edited_proxy(before.proxy, c.proxy);
    const bool proxy_changed = !(before.proxy == proxy);
    const std::optional<std::string> backup_dir = normalise_folder(c.backup_dir);

    // Only a new folder or proxy is a reason to close the view, and only if there is one. A new
    // colour leaves a live view alone; a new proxy port on a workspace at rest is stored at once.
    const bool restart = (folder_changed || proxy_changed) && has_live_view(app, id);
    if (!restart) {
        apply_workspace_edit(ctx, c, id, name, before, new_folder, proxy, backup_dir, false);
        return;
    }
    // The folder moves, or the view comes back, only once the rested view's
    // processes have had time to let go of its files; the loop goes on.
    Job job;
    job.then_do([&ctx, id] { workspaces::rest_workspace(ctx.app.workspaces, id); });
    job.then(pause_for(ctx, kViewReleasePause));
    // Everything but the context is captured by value: the references this function was given are
    // gone by the time the pause is over.
    job.then_do([&ctx, c, id, name, before, new_folder, proxy, backup_dir] {
        apply_workspace_edit(ctx, c, id, name, before, new_folder, proxy, backup_dir, true);
    });
    job_queue(ctx).enqueue(std::move(job));
}

// Moves the profile folder first and stores the account after, so that the stored folder name is
// the one the disk really has. With `restart` the view was closed beforehand and is made again at
// the end.
void apply_workspace_edit(AppContext& ctx, const SaveWorkspaceRequest& c, const std::string& id,
                          const std::string& name, const config::AccountProfile& before,
                          const std::string& new_folder, const config::ProxySettings& proxy,
                          const std::optional<std::string>& backup_dir, bool restart) {
    auto& app = ctx.app;
    const std::string old_folder = config::account_folder(before);
    const bool folder_changed = old_folder != new_folder;
    const bool proxy_changed = !(before.proxy == proxy);

    // Becomes the new name only if the rename succeeds. After a failure the account goes on
    // pointing at the folder that still exists, while the name, colour, proxy and the rest are
    // saved all the same.
    std::string folder_to_store = old_folder;
    if (folder_changed) {
        // A throwaway copy that serves only to work out the target path; the account itself is
        // changed further down.
        config::AccountProfile moved = before;
        moved.folder_name = new_folder;
        Status renamed = config::rename_profile_folder(config::profile_dir(app.data_dir, before),
                                                       config::profile_dir(app.data_dir, moved),
                                                       ctx.services.sleeper);
        if (renamed) {
            folder_to_store = new_folder;
            // Backups are renamed where the account kept them until now and, if the form names a
            // folder, there as well. When both are the same place, the second call finds nothing
            // under the old name after a successful first one and returns.
            if (auto old_backup = backup::effective_backup_folder(before, app.config.settings)) {
                rename_backup_subfolder(*old_backup, old_folder, new_folder);
            }
            if (backup_dir) {
                rename_backup_subfolder(fs::path(*backup_dir), old_folder, new_folder);
            }
        } else {
            app.backup_toast = Banner{renamed.error(), false};
        }
    }

    // Found again by id: on the queued way the workspace may have been deleted during the pause,
    // and there is then nothing left to store.
    config::AccountProfile* account = find_account(app, id);
    if (account == nullptr) {
        return;
    }
    account->name = name;
    account->folder_name = folder_to_store;
    account->color = c.color;
    account->auto_wake = c.auto_wake;
    account->backup_dir = backup_dir;
    account->proxy = proxy;
    if (proxy_changed) {
        // A password typed again is told about again if it cannot be kept.
        ctx.saves.passwords_left_out.reset();
    }
    ctx.save();

    if (restart) {
        // The active workspace is shown through the usual switch, and returning here avoids a
        // second push. Another one gets its view back hidden, so that it does not cover the active
        // one.
        if (is_active(app, id)) {
            app::switch_workspace(ctx, id);  // recreates it visible, and pushes
            return;
        }
        if (ctx.window) {
            auto env = ctx.view_env();
            const auto& s = app.config.settings;
            // A copy, so that making the view does not depend on a pointer into the account list.
            const config::AccountProfile updated = *account;
            auto created = workspaces::create_view(app.workspaces, env, app.data_dir, updated,
                                                   {.rect = app::workspace_rect(app, *ctx.window),
                                                    .visible = false,
                                                    .low_memory = s.low_memory_background,
                                                    .shortcuts_enabled = s.shortcuts_enabled});
            if (!created) {
                report_view_failure(ctx, id, created.error());
            }
        }
    }
    push_state(ctx);
}

}  // namespace

void cmd_ready(AppContext& ctx) {
    ctx.app.sidebar_ready = true;
}

void cmd_switch(AppContext& ctx, const std::string& id) {
    app::switch_workspace(ctx, id);
}

// An index past the end is ignored: with 3 workspaces 0 to 2 are taken. The check comes before the
// narrowing cast, so a huge number cannot wrap round to a valid one.
void cmd_switch_index(AppContext& ctx, uint64_t index) {
    if (index < ctx.app.config.accounts.size()) {
        app::switch_workspace_index(ctx, static_cast<size_t>(index));
    }
}

// Puts the listed workspaces first, in the order given, and the others behind them in their old
// order. With A, B, C and the ids C, X, A, C the result is C, A, B: the unknown X and the repeated
// C are passed over. The new list is built from copies, so the old one stays whole until the sizes
// have been compared. Returns false when nothing was replaced.
bool cmd_reorder_workspaces(AppContext& ctx, const std::vector<std::string>& ids) {
    auto& accounts = ctx.app.config.accounts;
    std::vector<config::AccountProfile> reordered;
    reordered.reserve(accounts.size());
    std::set<std::string> listed;
    for (const auto& id : ids) {
        // insert tells whether the id is new; a second mention would otherwise list the workspace
        // twice.
        if (!listed.insert(id).second) {
            continue;
        }
        auto it = std::find_if(accounts.begin(), accounts.end(),
                               [&](const config::AccountProfile& a) { return a.id == id; });
        if (it != accounts.end()) {
            reordered.push_back(*it);
        }
    }
    for (const auto& account : accounts) {
        if (listed.count(account.id) == 0) {
            reordered.push_back(account);
        }
    }
    // Two workspaces sharing an id would lose one here; keep the list then.
    if (reordered.size() != accounts.size()) {
        // Two entries with the id A are an example: naming A copies just the first, and the loop
        // above leaves out the second because A is listed, so 1 would stand against 2.
        return false;
    }
    accounts = std::move(reordered);
    return true;
}

void cmd_toggle_collapse(AppContext& ctx) {
    auto& settings = ctx.app.config.settings;
    settings.sidebar_collapsed = !settings.sidebar_collapsed;
}

// The active workspace is refused. True means that the rest was asked for, not that the view has
// gone already.
bool cmd_rest_workspace(AppContext& ctx, const std::string& id) {
    if (is_active(ctx.app, id)) {
        return false;
    }
    // A download in progress finishes first.
    workspaces::rest_workspace_when_idle(ctx.app.workspaces, id);
    return true;
}

void cmd_reload_workspace(AppContext& ctx, const std::string& id) {
    workspaces::reload_page(ctx.app.workspaces, id, ctx.services.deployment);
}

bool cmd_rest_background(AppContext& ctx) {
    return workspaces::rest_background_workspaces(ctx.app.workspaces,
                                                  ctx.app.config.active_account_id) > 0;
}

// On opening, the views are hidden before the layout and the sidebar gets the keyboard focus. On
// closing, the layout comes first, so the active view is shown in its final place.
void cmd_set_modal(AppContext& ctx, bool open) {
    auto& app = ctx.app;
    app.modal_open = open;
    if (open) {
        workspaces::hide_all_views(app.workspaces);
        relayout(ctx);
        if (ctx.sidebar) {
            ctx.sidebar->focus();
        }
    } else {
        relayout(ctx);
        workspaces::show_active_view(app.workspaces, app.config.active_account_id);
    }
}

// Checks the request before anything is changed. A name that is empty after trimming is dropped
// without a message, a bad proxy is told in a toast, and only then does the presence of an id
// choose between editing and creating.
void cmd_save_workspace(AppContext& ctx, const SaveWorkspaceRequest& command) {
    std::string name = trim_white(command.name);
    if (name.empty()) {
        return;
    }
    // The form says so before it sends; a proxy that can never be used is
    // not stored to fail later as "no network connection".
    if (auto problem = config::proxy_problem(command.proxy)) {
        const bool vi = is_vietnamese(ctx.app);
        std::string text;
        // Only a missing host has a text of its own; any other problem is told as a wrong port.
        if (*problem == config::ProxyProblem::MissingHost) {
            text = vi ? "Chưa lưu: hãy nhập địa chỉ máy chủ proxy."
                      : "Not saved: enter the proxy server's address.";
        } else {
            text = vi ? "Chưa lưu: cổng proxy phải là một số từ 1 đến 65535."
                      : "Not saved: the proxy port must be a number from 1 to 65535.";
        }
        ctx.app.backup_toast = Banner{std::move(text), false};
        push_state(ctx);
        return;
    }
    if (!command.id) {
        create_workspace(ctx, command, name);
    } else {
        edit_workspace(ctx, command, *command.id, name);
    }
}

// The order carries the meaning: note what has to be known, close the view, drop the account, then
// delete the folder. Deleting files while the view was still open would pull them from under its
// processes.
void cmd_delete_workspace(AppContext& ctx, const std::string& id, bool delete_data) {
    auto& app = ctx.app;
    auto& accounts = app.config.accounts;
    // The last workspace can never be removed, also not when two entries share
    // the id being removed.
    size_t others = static_cast<size_t>(
        std::count_if(accounts.begin(), accounts.end(),
                      [&](const config::AccountProfile& a) { return a.id != id; }));
    // A list of two entries with the same id has the right size but no others, so the second test
    // is what keeps it.
    if (accounts.size() < 2 || others == 0) {
        return;
    }
    // Worked out while the account is still listed. It stays empty for an id that is not found,
    // and nothing is then deleted from the disk.
    std::optional<fs::path> folder;
    if (const auto* account = find_account(app, id)) {
        folder = config::profile_dir(app.data_dir, *account);
    }
    // Asked before the runtime entry is removed, since the view and the zoom level cannot be
    // looked up afterwards.
    const bool was_live = has_live_view(app, id);
    const bool was_active = is_active(app, id);
    const bool was_zoomed = workspaces::zoom_levels(app.workspaces).count(id) != 0;

    workspaces::remove_workspace_runtime(app.workspaces, id);
    if (was_zoomed) {
        ctx.save_zoom();  // a workspace made later under this id starts at 100 %
    }
    std::erase_if(accounts, [&](const config::AccountProfile& a) { return a.id == id; });

    if (delete_data && folder) {
        // Without a live view no processes need time to finish, so the folder is removed at once
        // and no job is queued.
        if (was_live) {
            // The view just closed: its processes get time to let go of the
            // folder's files, and the loop goes on meanwhile.
            Job job;
            job.then(pause_for(ctx, kViewReleasePause));
            job.then_do([&ctx, path = *folder] {
                config::remove_profile_folder(path, ctx.services.sleeper);
            });
            job_queue(ctx).enqueue(std::move(job));
        } else {
            config::remove_profile_folder(*folder, ctx.services.sleeper);
        }
    }

    if (!was_active) {
        ctx.save();
        push_state(ctx);
        return;
    }
    // The check at the top left at least one account with another id, so front() exists. The id is
    // copied because the switch may work on the list it comes from.
    std::string first = accounts.front().id;
    app::switch_workspace(ctx, first);
}

namespace {

// What one effect of a setting does once the new settings are in. `arm` runs
// first, with the settings as they were, and hands back the step to take
// after the change; it notes what the step compares against, so that a view
// is told only when what it shows comes out different.
struct SettingEffectStep {
    // Each effect must occur in exactly one entry of the table; the static_assert further down
    // enforces this at compile time.
    config::SettingEffect effect;
    // A plain function pointer, so the lambdas in the table may not capture. What has to be
    // remembered goes into the function they return.
    std::function<void()> (*arm)(AppContext& ctx);
};

// In the order they are applied.
constexpr SettingEffectStep kSettingEffectSteps[] = {
    {config::SettingEffect::TitleBar,
     [](AppContext& ctx) -> std::function<void()> {
         // Compares nothing: the title bar is set again from whatever effective_dark gives once
         // the new settings are in.
         return [&ctx] {
             if (ctx.window) {
                 app::apply_title_bar(*ctx.window, effective_dark(ctx.app));
             }
         };
     }},
    {config::SettingEffect::ShortcutsFlag,
     [](AppContext& ctx) -> std::function<void()> {
         return [&ctx] {
             workspaces::set_shortcuts_flag(ctx.app.workspaces,
                                            ctx.app.config.settings.shortcuts_enabled);
         };
     }},
    {config::SettingEffect::LocalPageLook,
     [](AppContext& ctx) -> std::function<void()> {
         // Both values are read while the old settings still hold and are kept in the returned
         // step. A setting may change and yet give the same look; the local pages are then left
         // alone.
         const bool dark = effective_dark(ctx.app);
         const bool vietnamese = is_vietnamese(ctx.app);
         return [&ctx, dark, vietnamese] {
             if (effective_dark(ctx.app) != dark || is_vietnamese(ctx.app) != vietnamese) {
                 restyle_local_pages(ctx);
             }
         };
     }},
    // The switch, or the language its dictionaries follow.
    {config::SettingEffect::SpellLanguages,
     [](AppContext& ctx) -> std::function<void()> {
         // `before` is filled when the step is armed, not when it runs, so the two calls to
         // spell_languages see the old and the new settings.
         return [&ctx, before = spell_languages(ctx.app)] {
             if (auto spelling = spell_languages(ctx.app); spelling != before) {
                 workspaces::set_spell_languages(ctx.app.workspaces, spelling);
             }
         };
     }},
};

// Counts the table entries for each known effect and accepts exactly one. An effect added without
// a step, or given two, stops the build instead of being missed or applied twice at run time.
constexpr bool every_effect_has_a_step() {
    for (config::SettingEffect effect : config::kAllSettingEffects) {
        size_t steps = 0;
        for (const auto& step : kSettingEffectSteps) {
            steps += step.effect == effect ? 1 : 0;
        }
        if (steps != 1) {
            return false;
        }
    }
    return true;
}
static_assert(every_effect_has_a_step(), "each effect a setting can name has one step");

}  // namespace

// Runs in two phases around the assignment: the steps are armed while the old settings are in
// place, then the settings are replaced and saved, and the steps run. Arming after the assignment
// would make the old and the new values equal, and the views would not be told.
void cmd_save_settings(AppContext& ctx, const config::AppSettings& update) {
    auto& s = ctx.app.config.settings;
    // The update is applied to a copy, so the settings in use stay as they were for the comparison
    // and the arming below.
    config::AppSettings next = s;
    config::apply_settings_update(next, update);
    next.default_backup_dir = normalise_folder(next.default_backup_dir);

    const config::SettingEffect effects = config::changed_effects(s, next);
    std::vector<std::function<void()>> steps;
    // Going through the table, not the effects, gives the steps their fixed order whichever
    // settings were changed.
    for (const auto& step : kSettingEffectSteps) {
        if (config::has_effect(effects, step.effect)) {
            steps.push_back(step.arm(ctx));
        }
    }
    // From here on `next` is moved from and the steps see the new settings through the context.
    s = std::move(next);
    ctx.save();
    for (const auto& step : steps) {
        step();
    }
    push_state(ctx);
}

// Returns true when the folder could not be opened and a toast was set, false when all went well
// and there is nothing new to show.
bool cmd_open_data_dir(AppContext& ctx) {
    auto& app = ctx.app;
    if (ctx.services.desktop.open_folder(app.data_dir)) {
        return false;
    }
    log::warning(log::kApp, "Could not open the data folder ", app.data_dir);
    // A path is plain bytes to the file system and need not be UTF-8, so it is made valid before
    // it joins a text for the page.
    const std::string path = platform::text::make_valid_utf8(app.data_dir.string());
    app.backup_toast =
        Banner{(is_vietnamese(app)
                    ? "Không thể mở thư mục dữ liệu: không có chương trình nào để mở thư mục. "
                      "Thư mục nằm tại "
                    : "Could not open the data folder: no program is set up to open folders. "
                      "It is at ") +
                   path,
               false};
    return true;
}

// For Work to Office, first the directory Work becomes Office, then Office/Work.zip becomes
// Office/Office.zip. Nothing that already exists is replaced. A step that is blocked or fails is
// logged and ends the work, leaving what was done before it in place.
void rename_backup_subfolder(const fs::path& folder, const std::string& old_name,
                             const std::string& new_name) {
    if (old_name == new_name) {
        return;
    }
    std::error_code ec;
    const fs::path from = folder / old_name;
    if (!fs::is_directory(from, ec)) {
        return;  // nothing was backed up under the old name
    }
    // Case folding makes "Work" and "work" equal. On a case-insensitive file system the new name
    // then already seems to exist, and rename_blocked has to tell that apart from a real clash.
    const bool case_only = config::fold_case(old_name) == config::fold_case(new_name);
    const fs::path to = folder / new_name;
    if (rename_blocked(from, to, case_only)) {
        log::warning(log::kBackup, "Backups stay in ", from, ": ", to, " already exists");
        return;
    }
    fs::rename(from, to, ec);
    if (ec) {
        log::warning(log::kBackup, "Could not move ", from, " to ", to, ": ", ec.message());
        return;
    }
    // Looked for in the directory under its new name, but still by the archive's old one, since
    // only the directory has moved so far.
    const fs::path old_zip = to / (old_name + ".zip");
    if (!fs::is_regular_file(old_zip, ec)) {
        return;
    }
    const fs::path new_zip = to / (new_name + ".zip");
    if (rename_blocked(old_zip, new_zip, case_only)) {
        log::warning(log::kBackup, "The archive stays ", old_zip, ": ", new_zip, " already exists");
        return;
    }
    fs::rename(old_zip, new_zip, ec);
    if (ec) {
        log::warning(log::kBackup, "Could not rename ", old_zip, " to ", new_zip, ": ",
                     ec.message());
    }
}

// Needs a window, because the rectangle for any view made here is taken from it.
bool run_keep_alive_cycle(AppContext& ctx) {
    auto& app = ctx.app;
    auto env = ctx.view_env();
    auto rect = app::workspace_rect(app, *ctx.window);
    return workspaces::keep_alive_cycle(
        app.workspaces, env, app.data_dir, app.config.accounts, app.config.active_account_id, rect,
        app.config.settings.keep_alive_hours, app.config.settings.shortcuts_enabled);
}

// Asks the background workspaces to refresh before the keep-alive cycle runs, and returns both
// outcomes separately: how many were asked, and whether the cycle changed something.
RefreshResult refresh_background(AppContext& ctx) {
    RefreshResult result;
    result.requested =
        workspaces::request_refresh_all(ctx.app.workspaces, ctx.app.config.active_account_id);
    result.changed = run_keep_alive_cycle(ctx);
    return result;
}

// The text goes by the number of refreshes asked for and not by what the cycle changed. The toast
// is only set here, not pushed.
void cmd_keep_alive_now(AppContext& ctx) {
    size_t n = refresh_background(ctx).requested;
    bool vi = is_vietnamese(ctx.app);
    std::string text;
    if (n > 0) {
        text = vi ? "Đang làm mới " + std::to_string(n) + " phiên nền..."
                  : "Refreshing " + std::to_string(n) + " background workspaces...";
    } else {
        text =
            vi ? "Tất cả tài khoản hiện đều đang hoạt động." : "All workspaces are already awake.";
    }
    ctx.app.backup_toast = Banner{text, true};
}

// Starts the check and returns at once; the outcome comes back through the proxy as an
// UpdateChecked event. `manual` travels with the event, so whoever handles it can tell a person's
// request from an automatic check.
void start_update_check(const Services& services, const EventProxy& proxy, bool manual) {
    // The worker never sees App: it gets copies, and the client, which
    // outlives every worker (they are joined when the loop ends).
    auto& http = services.updates.http;
    std::string base = services.deployment.update_base_url;
    updater::FetchOptions options = updater::fetch_options(services.deployment);
    options.deadline = services.updates.check_deadline;
    services.updates.workers.start([&http, base, options, proxy,
                                    manual](const std::atomic<bool>& cancelled) mutable {
        // The cancel flag is handed over by the worker pool and known only in here, so the options
        // are completed on the worker. That is why the lambda is mutable.
        options.cancel = &cancelled;
        auto checked = updater::check_for_update(http, base, options);
        events::UpdateChecked event;
        event.manual = manual;
        if (!checked) {
            // An automatic check shows nothing; a failed transfer was
            // logged with its reason already.
            if (!manual && checked.error_code() != ErrorCode::Io) {
                log::warning(log::kUpdater, "The automatic update check failed: ", checked.error());
            }
            event.result = checked.error();
        } else if (*checked) {
            // The outer star opens the result and the inner one the optional inside it. An empty
            // optional is no error: the check worked and found nothing to offer.
            event.result = std::move(**checked);
        } else {
            event.result = events::UpdateChecked::NoUpdate{};
        }
        // Posted for an error, an offer and no update alike, so the loop hears of the end of the
        // check in each case.
        proxy.post(std::move(event));
    });
}

// Refuses to start beside a running check or install. The flag goes up before the worker starts,
// so a second call on the loop finds it set.
bool cmd_check_update(AppContext& ctx, bool manual) {
    auto& app = ctx.app;
    if (app.update_checking || app.update_installing) {
        return false;
    }
    app.update_checking = true;
    start_update_check(ctx.services, ctx.proxy, manual);
    return true;
}

// False means that nothing was started: no offer is known, an install is already running, or this
// is an installed copy. Otherwise the download runs on a worker and ends in an UpdateInstalled
// event.
bool cmd_install_update(AppContext& ctx) {
    auto& app = ctx.app;
    if (!app.update_info || app.update_installing) {
        return false;
    }
    if (app.installed_copy) {
        // The page offers no install here: its folder is the package
        // manager's, and even root must not replace a file a package owns.
        log::warning(log::kUpdater,
                     "Not installing the update: an installed copy is updated by the system's "
                     "package manager");
        return false;
    }
    app.update_installing = true;
    auto& updates = ctx.services.updates;
    auto& http = updates.http;
    // Copied for the worker, so a later check that replaces the offer in App cannot change the
    // address or the hash halfway through a download.
    updater::UpdateInfo offer = *app.update_info;
    updater::FetchOptions options = updater::fetch_options(ctx.services.deployment);
    updater::StagingPlace place = updater::staging_place(updates.machine);
    const long pid = updater::current_pid();
    EventProxy proxy = ctx.proxy;
    updates.workers.start([&http, offer, options, place, pid,
                           proxy](const std::atomic<bool>& cancelled) mutable {
        options.cancel = &cancelled;
        // Gets the expected hash along with the address, and the place and process id worked out
        // on the loop. Success and failure both end up in the event posted below.
        auto staged =
            updater::download_update(http, offer.download_url, offer.sha256, options, place, pid);
        events::UpdateInstalled event;
        if (staged) {
            event.result = std::move(*staged);
        } else {
            event.result = staged.error();
        }
        proxy.post(std::move(event));
    });
    return true;
}

}  // namespace lumaret::app
