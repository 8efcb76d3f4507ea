// The notification client speaks org.freedesktop.Notifications itself over
// GDBus instead of going through libnotify: libnotify only offers a
// synchronous show (a hung server holds the caller for the bus's 25-second
// default), and running it on a worker thread would still leave that thread
// stuck, delay every later notification behind it and make quitting wait for
// it. Asynchronous calls with their own timeout keep the UI thread free and
// deliver replies and clicks on the UI loop, with no thread at all.

#include "platform/gtk/notifications.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/gtk/engine_notifications.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/wake_source.h"
#include "util/log.h"

namespace lumaret::platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Bounds for a server that answers slowly or never: shows waiting for the
// first answer, calls awaiting a reply, notifications that may still be
// clicked.
constexpr size_t kMaxQueued = 16;
constexpr size_t kMaxInFlight = 32;
constexpr size_t kMaxTracked = 256;

using Activate = std::function<void(const std::string&)>;
using OnAction = std::function<void(const std::string& tag, const std::string& action)>;

enum class Server { Probing, Ready, Missing };

struct Request {
    std::string tag;
    std::string summary;
    std::string body;
    Activate on_activate;
    std::string replace_key = {};  // empty: replaces nothing
    // Buttons, and who hears of them (the default click included).
    std::vector<NotificationAction> actions = {};
    OnAction on_action = {};
};

// A notification the server may still report a click for.
struct Shown {
    std::string tag;
    std::string owner;  // unique bus name of the server that showed it
    Activate on_activate;
    std::vector<std::string> actions = {};
    OnAction on_action = {};
};

struct State {
    DesktopNotifierOptions options;
    GMainContext* context = nullptr;
    GCancellable* cancellable = nullptr;
    GDBusConnection* bus = nullptr;
    bool private_bus = false;  // ours alone, closed with the state
    guint action_subscription = 0;
    guint closed_subscription = 0;
    guint name_watch = 0;
    std::atomic<Server> server{Server::Probing};
    bool closed = false;  // the notifier is gone; late callbacks do nothing
    bool probing = false;
    bool markup = false;   // the server reads markup in bodies
    bool buttons = false;  // the server shows actions as buttons
    std::string probed_owner;
    std::deque<Request> queue;
    size_t in_flight = 0;
    std::map<uint32_t, Shown> shown;
    // Replace key -> the id the server gave the newest notification shown
    // under it.
    std::map<std::string, uint32_t> replaceable;
    GVariant* image = nullptr;  // the "image-data" hint's value, or null

    // Shows from other threads wait in `inbox` for the loop's thread, which
    // `inbox_source` wakes.
    std::thread::id loop_thread;
    GSource* inbox_source = nullptr;
    std::mutex inbox_mutex;
    std::deque<Request> inbox;  // guarded by inbox_mutex
    bool inbox_closed = false;  // guarded by inbox_mutex

    ~State() {
        if (image != nullptr) {
            g_variant_unref(image);
        }
        if (inbox_source != nullptr) {
            g_source_unref(inbox_source);
        }
        if (bus != nullptr) {
            if (private_bus) {
                g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            }
            g_object_unref(bus);
        }
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }
};

using StatePtr = std::shared_ptr<State>;

// Callback data: one strong reference, freed by whoever receives it.
gpointer hold(const StatePtr& state) {
    return new StatePtr(state);
}
void release(gpointer data) {
    delete static_cast<StatePtr*>(data);
}
StatePtr take(gpointer data) {
    std::unique_ptr<StatePtr> owned(static_cast<StatePtr*>(data));
    return *owned;
}
State& peek(gpointer data) {
    return **static_cast<StatePtr*>(data);
}

// Errors that say nobody serves notifications, as opposed to a server that
// refused one particular call.
bool means_no_server(const GError* error) {
    if (error->domain == G_IO_ERROR) {
        return error->code == G_IO_ERROR_TIMED_OUT || error->code == G_IO_ERROR_CLOSED;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_INVALID_ARGS:
            case G_DBUS_ERROR_NOT_SUPPORTED:
            case G_DBUS_ERROR_FAILED:
            case G_DBUS_ERROR_LIMITS_EXCEEDED:
                return false;
            default:
                return true;  // unknown service, no reply, timeout, spawn failures...
        }
    }
    return false;
}

bool cancelled(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The reply for a call, or the error the call ended with.
GDBusMessage* finish_call(GObject* source, GAsyncResult* result, GError** error) {
    GDBusMessage* reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, error);
    if (reply != nullptr && g_dbus_message_to_gerror(reply, error)) {
        g_object_unref(reply);
        return nullptr;
    }
    return reply;
}

