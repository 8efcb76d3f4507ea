#pragma once
// Recording stand-ins for the window, views, loop and desktop.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/main_window.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/web_view.h"

namespace lumaret::testing {

class FakeEventLoop final : public platform::EventLoop {
  public:
    // Runs queued tasks until quit() or until nothing is left (then -1).
    int run() override;
    void quit(int code) override { exit_code_ = code; }
    void invoke(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
    void invoke_background(std::function<void()> task) override {
        background_.push_back(std::move(task));
    }
    void on_terminate_signal(std::function<void()> handler) override {
        terminate = std::move(handler);
    }
    std::unique_ptr<platform::Timer> start_timer(platform::Millis period,
                                                 std::function<void()> task) override;
    // The program waits in no nested loop: long work is a job (app/jobs.h).
    bool run_until(const std::function<bool()>& done, platform::Millis) override { return done(); }
    // Calls every live timer's task once, as if `period` had passed for
    // all of them; returns how many ran.
    size_t fire_timers();
    std::vector<platform::Millis> timer_periods() const {
        std::vector<platform::Millis> out;
        for (const auto& [id, timer] : *timers_) {
            out.push_back(timer.period);
        }
        return out;
    }

    // Runs what is queued now (and what those tasks queue).
    void run_pending();
    size_t pending() const { return tasks_.size() + background_.size(); }
    size_t pending_background() const { return background_.size(); }
    bool quit_called() const { return exit_code_.has_value(); }

    // Kept for a test to call; run() does not look at it.
    std::function<void()> terminate;
    // Called once at the start of run(), e.g. to post events.
    std::function<void()> on_run;

    struct TimerRecord {
        platform::Millis period;
        std::function<void()> task;
    };
    // Every period given to start_timer, in order.
    std::vector<platform::Millis> timers_started;
    // Called by run() when nothing is queued (the long work waits on a
    // worker or a timer); it goes on when this returns true.
    std::function<bool()> when_idle;

  private:
    // The next task: the main lane's first, else the background lane's.
    std::function<void()> take();

    // First in, first out. A background task is taken only when this queue is empty, so a main
    // task queued by a background task overtakes the remaining background ones.
    std::deque<std::function<void()>> tasks_;
    std::deque<std::function<void()>> background_;
    std::optional<int> exit_code_;
    std::shared_ptr<std::map<int, TimerRecord>> timers_ =
        std::make_shared<std::map<int, TimerRecord>>();
    // Numbers are not reused, so destroying an old handle cannot erase a newer timer's record.
    int next_timer_ = 0;
};

// Plain state behind the window interface: a test sets fields such as `scale` or `minimized` to
// pose a situation. Changing a field does not notify `sink`; a test that needs the matching event
// has to send it as well.
class FakeMainWindow final : public platform::MainWindow {
  public:
    platform::PhysicalSize client{1240, 800};
    platform::PhysicalPoint outer{100, 50};
    double scale = 1.0;
    bool minimized = false;
    bool maximized = false;
    bool visible = true;
    bool active = true;
    bool urgent = false;
    // Unset until set_dark_title_bar() is called, which tells "never set" from "set to light".
    std::optional<bool> dark_title;
    std::string title;
    int icon_sets = 0;
    uint32_t last_icon_size = 0;
    // Counts calls rather than changes, so presenting a window that is already visible still shows
    // up.
    int presents = 0;
    int hides = 0;
    platform::WindowSpec spec;
    platform::WindowEventSink sink;

