/*
 * Runs backups and folder choosers from the user interface and words their results. A single
 * backup exports the live view's cookies, rests the view, writes the archive, stores the time and
 * reopens the view if asked; a full backup repeats this per account with the views left closed and
 * brings back only the active one. The waits run the event loop, so accounts and views are looked
 * up again by id afterwards instead of being held by reference. Commands put the outcome into
 * backup_toast and then push the state.
 */
#include "app/backups.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "backup/backup_folder.h"
#include "backup/pickers.h"
#include "platform/text.h"
#include "util/log.h"

namespace lumaret::app {
namespace {

// The pointer leads into the accounts vector and is void once the list grows, shrinks or is
// replaced. Callers copy what they need, or search again after anything that may run the loop.
config::AccountProfile* find_account(App& app, const std::string& id) {
    for (auto& a : app.config.accounts) {
        if (a.id == id) {
            return &a;
        }
    }
    return nullptr;
}

// Waits for the view's cookie export while the window keeps painting.
std::vector<platform::ViewCookie> export_view_cookies(AppContext& ctx, platform::WebView& view) {
    struct Export {
        bool done = false;
        Result<std::vector<platform::ViewCookie>> result = make_error("not answered");
    };
    // Shared with the callback, so an answer that arrives after the timeout writes into memory
    // that still exists and not into a stack frame that has been left.
    auto state = std::make_shared<Export>();
    view.export_cookies([state](Result<std::vector<platform::ViewCookie>> cookies) {
        state->result = std::move(cookies);
        state->done = true;
    });
    // A timeout or a failed export gives an empty list instead of an error: the files are still
    // worth backing up without the cookies.
    if (!ctx.services.loop.run_until([&] { return state->done; }, kCookieExportTimeout)) {
        log::warning(log::kBackup, "The cookie export did not answer; backing up without cookies");
        return {};
    }
    if (!state->result) {
        log::warning(log::kBackup, "The cookie export failed; backing up without cookies: ",
                     state->result.error());
        return {};
    }
    return std::move(state->result).value();
}

}  // namespace

void reopen_view(AppContext& ctx, const std::string& id) {
    auto& app = ctx.app;
    const auto& s = app.config.settings;
    auto env = ctx.view_env();
    // Needs the main window, which is dereferenced without a test; callers must not get here
    // before it exists.
    auto rect = workspace_rect(app, *ctx.window);
    Status shown;
    if (app.config.active_account_id == id) {
        shown = workspaces::activate_workspace(app.workspaces, env, app.data_dir,
                                               app.config.accounts, id, rect, app.modal_open,
                                               s.low_memory_background, s.shortcuts_enabled);
    } else if (const auto* account = find_account(app, id)) {
        // Passed on as a copy, so that creating the view does not depend on this list entry
        // staying where it is.
        const config::AccountProfile copy = *account;
        shown = workspaces::create_view(app.workspaces, env, app.data_dir, copy, rect, false,
                                        s.low_memory_background, s.shortcuts_enabled);
    }
    if (!shown) {
        report_view_failure(ctx, id, shown.error());
    }
}

namespace {

std::string count(uint64_t n) {
    return std::to_string(n);
}

}  // namespace

std::vector<backup::SavedCookie> saved_cookies(const std::vector<platform::ViewCookie>& cookies) {
    std::vector<backup::SavedCookie> out;
    out.reserve(cookies.size());
    for (const auto& c : cookies) {
        backup::SavedCookie saved;
        saved.name = c.name;
        saved.value = c.value;
        // Drops a single dot: ".example.com" is stored as "example.com", and a domain without one
        // is stored as it is.
        saved.domain = c.domain.starts_with('.') ? c.domain.substr(1) : c.domain;
        saved.path = c.path;
        saved.expires_unix = c.expires_unix;
        saved.http_only = c.http_only;
        saved.secure = c.secure;
        saved.same_site = c.same_site;
        out.push_back(std::move(saved));
    }
    return out;
}

Result<backup::BackupResult> backup_workspace(AppContext& ctx, const std::string& id, bool reopen) {
    auto& app = ctx.app;
    const config::AccountProfile* found = find_account(app, id);
    if (found == nullptr) {
        return make_error("Workspace not found");
    }
    // A copy, because the cookie export below runs the event loop and the list may change under a
    // pointer. From here on the live entry is reached by id only.
    const config::AccountProfile account = *found;
    // Taken before the export and the rest, so that the progress display is given the start of the
    // whole backup and not the start of the archive.
    const platform::Millis started = ctx.services.clock.now();
    auto folder = backup::effective_backup_folder(account, app.config.settings);
    // Checked before the view is touched: without a backup folder the call fails while the
    // workspace is still open and undisturbed.
    if (!folder) {
        return make_error(backup::no_backup_folder_message(is_vietnamese(app)));
    }

    std::vector<platform::ViewCookie> cookies;
    bool was_live = false;
    auto entry = app.workspaces.find(id);
    if (entry != app.workspaces.end() && entry->second.view) {
        was_live = true;
        platform::WebView& view = *entry->second.view;
        // Has to come before the rest, as the cookies are asked of the running view.
        cookies = export_view_cookies(ctx, view);
        // The export's wait may have let the view go meanwhile.
        entry = app.workspaces.find(id);
        // The map is searched again and the address compared, so only the view that was just
        // exported is put to rest. If the entry is gone or its view was let go during the wait,
        // there is nothing left to close here.
        if (entry != app.workspaces.end() && entry->second.view.get() == &view) {
            rest_and_wait_for_release(ctx, id);
        }
    }

    backup::BackupJob job;
    job.account = account;
    job.backup_folder = *folder;
    job.profile_dir = config::profile_dir(app.data_dir, account);
    job.cookies = saved_cookies(cookies);
    job.backed_up_at = backup::backup_time_stamp(std::time(nullptr));
    ProgressShow show(ctx, started);
    // The callback refers to `show` and `account` on this stack frame, so it may be used only
    // while write_workspace_backup() runs.
    job.compress.progress = [&](const backup::ArchiveProgress& p) {
        show([&](bool vi) { return backup_progress_text(vi, account.name, p); });
    };
    auto written = backup::write_workspace_backup(job);

    if (written) {
        // `account` is a copy, so the time has to be put into the list's own entry. If the account
        // was removed meanwhile, the archive still counts as written and nothing is stored.
        if (auto* stored = find_account(app, id)) {
            stored->last_backup_at = written->backed_up_at;
            ctx.save_now();  // last_backup_at is written at once
        }
    }
    // Not tied to success: a failed write brings the view back as well. Only a view that was live
    // before is reopened, and only if its account still exists.
    if (was_live && reopen && find_account(app, id) != nullptr) {
        reopen_view(ctx, id);
    }
    return written;
}

BackupAllResult backup_all_workspaces(AppContext& ctx, bool reopen_active) {
    auto& app = ctx.app;
    // The ids are collected first because each backup may run the event loop, and walking the
    // accounts themselves would break if the list changed.
    std::vector<std::string> ids;
    for (const auto& a : app.config.accounts) {
        ids.push_back(a.id);
    }
    BackupAllResult result;
    for (const auto& id : ids) {
        const auto* account = find_account(app, id);
        // An account removed since the ids were collected counts as skipped, like one without a
        // folder. With five accounts, one lacking a folder and one failing, the result is 3
        // succeeded, 1 skipped and first_error set.
        if (account == nullptr || !backup::effective_backup_folder(*account, app.config.settings)) {
            ++result.skipped;
            continue;
        }
        auto written = backup_workspace(ctx, id, false);
        if (written) {
            ++result.succeeded;
        } else if (!result.first_error) {
            // A failure does not stop the round. Only the first error is kept for the banner;
            // later ones are not counted.
            result.first_error = written.error();
        }
    }
    if (reopen_active && app.config.active_account_id) {
        const std::string active = *app.config.active_account_id;
        const auto& s = app.config.settings;
        auto env = ctx.view_env();
        auto shown =
            workspaces::activate_workspace(app.workspaces, env, app.data_dir, app.config.accounts,
                                           active, workspace_rect(app, *ctx.window), app.modal_open,
                                           s.low_memory_background, s.shortcuts_enabled);
        if (!shown) {
            report_view_failure(ctx, active, shown.error());
        }
    }
    return result;
}

std::string backup_account_text(bool vi, const std::string& name, const backup::BackupResult& r) {
    std::string text;
    if (vi) {
        text = "Đã sao lưu \"" + name + "\" (" + count(r.files) + " tệp, " + count(r.cookies) +
               " phiên)";
        if (r.skipped > 0) {
            text += " (bỏ qua " + count(r.skipped) + " file đang bận)";
        }
    } else {
        text = "Backed up \"" + name + "\" (" + count(r.files) + " files, " + count(r.cookies) +
               " items)";
        if (r.skipped > 0) {
            text += " (" + count(r.skipped) + " busy files skipped)";
        }
    }
    return text;
}

namespace {

sidebar::Banner all_banner(bool vi, const BackupAllResult& r, bool tray) {
    const std::string n = count(r.succeeded);
    // An error comes before all else, and the skipped count is then left out. The "not configured"
    // text is for the sidebar only: with 0 done and 2 skipped the tray says "Backed up 0
    // workspaces (2 skipped)".
    if (r.first_error) {
        if (vi) {
            return {"Sao lưu được " + n + " tài khoản, " + (tray ? "lỗi: " : "có lỗi: ") +
                        *r.first_error,
                    false};
        }
        return {"Backed up " + n + " workspaces, error: " + *r.first_error, false};
    }
    if (r.succeeded == 0 && !tray) {
        return {vi ? "Chưa có tài khoản nào cấu hình thư mục sao lưu Cloud."
                   : "No workspace has a Cloud backup folder configured yet.",
                false};
    }
    std::string text = vi ? "Đã sao lưu " + n + " tài khoản" : "Backed up " + n + " workspaces";
    if (r.skipped > 0) {
        text += vi ? " (bỏ qua " + count(r.skipped) + ")" : " (" + count(r.skipped) + " skipped)";
    }
    return {text, true};
}

}  // namespace

sidebar::Banner backup_all_banner(bool vi, const BackupAllResult& r) {
    return all_banner(vi, r, false);
}

sidebar::Banner tray_backup_banner(bool vi, const BackupAllResult& r) {
    return all_banner(vi, r, true);
}

std::string backup_progress_text(bool vi, const std::string& name,
                                 const backup::ArchiveProgress& p) {
    const std::string files = count(p.files_done) + "/" + count(p.files_total);
    const std::string mb =
        megabytes_text(p.bytes_done) + "/" + megabytes_text(p.bytes_total) + " MB";
    if (vi) {
        return "Đang sao lưu \"" + name + "\": " + files + " tệp, " + mb;
    }
    return "Backing up \"" + name + "\": " + files + " files, " + mb;
}

std::optional<std::filesystem::path> run_chooser(AppContext& ctx,
                                                 const platform::ChooserSpec& spec) {
    if (ctx.dialogs == nullptr || !ctx.window) {
        return std::nullopt;
    }
    struct Choice {
        bool answered = false;
        std::optional<std::filesystem::path> path;
    };
    // The callback shares ownership of the answer. It stores the path before it sets `answered`,
    // so the wait below cannot end on a half-filled choice; a cancelled chooser is answered with
    // no path.
    auto choice = std::make_shared<Choice>();
    ctx.dialogs->choose(*ctx.window, spec, [choice](std::optional<std::filesystem::path> path) {
        choice->path = std::move(path);
        choice->answered = true;
    });
    // The person takes as long as they like; each wait is bounded only so
    // that the loop's own bookkeeping never sees one endless call.
    while (!ctx.services.loop.run_until([&] { return choice->answered; }, kChooserWaitSlice)) {
    }
    return choice->path;
}

namespace {

void pick_folder_into_page(AppContext& ctx, const char* setter) {
    auto chosen =
        run_chooser(ctx, backup::backup_folder_chooser(ctx.app.config.settings.default_backup_dir));
    // The sidebar is tested after the chooser has closed, since the window kept running during the
    // wait.
    if (!chosen || !ctx.sidebar) {
        return;
    }
    // The path becomes a quoted and escaped script literal, so backslashes and quotes in it cannot
    // end the string early: C:\Data turns into "C:\\Data". dump() throws on invalid UTF-8, hence
    // the repair before it.
    const std::string literal =
        nlohmann::json(platform::text::make_valid_utf8(chosen->string())).dump();
    // The leading test of the setter makes the script do nothing on a page that has not defined
    // it.
    ctx.sidebar->run_script(std::string("window.") + setter + " && window." + setter + "(" +
                            literal + ");");
}

}  // namespace

void cmd_pick_default_backup_dir(AppContext& ctx) {
    pick_folder_into_page(ctx, "__setDefaultBackupDir");
}

void cmd_pick_account_backup_dir(AppContext& ctx) {
    pick_folder_into_page(ctx, "__setAccountBackupDir");
}

void cmd_backup_account(AppContext& ctx, const std::string& id) {
    const auto* account = find_account(ctx.app, id);
    // The name is copied before the backup, because `account` may no longer be valid once that has
    // run the loop.
    const std::string name = account ? account->name : "Workspace";
    auto written = backup_workspace(ctx, id, true);
    bool vi = is_vietnamese(ctx.app);
    if (written) {
        ctx.app.backup_toast = Banner{backup_account_text(vi, name, *written), true};
    } else {
        ctx.app.backup_toast = Banner{written.error(), false};
    }
    push_state(ctx);
}

void cmd_backup_all(AppContext& ctx) {
    auto result = backup_all_workspaces(ctx, true);
    ctx.app.backup_toast = backup_all_banner(is_vietnamese(ctx.app), result);
    push_state(ctx);
}

// Same round as cmd_backup_all(), only the wording of the banner differs.
void tray_backup(AppContext& ctx) {
    auto result = backup_all_workspaces(ctx, true);
    ctx.app.backup_toast = tray_backup_banner(is_vietnamese(ctx.app), result);
    push_state(ctx);
}

}  // namespace lumaret::app
