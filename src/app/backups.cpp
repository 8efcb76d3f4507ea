#include "app/backups.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "backup/backup_folder.h"
#include "backup/pickers.h"
#include "platform/text.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace lumaret::app {
namespace fs = std::filesystem;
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
    const config::AccountProfile account = *found;
    const platform::Millis started = ctx.services.clock.now();
    auto folder = backup::effective_backup_folder(account, app.config.settings);
    if (!folder) {
        return make_error(backup::no_backup_folder_message(is_vietnamese(app)));
    }

    // The pause stays where the view is made again; at quit none is.
    const ReleasedView released = release_view(ctx, id, reopen);

    backup::BackupJob job;
    job.account = account;
    job.backup_folder = *folder;
    job.profile_dir = config::profile_dir(app.data_dir, account);
    job.cookies = saved_cookies(released.cookies);
    job.backed_up_at = backup::backup_time_stamp(std::time(nullptr));
    ProgressShow show(ctx, started);
    job.compress.progress = [&](const backup::ArchiveProgress& p) {
        show([&](bool vi) { return backup_progress_text(vi, account.name, p); });
    };
    auto written = backup::write_workspace_backup(job);

    if (written) {
        if (auto* stored = find_account(app, id)) {
            stored->last_backup_at = written->backed_up_at;
            ctx.save_now();  // last_backup_at is written at once
        }
    }
    if (reopen) {
        give_view_back(ctx, id, released);
    }
    return written;
}

BackupAllResult backup_all_workspaces(AppContext& ctx, bool reopen) {
    auto& app = ctx.app;
    std::vector<std::string> ids;
    for (const auto& a : app.config.accounts) {
        ids.push_back(a.id);
    }
    BackupAllResult result;
    for (const auto& id : ids) {
        const auto* account = find_account(app, id);
        if (account == nullptr || !backup::effective_backup_folder(*account, app.config.settings)) {
            ++result.skipped;
            continue;
        }
        const std::string name = account->name;
        auto written = backup_workspace(ctx, id, reopen);
        if (written) {
            ++result.succeeded;
            continue;
        }
        // The banner names only the first.
        log::warning(log::kBackup, "Could not back up the workspace ", id, ": ", written.error());
        if (!result.first_error) {
            result.first_error = written.error();
        }
        result.failures.push_back({id, name, written.error()});
    }
    // An active workspace without a view (one that could not be made before)
    // is tried again, as a switch to it would.
    if (reopen && app.config.active_account_id) {
        const std::string active = *app.config.active_account_id;
        auto entry = app.workspaces.find(active);
        if (entry != app.workspaces.end() && !entry->second.view) {
            const auto& s = app.config.settings;
            auto env = ctx.view_env();
            auto shown = workspaces::activate_workspace(
                app.workspaces, env, app.data_dir, app.config.accounts, active,
                workspace_rect(app, *ctx.window), app.modal_open, s.low_memory_background,
                s.shortcuts_enabled);
            if (!shown) {
                report_view_failure(ctx, active, shown.error());
            }
        }
    }
    return result;
}

namespace {

// A note of ours, small; anything larger is not one.
constexpr std::uintmax_t kMaxQuitNoteBytes = 256 * 1024;

fs::path quit_failures_file(const App& app) {
    return app.data_dir / kQuitBackupFailuresFile;
}

void keep_quit_failures(const App& app, const std::vector<BackupFailure>& failures) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : failures) {
        list.push_back({{"id", f.id}, {"name", f.name}, {"error", f.error}});
    }
    const std::string text = nlohmann::json{{"failures", list}}.dump(
        2, ' ', false, nlohmann::json::error_handler_t::replace);
    AtomicWriteOptions options;
    options.temp_name = std::string(kQuitBackupFailuresFile) + ".tmp";
    if (Status kept = write_file_atomically(quit_failures_file(app), text, 0600, options); !kept) {
        log::warning(log::kBackup,
                     "Could not keep the failed backups for the next start: ", kept.error());
    }
}

