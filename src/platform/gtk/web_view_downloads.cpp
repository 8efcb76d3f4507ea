/*
 * Follows each download of one web context from the engine's signals to reports for the view's
 * callbacks. A started download gets a heap entry whose address is the data of its signal
 * handlers; the entry then goes through choosing a destination, receiving data, and either failing
 * or finishing. Names handed out are held in a set shared by all views until the download ends. A
 * single timer per object fails downloads that have gone quiet, without asking the engine. Since a
 * report may destroy the object, code that has reported touches no member again unless the report
 * returned true.
 */
#include "platform/gtk/web_view_downloads.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "util/log.h"
#include "workspaces/download_name.h"

namespace lumaret::platform {
namespace {

using Kind = DownloadReport::Kind;

// The engine writes here while it downloads and renames it when done.
constexpr const char* kEnginePartialSuffix = ".wkdownload";

// Destinations handed out and not yet complete, of every view: two
// downloads of one name at once must not get the same file.
std::set<std::filesystem::path>& reserved() {
    // Filled when on_decide settles a name and emptied through release(), so an entry covers the
    // time in which the final file may not exist on disk yet.
    static std::set<std::filesystem::path> paths;
    return paths;
}

// Errors other than a missing path give a type that is not not_found, so the answer is true and
// the name is passed over.
bool occupied(const std::filesystem::path& path) {
    std::error_code ec;
    // A dangling link is taken too, and so is what cannot be looked at.
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
}

std::optional<uint64_t> expected_size(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    const guint64 length =
        response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
    // Zero stands for an unknown size, whether there is no response or no stated length.
    // on_received divides by the value returned here, so it must never be zero.
    if (length == 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(length);
}

// The engine's partial file, and the empty file it holds the final name
// with. A file of that name with content is not the engine's to lose.
void remove_partial_files(const std::filesystem::path& destination) {
    // Empty means that no destination was decided, so nothing was written under a name of ours.
    if (destination.empty()) {
        return;
    }
    std::error_code ec;
    for (const auto& partial : partial_download_files(destination)) {
        std::filesystem::remove(partial, ec);
    }
    // The status is that of the path itself, so a symbolic link is not a regular file here and
    // stays. The error code is tested after file_size, whose result means nothing when it fails.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(destination, ec)) &&
        std::filesystem::file_size(destination, ec) == 0 && !ec) {
        std::filesystem::remove(destination, ec);
    }
}

}  // namespace

std::filesystem::path default_download_folder() {
    if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
        return xdg;
    }
    return g_get_home_dir();
}

std::vector<std::filesystem::path> partial_download_files(
    const std::filesystem::path& destination) {
    std::filesystem::path partial = destination;
    // Appends to the file name without a separator: "/d/a.pdf" becomes "/d/a.pdf.wkdownload", in
    // the same folder.
    partial += kEnginePartialSuffix;
    return {partial};
}

ViewDownloads::ViewDownloads(WebKitWebContext* context, std::filesystem::path folder,
                             std::chrono::milliseconds stall_timeout,
                             std::shared_ptr<const WebViewCallbacks> callbacks)
    : folder_(std::move(folder)),
      stall_timeout_(stall_timeout),
      callbacks_(std::move(callbacks)),
      started_(context, "download-started", G_CALLBACK(on_started), this) {}

// May run inside a report that is still on the stack. Invalidating the weak pointers first makes
// that report() return false, and its callers then leave this object alone.
ViewDownloads::~ViewDownloads() {
    weak_factory_.invalidate_weak_ptrs();
    started_.disconnect();
    if (stall_timer_ != 0) {
        g_source_remove(stall_timer_);
    }
    auto running = std::move(running_);
    for (auto& [download, entry] : running) {
        (void)download;
        // The handlers hold a raw pointer to this entry, so they are disconnected before it is
        // freed. An entry that has ended was already cleaned up and released by fail().
        entry->signals.clear();
        if (entry->ended) {
            continue;
        }
        // Not cancelled through the engine, which crashes on a download
        // whose network process is gone: that process ends with the
        // view's profile, and the download with it.
        remove_partial_files(entry->destination);
        if (!entry->destination.empty()) {
            log::info(log::kPlatform, "Download ", entry->number,
                      " was cancelled: its view was closed");
        }
        release(*entry);
    }
}

std::filesystem::path ViewDownloads::folder() const {
    return folder_.empty() ? default_download_folder() : folder_;
}