void send_call(State& state, const StatePtr& self, const char* method, GVariant* args,
               GAsyncReadyCallback done) {
    GDBusMessage* message =
        g_dbus_message_new_method_call(kBusName, kObjectPath, kInterface, method);
    g_dbus_message_set_body(message, args);
    mark_own_notification_message(message);
    g_dbus_connection_send_message_with_reply(state.bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              static_cast<gint>(state.options.call_timeout.count()),
                                              nullptr, state.cancellable, done, hold(self));
    g_object_unref(message);
}

// Logged once per outage: shows are dropped quietly until a server answers.
void mark_missing(State& state, std::string_view why) {
    if (state.server != Server::Missing) {
        log::warning(log::kPlatform, "Desktop notifications are off: ", why);
    }
    const size_t dropped = state.queue.size();
    state.server = Server::Missing;
    state.queue.clear();
    if (dropped > 0) {
        log::info(log::kPlatform, "Dropped ", dropped, " waiting notifications");
    }
}

const char* message_of(const GError* error) {
    return error->message != nullptr ? error->message : "unknown error";
}

struct NotifyCall {
    StatePtr state;
    Request request;
};

void on_notify_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
    State& state = *call->state;
    if (state.in_flight > 0) {
        --state.in_flight;
    }
    GError* error = nullptr;
    GDBusMessage* reply = finish_call(source, result, &error);
    if (reply == nullptr) {
        if (!cancelled(error) && !state.closed) {
            if (means_no_server(error)) {
                mark_missing(state, message_of(error));
            } else {
                log::warning(log::kPlatform,
                             "The notification server refused a notification: ", message_of(error));
            }
        }
        g_error_free(error);
        return;
    }
    GVariant* body = g_dbus_message_get_body(reply);
    const char* owner = g_dbus_message_get_sender(reply);
    if (!state.closed && body != nullptr && owner != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
        guint32 id = 0;
        g_variant_get(body, "(u)", &id);
        std::vector<std::string> actions;
        for (const auto& action : call->request.actions) {
            actions.push_back(action.id);
        }
        state.shown[id] =
            Shown{std::move(call->request.tag), owner, std::move(call->request.on_activate),
                  std::move(actions), std::move(call->request.on_action)};
        while (state.shown.size() > kMaxTracked) {
            state.shown.erase(state.shown.begin());
        }
        if (!call->request.replace_key.empty() &&
            (state.replaceable.size() < kMaxTracked ||
             state.replaceable.contains(call->request.replace_key))) {
            state.replaceable[call->request.replace_key] = id;
        }
    }
    g_object_unref(reply);
}

void send_notify(State& state, const StatePtr& self, Request request) {
    if (state.in_flight >= kMaxInFlight) {
        log::warning(log::kPlatform, "A notification is dropped: ", kMaxInFlight,
                     " are still waiting for the server's answer");
        return;
    }
    // Bodies come from chat pages; a server that reads markup must show them
    // as the text they are.
    gchar* body = state.markup ? g_markup_escape_text(request.body.c_str(), -1)
                               : g_strdup(request.body.c_str());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The default action is a click on the notification itself; servers
    // show no button for it.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
    if (state.buttons) {
        for (const auto& action : request.actions) {
            g_variant_builder_add(&actions, "s", action.id.c_str());
            g_variant_builder_add(&actions, "s", action.label.c_str());
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(state.options.desktop_entry.c_str()));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
    if (state.image != nullptr) {
        g_variant_builder_add(&hints, "{sv}", "image-data", state.image);
    }
    guint32 replaces = 0;
    if (auto it = state.replaceable.find(request.replace_key);
        !request.replace_key.empty() && it != state.replaceable.end()) {
        replaces = it->second;
    }
    GVariant* args = g_variant_new("(susssasa{sv}i)", state.options.app_name.c_str(), replaces,
                                   state.options.icon_name.c_str(), request.summary.c_str(), body,
                                   &actions, &hints, -1);
    g_free(body);

    GDBusMessage* message =
        g_dbus_message_new_method_call(kBusName, kObjectPath, kInterface, "Notify");
    g_dbus_message_set_body(message, args);
    mark_own_notification_message(message);
    ++state.in_flight;
    auto* call = new NotifyCall{self, std::move(request)};
    g_dbus_connection_send_message_with_reply(state.bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              static_cast<gint>(state.options.call_timeout.count()),
                                              nullptr, state.cancellable, on_notify_done, call);
    g_object_unref(message);
}

void on_probe_done(GObject* source, GAsyncResult* result, gpointer data) {
    StatePtr self = take(data);
    State& state = *self;
    state.probing = false;
    GError* error = nullptr;
    GDBusMessage* reply = finish_call(source, result, &error);
    if (reply == nullptr) {
        if (!cancelled(error) && !state.closed) {
            mark_missing(state, message_of(error));
        }
        g_error_free(error);
        return;
    }
    if (state.closed) {
        g_object_unref(reply);
        return;
    }
    GVariant* body = g_dbus_message_get_body(reply);
    const char* owner = g_dbus_message_get_sender(reply);
    state.probed_owner = owner != nullptr ? owner : "";
    state.markup = false;
    state.buttons = false;
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
        GVariant* caps = g_variant_get_child_value(body, 0);
        GVariantIter iter;
        g_variant_iter_init(&iter, caps);
        const gchar* cap = nullptr;
        while (g_variant_iter_next(&iter, "&s", &cap)) {
            if (g_strcmp0(cap, "body-markup") == 0) {
                state.markup = true;
            } else if (g_strcmp0(cap, "actions") == 0) {
                state.buttons = true;
            }
        }
        g_variant_unref(caps);
    }
    g_object_unref(reply);
    state.server = Server::Ready;
    std::deque<Request> waiting;
    waiting.swap(state.queue);
    for (auto& request : waiting) {
        send_notify(state, self, std::move(request));
    }
}

