/*
 * Builds jobs out of small steps that archive one workspace or all of them, and turns their
 * outcomes into banner texts. A single backup looks the workspace up, releases its view, writes
 * the archive on a worker, records the time and, if asked, gives the view back; the run over all
 * workspaces nests that sequence once for each one it does not skip. Steps run long after the
 * function that added them has returned, so they share their state through shared pointers and
 * find accounts again by id. The AppContext is captured by reference and must outlive the queued
 * jobs. Failures at quit go through a small JSON note, which the next start reads, removes and
 * tells of.
 */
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
#include "sidebar/page_calls.h"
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
        // One dot at most is cut: ".example.org" becomes "example.org", and "example.org" stays as
        // it is.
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

// The stages are tied together by `one->go`. The first stage either fills `one` and sets it, or
// writes the reason to `outcome` and leaves it false; the later stages then pass without doing
// anything, so the error reaches the caller untouched.
void add_backup_steps(AppContext& ctx, Job& job, std::string id, bool reopen,
                      std::shared_ptr<Result<backup::BackupResult>> outcome) {
    // What the steps of one backup hand to each other. `released` receives what the release steps
    // take from the view; the archive step reads its cookies and the last step uses it to bring
    // the view back.
    struct One {
        bool go = false;
        config::AccountProfile account;
        platform::Millis started{0};
        std::filesystem::path folder;
        std::shared_ptr<ReleasedView> released = std::make_shared<ReleasedView>();
    };
    auto one = std::make_shared<One>();
    job.then_do([&ctx, id, one, outcome] {
        auto& app = ctx.app;
        const config::AccountProfile* found = find_account(app, id);
        if (found == nullptr) {
            *outcome = make_error("Workspace not found");
            return;
        }
        // A copy, because later steps run after waits in which the account list may change and a
        // pointer into it would no longer hold.
        one->account = *found;
        one->started = ctx.services.clock.now();
        auto folder = backup::effective_backup_folder(one->account, app.config.settings);
        if (!folder) {
            *outcome = make_error(backup::no_backup_folder_message(is_vietnamese(app)));
            return;
        }
        one->folder = *folder;
        // Set last, once the account and the folder are both known, so a later step that sees it
        // true can use everything in `one`.
        one->go = true;
    });
    // The pause stays where the view is made again; at quit none is.
    add_release_steps(
        ctx, job, id, one->released, false, [one] { return one->go; }, reopen);
    job.then([&ctx, one, outcome](const Job::Next& next) {
        if (!one->go) {
            // A step has to call `next` itself, or the job would stand still here and hold up
            // those queued behind it.
            next();
            return;
        }
        backup::BackupJob work;
        work.account = one->account;
        work.backup_folder = one->folder;
        work.profile_dir = config::profile_dir(ctx.app.data_dir, one->account);
        // Read only now: the cookies are there once the release steps before this one have run.
        work.cookies = saved_cookies(one->released->cookies);
        work.backed_up_at = backup::backup_time_stamp(std::time(nullptr));
        // Shared with the progress callback, which keeps the relay alive for as long as the work
        // holds it. The name is copied in, so the text does not depend on the account list.
        auto relay = std::make_shared<ProgressRelay<backup::ArchiveProgress>>(
            ctx, one->started,
            [name = one->account.name](bool vi, const backup::ArchiveProgress& p) {
                return backup_progress_text(vi, name, p);
            });
        work.compress.progress = [relay](const backup::ArchiveProgress& p) { relay->report(p); };
        // on_worker returns a step, which is run on the spot with this step's own `next`. The work
        // moves into the closure, so the worker reads its own copies of the account, paths and
        // cookies, and the result is moved into `outcome` before the last step looks at it.
        on_worker<Result<backup::BackupResult>>(
            ctx, [work = std::move(work)] { return backup::write_workspace_backup(work); },
            [outcome](Result<backup::BackupResult>& written) { *outcome = std::move(written); })(
            next);
    });
    job.then_do([&ctx, id, reopen, one, outcome] {
        if (!one->go) {
            return;
        }
        if (*outcome) {
            // Looked up again by id, since the workspace may have been deleted while its archive
            // was being written; there is then no entry to put the time on.
            if (auto* stored = find_account(ctx.app, id)) {
                stored->last_backup_at = (*outcome)->backed_up_at;
                ctx.save_now();  // last_backup_at is written at once
            }
        }
        // Outside the success branch on purpose: a view that was closed for the backup also comes
        // back when writing the archive failed.
        if (reopen) {
            give_view_back(ctx, id, *one->released);
        }
    });
}

