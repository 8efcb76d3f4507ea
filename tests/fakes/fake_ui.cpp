/*
 * Runs queued work on the calling thread without real waiting, and hands out windows and views
 * that tests can inspect. Tasks wait in two lanes that take() drains, while timers sit in a shared
 * map and run only through fire_timers(). Each view shares its ViewRecord with the host's list,
 * which is what the lookups search.
 */
#include "fakes/fake_ui.h"

namespace lumaret::testing {

// The exit code is checked before each task, so quit() leaves the rest of the queue unrun. It is
// not reset here: a later run() returns the same code at once, after any hook.
int FakeEventLoop::run() {
    if (on_run) {
        auto hook = std::move(on_run);
        hook();
    }
    while (!exit_code_) {
        if (pending() == 0 && (!when_idle || !when_idle())) {
            break;
        }
        // when_idle may return true without queueing anything, and take() needs a task to be
        // there.
        if (pending() != 0) {
            take()();
        }
    }
    return exit_code_.value_or(-1);
}

// Needs pending() != 0. A background task is taken only when the main lane is empty: with A and B
// in main and X behind, the order is A, B, X.
std::function<void()> FakeEventLoop::take() {
    auto& lane = tasks_.empty() ? background_ : tasks_;
    auto task = std::move(lane.front());
    lane.pop_front();
    return task;
}

namespace {

class FakeTimer final : public platform::Timer {
  public:
    FakeTimer(std::weak_ptr<std::map<int, FakeEventLoop::TimerRecord>> timers, int id)
        : timers_(std::move(timers)), id_(id) {}
    // Destroying the handle cancels the timer. The weak pointer lets a handle outlive its loop.
    ~FakeTimer() override {
        if (auto timers = timers_.lock()) {
            timers->erase(id_);
        }
    }

  private:
    std::weak_ptr<std::map<int, FakeEventLoop::TimerRecord>> timers_;
    int id_;
};

}  // namespace

std::unique_ptr<platform::Timer> FakeEventLoop::start_timer(platform::Millis period,
                                                            std::function<void()> task) {
    timers_started.push_back(period);
    int id = next_timer_++;
    (*timers_)[id] = TimerRecord{period, std::move(task)};
    return std::make_unique<FakeTimer>(timers_, id);
}

size_t FakeEventLoop::fire_timers() {
    // Tasks are copied out first because one may start or destroy timers, changing the map. A
    // timer started meanwhile waits for the next call; one cancelled meanwhile still runs this
    // once.
    std::vector<std::function<void()>> due;
    for (auto& [id, timer] : *timers_) {
        due.push_back(timer.task);
    }
    for (auto& task : due) {
        task();
    }
    return due.size();
}

// Unlike run(), this goes on after quit().
void FakeEventLoop::run_pending() {
    while (pending() != 0) {
        take()();
    }
}

Result<std::unique_ptr<platform::MainWindow>> FakeWindowFactory::create_main_window(
    const platform::WindowSpec& spec, platform::WindowEventSink events) {
    if (fail_with) {
        return make_error(*fail_with);
    }
    auto window = std::make_unique<FakeMainWindow>();
    window->spec = spec;
    window->sink = std::move(events);
    window->title = spec.title;
    last = window.get();
    return std::unique_ptr<platform::MainWindow>(std::move(window));
}

Result<std::unique_ptr<platform::WebView>> FakeWebViewHost::create_view(
    platform::MainWindow&, const platform::WebViewSpec& spec,
    platform::WebViewCallbacks callbacks) {
    // Refused calls count too: with fail_index 1 the second call fails and a retry, index 2, gets
    // past that check.
    size_t index = created_++;
    if ((fail_index && *fail_index == index) ||
        (fail_sidebar && spec.layer == platform::ViewLayer::Sidebar) ||
        (fail_workspaces && spec.layer == platform::ViewLayer::Workspace)) {
        return make_error("view host refused");
    }
    auto record = std::make_shared<ViewRecord>();
    record->spec = spec;
    record->callbacks = std::move(callbacks);
    record->visible = spec.visible;
    record->bounds = spec.bounds;
    record->zoom_level = spec.zoom_level;
    views.push_back(record);
    return std::unique_ptr<platform::WebView>(std::make_unique<FakeWebView>(record));
}

std::vector<std::shared_ptr<ViewRecord>> FakeWebViewHost::for_dir(const std::string& needle) const {
    std::vector<std::shared_ptr<ViewRecord>> out;
    for (const auto& v : views) {
        // Matches anywhere in the path's text; destroyed views are found too.
        if (v->spec.data_dir.string().find(needle) != std::string::npos) {
            out.push_back(v);
        }
    }
    return out;
}

std::shared_ptr<ViewRecord> FakeWebViewHost::sidebar() const {
    for (const auto& v : views) {
        if (v->spec.layer == platform::ViewLayer::Sidebar) {
            return v;
        }
    }
    return nullptr;
}

}  // namespace lumaret::testing
