/*
 * Runs the two commands that bring a backup archive back: a restore into a chosen workspace and an
 * import of any archive. Both build a job whose steps share one Restore record: an archive is
 * picked, the view of a workspace that will be overwritten is released, a worker unpacks, and a
 * last step updates the config and opens the view. An import first tries without a release and
 * takes the restore's path only if the archive belongs to an existing workspace. The worker gets
 * copies of the config, and the live state is changed in the job's last step. When a step clears
 * `go`, the later ones pass without effect.
 */
#include "app/restores.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/backups.h"
#include "app/jobs.h"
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

// Three files of 5767168 bytes in all read "3 files, 5.5 MB".
std::string progress_counts(bool vi, const backup::RestoreProgress& p) {
    return std::to_string(p.files) + (vi ? " tệp, " : " files, ") + megabytes_text(p.bytes) + " MB";
}

// Names and ids come from the archive: each is kept to one short line.
std::string shown_text(const std::string& text) {
    // Counts characters, not bytes, so Vietnamese names are not cut shorter than English ones.
    constexpr size_t kMaxCharacters = 64;
    // Must come first: the loop trusts the lead byte for a character's length, which holds only in
    // well-formed UTF-8.
    const std::string valid = platform::text::make_valid_utf8(text);
    std::string out;
    size_t at = 0;
    for (size_t shown = 0; at < valid.size() && shown < kMaxCharacters; ++shown) {
        const auto lead = static_cast<unsigned char>(valid[at]);
        // "a" (0x61) takes 1 byte, "đ" (lead 0xC4) 2, "ạ" (lead 0xE1) 3, and an emoji with lead
        // 0xF0 takes 4. Since `at` moves by whole characters, it never lands on a continuation
        // byte.
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A line break or a tab becomes a space, so a name cannot add lines to the question or the
        // log.
        if (lead < 0x20 || lead == 0x7F) {
            out += ' ';
        } else {
            out.append(valid, at, length);
        }
        at += length;
    }
    // Bytes are left only if the limit ended the loop: 70 characters give 64 and the ellipsis,
    // exactly 64 give no ellipsis.
    if (at < valid.size()) {
        out += "…";
    }
    return out;
}

// Shows the workspace that received the archive, with its cookies written
// into the new view first.
Status open_restored(AppContext& ctx, const backup::RestoreOutcome& outcome) {
    auto& app = ctx.app;
    const auto& s = app.config.settings;
    auto env = ctx.view_env();
    // The cookies are passed by pointer, so the outcome has to stay alive until this call returns.
    return workspaces::activate_workspace(app.workspaces, env, app.data_dir, app.config.accounts,
                                          outcome.id,
                                          {.rect = workspace_rect(app, *ctx.window),
                                           .modal_open = app.modal_open,
                                           .shortcuts_enabled = s.shortcuts_enabled},
                                          &outcome.cookies);
}

