#pragma once
// What long work (backups, restores, imports; see app/jobs.h) does around
// a workspace's files: they are touched only once the browser processes of
// its view have let go of them, the view comes back after, and the banner
// area shows how far the work got.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/jobs.h"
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

// Adds to `job` the steps that let a workspace's view go: for a live one
// its cookies are exported (bounded by kCookieExportTimeout, empty and
// logged when the export fails), then it rests and the job waits, bounded,
// until its browser processes no longer hold its profile, and never less
// than kViewReleasePause. A resting one is left as it is, with the pause
// alone when `pause_when_resting`. `released` tells what the view was.
// Nothing at all when `wanted` says no at the first step. Without
// `pause_after_release`, a view whose release was seen is not waited for
// any longer (the quit, which makes no view again).
void add_release_steps(AppContext& ctx, Job& job, std::string id,
                       std::shared_ptr<ReleasedView> released, bool pause_when_resting,
                       std::function<bool()> wanted = nullptr, bool pause_after_release = true);

// Brings a released view back as it was, with every cookie it had: shown
// when the workspace is the active one, else hidden in the background with
// its idle time and keep-alive deadline. Nothing for one that was resting or
// is gone. A failure to make the view becomes the banner.
void give_view_back(AppContext& ctx, const std::string& id, const ReleasedView& released);

// Shows progress in the banner area once the work has run for a while.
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

// Progress a worker reports, shown on the UI thread: at most one loop task
// waits at a time, with the latest figures.
template <class Figures>
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay<Figures>> {
  public:
    using Describe = std::function<std::string(bool vietnamese, const Figures&)>;
    ProgressRelay(AppContext& ctx, platform::Millis start, Describe describe)
        : ctx_(ctx), show_(ctx, start), describe_(std::move(describe)) {}

    // Any thread.
    void report(const Figures& figures) {
        std::lock_guard lock(mutex_);
        latest_ = figures;
        if (posted_) {
            return;
        }
        posted_ = true;
        ctx_.services.loop.invoke([self = this->shared_from_this()] { self->show(); });
    }

  private:
    void show() {
        Figures figures;
        {
            std::lock_guard lock(mutex_);
            figures = latest_;
            posted_ = false;
        }
        show_([&](bool vi) { return describe_(vi, figures); });
    }

    AppContext& ctx_;
    ProgressShow show_;
    Describe describe_;
    std::mutex mutex_;
    Figures latest_{};
    bool posted_ = false;
};

// Bytes as megabytes with one decimal, "5.5".
std::string megabytes_text(uint64_t bytes);

}  // namespace lumaret::app
