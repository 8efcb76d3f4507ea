#pragma once
// The loop's own events, and the handle that delivers them to the UI thread
// one at a time, in posting order, through the loop's own task queue.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/action_id.h"
#include "platform/event_loop.h"
#include "platform/main_window.h"
#include "platform/web_view.h"
#include "sidebar/command.h"
#include "updater/staging.h"
#include "updater/update_info.h"
#include "workspaces/page_message.h"

namespace lumaret {

namespace events {

struct SidebarMessage {
    std::string text;
};
struct PageMessage {
    std::string id;
    std::string text;
};
struct PageTitleChanged {
    std::string id;
    std::string title;
};
struct ToastActivated {
    std::string id;
};
// Time to show the notification summaries that are due.
struct ToastSummariesDue {};
struct TrayIcon {
    enum class Kind { Click, DoubleClick, Other } kind = Kind::Other;
    enum class Button { Left, Right, Middle, Other } button = Button::Left;
    enum class State { Pressed, Released } state = State::Released;
};
struct Menu {
    std::string id;
};
struct Tick {};
struct UpdateChecked {
    struct NoUpdate {};
    std::variant<std::string, NoUpdate, updater::UpdateInfo> result;
    bool manual = false;
};
struct UpdateInstalled {
    // The error text, or the verified update.
    std::variant<std::string, updater::StagedUpdate> result;
};
// A view's web process ended without the program asking.
struct WebProcessEnded {
    std::optional<std::string> id;  // the workspace; none: the sidebar
    platform::WebProcessEnd reason = platform::WebProcessEnd::Crashed;
};
// A workspace's view could not load the chat page, or shows a new document.
struct PageLoadFailed {
    std::string id;
    platform::LoadFailure failure;
};
struct PageCommitted {
    std::string id;
    std::string uri;
};
// The pause before a failed page's next retry is over.
struct RetryDue {
    std::string id;
    uint64_t generation = 0;
};
struct NetworkChanged {
    bool available = true;
};
// One of the program's shortcuts, pressed anywhere in the window.
struct ShortcutPressed {
    workspaces::ShortcutMsg shortcut;
};
// A zoom key or Ctrl+wheel in a workspace's view.
struct ZoomRequested {
    std::string id;
    platform::ZoomGesture gesture;
};

// What became of a download of a workspace's view (view_serial `view`).
struct DownloadChanged {
    std::string id;
    uint64_t view = 0;
    platform::DownloadReport report;
};
// A click on a download's notification: kDefaultNotificationAction or one of
// its buttons.
struct DownloadNotificationClicked {
    std::string id;
    std::filesystem::path path;
    bool finished = false;
    std::string action;
};
// A user action that no menu, page or key stands for (the terminate signal,
// a second start); absent arguments take the row's defaults.
struct Action {
    app::ActionId id = app::ActionId::ShowWindow;
    sidebar::CommandArgs args = {};
};

}  // namespace events

using AppEvent =
    std::variant<events::SidebarMessage, events::PageMessage, events::PageTitleChanged,
                 events::ToastActivated, events::TrayIcon, events::Menu, events::Tick,
                 events::UpdateChecked, events::UpdateInstalled, events::WebProcessEnded,
                 events::PageLoadFailed, events::PageCommitted, events::RetryDue,
                 events::NetworkChanged, events::ToastSummariesDue, events::ZoomRequested,
                 events::ShortcutPressed, events::DownloadChanged,
                 events::DownloadNotificationClicked, events::Action>;

// Window events share the queue so that nothing reaches the handler while it
// is still busy with an earlier event.
using LoopEvent = std::variant<platform::WindowEventKind, AppEvent>;

// Page messages of one view waiting to be handled; past it only the latest
// unread count is still taken.
inline constexpr size_t kMaxWaitingPageMessages = 256;
// Page messages are JSON objects of plain fields; anything else, or nested
// deeper than this, is dropped as it arrives.
inline constexpr size_t kMaxPageMessageDepth = 16;

// What pages send (messages, title changes) goes through the loop's
// background lane, after everything else: a page cannot hold back the
// window, the sidebar or quitting. Each view's share of that lane is bounded.
// A view's reports on its page and process (ended, failed, committed) keep
// their place behind what that view's page sent before them.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
  public:
    explicit EventQueue(platform::EventLoop& loop) : loop_(loop) {}

    // Any thread. False once the queue is closed (the loop is gone). A page
    // event dropped because its view has too many waiting still counts as
    // posted.
    bool post(LoopEvent event);
    // UI thread, before the loop runs.
    void set_handler(std::function<void(LoopEvent&)> handler);
    // Drops pending events; later posts fail. Must run before the loop is
    // destroyed.
    void close();

  private:
    // Whether a waiting page message is an unread count, read when needed;
    // Dropped: a count overtaken by a later one while waiting; Report: the
    // view's news of its page or process, behind what the page sent.
    enum class Kind { Unknown, UnreadSync, Other, Dropped, Report };
    struct PageEvent {
        std::string view;
        AppEvent event;  // a PageMessage, a PageTitleChanged or a report
        Kind kind = Kind::Unknown;
    };
    struct ViewBacklog {
        size_t messages = 0;  // waiting PageMessages, dropped ones included
        size_t titles = 0;    // one, or one per report between them
        size_t reports = 0;   // waiting behind the page's events
        bool waiting() const { return messages > 0 || titles > 0 || reports > 0; }
        bool overflow_logged = false;
        bool shape_logged = false;
    };

    // Under mutex_.
    void post_page_event(std::string view, AppEvent event);
    void schedule_page_event();
    void deliver(LoopEvent& event);
    void deliver_page_event();

    platform::EventLoop& loop_;
    std::mutex mutex_;
    bool closed_ = false;
    std::function<void(LoopEvent&)> handler_;
    // One background task waits for each entry, and takes the first.
    std::deque<PageEvent> page_events_;
    std::map<std::string, ViewBacklog> backlogs_;
};

// A cheap, copyable handle that posts AppEvents from any thread.
class EventProxy {
  public:
    EventProxy() = default;
    explicit EventProxy(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    bool post(AppEvent event) const { return queue_ && queue_->post(LoopEvent(std::move(event))); }
    bool post_window_event(platform::WindowEventKind kind) const {
        return queue_ && queue_->post(LoopEvent(kind));
    }

  private:
    std::shared_ptr<EventQueue> queue_;
};

}  // namespace lumaret
