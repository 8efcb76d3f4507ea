#include "app/restores.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/backups.h"
#include "app/long_work.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "backup/backup_folder.h"
#include "backup/pickers.h"
#include "platform/text.h"
#include "util/log.h"
#include "workspaces/registry.h"

namespace lumaret::app {
namespace fs = std::filesystem;
namespace {

std::string progress_counts(bool vi, const backup::RestoreProgress& p) {
    return std::to_string(p.files) + (vi ? " tệp, " : " files, ") + megabytes_text(p.bytes) + " MB";
}

// The release a restore asks for, remembering the view it let go of, so
// that a failed restore can give it back.
struct Release {
    AppContext& ctx;
    std::optional<std::string> id;
    ReleasedView view;

    backup::ReleaseProfile callback() {
        return [this](const std::string& released) {
            id = released;
            view = release_view(ctx, released);
            if (!view.was_live) {
                // No view to wait for: the pause alone, as for any restore.
                rest_and_wait_for_release(ctx, released);
            }
        };
    }
    // After a failure the workspace's own tree is still in place: its view
    // comes back as it was, still signed in, rather than leaving the person
    // without a page.
    void give_back() {
        if (id) {
            give_view_back(ctx, *id, view);
        }
    }
};

// Names and ids come from the archive: each is kept to one short line.
std::string shown_text(const std::string& text) {
    constexpr size_t kMaxCharacters = 64;
    const std::string valid = platform::text::make_valid_utf8(text);
    std::string out;
    size_t at = 0;
    for (size_t shown = 0; at < valid.size() && shown < kMaxCharacters; ++shown) {
        const auto lead = static_cast<unsigned char>(valid[at]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (lead < 0x20 || lead == 0x7F) {
            out += ' ';
        } else {
            out.append(valid, at, length);
        }
        at += length;
    }
    if (at < valid.size()) {
        out += "…";
    }
    return out;
}

// Whether the person wants an archive made for another workspace restored
// into this one; true when the archive names no workspace or this one.
bool confirm_archive_owner(AppContext& ctx, const config::AccountProfile& account,
                           const std::filesystem::path& archive) {
    auto metadata = backup::read_archive_metadata(archive);
    // The restore itself says what is wrong with an archive it cannot read.
    if (!metadata || !*metadata || (*metadata)->account_id == account.id) {
        return true;
    }
    const backup::BackupMetadata& meta = **metadata;
    const bool yes = run_question(
        ctx, other_workspace_question(is_vietnamese(ctx.app), shown_text(meta.name),
                                      shown_text(meta.account_id), shown_text(account.name),
                                      shown_text(account.id)));
    if (!yes) {
        log::info(log::kBackup, "Not restoring the workspace ", account.id,
                  " from an archive of the workspace ", shown_text(meta.account_id),
                  ": the person said no");
    }
    return yes;
}

// Shows the workspace that received the archive, with its cookies written
// into the new view first.
Status open_restored(AppContext& ctx, const backup::RestoreOutcome& outcome) {
    auto& app = ctx.app;
    const auto& s = app.config.settings;
    auto env = ctx.view_env();
    return workspaces::activate_workspace(app.workspaces, env, app.data_dir, app.config.accounts,
                                          outcome.id,
                                          {.rect = workspace_rect(app, *ctx.window),
                                           .modal_open = app.modal_open,
                                           .shortcuts_enabled = s.shortcuts_enabled},
                                          &outcome.cookies);
}

void show_banner(AppContext& ctx, std::string text, bool ok) {
    ctx.app.backup_toast = Banner{std::move(text), ok};
    push_state(ctx);
}

}  // namespace

std::string restore_account_text(bool vi, const std::string& name, uint64_t files) {
    if (vi) {
        return "Đã khôi phục \"" + name + "\" (" + std::to_string(files) + " tệp)";
    }
    return "Restored \"" + name + "\" (" + std::to_string(files) + " files)";
}

std::string import_text(bool vi, const std::string& name, uint64_t files) {
    if (vi) {
        return "Đã nhập \"" + name + "\" (" + std::to_string(files) + " tệp)";
    }
    return "Imported \"" + name + "\" (" + std::to_string(files) + " files)";
}

platform::QuestionSpec other_workspace_question(bool vi, const std::string& archive_name,
                                                const std::string& archive_id,
                                                const std::string& name, const std::string& id) {
    platform::QuestionSpec q;
    if (vi) {
        q.title = "Khôi phục bản sao lưu của tài khoản khác?";
        q.text = "Bản sao lưu này thuộc về \"" + archive_name + "\" (" + archive_id +
                 "), không phải \"" + name + "\" (" + id + ").\n\nVẫn khôi phục vào \"" + name +
                 "\"? Phiên đăng nhập hiện tại của tài khoản này sẽ bị thay thế.";
        q.yes = "Khôi phục";
        q.no = "Hủy";
    } else {
        q.title = "Restore another workspace's backup?";
        q.text = "This backup belongs to \"" + archive_name + "\" (" + archive_id + "), not to \"" +
                 name + "\" (" + id + ").\n\nRestore it into \"" + name +
                 "\" anyway? This workspace's current session will be replaced.";
        q.yes = "Restore";
        q.no = "Cancel";
    }
    return q;
}

std::string restore_progress_text(bool vi, const std::string& name,
                                  const backup::RestoreProgress& p) {
    return (vi ? "Đang khôi phục \"" : "Restoring \"") + name + "\": " + progress_counts(vi, p);
}

std::string import_progress_text(bool vi, const std::string& archive_name,
                                 const backup::RestoreProgress& p) {
    return (vi ? "Đang nhập \"" : "Importing \"") + archive_name + "\": " + progress_counts(vi, p);
}

void cmd_restore_account(AppContext& ctx, const std::string& id, bool choose_file) {
    const config::AccountProfile* found = find_account(ctx.app, id);
    if (found == nullptr) {
        return;
    }
    const config::AccountProfile account = *found;
    const auto folder = backup::effective_backup_folder(account, ctx.app.config.settings);
    std::optional<fs::path> archive = backup::find_workspace_archive(folder, account);
    if (choose_file || !archive) {
        archive = run_chooser(ctx, backup::backup_zip_chooser(folder));
        if (!archive) {
            return;
        }
    }

    if (!confirm_archive_owner(ctx, account, *archive)) {
        return;
    }

    Release release{ctx, std::nullopt, {}};
    ProgressShow show(ctx, ctx.services.clock.now());
    backup::RestoreSeams seams;
    seams.progress = [&](const backup::RestoreProgress& p) {
        show([&](bool vi) { return restore_progress_text(vi, account.name, p); });
    };
    auto restored = backup::restore_workspace(ctx.app.config, ctx.app.data_dir, id, *archive,
                                              release.callback(), seams);
    if (!restored) {
        log::warning(log::kBackup, "Restoring a workspace failed: ", restored.error());
        release.give_back();
        show_banner(ctx, restored.error(), false);
        return;
    }
    log::info(log::kBackup, "Restored ", restored->files, " files and ", restored->cookies.size(),
              " cookies into the workspace ", id);
    ctx.save_now();  // the active workspace changed
    if (Status shown = open_restored(ctx, *restored); !shown.ok()) {
        log::warning(log::kBackup, "The restored workspace's view failed: ", shown.error());
        show_banner(ctx, "Could not restore browser session: " + shown.error(), false);
        return;
    }
    show_banner(ctx, restore_account_text(is_vietnamese(ctx.app), account.name, restored->files),
                true);
}

void cmd_import_backup_zip(AppContext& ctx) {
    std::optional<fs::path> start;
    if (const auto& dir = ctx.app.config.settings.default_backup_dir) {
        start = fs::path(*dir);
    }
    const std::optional<fs::path> archive = run_chooser(ctx, backup::backup_zip_chooser(start));
    if (!archive) {
        return;
    }

    Release release{ctx, std::nullopt, {}};
    ProgressShow show(ctx, ctx.services.clock.now());
    const std::string archive_name = platform::text::make_valid_utf8(archive->filename().string());
    backup::RestoreSeams seams;
    seams.progress = [&](const backup::RestoreProgress& p) {
        show([&](bool vi) { return import_progress_text(vi, archive_name, p); });
    };
    auto imported = backup::import_workspace(ctx.app.config, ctx.app.data_dir, *archive,
                                             release.callback(), seams);
    if (!imported) {
        log::warning(log::kBackup, "Importing a backup failed: ", imported.error());
        release.give_back();
        show_banner(ctx, imported.error(), false);
        return;
    }
    log::info(log::kBackup, "Imported ", imported->files, " files and ", imported->cookies.size(),
              " cookies into ", imported->created ? "the new" : "the existing", " workspace ",
              imported->id);
    if (imported->created) {
        workspaces::register_workspace(ctx.app.workspaces, imported->id, ctx.services.clock.now());
    }
    ctx.save_now();  // a new workspace, or another active one
    if (Status shown = open_restored(ctx, *imported); !shown.ok()) {
        log::warning(log::kBackup, "The imported workspace's view failed: ", shown.error());
        show_banner(ctx,
                    (imported->created ? "Could not initialize workspace: "
                                       : "Could not restore browser session: ") +
                        shown.error(),
                    false);
        return;
    }
    show_banner(ctx, import_text(is_vietnamese(ctx.app), imported->name, imported->files), true);
}

}  // namespace lumaret::app
