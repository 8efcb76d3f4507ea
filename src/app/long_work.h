#pragma once
// Long work on the UI thread (backups, restores, imports): it runs to its
// end before the next event, but the window keeps drawing, the banner area
// shows how far it got, and a workspace's files are touched only once its
// browser processes have let go of them.

#include <functional>
#include <string>

#include "app/app.h"
#include "platform/clock.h"

namespace lumaret::app {

// Bound of the wait for a rested view's browser processes to end; the wait
// is never shorter than kViewReleasePause (app/commands.h).
inline constexpr platform::Millis kProcessExitTimeout{5'000};
// Progress shows once the work has run this long, then at most this often.
inline constexpr platform::Millis kProgressDelay{500};
inline constexpr platform::Millis kProgressPeriod{200};

// Puts the workspace to rest and waits, bounded, until the browser
// processes behind its view no longer hold its profile, with the window
// painting meanwhile. Never waits less than kViewReleasePause, also for a
// workspace that had no view.
void rest_and_wait_for_release(AppContext& ctx, const std::string& id);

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
