#pragma once
// Long work on the UI thread (backups, restores, imports): it runs to its
// end before the next event, but the window keeps drawing, the banner area
// shows how far it got, and a workspace's files are touched only once its
// browser processes have let go of them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/clock.h"
#include "platform/web_view.h"

namespace lumaret::app {

// Bound of the wait for a view's cookie export.
inline constexpr platform::Millis kCookieExportTimeout{10'000};

// Bound of the wait for a rested view's browser processes to end; the wait
// is never shorter than kViewReleasePause (app/commands.h).
inline constexpr platform::Millis kProcessExitTimeout{5'000};
// Progress shows once the work has run this long, then at most this often.
inline constexpr platform::Millis kProgressDelay{500};
inline constexpr platform::Millis kProgressPeriod{200};

// Puts the workspace to rest and waits, bounded, until the browser
// processes behind its view no longer hold its profile, with the window
// painting meanwhile. Never waits less than kViewReleasePause, also for a
// workspace that had no view; without `pause_after_release`, a view whose
// release was seen is not waited for any longer (the quit, which makes no
// view again).
void rest_and_wait_for_release(AppContext& ctx, const std::string& id,
                               bool pause_after_release = true);

// A workspace's view as it was before long work let it go.
struct ReleasedView {
    bool was_live = false;
    platform::Millis last_used_at{0};
    std::optional<platform::Millis> wake_deadline;
    // Every cookie the view had. Session cookies live only in its web
    // process: a view made without them is signed out of whatever they
    // kept it signed in to.
    std::vector<platform::ViewCookie> cookies;
};

// Every cookie of the view's browser data, waiting for the export while the
// window paints; empty (and logged) when the export fails or never answers.
std::vector<platform::ViewCookie> export_view_cookies(AppContext& ctx, platform::WebView& view);

// For a live workspace: exports its view's cookies, then puts it to rest and
// waits for the release (rest_and_wait_for_release). A resting one is left
// as it is.
ReleasedView release_view(AppContext& ctx, const std::string& id, bool pause_after_release = true);

// Brings a released view back as it was, with every cookie it had: shown
// when the workspace is the active one, else hidden in the background with
// its idle time and keep-alive deadline. Nothing for one that was resting or
// is gone. A failure to make the view becomes the banner.
void give_view_back(AppContext& ctx, const std::string& id, const ReleasedView& released);

// Shows progress in the banner area once the work has run for a while, and
// lets the window paint at every step.
class ProgressShow {
  public:
    // `start`: when the work began, its waits on the browser included.
    ProgressShow(AppContext& ctx, platform::Millis start) : ctx_(ctx), start_(start) {}
    // `describe` gives the text in the language it is asked for; it runs
    // only when the text is shown.
    void operator()(const std::function<std::string(bool vietnamese)>& describe);

  private:
    AppContext& ctx_;
    platform::Millis start_;
    platform::Millis last_shown_{0};
    bool shown_ = false;
};

// Bytes as megabytes with one decimal, "5.5".
std::string megabytes_text(uint64_t bytes);

}  // namespace lumaret::app