std::optional<std::vector<BackupFailure>> parse_quit_failures(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("failures") || !parsed["failures"].is_array()) {
        return std::nullopt;
    }
    std::vector<BackupFailure> out;
    for (const auto& f : parsed["failures"]) {
        const auto text_of = [&f](const char* key) -> std::optional<std::string> {
            if (!f.is_object() || !f.contains(key) || !f[key].is_string()) {
                return std::nullopt;
            }
            return f[key].get<std::string>();
        };
        auto id = text_of("id");
        auto name = text_of("name");
        auto error = text_of("error");
        if (!id || !name || !error) {
            return std::nullopt;
        }
        out.push_back({std::move(*id), std::move(*name), std::move(*error)});
    }
    return out;
}

}  // namespace

void backup_at_quit(AppContext& ctx) {
    const auto result = backup_all_workspaces(ctx, false);
    if (result.failures.empty()) {
        log::info(log::kBackup, "Backed up ", result.succeeded, " workspaces at quit (",
                  result.skipped, " without a backup folder)");
        return;
    }
    log::warning(log::kBackup, "The backup at quit failed for ", result.failures.size(),
                 " workspaces (", result.succeeded, " backed up, ", result.skipped,
                 " without a backup folder); the next start tells of it");
    keep_quit_failures(ctx.app, result.failures);
}

void tell_of_failed_quit_backup(AppContext& ctx) {
    const fs::path file = quit_failures_file(ctx.app);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) {
        return;  // nothing kept, the usual case
    }
    std::optional<std::vector<BackupFailure>> failures;
    if (size <= kMaxQuitNoteBytes) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        failures = parse_quit_failures(text);
    }
    // Told once, whatever it held.
    if (!fs::remove(file, ec) && ec) {
        log::warning(log::kBackup, "Could not remove ", file.string(), ": ", ec.message());
    }
    if (!failures) {
        log::warning(log::kBackup, "Ignored ", file.string(), ": not a list of failed backups");
        return;
    }
    if (failures->empty()) {
        return;
    }
    log::info(log::kBackup, "The last quit's backup failed for ", failures->size(),
              " workspaces; telling of it");
    ctx.add_banner(failed_quit_backup_text(is_vietnamese(ctx.app), *failures), false);
}

std::string failed_quit_backup_text(bool vi, const std::vector<BackupFailure>& failures) {
    std::string text = vi ? "Sao lưu khi thoát lần trước không thành công cho "
                          : "The backup when the program last quit failed for ";
    if (failures.size() == 1) {
        return text + "\"" + failures[0].name + "\": " + failures[0].error;
    }
    text += count(failures.size()) + (vi ? " tài khoản: " : " workspaces: ");
    for (size_t i = 0; i < failures.size(); ++i) {
        text += std::string(i > 0 ? "; \"" : "\"") + failures[i].name + "\": " + failures[i].error;
    }
    return text;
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

bool run_question(AppContext& ctx, const platform::QuestionSpec& spec) {
    if (ctx.dialogs == nullptr || !ctx.window) {
        return false;
    }
    struct Answer {
        bool answered = false;
        bool yes = false;
    };
    auto answer = std::make_shared<Answer>();
    ctx.dialogs->ask(*ctx.window, spec, [answer](bool yes) {
        answer->yes = yes;
        answer->answered = true;
    });
    while (!ctx.services.loop.run_until([&] { return answer->answered; }, kChooserWaitSlice)) {
    }
    return answer->yes;
}

namespace {

void pick_folder_into_page(AppContext& ctx, const char* setter) {
    auto chosen =
        run_chooser(ctx, backup::backup_folder_chooser(ctx.app.config.settings.default_backup_dir));
    if (!chosen || !ctx.sidebar) {
        return;
    }
    const std::string literal =
        nlohmann::json(platform::text::make_valid_utf8(chosen->string())).dump();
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

void tray_backup(AppContext& ctx) {
    auto result = backup_all_workspaces(ctx, true);
    ctx.app.backup_toast = tray_backup_banner(is_vietnamese(ctx.app), result);
    push_state(ctx);
}

}  // namespace lumaret::app
