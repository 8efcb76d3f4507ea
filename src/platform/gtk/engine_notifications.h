#pragma once
// Notifications a chat page's service worker raises itself, inside the
// worker, where no script of the program runs.
//
// WebKit shows those (as every notification that belongs to no page) through
// a notification service of its own, straight on the desktop's notification
// server: past the program's setting, de-duplication and limits, and with no
// way for the program to tell which workspace raised one. So the program
// keeps that service from ever starting, and reads each page's service-worker
// notifications out of the page instead, where the workspace is known. They
// then take the way of every other notification of the page.

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/web_view.h"

namespace lumaret::platform {

// Keeps WebKit's own notification service off the desktop for the life of the
// process. Idempotent; the first call must come before any page loads. It
// drops WebKit's first question to the notification server (its
// capabilities), so WebKit gives its service up for good: that question
// goes out once, while WebKit starts the service, and only from WebKit,
// since the program's own client marks its messages (below).
void keep_engine_notifications_off_desktop();

// Marks a message of the program's own notification client, which the guard
// above lets through.
void mark_own_notification_message(GDBusMessage* message);

// Takes the notifications the service worker of a view's page has shown, once
// a second while the view lives: each is handed to `take` and closed in the
// page. Reads them in the program's own script world, which no page script
// reaches.
class WorkerNotificationPoll {
  public:
    WorkerNotificationPoll(WebKitWebView* view, const char* world,
                           std::function<void(const PageNotification&)> take);
    ~WorkerNotificationPoll();
    WorkerNotificationPoll(const WorkerNotificationPoll&) = delete;
    WorkerNotificationPoll& operator=(const WorkerNotificationPoll&) = delete;

    // Looks at once, outside the regular beat (for tests and after a load).
    void poll();

  private:
    static gboolean on_tick(gpointer self);
    static void on_result(GObject* view, GAsyncResult* result, gpointer self);
    void take_all(JSCValue* result);

    WebKitWebView* view_;  // not owned: the poll dies before its view
    std::string world_;
    std::function<void(const PageNotification&)> take_;
    GObjectPtr<GCancellable> cancellable_;
    guint tick_ = 0;
    bool in_flight_ = false;
    bool flood_logged_ = false;
    bool long_logged_ = false;
};

}  // namespace lumaret::platform
