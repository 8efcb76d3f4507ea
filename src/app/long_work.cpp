/*
 * Puts a workspace to rest before its files are touched, and shows progress while long work holds
 * the UI thread. Both parts lean on the loop's run_until, so the loop keeps turning inside a call
 * that has not returned yet. Times come from the services' clock.
 */
#include "app/long_work.h"

#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "app/state.h"
#include "util/log.h"
#include "workspaces/registry.h"

namespace lumaret::app {

void rest_and_wait_for_release(AppContext& ctx, const std::string& id) {
    // Shared rather than a plain local: after a timeout this function returns while the callback
    // may still be waiting to run, and it must not write into a finished stack frame.
    auto released = std::make_shared<bool>(false);
    auto entry = ctx.app.workspaces.find(id);
    const bool live = entry != ctx.app.workspaces.end() && entry->second.view;
    if (live) {
        entry->second.view->when_released([released] { *released = true; });
    }
    const platform::Millis start = ctx.services.clock.now();
    workspaces::rest_workspace(ctx.app.workspaces, id);
    if (live && !ctx.services.loop.run_until([&] { return *released; }, kProcessExitTimeout)) {
        log::warning(log::kBackup, "The browser processes of a rested workspace are still running",
                     " after ", kProcessExitTimeout.count(), " ms; using its profile anyway");
    }
    // The wait for the exit counts towards the pause, so only the remainder is spent here.
    const platform::Millis waited = ctx.services.clock.now() - start;
    if (waited < kViewReleasePause) {
        ctx.services.loop.run_until([] { return false; }, kViewReleasePause - waited);
    }
}

void ProgressShow::operator()(const std::function<std::string(bool vietnamese)>& describe) {
    const platform::Millis now = ctx_.services.clock.now();
    // With start at 0, steps at 400, 600, 700 and 850 ms show at 600 and 850: 400 is before the
    // delay, 700 only 100 ms after the last.
    if (now - start_ >= kProgressDelay && (!shown_ || now - last_shown_ >= kProgressPeriod)) {
        shown_ = true;
        last_shown_ = now;
        push_progress(ctx_, sidebar::Banner{describe(is_vietnamese(ctx_.app)), true});
    }
    ctx_.services.loop.run_until([] { return false; }, platform::Millis{0});
}

std::string megabytes_text(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace lumaret::app