// The inner job gets three entries for each workspace: decide whether to skip it, back it up,
// count the outcome. A failure is only recorded, so the next workspace still gets its turn. With
// three workspaces, one lacking a folder and one failing, the result is succeeded 1, skipped 1 and
// one entry in `failures`.
void add_backup_all_steps(AppContext& ctx, Job& job, bool reopen,
                          std::shared_ptr<BackupAllResult> result) {
    // The workspaces as they are when the job gets to them.
    job.then_steps([&ctx, reopen, result] {
        Job all;
        for (const auto& a : ctx.app.config.accounts) {
            // One workspace's state across its three entries. `written` starts as an error, so it
            // can be read as a result even if no step has replaced it.
            struct Turn {
                bool skipped = false;
                std::string name;
                std::shared_ptr<Result<backup::BackupResult>> written =
                    std::make_shared<Result<backup::BackupResult>>(make_error("not run"));
            };
            auto turn = std::make_shared<Turn>();
            // Copied out of the list: the steps below run after the loop is over, when `a` no
            // longer refers to anything they may use.
            const std::string id = a.id;
            all.then_do([&ctx, id, turn, result] {
                const auto* account = find_account(ctx.app, id);
                if (account == nullptr ||
                    !backup::effective_backup_folder(*account, ctx.app.config.settings)) {
                    turn->skipped = true;
                    // Counted apart from the failures: a skipped workspace never sets
                    // `first_error`.
                    ++result->skipped;
                    return;
                }
                // Noted before the backup, so that a failure can still be told by name if the
                // account goes meanwhile.
                turn->name = account->name;
            });
            // A skipped one is not looked at again: its own steps would
            // find nothing to do or a folder that came meanwhile.
            all.then_steps([&ctx, id, reopen, turn] {
                Job own;
                if (!turn->skipped) {
                    add_backup_steps(ctx, own, id, reopen, turn->written);
                }
                return own;
            });
            all.then_do([id, turn, result] {
                if (turn->skipped) {
                    return;
                }
                if (*turn->written) {
                    ++result->succeeded;
                    return;
                }
                const std::string& error = turn->written->error();
                // The banner names only the first.
                log::warning(log::kBackup, "Could not back up the workspace ", id, ": ", error);
                // Later errors do not replace it; they are found in `failures`, which keeps them
                // all in the order of the turns.
                if (!result->first_error) {
                    result->first_error = error;
                }
                result->failures.push_back({id, turn->name, error});
            });
        }
        return all;
    });
    // An active workspace without a view (one that could not be made before)
    // is tried again, as a switch to it would.
    job.then_do([&ctx, reopen] {
        auto& app = ctx.app;
        // Without `reopen` the views are meant to stay closed, so none is made here either.
        if (!reopen || !app.config.active_account_id) {
            return;
        }
        const std::string active = *app.config.active_account_id;
        auto entry = app.workspaces.find(active);
        // An entry with a view needs nothing more. Only one that is registered and has a null view
        // is activated again.
        if (entry != app.workspaces.end() && !entry->second.view) {
            const auto& s = app.config.settings;
            auto env = ctx.view_env();
            auto shown = workspaces::activate_workspace(app.workspaces, env, app.data_dir,
                                                        app.config.accounts, active,
                                                        {.rect = workspace_rect(app, *ctx.window),
                                                         .modal_open = app.modal_open,
                                                         .shortcuts_enabled = s.shortcuts_enabled});
            if (!shown) {
                report_view_failure(ctx, active, shown.error());
            }
        }
    });
}