// Asks the server what it can do; the answer also says that it answers.
void probe(State& state, const StatePtr& self) {
    if (state.probing || state.closed) {
        return;
    }
    state.probing = true;
    if (state.server == Server::Missing) {
        state.server = Server::Probing;
    }
    send_call(state, self, "GetCapabilities", g_variant_new("()"), on_probe_done);
}

void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* signal, GVariant* params, gpointer data) {
    State& state = peek(data);
    if (state.closed || sender == nullptr) {
        return;
    }
    if (g_strcmp0(signal, "ActionInvoked") == 0 &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        auto it = state.shown.find(id);
        // Only the server that showed a notification speaks for its clicks.
        if (it == state.shown.end() || it->second.owner != sender || action == nullptr) {
            return;
        }
        const bool is_default = g_strcmp0(action, "default") == 0;
        const auto& known = it->second.actions;
        if (!is_default && std::find(known.begin(), known.end(), action) == known.end()) {
            return;
        }
        std::string tag = it->second.tag;
        if (OnAction on_action = it->second.on_action) {
            on_action(tag, action);
            return;
        }
        Activate activate = it->second.on_activate;
        if (activate && is_default) {
            activate(tag);
        }
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        auto it = state.shown.find(id);
        if (it != state.shown.end() && it->second.owner == sender) {
            state.shown.erase(it);
            // A closed one is replaced by nothing: its follower is new.
            std::erase_if(state.replaceable,
                          [id](const auto& entry) { return entry.second == id; });
        }
    }
}

void on_name_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    StatePtr self = *static_cast<StatePtr*>(data);
    State& state = *self;
    // A server that starts after us, or replaces the one we asked.
    if (state.server == Server::Missing || state.probed_owner != owner) {
        probe(state, self);
    }
}

void on_name_vanished(GDBusConnection*, const gchar*, gpointer data) {
    // Its notifications went with it. The name may be activatable, so the
    // next show still tries.
    peek(data).shown.clear();
    peek(data).replaceable.clear();
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    StatePtr self = take(data);
    State& state = *self;
    GError* error = nullptr;
    GDBusConnection* bus = state.private_bus
                               ? g_dbus_connection_new_for_address_finish(result, &error)
                               : g_bus_get_finish(result, &error);
    if (bus == nullptr) {
        if (!cancelled(error) && !state.closed) {
            mark_missing(state, std::string("cannot reach the bus: ") + message_of(error));
        }
        g_error_free(error);
        return;
    }
    if (state.closed) {
        g_object_unref(bus);
        return;
    }
    state.bus = bus;
    state.action_subscription = g_dbus_connection_signal_subscribe(
        bus, kBusName, kInterface, "ActionInvoked", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal, hold(self), release);
    state.closed_subscription = g_dbus_connection_signal_subscribe(
        bus, kBusName, kInterface, "NotificationClosed", kObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, hold(self), release);
    state.name_watch =
        g_bus_watch_name_on_connection(bus, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_name_appeared, on_name_vanished, hold(self), release);
    probe(state, self);
}

// The loop's thread.
void run_show(const StatePtr& self, Request request) {
    State& state = *self;
    if (state.closed) {
        return;
    }
    switch (state.server.load()) {
        case Server::Missing:
            break;
        case Server::Probing:
            if (state.queue.size() < kMaxQueued) {
                state.queue.push_back(std::move(request));
            } else {
                log::warning(log::kPlatform, "A notification is dropped: ", kMaxQueued,
                             " are already waiting for the server to answer");
            }
            break;
        case Server::Ready:
            send_notify(state, self, std::move(request));
            break;
    }
}

