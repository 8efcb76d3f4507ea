#include "app/downloads.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/attention.h"
#include "app/long_work.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "util/log.h"
#include "workspaces/download_name.h"

namespace lumaret::app {
namespace {

using Kind = platform::DownloadReport::Kind;

constexpr const char* kOpenAction = "open";
constexpr const char* kFolderAction = "folder";

bool ends(Kind kind) {
    return kind == Kind::Finished || kind == Kind::Failed || kind == Kind::Cancelled;
}

void notify_end(AppContext& ctx, const std::string& id, const platform::DownloadReport& report) {
    if (!ctx.toasts || !ctx.toasts->notifier || !ctx.toasts->notifier->available()) {
        return;
    }
    const bool vi = is_vietnamese(ctx.app);
    const DownloadTexts texts = download_notification_texts(
        report.kind, toast_workspace_name(ctx.app, id), report.name, report.reason, vi);
    const bool finished = report.kind == Kind::Finished;
    std::vector<platform::NotificationAction> actions;
    if (finished) {
        actions = {{kOpenAction, vi ? "Mở" : "Open"},
                   {kFolderAction, vi ? "Mở thư mục" : "Show in folder"}};
    }
    ctx.toasts->notifier->show_with_actions(
        id, texts.title, texts.body, std::move(actions),
        [proxy = ctx.proxy, path = report.path, finished](const std::string& tag,
                                                          const std::string& action) {
            proxy.post(events::DownloadNotificationClicked{tag, path, finished, action});
        });
}

bool shown_in_banner(const workspaces::DownloadState& d, platform::Millis now) {
    return now - d.started_at >= kDownloadShownAfter;
}

std::vector<workspaces::DownloadState> shown_downloads(const App& app, platform::Millis now) {
    std::vector<workspaces::DownloadState> out;
    for (const auto& [id, entry] : app.workspaces) {
        for (const auto& [number, d] : entry.downloads) {
            if (shown_in_banner(d, now)) {
                out.push_back(d);
            }
        }
    }
    return out;
}

void show_progress(AppContext& ctx, platform::Millis now) {
    auto& last = ctx.app.download_progress_shown_at;
    if (last && now - *last < kDownloadShownEvery && now >= *last) {
        return;
    }
    const auto shown = shown_downloads(ctx.app, now);
    if (shown.empty()) {
        return;
    }
    last = now;
    push_progress(ctx,
                  sidebar::Banner{download_progress_text(shown, is_vietnamese(ctx.app)), true});
}

}  // namespace

std::string download_progress_text(const std::vector<workspaces::DownloadState>& shown,
                                   bool vietnamese) {
    uint64_t received = 0;
    uint64_t total = 0;
    bool sized = true;
    for (const auto& d : shown) {
        received += d.received;
        sized = sized && d.total.has_value();
        total += d.total.value_or(0);
    }
    std::string what;
    if (shown.size() == 1) {
        what = shown.front().name;
    } else {
        what = std::to_string(shown.size()) + (vietnamese ? " tệp" : " files");
    }
    std::string amount = megabytes_text(received);
    if (sized && total > 0) {
        const uint64_t percent = std::min<uint64_t>(100, received * 100 / total);
        amount += " / " + megabytes_text(total) + " MB (" + std::to_string(percent) + "%)";
    } else {
        amount += " MB";
    }
    return (vietnamese ? "Đang tải " : "Downloading ") + what + ": " + amount;
}

std::string download_end_text(Kind kind, const std::string& file, bool vietnamese) {
    switch (kind) {
        case Kind::Finished:
            return (vietnamese ? "Đã tải xong " : "Downloaded ") + file;
        case Kind::Failed:
            return (vietnamese ? "Tải xuống thất bại: " : "Download failed: ") + file;
        default:
            return (vietnamese ? "Đã hủy tải xuống: " : "Download cancelled: ") + file;
    }
}

DownloadTexts download_notification_texts(Kind kind, const std::string& workspace,
                                          const std::string& file, const std::string& reason,
                                          bool vietnamese) {
    std::string title;
    switch (kind) {
        case Kind::Finished:
            title = vietnamese ? "Đã tải xong" : "Download complete";
            break;
        case Kind::Failed:
            title = vietnamese ? "Tải xuống thất bại" : "Download failed";
            break;
        case Kind::Cancelled:
        default:
            title = vietnamese ? "Đã hủy tải xuống" : "Download cancelled";
            break;
    }
    const std::string name = file.empty() ? (vietnamese ? "Tệp tải xuống" : "Download") : file;
    std::string body = name;
    if (kind == Kind::Failed && !reason.empty()) {
        body += "\n" + reason;
    }
    return DownloadTexts{"[" + workspace + "] " + title, body};
}

void on_download_changed(AppContext& ctx, const events::DownloadChanged& ev) {
    auto it = ctx.app.workspaces.find(ev.id);
    if (it == ctx.app.workspaces.end() || !it->second.view || it->second.view_serial != ev.view) {
        // The view is gone, and it cancelled its downloads as it went.
        log::info(log::kApp, "Dropped a report of a download of a closed view of workspace ",
                  ev.id);
        return;
    }
    auto& entry = it->second;
    const platform::DownloadReport& report = ev.report;
    const platform::Millis now = ctx.services.clock.now();
    auto found = entry.downloads.find(report.download);
    const bool was_shown =
        found != entry.downloads.end() && now - found->second.started_at >= kDownloadShownAfter;
    if (report.kind == Kind::Started) {
        entry.downloads[report.download] =
            workspaces::DownloadState{report.name, report.received, report.total, now};
        return;
    }
    if (report.kind == Kind::Progress) {
        if (found == entry.downloads.end()) {
            return;
        }
        found->second.received = report.received;
        found->second.total = report.total;
        if (was_shown) {
            show_progress(ctx, now);
        }
        return;
    }
    if (!ends(report.kind)) {
        return;
    }
    if (found != entry.downloads.end()) {
        entry.downloads.erase(found);
    }
    if (report.kind == Kind::Finished) {
        log::info(log::kApp, "Download ", report.download, " of workspace ", ev.id,
                  " finished: ", report.path);
    }
    notify_end(ctx, ev.id, report);
    bool changed = false;
    // The last one shown says how it ended; while others run, their
    // progress takes the banner on.
    if (was_shown && shown_downloads(ctx.app, now).empty()) {
        ctx.app.download_progress_shown_at.reset();
        ctx.add_banner(download_end_text(report.kind, report.name, is_vietnamese(ctx.app)),
                       report.kind == Kind::Finished);
        changed = true;
    }
    if (entry.downloads.empty() && entry.rest_after_downloads) {
        workspaces::rest_workspace(ctx.app.workspaces, ev.id);
        changed = true;
    }
    if (changed) {
        push_state(ctx);
    }
}

void on_download_clicked(AppContext& ctx, const events::DownloadNotificationClicked& ev) {
    auto& desktop = ctx.services.desktop;
    if (!ev.finished) {
        // As for a chat notification: the workspace the download was in.
        if (ev.action == platform::kDefaultNotificationAction && ctx.window) {
            show_main_window(*ctx.window);
            switch_workspace(ctx, ev.id);
        }
        return;
    }
    bool started = false;
    if (ev.action == kOpenAction) {
        started = desktop.open_uri(workspaces::file_uri(ev.path));
    } else if (ev.action == kFolderAction || ev.action == platform::kDefaultNotificationAction) {
        started = desktop.open_folder(ev.path.parent_path());
    } else {
        return;
    }
    if (!started) {
        log::warning(log::kApp, "Nothing could open the download ", ev.path, " (", ev.action, ")");
    }
}

}  // namespace lumaret::app