namespace {

// A note of ours, small; anything larger is not one.
constexpr std::uintmax_t kMaxQuitNoteBytes = 256 * 1024;

fs::path quit_failures_file(const App& app) {
    return app.data_dir / kQuitBackupFailuresFile;
}

// Writes an object whose "failures" array holds the id, name and error of each entry, the shape
// parse_quit_failures reads back.
void keep_quit_failures(const App& app, const std::vector<BackupFailure>& failures) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : failures) {
        list.push_back({{"id", f.id}, {"name", f.name}, {"error", f.error}});
    }
    // Names and errors may hold bytes that are not UTF-8. The library's default handler would
    // throw on them; `replace` puts a replacement character there, so the note can be written
    // whatever the texts contain.
    const std::string text = nlohmann::json{{"failures", list}}.dump(
        2, ' ', false, nlohmann::json::error_handler_t::replace);
    AtomicWriteOptions options;
    options.temp_name = std::string(kQuitBackupFailuresFile) + ".tmp";
    // Mode 0600 leaves the note to its owner alone. A failed write is only logged, so the steps
    // after it, and with them the quit, still go on.
    if (Status kept = write_file_atomically(quit_failures_file(app), text, 0600, options); !kept) {
        log::warning(log::kBackup,
                     "Could not keep the failed backups for the next start: ", kept.error());
    }
}

