#include "platform/gtk/engine_notifications.h"

#include <atomic>
#include <optional>
#include <utility>

#include "platform/gtk/gtk_platform.h"
#include "util/log.h"

namespace lumaret::platform {
namespace {

constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";

// At most this many of a page's worker notifications are taken in one look;
// the others are closed unseen (a page raising more in a second floods).
constexpr size_t kMaxTakenPerPoll = 16;
constexpr guint kPollSeconds = 1;

GQuark own_message_quark() {
    static const GQuark quark = g_quark_from_static_string("lumaret-own-notification-message");
    return quark;
}

std::atomic<bool> engine_question_dropped{false};

// Runs on GDBus's worker thread, for every message of the session bus
// connection the process shares.
GDBusMessage* drop_engine_question(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                   gpointer) {
    if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(message), kNotificationsInterface) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "GetCapabilities") != 0 ||
        g_object_get_qdata(G_OBJECT(message), own_message_quark()) != nullptr) {
        return message;
    }
    // Unanswered, WebKit's synchronous question times out after a few
    // milliseconds and it shows nothing itself from then on.
    g_object_unref(message);
    if (!engine_question_dropped.exchange(true)) {
        log::info(log::kPlatform,
                  "WebKit's own notification service is kept off the desktop; service "
                  "workers' notifications are taken from their pages instead");
    }
    return nullptr;
}

}  // namespace

void keep_engine_notifications_off_desktop() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    // Without a configured bus WebKit's service finds no server either;
    // asking GLib for one here would launch a bus that outlives us.
    if (!session_bus_configured()) {
        return;
    }
    GError* error = nullptr;
    // The connection every library of the process shares, WebKit's service
    // included; held for the life of the process.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        log::warning(log::kPlatform, "No session bus to keep WebKit's notifications off: ",
                     error != nullptr && error->message != nullptr ? error->message : "unknown");
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_add_filter(bus, drop_engine_question, nullptr, nullptr);
}

void mark_own_notification_message(GDBusMessage* message) {
    g_object_set_qdata(G_OBJECT(message), own_message_quark(), GINT_TO_POINTER(1));
}

namespace {

// The page's own script world sees the same service worker registration as
// the page. Once one is active for the page it is kept in this world's
// global and asked each time; until then nothing is asked at all.
constexpr const char* kTakeScript = R"JS(
const worker = navigator.serviceWorker;
if (!worker) return null;
let held = window.__lumaretWorkerNotifications;
if (!held) {
  held = window.__lumaretWorkerNotifications = {registration: null};
  worker.ready.then((r) => { held.registration = r; }, () => {});
}
const registration = held.registration;
if (!registration) return null;
let shown;
try {
  shown = await registration.getNotifications();
} catch (e) {
  held.registration = null;
  window.__lumaretWorkerNotifications = null;
  return null;
}
if (shown.length === 0) return null;
const taken = [];
for (const n of shown) {
  taken.push([String(n.title), String(n.body), String(n.tag)]);
  try { n.close(); } catch (e) {}
}
return [String(location.origin), taken];
)JS";

std::optional<std::string> string_at(JSCValue* array, guint index) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    if (item == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (jsc_value_is_string(item)) {
        gchar* chars = jsc_value_to_string(item);
        text = chars != nullptr ? chars : "";
        g_free(chars);
    }
    g_object_unref(item);
    return text;
}

guint length_of(JSCValue* array) {
    JSCValue* length = jsc_value_object_get_property(array, "length");
    if (length == nullptr) {
        return 0;
    }
    const double n = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    g_object_unref(length);
    return n > 0 ? static_cast<guint>(n) : 0;
}

}  // namespace

WorkerNotificationPoll::WorkerNotificationPoll(WebKitWebView* view, const char* world,
                                               std::function<void(const PageNotification&)> take)
    : view_(view),
      world_(world),
      take_(std::move(take)),
      cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
    tick_ = g_timeout_add_seconds(kPollSeconds, on_tick, this);
}

WorkerNotificationPoll::~WorkerNotificationPoll() {
    if (tick_ != 0) {
        g_source_remove(tick_);
    }
    // A look still on its way comes back cancelled and touches nothing.
    g_cancellable_cancel(cancellable_.get());
}

gboolean WorkerNotificationPoll::on_tick(gpointer self) {
    static_cast<WorkerNotificationPoll*>(self)->poll();
    return G_SOURCE_CONTINUE;
}

void WorkerNotificationPoll::poll() {
    if (in_flight_) {
        return;
    }
    in_flight_ = true;
    webkit_web_view_call_async_javascript_function(view_, kTakeScript, -1, nullptr, world_.c_str(),
                                                   nullptr, cancellable_.get(), on_result, this);
}

void WorkerNotificationPoll::on_result(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (error != nullptr) {
        // Cancelled: the poll is gone. Otherwise the page went away in
        // between, or has no document yet; the next look tries again.
        const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (!gone) {
            static_cast<WorkerNotificationPoll*>(data)->in_flight_ = false;
        }
        return;
    }
    auto* self = static_cast<WorkerNotificationPoll*>(data);
    self->in_flight_ = false;
    if (value != nullptr) {
        self->take_all(value);  // may destroy the poll
        g_object_unref(value);
    }
}

void WorkerNotificationPoll::take_all(JSCValue* result) {
    if (!jsc_value_is_array(result)) {
        return;
    }
    const std::optional<std::string> origin = string_at(result, 0);
    JSCValue* taken = jsc_value_object_get_property_at_index(result, 1);
    if (!origin || taken == nullptr) {
        if (taken != nullptr) {
            g_object_unref(taken);
        }
        return;
    }
    std::vector<PageNotification> shown;
    const guint count = jsc_value_is_array(taken) ? length_of(taken) : 0;
    for (guint i = 0; i < count; ++i) {
        if (shown.size() == kMaxTakenPerPoll) {
            if (!flood_logged_) {
                flood_logged_ = true;
                log::warning(log::kPlatform, "A page's service worker showed more than ",
                             kMaxTakenPerPoll,
                             " notifications in a second; the others are dropped");
            }
            break;
        }
        JSCValue* item = jsc_value_object_get_property_at_index(taken, i);
        if (item == nullptr) {
            continue;
        }
        if (jsc_value_is_array(item)) {
            auto title = string_at(item, 0);
            auto body = string_at(item, 1);
            auto tag = string_at(item, 2);
            if (title && body && tag) {
                // As a page message of the same texts would be.
                if (title->size() + body->size() + tag->size() > kMaxPageMessageBytes) {
                    if (!long_logged_) {
                        long_logged_ = true;
                        log::warning(log::kPlatform, "A service worker's notification longer than ",
                                     kMaxPageMessageBytes, " bytes is dropped");
                    }
                } else {
                    shown.push_back(PageNotification{*origin, std::move(*title), std::move(*body),
                                                     std::move(*tag)});
                }
            }
        }
        g_object_unref(item);
    }
    g_object_unref(taken);
    // `take_` may destroy the view, and the poll with it.
    const auto take = take_;
    for (const PageNotification& n : shown) {
        take(n);
    }
}

}  // namespace lumaret::platform