DownloadReport ViewDownloads::report_of(const Running& running, DownloadReport::Kind kind) const {
    DownloadReport out;
    out.kind = kind;
    out.download = running.number;
    out.name = running.name;
    out.path = running.destination;
    out.received = webkit_download_get_received_data_length(running.download.get());
    out.total = expected_size(running.download.get());
    return out;
}

// Local copies of the callbacks and the weak pointer outlive this object, so the function being
// called is not freed under itself and the result can still be read if it destroyed us.
bool ViewDownloads::report(const DownloadReport& report) {
    const auto callbacks = callbacks_;
    const auto weak_self = weak_factory_.get_weak_ptr();
    if (callbacks->download) {
        callbacks->download(report);
    }
    return static_cast<bool>(weak_self);
}

// Done once per entry, by whichever of fail(), on_finished or the destructor ends it. A second
// call could drop the reservation of a later download with the same path.
void ViewDownloads::release(Running& running) {
    if (!running.destination.empty()) {
        reserved().erase(running.destination);
    }
}

void ViewDownloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<ViewDownloads*>(data);
    auto entry = std::make_unique<Running>();
    entry->owner = self;
    entry->number = self->next_number_++;
    entry->download = GObjectPtr<WebKitDownload>::ref(download);
    // The name is chosen unused; whatever appears there meanwhile is
    // never replaced.
    webkit_download_set_allow_overwrite(download, FALSE);
    // Moving the unique_ptr into the map leaves the entry where it is, so this pointer stays good
    // as handler data until the entry is erased.
    Running* running = entry.get();
    entry->signals.emplace_back(download, "decide-destination", G_CALLBACK(on_decide), running);
    entry->signals.emplace_back(download, "received-data", G_CALLBACK(on_received), running);
    entry->signals.emplace_back(download, "failed", G_CALLBACK(on_failed), running);
    entry->signals.emplace_back(download, "finished", G_CALLBACK(on_finished), running);
    self->running_[download] = std::move(entry);
}

gboolean ViewDownloads::on_decide(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* running = static_cast<Running*>(data);
    const std::filesystem::path folder = running->owner->folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        // Set before the cancel, because on_failed reads it to tell a refusal by the program from
        // a cancel by the user.
        running->refusal =
            "the download folder " + folder.string() + " cannot be created: " + ec.message();
        webkit_download_cancel(download);
        return TRUE;
    }
    const std::string wanted =
        workspaces::safe_download_name(suggested != nullptr ? suggested : "");
    const auto name = workspaces::unique_download_name(wanted, [&](const std::string& candidate) {
        const std::filesystem::path path = folder / candidate;
        // A candidate is taken if another download holds it, if it exists, or if its partial file
        // does: a leftover "a.pdf.wkdownload" rules out "a.pdf" as well.
        if (reserved().count(path) != 0 || occupied(path)) {
            return true;
        }
        for (const auto& partial : partial_download_files(path)) {
            if (occupied(partial)) {
                return true;
            }
        }
        return false;
    });
    if (!name) {
        running->refusal = "every copy of its name is taken in " + folder.string();
        webkit_download_cancel(download);
        return TRUE;
    }
    const std::filesystem::path destination = folder / *name;
    // Gives null for a path that is not absolute, among others, so such a folder ends in a
    // refusal. The string is ours to free.
    gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        running->refusal = "its destination cannot be named";
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri);
    g_free(uri);
    // A non-empty destination marks the download as decided: on_received and the stall check skip
    // it until then. The stall clock starts here too, not at the first data. The report comes
    // last, as it may free this entry.
    running->destination = destination;
    running->name = *name;
    running->last_data_us = g_get_monotonic_time();
    reserved().insert(destination);
    running->owner->watch_stalls();
    running->owner->report(running->owner->report_of(*running, DownloadReport::Kind::Started));
    return TRUE;
}

void ViewDownloads::on_received(WebKitDownload* download, guint64, gpointer data) {
    auto* running = static_cast<Running*>(data);
    if (running->destination.empty() || running->ended) {
        return;
    }
    // Runs for every few KiB that arrive: nothing here but what decides
    // whether a report is due. At most a hundred reports for a file of
    // known size, one per MiB else.
    running->last_data_us = g_get_monotonic_time();
    const uint64_t received = webkit_download_get_received_data_length(download);
    if (const auto total = expected_size(download)) {
        // Whole percent, rounded down: with 2000 bytes expected, 650 received give 32, and 659
        // still give 32 and no report. The cap holds the value at 100 if more arrives than was
        // announced.
        const int percent = static_cast<int>(std::min<uint64_t>(100, received * 100 / *total));
        if (percent <= running->reported_percent) {
            return;
        }
        running->reported_percent = percent;
    } else {
        // Whole MiB: 3,500,000 bytes give 3. The count starts at 0, so nothing is reported below
        // the first full MiB, and a jump over several makes one report.
        const uint64_t mib = received >> 20;
        if (mib <= running->reported_mib) {
            return;
        }
        running->reported_mib = mib;
    }
    running->owner->report(running->owner->report_of(*running, DownloadReport::Kind::Progress));
}

