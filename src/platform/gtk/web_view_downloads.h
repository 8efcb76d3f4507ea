#pragma once
// A view's downloads on WebKitGTK: every download its profile's web context
// starts is saved under a safe, unused name in the download folder, through
// the engine's own partial file (never over an existing file), and reported.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/web_view.h"
#include "util/weak_ptr.h"

namespace lumaret::platform {

// The user's download folder, else the home folder.
std::filesystem::path default_download_folder();

// The files a download in progress towards `destination` may have written.
std::vector<std::filesystem::path> partial_download_files(const std::filesystem::path& destination);

class ViewDownloads {
  public:
    // `callbacks` may destroy the owner of this object from inside a report.
    ViewDownloads(WebKitWebContext* context, std::filesystem::path folder,
                  std::chrono::milliseconds stall_timeout,
                  std::shared_ptr<const WebViewCallbacks> callbacks);
    // Cancels what is still running, without a report, and removes its
    // partial files.
    ~ViewDownloads();
    ViewDownloads(const ViewDownloads&) = delete;
    ViewDownloads& operator=(const ViewDownloads&) = delete;

  private:
    struct Running {
        ViewDownloads* owner = nullptr;
        uint64_t number = 0;
        GObjectPtr<WebKitDownload> download;
        std::vector<SignalConnection> signals;
        std::filesystem::path destination;  // empty until decided
        std::string name;
        std::string refusal;       // why the program stopped it, if it did
        int64_t last_data_us = 0;  // monotonic
        int reported_percent = -1;
        uint64_t reported_mib = 0;
        bool ended = false;
    };

    static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean on_decide(WebKitDownload* download, gchar* suggested, gpointer running);
    static void on_received(WebKitDownload* download, guint64 length, gpointer running);
    static gboolean on_failed(WebKitDownload* download, GError* error, gpointer running);
    static void on_finished(WebKitDownload* download, gpointer running);

    // Fails a download for `reason` without the engine's word: cleans up
    // and reports. False when the report destroyed this object.
    bool fail(Running& running, DownloadReport::Kind kind, std::string reason);
    static gboolean on_stall_check(gpointer self);
    void watch_stalls();

    DownloadReport report_of(const Running& running, DownloadReport::Kind kind) const;
    // False when the report destroyed this object.
    bool report(const DownloadReport& report);
    void release(Running& running);
    std::filesystem::path folder() const;

    std::filesystem::path folder_;
    std::chrono::milliseconds stall_timeout_;
    guint stall_timer_ = 0;  // runs while a download does
    std::shared_ptr<const WebViewCallbacks> callbacks_;
    SignalConnection started_;
    uint64_t next_number_ = 1;
    std::map<WebKitDownload*, std::unique_ptr<Running>> running_;
    WeakPtrFactory<ViewDownloads> weak_factory_{this};  // last
};

}  // namespace lumaret::platform