// All or nothing: one entry without its three string fields makes the whole text count as
// unreadable. An empty array is valid and gives an empty list, which the caller treats differently
// from nullopt.
std::optional<std::vector<BackupFailure>> parse_quit_failures(const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value; that is not an object,
    // so the check below refuses it.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("failures") || !parsed["failures"].is_array()) {
        return std::nullopt;
    }
    std::vector<BackupFailure> out;
    for (const auto& f : parsed["failures"]) {
        const auto text_of = [&f](const char* key) -> std::optional<std::string> {
            // The order matters: indexing a const JSON object by a key it lacks is undefined, so
            // the key must be known to be there before `f[key]`.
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

// The backup runs with `reopen` false, so views stay closed. `then` is added as the last step and
// runs whether or not workspaces failed, after the failures have been written down.
void backup_at_quit(AppContext& ctx, std::function<void()> then) {
    Job job;
    auto result = std::make_shared<BackupAllResult>();
    add_backup_all_steps(ctx, job, false, result);
    job.then_do([&ctx, result] {
        if (result->failures.empty()) {
            log::info(log::kBackup, "Backed up ", result->succeeded, " workspaces at quit (",
                      result->skipped, " without a backup folder)");
            return;
        }
        log::warning(log::kBackup, "The backup at quit failed for ", result->failures.size(),
                     " workspaces (", result->succeeded, " backed up, ", result->skipped,
                     " without a backup folder); the next start tells of it");
        keep_quit_failures(ctx.app, result->failures);
    });
    // An empty std::function would throw when called, so it is left out of the job.
    if (then) {
        job.then_do(std::move(then));
    }
    job_queue(ctx).enqueue(std::move(job));
}

// The note is read first, removed next and judged last, so one that cannot be parsed is removed
// too and does not turn up at every start.
void tell_of_failed_quit_backup(AppContext& ctx) {
    const fs::path file = quit_failures_file(ctx.app);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) {
        return;  // nothing kept, the usual case
    }
    std::optional<std::vector<BackupFailure>> failures;
    // Checked before reading, so an oversized file is never loaded. The limit is 262144 bytes,
    // that size included; above it `failures` stays empty and the file is logged as ignored.
    if (size <= kMaxQuitNoteBytes) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        failures = parse_quit_failures(text);
    }
    // Told once, whatever it held.
    if (!fs::remove(file, ec) && ec) {
        // fs::remove also returns false, with no error code, when the file had already gone; that
        // is not worth a warning.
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

// One failure gives: The backup when the program last quit failed for "A": disk full. Two give a
// count and a list: failed for 2 workspaces: "A": disk full; "B": no access.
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

// With 120 files, 8 cookies and 2 skipped files the English text is: Backed up "Work" (120 files,
// 8 items) (2 busy files skipped). The last bracket is left out when nothing was skipped.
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

// The cases are tried in order. An error wins even when other workspaces succeeded, and the banner
// is then marked as not successful. `tray` words the Vietnamese error differently and turns off
// the "no folder configured" text, so a tray run that skipped all 3 workspaces says: Backed up 0
// workspaces (3 skipped).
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
    // Errors were dealt with above, so zero here means that no workspace was tried: all were
    // skipped or the list is empty.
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

// The unit is written once, after the total, so both megabyte figures must come from the same
// helper.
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

// Calls `next` at once when no chooser can be shown, otherwise from the chooser's callback. That
// callback holds `answer` and `next` by value, because this step has long returned when the person
// answers.
Job::Step choose_step(AppContext& ctx, platform::ChooserSpec spec,
                      std::shared_ptr<std::optional<std::filesystem::path>> answer) {
    return [&ctx, spec = std::move(spec), answer](const Job::Next& next) {
        // Cleared first, so that an old value in the shared holder is not taken for this chooser's
        // answer.
        answer->reset();
        if (ctx.dialogs == nullptr || !ctx.window) {
            next();
            return;
        }
        // The person takes as long as they like: the answer comes as a loop
        // task of its own, whenever it does.
        ctx.dialogs->choose(*ctx.window, spec,
                            [answer, next](std::optional<std::filesystem::path> path) {
                                *answer = std::move(path);
                                next();
                            });
    };
}

Job::Step ask_step(AppContext& ctx, platform::QuestionSpec spec, std::shared_ptr<bool> yes) {
    return [&ctx, spec = std::move(spec), yes](const Job::Next& next) {
        *yes = false;
        // `next` still has to run here, or the job would wait for an answer nobody can give; the
        // answer stays no.
        if (ctx.dialogs == nullptr || !ctx.window) {
            next();
            return;
        }
        ctx.dialogs->ask(*ctx.window, spec, [yes, next](bool answer) {
            *yes = answer;
            next();
        });
    };
}

namespace {

// `setter` is the page function that receives the path; it is the only difference between the two
// browse commands.
void pick_folder_into_page(AppContext& ctx, const sidebar::PageFunction<std::string_view>& setter) {
    Job job;
    auto chosen = std::make_shared<std::optional<std::filesystem::path>>();
    // The chooser starts where the setting is when the job gets to it.
    job.then_steps([&ctx, chosen] {
        Job ask;
        ask.then(choose_step(
            ctx, backup::backup_folder_chooser(ctx.app.config.settings.default_backup_dir),
            chosen));
        return ask;
    });
    job.then_do([&ctx, setter, chosen] {
        // Nothing chosen leaves the page's field as it is, and the sidebar is checked now because
        // it may have gone while the chooser was open.
        if (!*chosen || !ctx.sidebar) {
            return;
        }
        ctx.sidebar->run_script(sidebar::page_call(setter, (*chosen)->string()));
    });
    job_queue(ctx).enqueue(std::move(job));
}

}  // namespace

void cmd_pick_default_backup_dir(AppContext& ctx) {
    pick_folder_into_page(ctx, sidebar::kSetDefaultBackupDir);
}

// This chooser also starts at the default backup folder, since the helper is not told which
// workspace the form is editing.
void cmd_pick_workspace_backup_dir(AppContext& ctx) {
    pick_folder_into_page(ctx, sidebar::kSetAccountBackupDir);
}

// The name is noted before the backup, so the toast can still use it if the workspace goes
// meanwhile. A success is told with that name and its counts; a failure shows the error text
// alone.
void cmd_backup_workspace(AppContext& ctx, const std::string& id) {
    Job job;
    auto name = std::make_shared<std::string>();
    auto written = std::make_shared<Result<backup::BackupResult>>(make_error("not run"));
    job.then_do([&ctx, id, name] {
        const auto* account = find_account(ctx.app, id);
        *name = account ? account->name : "Workspace";
    });
    add_backup_steps(ctx, job, id, true, written);
    job.then_do([&ctx, name, written] {
        bool vi = is_vietnamese(ctx.app);
        if (*written) {
            ctx.app.backup_toast = Banner{backup_account_text(vi, *name, **written), true};
        } else {
            ctx.app.backup_toast = Banner{written->error(), false};
        }
        push_state(ctx);
    });
    job_queue(ctx).enqueue(std::move(job));
}

namespace {

// The button and the tray run the same job and differ only in `banner`. The language is asked for
// when the job ends, so a change made during a long backup counts.
void back_up_all(AppContext& ctx, sidebar::Banner (*banner)(bool, const BackupAllResult&)) {
    Job job;
    auto result = std::make_shared<BackupAllResult>();
    add_backup_all_steps(ctx, job, true, result);
    job.then_do([&ctx, result, banner] {
        ctx.app.backup_toast = banner(is_vietnamese(ctx.app), *result);
        push_state(ctx);
    });
    job_queue(ctx).enqueue(std::move(job));
}

}  // namespace

void cmd_backup_all(AppContext& ctx) {
    back_up_all(ctx, backup_all_banner);
}

void tray_backup(AppContext& ctx) {
    back_up_all(ctx, tray_backup_banner);
}

}  // namespace lumaret::app