gboolean ViewDownloads::on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* running = static_cast<Running*>(data);
    if (running->ended) {
        return TRUE;
    }
    const bool by_user =
        error != nullptr &&
        g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
    // A cancel made by on_decide reaches this handler as a cancel by the user as well. The stored
    // refusal turns it into a failure and supplies its reason.
    const Kind kind = by_user && running->refusal.empty() ? Kind::Cancelled : Kind::Failed;
    std::string reason = !running->refusal.empty()                       ? running->refusal
                         : error != nullptr && error->message != nullptr ? error->message
                                                                         : "unknown error";
    running->owner->fail(*running, kind, std::move(reason));
    return TRUE;  // the engine shows nothing of its own
}

bool ViewDownloads::fail(Running& running, Kind kind, std::string reason) {
    // Set first, so that signals the engine still sends for this download are ignored. The entry
    // itself stays in the map until "finished" arrives or the owner goes, since the handlers still
    // point to it.
    running.ended = true;
    DownloadReport out = report_of(running, kind);
    out.reason = std::move(reason);
    // The engine removes its partial files itself, unless the process
    // writing them went away.
    remove_partial_files(running.destination);
    release(running);
    if (kind == Kind::Failed) {
        log::warning(log::kPlatform, "Download ", running.number, " failed: ", out.reason);
    }
    return report(out);
}

void ViewDownloads::watch_stalls() {
    if (stall_timer_ != 0) {
        return;
    }
    // One timer serves all downloads and checks four times per timeout: with 60 s it runs every 15
    // s, so a stall is noticed after 60 to about 75 s. The floor of 10 ms keeps a tiny timeout
    // from spinning the main loop.
    const auto period = std::max<int64_t>(stall_timeout_.count() / 4, 10);
    stall_timer_ = g_timeout_add(static_cast<guint>(period), on_stall_check, this);
}

gboolean ViewDownloads::on_stall_check(gpointer data) {
    auto* self = static_cast<ViewDownloads*>(data);
    const int64_t now = g_get_monotonic_time();
    const int64_t limit_us = static_cast<int64_t>(self->stall_timeout_.count()) * 1000;
    // Collected first and failed afterwards, because each failure runs a callback that may destroy
    // this object and the map being walked.
    std::vector<Running*> stalled;
    bool waiting = false;
    for (auto& [download, running] : self->running_) {
        if (running->ended || running->destination.empty()) {
            continue;
        }
        if (now - running->last_data_us >= limit_us) {
            stalled.push_back(running.get());
        } else {
            waiting = true;
        }
    }
    if (!waiting) {
        // Cleared before the reports, as this source ends with this call. watch_stalls starts a
        // new timer only when the id is 0, and the destructor must not remove a source that is
        // already going away.
        self->stall_timer_ = 0;
    }
    const auto weak_self = self->weak_factory_.get_weak_ptr();
    for (Running* running : stalled) {
        // Ended here, without the engine: a cancel of a download whose
        // network process is gone crashes it. Whatever it still does with
        // the download is ignored from now on.
        const auto ms = self->stall_timeout_.count();
        // Whole seconds are written as such: 30000 gives "30 s", 1500 gives "1500 ms".
        const std::string reason =
            "nothing arrived for " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
        if (!self->fail(*running, Kind::Failed, reason)) {
            return G_SOURCE_REMOVE;  // destroyed, and its timer with it
        }
    }
    return waiting && weak_self ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void ViewDownloads::on_finished(WebKitDownload* download, gpointer data) {
    auto* running = static_cast<Running*>(data);
    ViewDownloads* self = running->owner;
    // "finished" follows "failed" too.
    const bool failed = running->ended;
    running->ended = true;
    std::unique_ptr<Running> done;
    if (auto it = self->running_.find(download); it != self->running_.end()) {
        // Taken out of the map before the report, so the entry lives to the end of this function
        // even if the callback destroys the owner.
        done = std::move(it->second);
        self->running_.erase(it);
    }
    if (failed || !done) {
        return;
    }
    // From here the finished file itself keeps the name from being chosen again.
    self->release(*done);
    self->report(self->report_of(*done, DownloadReport::Kind::Finished));
}

}  // namespace lumaret::platform