    platform::PhysicalSize client_size() const override { return client; }
    platform::PhysicalPoint outer_position() const override { return outer; }
    double scale_factor() const override { return scale; }
    bool is_minimized() const override { return minimized; }
    bool is_maximized() const override { return maximized; }
    bool is_visible() const override { return visible; }
    bool is_active() const override { return active; }
    // Also ends the minimized state, but leaves `active` and `maximized` as they were.
    void present() override {
        ++presents;
        visible = true;
        minimized = false;
    }
    void hide() override {
        ++hides;
        visible = false;
    }
    void set_urgent(bool on) override { urgent = on; }
    void set_dark_title_bar(bool dark) override { dark_title = dark; }
    void set_title(const std::string& t) override { title = t; }
    void set_icon(const icon::IconPixels& pixels) override {
        ++icon_sets;
        last_icon_size = pixels.size;
    }
};

class FakeWindowFactory final : public platform::WindowFactory {
  public:
    std::optional<std::string> fail_with;
    FakeMainWindow* last = nullptr;
    Result<std::unique_ptr<platform::MainWindow>> create_main_window(
        const platform::WindowSpec& spec, platform::WindowEventSink events) override;
    // What screens() answers.
    std::vector<platform::Rect> screen_areas;
    std::vector<platform::Rect> screens() const override { return screen_areas; }
};

class FakeWebViewHost;

// What a view was asked to do, kept after the view is destroyed.
struct ViewRecord {
    platform::WebViewSpec spec;
    platform::WebViewCallbacks callbacks;
    bool alive = true;
    bool visible = false;
    int focus_calls = 0;
    platform::Rect bounds;
    // As the view was made with, then as set.
    double zoom_level = 1;
    std::vector<platform::FindBarTexts> find_bars;
    int prints = 0;
    std::vector<std::string> scripts;
    std::vector<std::string> loads;  // "uri:<u>" or "html:<h>"
    // Every set_spell_languages call.
    std::vector<std::vector<std::string>> spell_languages;
    std::vector<platform::ViewCookie> imported;
    // What export_cookies answers; unset: the imported cookies.
    std::optional<Result<std::vector<platform::ViewCookie>>> exported;
    // Whether destroying the view reports its browser data released.
    bool releases = true;
    std::vector<std::function<void()>> on_released;
    size_t notification_clicks = 0;
};

class FakeWebView final : public platform::WebView {
  public:
    explicit FakeWebView(std::shared_ptr<ViewRecord> record) : record_(std::move(record)) {}
    ~FakeWebView() override {
        record_->alive = false;
        if (record_->releases) {
            auto waiting = std::move(record_->on_released);
            for (auto& released : waiting) {
                released();
            }
        }
    }
    void set_bounds(const platform::Rect& r) override { record_->bounds = r; }
    void set_visible(bool v) override { record_->visible = v; }
    void focus() override { ++record_->focus_calls; }
    void run_script(const std::string& s) override { record_->scripts.push_back(s); }
    void load_uri(const std::string& u) override { record_->loads.push_back("uri:" + u); }
    void load_html(const std::string& h) override { record_->loads.push_back("html:" + h); }
    void show_find_bar(const platform::FindBarTexts& texts) override {
        record_->find_bars.push_back(texts);
    }
    void print() override { ++record_->prints; }
    void set_zoom_level(double level) override { record_->zoom_level = level; }
    double zoom_level() const override { return record_->zoom_level; }
    void set_spell_languages(const std::vector<std::string>& languages) override {
        record_->spell_languages.push_back(languages);
    }
    void import_cookies(std::vector<platform::ViewCookie> cookies,
                        std::function<void()> done) override {
        record_->imported = std::move(cookies);
        done();
    }
    void export_cookies(
        std::function<void(Result<std::vector<platform::ViewCookie>>)> done) override {
        done(record_->exported ? *record_->exported : record_->imported);
    }
    void when_released(std::function<void()> released) override {
        record_->on_released.push_back(std::move(released));
    }
    void notification_clicked() override { ++record_->notification_clicks; }

  private:
    std::shared_ptr<ViewRecord> record_;
};

class FakeWebViewHost final : public platform::WebViewHost {
  public:
    // Fails creation of the n-th view (0-based) or of every sidebar view.
    std::optional<size_t> fail_index;
    bool fail_sidebar = false;
    bool fail_workspaces = false;
    // One record per created view, in creation order. Refused views are not added and destroyed
    // ones are not removed.
    std::vector<std::shared_ptr<ViewRecord>> views;

    Result<std::unique_ptr<platform::WebView>> create_view(
        platform::MainWindow& window, const platform::WebViewSpec& spec,
        platform::WebViewCallbacks callbacks) override;
    // Views of workspaces whose data folder lies under `profile`.
    std::vector<std::shared_ptr<ViewRecord>> for_dir(const std::string& needle) const;
    // The first sidebar view ever created, even if it has been destroyed since; null when there
    // was none.
    std::shared_ptr<ViewRecord> sidebar() const;

