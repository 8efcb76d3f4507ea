#pragma once
// Downloads of the workspaces' views, as the program follows them: the
// registry's bookkeeping, a desktop notification when one ends, the rest
// that waited for it, and what a click on that notification opens.

#include <string>

#include "app/app.h"
#include "app/events.h"

namespace lumaret::app {

// A download is shown in the sidebar once it has run this long.
inline constexpr platform::Millis kDownloadShownAfter{1000};

struct DownloadTexts {
    std::string title;
    std::string body;
};

// The notification of an ended download (Finished, Failed or Cancelled).
DownloadTexts download_notification_texts(platform::DownloadReport::Kind kind,
                                          const std::string& workspace, const std::string& file,
                                          const std::string& reason, bool vietnamese);

void on_download_changed(AppContext& ctx, const events::DownloadChanged& ev);
void on_download_clicked(AppContext& ctx, const events::DownloadNotificationClicked& ev);

}  // namespace lumaret::app
