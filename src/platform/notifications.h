#pragma once
// Desktop notifications: hands finished texts to the desktop's notification
// server. What to show, and when, is decided by the caller.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lumaret::platform {

// A button of a notification: its id comes back when it is clicked.
struct NotificationAction {
    std::string id;
    std::string label;
};

// A click on a notification itself, as opposed to one of its buttons.
inline constexpr const char* kDefaultNotificationAction = "default";

class Notifier {
  public:
    virtual ~Notifier() = default;
    // False while the desktop is known to have no notification server that
    // answers; a server that shows up later makes it true again.
    virtual bool available() const = 0;
    // Shows one notification. Never waits for the server; failures are
    // swallowed. A click on it calls `on_activate` with `tag`, at most once
    // per click, on the thread that created the notifier.
    virtual void show(const std::string& tag, const std::string& title, const std::string& body,
                      std::function<void(const std::string& tag)> on_activate) = 0;
    // As show(), but the newest notification shown before under the same
    // `replace_key` (still on screen or not) gives way to this one, instead
    // of this one standing beside it.
    virtual void show_replacing(const std::string& replace_key, const std::string& tag,
                                const std::string& title, const std::string& body,
                                std::function<void(const std::string& tag)> on_activate) = 0;
    // As show(), with buttons where the server shows them (none where it
    // cannot). A click calls `on_action` with `tag` and the button's id, or
    // kDefaultNotificationAction for the notification itself.
    virtual void show_with_actions(
        const std::string& tag, const std::string& title, const std::string& body,
        std::vector<NotificationAction> /*actions*/,
        std::function<void(const std::string& tag, const std::string& action)> on_action) {
        show(tag, title, body, [on_action = std::move(on_action)](const std::string& clicked) {
            if (on_action) {
                on_action(clicked, kDefaultNotificationAction);
            }
        });
    }
};

}  // namespace lumaret::platform