  private:
    size_t created_ = 0;
};

// Records every chooser and question; a chooser answers when the test says
// so (or at once), a question at once.
class FakeDialogs final : public platform::Dialogs {
  public:
    std::vector<platform::ChooserSpec> shown;
    // Kept to compare which window each chooser belonged to; entry i goes with entry i of `shown`.
    std::vector<platform::MainWindow*> parents;
    // Answered inside choose() when set; otherwise kept in `pending`.
    std::optional<std::optional<std::filesystem::path>> answer_at_once;
    std::function<void(std::optional<std::filesystem::path>)> pending;

    void choose(platform::MainWindow& window, const platform::ChooserSpec& spec,
                std::function<void(std::optional<std::filesystem::path>)> done) override {
        shown.push_back(spec);
        parents.push_back(&window);
        // The outer optional says whether to answer now, the inner one what to answer. An outer
        // value holding an empty inner one reports "no path"; assigning std::nullopt clears the
        // outer one, so the chooser stays pending.
        if (answer_at_once) {
            done(*answer_at_once);
        } else {
            pending = std::move(done);
        }
    }
    // Answers the open chooser, as the person would.
    void answer(std::optional<std::filesystem::path> path) {
        // Emptied before the call, so a `done` that opens another chooser leaves that one pending.
        // With no chooser open, answering does nothing.
        auto done = std::move(pending);
        pending = nullptr;
        if (done) {
            done(std::move(path));
        }
    }

    // Every question asked, and the answer each gets inside ask().
    std::vector<platform::QuestionSpec> questions;
    bool question_answer = false;

    void ask(platform::MainWindow& window, const platform::QuestionSpec& spec,
             std::function<void(bool)> done) override {
        questions.push_back(spec);
        parents.push_back(&window);
        done(question_answer);
    }
};

class FakeDesktop final : public platform::Desktop {
  public:
    bool display = true;
    bool dark = false;
    std::string language = "en";
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, std::string>> errors;
    bool folders_open = true;  // false: no program opens folders

    bool has_display() const override { return display; }
    bool system_dark() const override { return dark; }
    std::string system_language() const override { return language; }
    bool open_uri(const std::string& uri) override {
        opened.push_back(uri);
        return true;
    }
    bool open_folder(const std::filesystem::path& folder) override {
        opened.push_back("folder:" + folder.string());
        return folders_open;
    }
    void show_error(const std::string& caption, const std::string& text) override {
        errors.emplace_back(caption, text);
    }
};

class FakeSingleInstance final : public platform::SingleInstance {
  public:
    platform::InstanceClaim claim = platform::InstanceClaim::First;
    std::function<void()> activate;
    // The folder acquire() was asked about.
    std::optional<std::filesystem::path> asked_for;
    platform::InstanceClaim acquire(const std::filesystem::path& data_folder) override {
        asked_for = data_folder;
        return claim;
    }
    void on_activate(std::function<void()> handler) override { activate = std::move(handler); }
};

class FakeTray final : public platform::Tray {
  public:
    int icon_sets = 0;
    std::string tooltip;
    bool removed = false;
    // Survives the tray, for tests that outlive it.
    std::shared_ptr<bool> removed_flag = std::make_shared<bool>(false);
    void set_icon(const icon::IconPixels&) override { ++icon_sets; }
    void set_tooltip(const std::string& text) override { tooltip = text; }
    // Sets both flags because `removed` goes away with the tray. A test that outlives the tray
    // must copy `removed_flag` beforehand.
    void remove() override {
        removed = true;
        *removed_flag = true;
    }
};

class FakeTrayFactory final : public platform::TrayFactory {
  public:
    bool fail = false;
    std::vector<platform::TrayMenuItem> menu;
    // The tip passed at creation. Later changes go to the tray's own `tooltip`, which starts
    // empty.
    std::string tooltip;
    std::function<void(std::string)> menu_event;
    FakeTray* last = nullptr;
    Result<std::unique_ptr<platform::Tray>> create_tray(
        const icon::IconPixels&, const std::string& tip,
        const std::vector<platform::TrayMenuItem>& items, std::function<void(std::string)> on_menu,
        std::function<void()>) override {
        // Refuses before storing anything, so `menu`, `tooltip` and `last` keep the values of an
        // earlier success.
        if (fail) {
            return make_error("no status notifier watcher");
        }
        menu = items;
        tooltip = tip;
        menu_event = std::move(on_menu);
        auto tray = std::make_unique<FakeTray>();
        last = tray.get();
        return std::unique_ptr<platform::Tray>(std::move(tray));
    }
};

}  // namespace lumaret::testing
