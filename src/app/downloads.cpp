#include "app/downloads.h"

#include <utility>
#include <vector>

#include "app/attention.h"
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

}  // namespace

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
            push_state(ctx);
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
    bool changed = was_shown;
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
