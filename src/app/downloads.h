#pragma once
// Downloads of the workspaces' views, as the program follows them: the
// registry's bookkeeping, a desktop notification when one ends, the rest
// that waited for it, and what a click on that notification opens.

#include <string>
#include <vector>

#include "app/app.h"
#include "app/events.h"

namespace lumaret::app {

// A download is shown in the sidebar's banner area once it has run this
// long, then at most this often.
inline constexpr platform::Millis kDownloadShownAfter{1000};
inline constexpr platform::Millis kDownloadShownEvery{200};

struct DownloadTexts {
    std::string title;
    std::string body;
};

// The notification of an ended download (Finished, Failed or Cancelled).
DownloadTexts download_notification_texts(platform::DownloadReport::Kind kind,
                                          const std::string& workspace, const std::string& file,
                                          const std::string& reason, bool vietnamese);

// The banner line of the downloads under way: one by its name, several
// summed up. "5.5 / 20.0 MB (27%)", or only "5.5 MB" without a known size.
std::string download_progress_text(const std::vector<workspaces::DownloadState>& shown,
                                   bool vietnamese);
// The banner line once a shown download ended.
std::string download_end_text(platform::DownloadReport::Kind kind, const std::string& file,
                              bool vietnamese);

void on_download_changed(AppContext& ctx, const events::DownloadChanged& ev);
void on_download_clicked(AppContext& ctx, const events::DownloadNotificationClicked& ev);

}  // namespace lumaret::app