void show_banner(AppContext& ctx, std::string text, bool ok) {
    // Replaces whatever backup banner was set before; push_state then sends the new state out.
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

// Puts the names and ids into the text as they are, so the caller has to shorten them with
// shown_text first.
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

namespace {

// What a restore or an import carries from step to step.
struct Restore {
    // Once false, the remaining steps do nothing. The job still runs to its end, without a banner.
    bool go = true;
    config::AccountProfile account;  // a restore's workspace
    // Shared on its own because the chooser step is given this pointer and fills in the path.
    // Empty means that there is no archive to work on.
    std::shared_ptr<std::optional<fs::path>> archive = std::make_shared<std::optional<fs::path>>();
    // Written by the question's step; it matters only when the question is asked.
    std::shared_ptr<bool> yes = std::make_shared<bool>(true);
    // The workspace whose view was let go, so that a failure can give it
    // back.
    std::optional<std::string> released_id;
    // Filled by the release steps and read again only if the view has to be given back.
    std::shared_ptr<ReleasedView> released = std::make_shared<ReleasedView>();
    // Null until an archive is settled on, so restore_seams may be called only after that.
    std::shared_ptr<ProgressRelay<backup::RestoreProgress>> progress;
    // An error from the start, so a step that never stored a result cannot be taken for a success.
    Result<backup::RestoreOutcome> outcome = make_error("not run");
    // An import's new workspace, to be appended.
    std::optional<config::AccountProfile> added;
};

// An import into a workspace that exists stops at its release, which the
// UI thread does; the worker then restores into it.
struct ReleaseFirst {
    // Carries the existing workspace's id out of the import. It is thrown and caught inside the
    // same worker function.
    std::string id;
};

backup::RestoreSeams restore_seams(const std::shared_ptr<Restore>& r) {
    backup::RestoreSeams seams;
    // Holds the relay itself, not the Restore record, since this runs on the worker and the
    // relay's report may be called from any thread.
    seams.progress = [progress = r->progress](const backup::RestoreProgress& p) {
        progress->report(p);
    };
    return seams;
}

// The archive's unpacking into workspace `id`, whose view is let go by now,
// on a worker.
Job::Step restore_on_worker(AppContext& ctx, const std::shared_ptr<Restore>& r, std::string id,
                            std::optional<std::string> name) {
    return [&ctx, r, id = std::move(id), name = std::move(name)](const Job::Next& next) {
        // Checked when the step runs, not when it is built, so a refusal by an earlier step still
        // counts.
        if (!r->go) {
            next();
            return;
        }
        on_worker<Result<backup::RestoreOutcome>>(
            ctx,
            [config = ctx.app.config, data = ctx.app.data_dir, id, archive = **r->archive,
             seams = restore_seams(r), name]() mutable -> Result<backup::RestoreOutcome> {
                auto outcome =
                    TRY(backup::restore_workspace(config, data, id, archive, nullptr, seams));
                // An import names the workspace in its banner after the archive; a restore passes
                // no name and keeps the outcome's own.
                if (name) {
                    outcome.name = *name;
                }
                return outcome;
            },
            [r](Result<backup::RestoreOutcome>& outcome) { r->outcome = std::move(outcome); })(
            next);
    };
}

// Adds the release of workspace `id` as a restore asks for it.
void add_restore_release(AppContext& ctx, Job& job, const std::shared_ptr<Restore>& r,
                         const std::string& id) {
    // Noted just before the release steps, so a failure from then on knows which view to bring
    // back.
    job.then_do([r, id] {
        if (r->go) {
            r->released_id = id;
        }
    });
    // A resting workspace gets the pause too, since its files are about to be replaced. The
    // release asks `go` again when its first step runs.
    add_release_steps(ctx, job, id, r->released, true, [r] { return r->go; });
}

// After a failure the workspace's own tree is still in place: its view
// comes back as it was, still signed in, rather than leaving the person
// without a page.
void give_back(AppContext& ctx, const Restore& r) {
    // Without an id the failure came before any release, so no view is missing. If the workspace
    // was already resting, give_view_back leaves it so.
    if (r.released_id) {
        give_view_back(ctx, *r.released_id, *r.released);
    }
}

}  // namespace

// Queues a job of four stages: find or choose the archive, confirm a foreign one, release and
// unpack, then show the result. The id is copied into the steps, as they run after this call;
// `ctx` is held by reference and has to outlive the job.
void cmd_restore_workspace(AppContext& ctx, const std::string& id, bool choose_file) {
    auto r = std::make_shared<Restore>();
    Job job;
    job.then_steps([&ctx, id, choose_file, r] {
        Job ask;
        // Looked up when the job's turn comes, because the workspace may be gone by then. In that
        // case the job ends without a banner.
        const config::AccountProfile* found = find_account(ctx.app, id);
        if (found == nullptr) {
            r->go = false;
            return ask;
        }
        // A copy, so the later steps do not depend on the config's list of accounts staying
        // unchanged.
        r->account = *found;
        const auto folder = backup::effective_backup_folder(r->account, ctx.app.config.settings);
        *r->archive = backup::find_workspace_archive(folder, r->account);
        // The person is asked when that was requested or when the backup folder holds no archive
        // for this workspace; otherwise the found one is used straight away.
        if (choose_file || !*r->archive) {
            ask.then(choose_step(ctx, backup::backup_zip_chooser(folder), r->archive));
        }
        return ask;
    });
    // Whether the person wants an archive made for another workspace
    // restored into this one; yes when the archive names no workspace or
    // this one.
    job.then_steps([&ctx, r] {
        Job ask;
        // Covers a missing workspace as well as a chooser that left no archive.
        if (!r->go || !*r->archive) {
            r->go = false;
            return ask;
        }
        auto metadata = backup::read_archive_metadata(**r->archive);
        // The restore itself says what is wrong with an archive it cannot read.
        if (!metadata || !*metadata || (*metadata)->account_id == r->account.id) {
            return ask;
        }
        // Copied because the step that logs a refusal runs after this function has returned.
        const backup::BackupMetadata meta = **metadata;
        const config::AccountProfile& account = r->account;
        ask.then(
            ask_step(ctx,
                     other_workspace_question(is_vietnamese(ctx.app), shown_text(meta.name),
                                              shown_text(meta.account_id), shown_text(account.name),
                                              shown_text(account.id)),
                     r->yes));
        // Runs after the answer is in. A no clears `go` before any view is released, so the
        // workspace stays as it was.
        ask.then_do([r, meta] {
            if (!*r->yes) {
                r->go = false;
                log::info(log::kBackup, "Not restoring the workspace ", r->account.id,
                          " from an archive of the workspace ", shown_text(meta.account_id),
                          ": the person said no");
            }
        });
        return ask;
    });
    // The release and the unpacking are added only now, since whether they are needed is not known
    // until the answers are in.
    job.then_steps([&ctx, r] {
        Job restore;
        if (!r->go) {
            return restore;
        }
        // The clock starts after the dialogs, so time spent choosing does not use up the delay
        // before progress shows, while the wait for the browser does count.
        r->progress = std::make_shared<ProgressRelay<backup::RestoreProgress>>(
            ctx, ctx.services.clock.now(),
            [name = r->account.name](bool vi, const backup::RestoreProgress& p) {
                return restore_progress_text(vi, name, p);
            });
        // Has to stand before the unpacking step, which replaces files that the view's processes
        // would otherwise still hold.
        add_restore_release(ctx, restore, r, r->account.id);
        restore.then(restore_on_worker(ctx, r, r->account.id, std::nullopt));
        return restore;
    });
    job.then_do([&ctx, id, r] {
        if (!r->go) {
            return;
        }
        auto& restored = r->outcome;
        // Covers both a failed unpacking and one that never stored a result. The view is given
        // back before the banner is pushed.
        if (!restored) {
            log::warning(log::kBackup, "Restoring a workspace failed: ", restored.error());
            give_back(ctx, *r);
            show_banner(ctx, restored.error(), false);
            return;
        }
        log::info(log::kBackup, "Restored ", restored->files, " files and ",
                  restored->cookies.size(), " cookies into the workspace ", id);
        // Set before the view is opened, so the restored workspace is the active one even if its
        // view then fails.
        ctx.app.config.active_account_id = restored->id;
        ctx.save_now();  // the active workspace changed
        // By now the files have been replaced, so the old view and its cookies are not given back
        // here; the banner tells of the failure instead.
        if (Status shown = open_restored(ctx, *restored); !shown.ok()) {
            log::warning(log::kBackup, "The restored workspace's view failed: ", shown.error());
            show_banner(ctx, "Could not restore browser session: " + shown.error(), false);
            return;
        }
        show_banner(ctx,
                    restore_account_text(is_vietnamese(ctx.app), r->account.name, restored->files),
                    true);
    });
    // Nothing above has run yet: the job starts when the queue gets to it.
    job_queue(ctx).enqueue(std::move(job));
}

// Tries the import on a worker first, since only reading the archive tells whether its workspace
// exists. If it does, the try is broken off, the view is released and the same archive is unpacked
// by the restore's steps.
void cmd_import_backup_zip(AppContext& ctx) {
    auto r = std::make_shared<Restore>();
    // Set when the first try met an existing workspace; empty after a finished import and after a
    // failed one.
    auto release_first = std::make_shared<std::optional<std::string>>();
    Job job;
    job.then_steps([&ctx, r] {
        Job ask;
        std::optional<fs::path> start;
        // Without a default backup folder the chooser gets no starting place.
        if (const auto& dir = ctx.app.config.settings.default_backup_dir) {
            start = fs::path(*dir);
        }
        ask.then(choose_step(ctx, backup::backup_zip_chooser(start), r->archive));
        return ask;
    });
    job.then([&ctx, r, release_first](const Job::Next& next) {
        // Leaving the chooser without an archive ends the import quietly.
        r->go = r->archive->has_value();
        if (!r->go) {
            next();
            return;
        }
        // The workspace's name is not known yet, so progress goes by the archive's file name, made
        // valid UTF-8 for the banner.
        const std::string archive_name =
            platform::text::make_valid_utf8((*r->archive)->filename().string());
        r->progress = std::make_shared<ProgressRelay<backup::RestoreProgress>>(
            ctx, ctx.services.clock.now(),
            [archive_name](bool vi, const backup::RestoreProgress& p) {
                return import_progress_text(vi, archive_name, p);
            });
        // The worker fills this instead of the shared Restore record, which is written only when
        // the result is handed over.
        struct Imported {
            Result<backup::RestoreOutcome> outcome = make_error("not run");
            std::optional<config::AccountProfile> added;
            std::optional<std::string> release_first;
        };
        on_worker<Imported>(
            ctx,
            [config = ctx.app.config, data = ctx.app.data_dir, archive = **r->archive,
             seams = restore_seams(r)]() mutable {
                Imported imported;
                // Counted so that an appended account can be recognised: with 3 before and 4
                // after, the last one is the new workspace.
                const size_t before = config.accounts.size();
                try {
                    // The callback cannot release the view itself, as that is the UI thread's
                    // work. Throwing leaves the import at this point, with the workspace's id.
                    imported.outcome = backup::import_workspace(
                        config, data, archive,
                        [](const std::string& id) { throw ReleaseFirst{id}; }, seams);
                } catch (const ReleaseFirst& first) {
                    // The outcome is still the initial "not run" error here; the restore step
                    // later overwrites it with the real result.
                    imported.release_first = first.id;
                    return imported;
                }
                if (imported.outcome && config.accounts.size() > before) {
                    imported.added = config.accounts.back();
                }
                return imported;
            },
            [r, release_first](Imported& imported) {
                // For a broken-off try this stores the error for now. The final step sees it only
                // after the second pass has replaced it.
                r->outcome = std::move(imported.outcome);
                r->added = std::move(imported.added);
                *release_first = std::move(imported.release_first);
            })(next);
    });
    // The archive is of a workspace that exists: its view goes first, then
    // the archive is restored into it, as a restore does.
    job.then_steps([&ctx, r, release_first] {
        Job restore;
        // A finished or failed first try needs no second pass, so an empty job is returned.
        if (!r->go || !*release_first) {
            return restore;
        }
        std::optional<std::string> name;
        // If the metadata cannot be read or is absent, the name stays empty and the restore's own
        // outcome decides what the banner says.
        if (auto metadata = backup::read_archive_metadata(**r->archive); metadata && *metadata) {
            name = (*metadata)->name;
        }
        add_restore_release(ctx, restore, r, **release_first);
        // Uses the same progress relay as the first try, so its delay still counts from there.
        restore.then(restore_on_worker(ctx, r, **release_first, name));
        return restore;
    });
    job.then_do([&ctx, r] {
        if (!r->go) {
            return;
        }
        auto& imported = r->outcome;
        if (!imported) {
            log::warning(log::kBackup, "Importing a backup failed: ", imported.error());
            // Does nothing when the first try failed on its own, since no view had been released
            // then.
            give_back(ctx, *r);
            show_banner(ctx, imported.error(), false);
            return;
        }
        log::info(log::kBackup, "Imported ", imported->files, " files and ",
                  imported->cookies.size(), " cookies into ",
                  imported->created ? "the new" : "the existing", " workspace ", imported->id);
        // The import added the account only to the worker's copy of the config, so it is appended
        // to the live one here. It is registered before open_restored activates it.
        if (imported->created && r->added) {
            ctx.app.config.accounts.push_back(*r->added);
            workspaces::register_workspace(ctx.app.workspaces, imported->id,
                                           ctx.services.clock.now());
        }
        // Applies to an existing workspace as well: the imported one becomes active in both cases.
        ctx.app.config.active_account_id = imported->id;
        ctx.save_now();  // a new workspace, or another active one
        // A view that fails undoes nothing: the account and its files stay, and the banner's
        // wording depends on whether the workspace is new.
        if (Status shown = open_restored(ctx, *imported); !shown.ok()) {
            log::warning(log::kBackup, "The imported workspace's view failed: ", shown.error());
            show_banner(ctx,
                        (imported->created ? "Could not initialize workspace: "
                                           : "Could not restore browser session: ") +
                            shown.error(),
                        false);
            return;
        }
        show_banner(ctx, import_text(is_vietnamese(ctx.app), imported->name, imported->files),
                    true);
    });
    job_queue(ctx).enqueue(std::move(job));
}

}  // namespace lumaret::app
