#pragma once
// The loop's own events, and the handle that delivers them to the UI thread
// one at a time, in posting order, through the loop's own task queue.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/event_loop.h"
#include "platform/main_window.h"
#include "platform/web_view.h"
#include "updater/update_info.h"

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
    // The error text, or the path of the verified update.
    std::variant<std::string, std::filesystem::path> result;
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

}  // namespace events

using AppEvent = std::variant<events::SidebarMessage, events::PageMessage, events::PageTitleChanged,
                              events::ToastActivated, events::TrayIcon, events::Menu, events::Tick,
                              events::UpdateChecked, events::UpdateInstalled,
                              events::WebProcessEnded, events::PageLoadFailed,
                              events::PageCommitted, events::RetryDue, events::NetworkChanged>;

// Window events share the queue so that nothing reaches the handler while it
// is still busy with an earlier event.
using LoopEvent = std::variant<platform::WindowEventKind, AppEvent>;

class EventQueue : public std::enable_shared_from_this<EventQueue> {
  public:
    explicit EventQueue(platform::EventLoop& loop) : loop_(loop) {}

    // Any thread. False once the queue is closed (the loop is gone).
    bool post(LoopEvent event);
    // UI thread, before the loop runs.
    void set_handler(std::function<void(LoopEvent&)> handler);
    // Drops pending events; later posts fail. Must run before the loop is
    // destroyed.
    void close();

  private:
    void deliver(LoopEvent& event);

    platform::EventLoop& loop_;
    std::mutex mutex_;
    bool closed_ = false;
    std::function<void(LoopEvent&)> handler_;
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