gboolean on_inbox(gpointer data) {
    const StatePtr self = *static_cast<StatePtr*>(data);
    std::deque<Request> requests;
    {
        std::lock_guard lock(self->inbox_mutex);
        requests.swap(self->inbox);
    }
    for (Request& request : requests) {
        run_show(self, std::move(request));
    }
    return G_SOURCE_CONTINUE;
}

// The picture as the "image-data" hint's (iiibiiay): width, height, row
// stride, alpha, bits per sample, channels, pixels.
GVariant* image_hint(const icon::IconPixels& image) {
    const size_t expected = static_cast<size_t>(image.size) * image.size * 4;
    if (image.size == 0 || image.rgba.size() != expected) {
        return nullptr;
    }
    const auto side = static_cast<gint32>(image.size);
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.rgba.data(),
                                                 image.rgba.size(), sizeof(guint8));
    return g_variant_ref_sink(
        g_variant_new("(iiibii@ay)", side, side, side * 4, TRUE, 8, 4, pixels));
}

class DesktopNotifier final : public Notifier {
  public:
    explicit DesktopNotifier(DesktopNotifierOptions options) : state_(std::make_shared<State>()) {
        state_->options = std::move(options);
        state_->context = g_main_context_ref_thread_default();
        state_->cancellable = g_cancellable_new();
        state_->loop_thread = std::this_thread::get_id();
        state_->image = image_hint(state_->options.image);
        state_->inbox_source = make_wake_source(state_->context, "lumaret-notification-inbox",
                                                on_inbox, hold(state_), release);
        if (!state_->options.bus_address.empty()) {
            state_->private_bus = true;
            g_dbus_connection_new_for_address(
                state_->options.bus_address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, state_->cancellable, on_bus, hold(state_));
            return;
        }
        // Without a configured bus GLib would launch one that outlives us.
        if (!session_bus_configured()) {
            log::warning(log::kPlatform, "Desktop notifications are off: no session bus");
            state_->server = Server::Missing;
            return;
        }
        g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable, on_bus, hold(state_));
    }

    ~DesktopNotifier() override {
        State& state = *state_;
        state.closed = true;
        std::deque<Request> unsent;
        {
            std::lock_guard lock(state.inbox_mutex);
            state.inbox_closed = true;
            unsent.swap(state.inbox);
        }
        unsent.clear();
        g_source_destroy(state.inbox_source);
        g_cancellable_cancel(state.cancellable);
        state.queue.clear();
        state.shown.clear();
        if (state.bus != nullptr) {
            g_dbus_connection_signal_unsubscribe(state.bus, state.action_subscription);
            g_dbus_connection_signal_unsubscribe(state.bus, state.closed_subscription);
        }
        if (state.name_watch != 0) {
            g_bus_unwatch_name(state.name_watch);
        }
    }

    bool available() const override { return state_->server.load() != Server::Missing; }

    void show(const std::string& tag, const std::string& title, const std::string& body,
              Activate on_activate) override {
        submit(Request{tag, valid(title), valid(body), std::move(on_activate)});
    }

    void show_replacing(const std::string& replace_key, const std::string& tag,
                        const std::string& title, const std::string& body,
                        Activate on_activate) override {
        submit(Request{tag, valid(title), valid(body), std::move(on_activate), replace_key});
    }

    void show_with_actions(const std::string& tag, const std::string& title,
                           const std::string& body, std::vector<NotificationAction> actions,
                           OnAction on_action) override {
        for (auto& action : actions) {
            action.label = valid(action.label);
        }
        submit(Request{tag, valid(title), valid(body), nullptr, "", std::move(actions),
                       std::move(on_action)});
    }

  private:
    void submit(Request request) {
        if (state_->server.load() == Server::Missing) {
            return;
        }
        // At once on the loop's own thread. From any other, always through
        // the loop: GLib would run a call it can take the context for on
        // the calling thread, beside the loop's own use of the state.
        if (std::this_thread::get_id() == state_->loop_thread) {
            run_show(state_, std::move(request));
            return;
        }
        std::lock_guard lock(state_->inbox_mutex);
        if (state_->inbox_closed) {
            return;
        }
        state_->inbox.push_back(std::move(request));
        wake(state_->inbox_source);
    }

    // The bus carries UTF-8 only.
    static std::string valid(const std::string& text) {
        if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
            return text;
        }
        gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        std::string out(fixed);
        g_free(fixed);
        return out;
    }

    StatePtr state_;
};

}  // namespace

std::unique_ptr<Notifier> make_desktop_notifier(DesktopNotifierOptions options) {
    return std::make_unique<DesktopNotifier>(std::move(options));
}

}  // namespace lumaret::platform
