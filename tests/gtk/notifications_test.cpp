// The notification client against python3-dbusmock's notification server on
// a private message bus, and against servers that are missing or never answer.

#include "platform/gtk/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "icon/icon.h"
#include "workspaces/notifications.h"

namespace lumaret::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumaret::testing::TempDir;

// Serves as the bus name and as the interface name: the bare mock is started with it in both
// places, and emit() passes it as the signal's interface.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The mock's control interface, used to add methods, read the call log and emit signals. The
// notification methods themselves are on kName.
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

// Far below the bus's 25-second default a blocking call would wait, far above
// what a call that does not wait takes.
constexpr auto kPrompt = 1s;

// Runs only what is ready now and does not block. A reply still on its way from another process is
// not waited for, so the tests use this after something else has shown that the message arrived.
void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs the default main context until `done` holds; false if it never did
// (a safeguard against a broken test, not a measurement).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds patience = 20s) {
    auto deadline = Clock::now() + patience;
    while (true) {
        drain();
        // The condition is tested after the loop has run and before the deadline is looked at, so
        // it is tried at least once, and work done in the last round still counts.
        if (done()) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        // Leaves time to the other processes instead of spinning. With 5 ms a round, the default
        // 20 s allow at most about 4000 tries.
        g_usleep(5000);
    }
}

// Owns one reference to a GVariant, or nothing. The constructor takes over the reference it is
// given without adding one, so pass it only values the caller owns. It can be moved but not
// copied, since two holders would each drop the same reference.
struct VariantPtr {
    GVariant* v = nullptr;
    explicit VariantPtr(GVariant* value = nullptr) : v(value) {}
    ~VariantPtr() {
        if (v != nullptr) {
            g_variant_unref(v);
        }
    }
    // Leaves the source null, so its destructor does not drop the reference that moved here.
    VariantPtr(VariantPtr&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
    VariantPtr(const VariantPtr&) = delete;
    std::string print() const {
        if (v == nullptr) {
            return "(null)";
        }
        // TRUE adds type annotations, which the expected strings depend on: an unsigned zero
        // prints as "uint32 0", while a plain int32 prints bare, as in "-1".
        gchar* text = g_variant_print(v, TRUE);
        std::string out(text);
        g_free(text);
        return out;
    }
};

// A message bus of the test's own: no service files, so nothing installed
// on the machine can be started by a call.
class PrivateBus {
  public:
    // Writes the configuration, starts the daemon, reads its address and connects, in that order.
    // If the daemon or the connection fails, a test failure is recorded and connection_ stays
    // null, so a test has to check ok() before it uses the bus.
    PrivateBus() {
        // The socket is in the temporary directory, so tests running side by side do not meet. The
        // policy lets any client own any name and send to any other, which the mock needs to take
        // the notification name and one test needs to signal the notifier directly.
        testing::write_file(dir_ / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + (dir_ / "socket").string() +
                                                   R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        std::string config = "--config-file=" + (dir_ / "bus.conf").string();
        GError* error = nullptr;
        // The address comes through the piped standard output. --nofork keeps the daemon our
        // direct child, so the destructor's force exit reaches the right process.
        daemon_ = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                 G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                   &error, "dbus-daemon", config.c_str(), "--nofork",
                                   "--print-address=1", nullptr);
        if (daemon_ == nullptr) {
            ADD_FAILURE() << "dbus-daemon: " << error->message;
            g_error_free(error);
            return;
        }
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
        // This blocking read is also the wait for the daemon to come up. It gives null if the
        // daemon exits without printing a line.
        gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        g_object_unref(out);
        if (line == nullptr) {
            ADD_FAILURE() << "dbus-daemon printed no address";
            return;
        }
        address_ = line;
        g_free(line);
        // A connection of its own instead of GLib's shared one, so the destructor can close it
        // without affecting other users. The message bus flag makes GDBus register with the bus
        // and get the unique name that other_clients() compares.
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            ADD_FAILURE() << "connect: " << error->message;
            g_error_free(error);
        }
    }
    // Each step checks for null because the constructor may have stopped halfway. Waiting after
    // the kill reaps the process, and the directory with the socket is removed only afterwards,
    // when the members are destroyed.
    ~PrivateBus() {
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (daemon_ != nullptr) {
            g_subprocess_force_exit(daemon_);
            g_subprocess_wait(daemon_, nullptr, nullptr);
            g_object_unref(daemon_);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return connection_ != nullptr; }
    const std::string& address() const { return address_; }
    GDBusConnection* connection() const { return connection_; }

    // Blocks for at most 10 seconds and does not run the default main context, so callbacks due
    // there wait for the next drain() or pump_until(). On an error the result holds null. The
    // message goes to `error_text` if given, and otherwise becomes a test failure.
    VariantPtr call(const char* dest, const char* path, const char* iface, const char* method,
                    GVariant* args, std::string* error_text = nullptr) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(connection_, dest, path, iface, method, args, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            if (error_text != nullptr) {
                *error_text = error->message;
            } else {
                ADD_FAILURE() << method << ": " << error->message;
            }
            g_error_free(error);
        }
        return VariantPtr(reply);
    }
    // A name without an owner comes back as a D-Bus error, which is an ordinary answer here. The
    // error is therefore caught and turned into nullopt instead of failing the test.
    std::optional<std::string> owner_of(const char* name) {
        std::string error;
        VariantPtr reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", g_variant_new("(s)", name), &error);
        if (reply.v == nullptr) {
            return std::nullopt;
        }
        const gchar* owner = nullptr;
        // "&s" points into the reply, so the name is copied into a string before the reply is
        // released.
        g_variant_get(reply.v, "(&s)", &owner);
        return std::string(owner);
    }
    // Unique names on the bus other than our own and the one given.
    std::vector<std::string> other_clients(const std::string& besides) {
        std::vector<std::string> out;
        VariantPtr reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "ListNames", nullptr);
        if (reply.v == nullptr) {
            return out;
        }
        GVariantIter* iter = nullptr;
        g_variant_get(reply.v, "(as)", &iter);
        const gchar* name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name)) {
            // Unique names start with a colon. Well-known names are skipped because the client
            // that owns one is already listed under its unique name and would otherwise count
            // twice.
            if (name[0] == ':' && besides != name &&
                g_strcmp0(name, g_dbus_connection_get_unique_name(connection_)) != 0) {
                out.emplace_back(name);
            }
        }
        g_variant_iter_free(iter);
        return out;
    }

  private:
    TempDir dir_;
    GSubprocess* daemon_ = nullptr;
    std::string address_;
    GDBusConnection* connection_ = nullptr;
};

// python3-dbusmock serving org.freedesktop.Notifications on the private bus.
class MockServer {
  public:
    // `caps` given: the notification template with those capabilities;
    // nullopt: a bare mock whose methods the test adds.
    MockServer(PrivateBus& bus, std::optional<std::string> caps) : bus_(bus) {
        // The mock announces each call before it runs the call's code, so a
        // call that then hangs is still seen.
        subscription_ = g_dbus_connection_signal_subscribe(
            bus.connection(), nullptr, kMockInterface, "MethodCalled", kPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, gpointer self) {
                // Runs on the main loop, so announced_ grows only while a test pumps. The first
                // child of the signal is the method name, borrowed from the signal and copied by
                // emplace_back.
                const gchar* method = nullptr;
                g_variant_get_child(params, 0, "&s", &method);
                static_cast<MockServer*>(self)->announced_.emplace_back(method);
            },
            this, nullptr);
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        // Set for the child process alone. It sends the mock to the private bus and leaves this
        // process's own environment as it was.
        g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(),
                                     TRUE);
        GError* error = nullptr;
        if (caps) {
            // For the capabilities "body actions" this gives {"capabilities":"body actions"}. The
            // text is not escaped, so a quote or backslash in it would break the JSON.
            std::string params = R"({"capabilities":")" + *caps + R"("})";
            process_ = g_subprocess_launcher_spawn(launcher, &error, "/usr/bin/python3", "-m",
                                                   "dbusmock", "--template", "notification_daemon",
                                                   "-p", params.c_str(), nullptr);
        } else {
            process_ = g_subprocess_launcher_spawn(launcher, &error, "/usr/bin/python3", "-m",
                                                   "dbusmock", kName, kPath, kName, nullptr);
        }
        g_object_unref(launcher);
        if (process_ == nullptr) {
            ADD_FAILURE() << "dbusmock: " << error->message;
            g_error_free(error);
            return;
        }
        // Python needs a moment to start, and owning the name is the sign that the mock can take
        // calls. The bus has no service files, so a call made earlier would find nobody.
        if (!pump_until([&] { return bus_.owner_of(kName).has_value(); })) {
            ADD_FAILURE() << "dbusmock never took " << kName;
            return;
        }
        // Set only on this last step, so an empty owner tells ok() that the start failed.
        owner_ = *bus_.owner_of(kName);
    }
    // stop() still pumps the loop, and the subscription holds a raw `this`, so the signal is
    // unsubscribed here before the members go. The bus is held by reference and has to outlive the
    // server.
    ~MockServer() {
        stop();
        g_dbus_connection_signal_unsubscribe(bus_.connection(), subscription_);
    }
    MockServer(const MockServer&) = delete;
    MockServer& operator=(const MockServer&) = delete;

    bool ok() const { return !owner_.empty(); }
    const std::string& owner() const { return owner_; }
    // Methods called so far, in order, as the mock announced them.
    const std::vector<std::string>& announced() const { return announced_; }

    // Does nothing the second time. After the process is gone, the bus still has to notice the
    // closed connection, so this waits until the name is free again.
    void stop() {
        if (process_ == nullptr) {
            return;
        }
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
        process_ = nullptr;
        EXPECT_TRUE(pump_until([&] { return !bus_.owner_of(kName).has_value(); }));
    }

    // The empty interface name stands for the interface the mock was started with. `code` is
    // Python, and what it puts in `ret` becomes the reply.
    void add_method(const char* name, const char* in, const char* out, const char* code) {
        bus_.call(kName, kPath, kMockInterface, "AddMethod",
                  g_variant_new("(sssss)", "", name, in, out, code));
    }

    // The arguments of every call of `method` so far, each unboxed.
    std::vector<std::vector<VariantPtr>> calls(const std::string& method) {
        std::vector<std::vector<VariantPtr>> out;
        // The log is fetched afresh each time, so a result is a snapshot that later calls do not
        // change. A mock stuck inside a method cannot answer this; the hang tests read announced()
        // instead.
        VariantPtr reply = bus_.call(kName, kPath, kMockInterface, "GetCalls", nullptr);
        if (reply.v == nullptr) {
            return out;
        }
        GVariant* list = g_variant_get_child_value(reply.v, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            GVariant* call = g_variant_get_child_value(list, i);
            const gchar* name = nullptr;
            GVariant* args = nullptr;
            guint64 stamp = 0;
            // "&s" borrows the name from `call`, while "@av" hands out a reference of its own.
            // That is why `args` is released below, and `call` only after the name has been
            // compared.
            g_variant_get(call, "(t&s@av)", &stamp, &name, &args);
            if (method == name) {
                std::vector<VariantPtr> unboxed;
                // Each argument arrives wrapped in a variant. The inner value is a new reference
                // that VariantPtr takes over, so only the wrapper is released here. A Notify call
                // gives eight entries, with the replaced id at index 1.
                for (gsize j = 0; j < g_variant_n_children(args); ++j) {
                    GVariant* boxed = g_variant_get_child_value(args, j);
                    unboxed.emplace_back(g_variant_get_variant(boxed));
                    g_variant_unref(boxed);
                }
                out.push_back(std::move(unboxed));
            }
            g_variant_unref(args);
            g_variant_unref(call);
        }
        g_variant_unref(list);
        return out;
    }

    // Emits a signal of the notification interface from the server.
    void emit(const char* signal, const char* signature, std::vector<GVariant*> args) {
        // The builder takes over the floating values passed in, and building the argument tuple
        // consumes the builder, so there is nothing to free here. When this returns the mock has
        // replied, but the notifier's callback still needs the loop to run.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
        for (GVariant* arg : args) {
            g_variant_builder_add(&builder, "v", arg);
        }
        bus_.call(kName, kPath, kMockInterface, "EmitSignal",
                  g_variant_new("(sssav)", kName, signal, signature, &builder));
    }

  private:
    PrivateBus& bus_;
    GSubprocess* process_ = nullptr;
    std::string owner_;
    guint subscription_ = 0;
    std::vector<std::string> announced_;
};

// A missing or wrongly typed value becomes a text that shows what was there, so the failed
// comparison explains itself.
std::string text_of(const VariantPtr& v) {
    if (v.v == nullptr || !g_variant_is_of_type(v.v, G_VARIANT_TYPE_STRING)) {
        return "<not a string: " + v.print() + ">";
    }
    return g_variant_get_string(v.v, nullptr);
}

// The bus address sends the notifier to the private bus instead of the desktop's. The call timeout
// keeps its default, which the first half of the hang test relies on.
DesktopNotifierOptions options_for(const PrivateBus& bus) {
    DesktopNotifierOptions o;
    o.app_name = "Lumaret Web";
    o.desktop_entry = "QuorrelVane.LumaretWeb";
    o.bus_address = bus.address();
    return o;
}

// Collects the tags of the clicks in the order they arrive. The callback holds `this`, so the
// object has to stay in place for as long as the loop may still deliver a click.
struct Clicks {
    std::vector<std::string> tags;
    std::function<void(const std::string&)> callback() {
        return [this](const std::string& tag) { tags.push_back(tag); };
    }
};

TEST(Notifications, NotifyCarriesTheTextsTheIdentityAndADefaultAction) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    MockServer server(bus, "body actions");
    ASSERT_TRUE(server.ok());
    auto notifier = make_desktop_notifier(options_for(bus));
    // The loop has not been pumped here since the notifier was made. It is expected to count as
    // available until it learns otherwise.
    EXPECT_TRUE(notifier->available());
    Clicks clicks;
    notifier->show("a", "[Work] New message", "You have a new message", clicks.callback());
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 1; }));

    auto calls = server.calls("Notify");
    const auto& args = calls[0];
    // The indexes below follow the signature susssasa{sv}i: program name, replaced id, icon,
    // title, body, actions, hints, duration. The check is fatal because a shorter list would be
    // read past its end.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(text_of(args[0]), "Lumaret Web");
    EXPECT_EQ(args[1].print(), "uint32 0");  // replaces nothing
    EXPECT_EQ(text_of(args[3]), "[Work] New message");
    EXPECT_EQ(text_of(args[4]), "You have a new message");
    EXPECT_EQ(args[5].print(), "['default', '']");
    ASSERT_TRUE(g_variant_is_of_type(args[6].v, G_VARIANT_TYPE("a{sv}"))) << args[6].print();
    const gchar* entry = nullptr;
    EXPECT_TRUE(g_variant_lookup(args[6].v, "desktop-entry", "&s", &entry));
    EXPECT_STREQ(entry, "QuorrelVane.LumaretWeb");
    EXPECT_EQ(args[7].print(), "-1");  // the server's own duration
    EXPECT_TRUE(clicks.tags.empty());
    EXPECT_TRUE(notifier->available());
}

TEST(Notifications, EveryNotificationCarriesTheProgramsIcon) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    MockServer server(bus, "body actions");
    ASSERT_TRUE(server.ok());
    auto options = options_for(bus);
    options.icon_name = "QuorrelVane.LumaretWeb";
    options.image = icon::render_app_icon(48, 0);
    // Keeps a copy of the pixels to compare with what the server received.
    const auto drawn = options.image.rgba;
    auto notifier = make_desktop_notifier(options);
    Clicks clicks;
    notifier->show("a", "[Work] New message", "one", clicks.callback());
    // Both ways of showing are used, so the icon and the image are checked on each.
    notifier->show_replacing("k", "a", "[Work] 3 new messages", "", clicks.callback());
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 2; }));
    for (const auto& args : server.calls("Notify")) {
        ASSERT_EQ(args.size(), 8u);
        EXPECT_EQ(text_of(args[2]), "QuorrelVane.LumaretWeb");
        // Passing no expected type accepts a value of any type, so a wrong type fails the type
        // check below instead of looking like a missing hint. The result is a reference of ours,
        // released at the end of the round.
        GVariant* image = g_variant_lookup_value(args[6].v, "image-data", nullptr);
        ASSERT_NE(image, nullptr) << args[6].print();
        ASSERT_TRUE(g_variant_is_of_type(image, G_VARIANT_TYPE("(iiibiiay)")));
        gint32 width = 0, height = 0, stride = 0, bits = 0, channels = 0;
        gboolean alpha = FALSE;
        GVariant* pixels = nullptr;
        g_variant_get(image, "(iiibii@ay)", &width, &height, &stride, &alpha, &bits, &channels,
                      &pixels);
        EXPECT_EQ(width, 48);
        EXPECT_EQ(height, 48);
        // Four bytes a pixel and no padding between rows: 48 * 4 = 192 bytes a row, and 48 rows
        // make 9216 bytes.
        EXPECT_EQ(stride, 48 * 4);
        EXPECT_TRUE(alpha);
        EXPECT_EQ(bits, 8);
        EXPECT_EQ(channels, 4);
        gsize size = 0;
        // Points into `pixels`, so the bytes are copied into a vector for the comparison before
        // the variant is released.
        const auto* bytes =
            static_cast<const uint8_t*>(g_variant_get_fixed_array(pixels, &size, 1));
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), drawn);
        g_variant_unref(pixels);
        g_variant_unref(image);
    }
}

TEST(Notifications, ANotificationReplacesTheOneShownBeforeUnderItsKey) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    MockServer server(bus, "body actions");
    ASSERT_TRUE(server.ok());
    auto notifier = make_desktop_notifier(options_for(bus));
    Clicks clicks;
    // The server numbers notifications from 1. A click on one shows that
    // the notifier has its answer (the id) in hand.
    auto shown_as = [&](uint32_t id, const std::string& tag) {
        // Counting from the present size makes earlier clicks irrelevant: the helper needs one
        // more click, and that one has to carry the tag.
        const size_t before = clicks.tags.size();
        server.emit("ActionInvoked", "us",
                    {g_variant_new_uint32(id), g_variant_new_string("default")});
        return pump_until([&] { return clicks.tags.size() > before; }) && clicks.tags.back() == tag;
    };
    notifier->show_replacing("unread|a", "a", "[Work] New message", "You have 2",
                             clicks.callback());
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 1; }));
    // The id travels in the reply to Notify. Without waiting until the notifier has it, the next
    // call under the same key could go out with 0 instead of 1.
    ASSERT_TRUE(shown_as(1, "a"));
    notifier->show_replacing("unread|a", "a", "[Work] New message", "You have 3",
                             clicks.callback());
    notifier->show_replacing("unread|b", "b", "[Home] New message", "You have 1",
                             clicks.callback());
    notifier->show("a", "[Work] Lan", "Hello", clicks.callback());
    // The second call reuses id 1, so the four calls stand for ids 1, 1, 2 and 3. That is why the
    // click on "b" below names 2.
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 4; }));
    auto calls = server.calls("Notify");
    EXPECT_EQ(calls[0][1].print(), "uint32 0");
    EXPECT_EQ(calls[1][1].print(), "uint32 1");  // in place of the first
    EXPECT_EQ(text_of(calls[1][4]), "You have 3");
    EXPECT_EQ(calls[2][1].print(), "uint32 0");  // another key
    EXPECT_EQ(calls[3][1].print(), "uint32 0");  // no key

    // Once the user closed it, the next one is a new notification.
    // (The server's signals arrive in order: once the click that follows is
    // in, so is the closing.)
    server.emit("NotificationClosed", "uu", {g_variant_new_uint32(1), g_variant_new_uint32(2)});
    ASSERT_TRUE(shown_as(2, "b"));
    notifier->show_replacing("unread|a", "a", "[Work] New message", "You have 4",
                             clicks.callback());
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 5; }));
    // The key is the same as before, but id 1 has been closed, so the fifth call asks for a new
    // notification.
    EXPECT_EQ(server.calls("Notify")[4][1].print(), "uint32 0");
}

TEST(Notifications, ClickOnTheDefaultActionReachesTheCallbackWithTheTag) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    MockServer server(bus, "body actions");
    ASSERT_TRUE(server.ok());
    auto notifier = make_desktop_notifier(options_for(bus));
    Clicks clicks;
    notifier->show("a", "[Work] New message", "one", clicks.callback());
    notifier->show("b", "[Home] New message", "two", clicks.callback());
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 2; }));
    // The template numbers notifications from 1 in the order they arrive.
    ASSERT_EQ(text_of(server.calls("Notify")[1][4]), "two");

    // A button other than the default one is not a click on the notification.
    server.emit("ActionInvoked", "us", {g_variant_new_uint32(2), g_variant_new_string("reply")});
    // The signals come from one sender in order, so once this click is in, the "reply" before it
    // has been handled too. A single "b" then shows that it was ignored.
    server.emit("ActionInvoked", "us", {g_variant_new_uint32(2), g_variant_new_string("default")});
    ASSERT_TRUE(pump_until([&] { return !clicks.tags.empty(); }));
    EXPECT_EQ(clicks.tags, std::vector<std::string>{"b"});

    // A closed notification can no longer be clicked; the other one still can.
    server.emit("NotificationClosed", "uu", {g_variant_new_uint32(1), g_variant_new_uint32(2)});
    server.emit("ActionInvoked", "us", {g_variant_new_uint32(1), g_variant_new_string("default")});
    // This last click is the marker: when the second "b" is in, the closing and the click on
    // notification 1 have already been processed.
    server.emit("ActionInvoked", "us", {g_variant_new_uint32(2), g_variant_new_string("default")});
    ASSERT_TRUE(pump_until([&] { return clicks.tags.size() == 2; }));
    drain();
    EXPECT_EQ(clicks.tags, (std::vector<std::string>{"b", "b"}));
}

TEST(Notifications, ButtonsAreSentWhereTheServerShowsThemAndTheirClicksComeBack) {
    struct Case {
        const char* caps;
        const char* sent_actions;
    };
    const Case cases[] = {
        {"body actions", "['default', '', 'open', 'Mở', 'folder', 'Show in folder']"},
        {"body", "['default', '']"},
    };
    // The capabilities are fixed when the mock starts, so each case gets a bus and a server of its
    // own.
    for (const Case& c : cases) {
        PrivateBus bus;
        ASSERT_TRUE(bus.ok());
        MockServer server(bus, std::string(c.caps));
        ASSERT_TRUE(server.ok());
        auto notifier = make_desktop_notifier(options_for(bus));
        std::vector<std::pair<std::string, std::string>> clicked;
        // A plain notification first, so the probe's answer is in before
        // the one with buttons is built.
        notifier->show("plain", "t", "b", nullptr);
        ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 1; }));
        notifier->show_with_actions("file", "Download complete", "x.pdf",
                                    {{"open", "Mở"}, {"folder", "Show in folder"}},
                                    [&](const std::string& tag, const std::string& action) {
                                        clicked.emplace_back(tag, action);
                                    });
        ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 2; })) << c.caps;
        EXPECT_EQ(server.calls("Notify")[1][5].print(), c.sent_actions) << c.caps;

        // Only the notification's own buttons count.
        server.emit("ActionInvoked", "us", {g_variant_new_uint32(2), g_variant_new_string("rm")});
        server.emit("ActionInvoked", "us",
                    {g_variant_new_uint32(2), g_variant_new_string("folder")});
        server.emit("ActionInvoked", "us",
                    {g_variant_new_uint32(2), g_variant_new_string("default")});
        server.emit("ActionInvoked", "us",
                    {g_variant_new_uint32(1), g_variant_new_string("folder")});
        // Of the four clicks, "rm" is unknown to notification 2 and "folder" does not belong to
        // notification 1, so two remain. The drain that follows would bring in a wrongly accepted
        // third.
        ASSERT_TRUE(pump_until([&] { return clicked.size() >= 2; })) << c.caps;
        drain();
        // The same clicks are expected in both cases: the notifier goes by the buttons it was
        // given, even where it left them out of the message because the server does not list
        // "actions".
        EXPECT_EQ(clicked, (std::vector<std::pair<std::string, std::string>>{{"file", "folder"},
                                                                             {"file", "default"}}))
            << c.caps;
    }
}

TEST(Notifications, ClicksFromAnyoneButTheServerAreIgnored) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    MockServer server(bus, "body actions");
    ASSERT_TRUE(server.ok());
    auto notifier = make_desktop_notifier(options_for(bus));
    Clicks clicks;
    notifier->show("a", "[Work] New message", "one", clicks.callback());
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 1; }));
    auto clients = bus.other_clients(server.owner());
    ASSERT_EQ(clients.size(), 1u);  // the notifier's connection
    const std::string& target = clients[0];

    // Another program sends the notifier a click of its own, straight to it.
    GError* error = nullptr;
    // Path, interface, signal name and id are all those of a real click; only the sender differs.
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus.connection(), target.c_str(), kPath, kName,
                                              "ActionInvoked", g_variant_new("(us)", 1u, "default"),
                                              &error));
    // A reply to a later call from the same sender arrives after the signal.
    bus.call(target.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr);
    // The ping's reply shows that the signal has reached the notifier's connection. GDBus answers
    // pings on its worker thread, so the blocking call does not need this loop; the drain then
    // runs whatever the signal queued.
    drain();
    EXPECT_TRUE(clicks.tags.empty());

    // The same click from the server gets through. This shows that the notification was still live
    // and that the empty list above was not due to a lost id.
    server.emit("ActionInvoked", "us", {g_variant_new_uint32(1), g_variant_new_string("default")});
    ASSERT_TRUE(pump_until([&] { return !clicks.tags.empty(); }));
    EXPECT_EQ(clicks.tags, std::vector<std::string>{"a"});
}

// One server and one message: the capabilities it reports, the body passed to show(), and the body
// expected to reach the server.
struct MarkupCase {
    const char* caps;
    const char* body;
    const char* sent;
};

TEST(Notifications, BodiesStayPlainTextOnServersThatReadMarkup) {
    const MarkupCase cases[] = {
        {"body actions", "<b>Tom & Jerry</b> <a href=\"x\">", "<b>Tom & Jerry</b> <a href=\"x\">"},
        {"body body-markup actions", "<b>Tom & Jerry</b> <a href=\"x\">",
         "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt; &lt;a href=&quot;x&quot;&gt;"},
        {"body body-markup actions", "Bạn có tin nhắn mới", "Bạn có tin nhắn mới"},
    };
    // The ampersand of the text becomes &amp; once, while those of &lt; and &gt; are not escaped
    // again. Letters outside ASCII pass through unchanged.
    for (const auto& c : cases) {
        PrivateBus bus;
        ASSERT_TRUE(bus.ok());
        MockServer server(bus, std::string(c.caps));
        ASSERT_TRUE(server.ok());
        auto notifier = make_desktop_notifier(options_for(bus));
        // This is the first notification on a new connection, so the right body also shows that
        // the capabilities were known before the message was built.
        notifier->show("a", "[Work] <i>x</i> & y", c.body, {});
        ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 1; })) << c.caps;
        auto calls = server.calls("Notify");
        EXPECT_EQ(text_of(calls[0][4]), c.sent) << c.caps;
        EXPECT_EQ(text_of(calls[0][3]), "[Work] <i>x</i> & y") << c.caps;  // never markup
    }
}

TEST(Notifications, ShowFromAnotherThreadIsSentByTheLoop) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    MockServer server(bus, "body actions");
    ASSERT_TRUE(server.ok());
    auto notifier = make_desktop_notifier(options_for(bus));
    Clicks clicks;
    // The join blocks the main thread, so the loop stands still until show() returns. A show()
    // that waited for the loop would never finish here.
    std::thread([&] {
        notifier->show("c", "[Ops] New message", "from a worker", clicks.callback());
    }).join();
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 1; }));
    EXPECT_EQ(text_of(server.calls("Notify")[0][4]), "from a worker");
    server.emit("ActionInvoked", "us", {g_variant_new_uint32(1), g_variant_new_string("default")});
    ASSERT_TRUE(pump_until([&] { return !clicks.tags.empty(); }));
    EXPECT_EQ(clicks.tags, std::vector<std::string>{"c"});
}

// Toasts from several threads at once, while the loop sends them: each text
// reaches the server once, a text every thread shows included, and clicks
// come back on the loop's thread.
TEST(NotificationsThreads, ToastsFromManyThreadsAreEachSentOnceAndClicksComeBackOnTheLoop) {
    constexpr int kThreads = 4;
    constexpr int kOwn = 4;
    // Must not exceed kOwn, because the shared texts are sent from inside the loop over the own
    // ones.
    constexpr int kShared = 3;
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    MockServer server(bus, "body actions");
    ASSERT_TRUE(server.ok());
    lumaret::testing::FakeClock clock;
    const std::thread::id ui = std::this_thread::get_id();
    std::vector<std::string> clicked;
    int clicks_off_thread = 0;
    workspaces::ToastState toasts(clock, make_desktop_notifier(options_for(bus)),
                                  [&](const std::string& tag) {
                                      // Adds 1 for a click delivered on another thread. The
                                      // counter and `clicked` have no lock, as they are meant to
                                      // be touched on this thread alone.
                                      clicks_off_thread += std::this_thread::get_id() != ui;
                                      clicked.push_back(tag);
                                  });
    // The server has answered once: the shows below are not held back.
    workspaces::show_toast(toasts, "first", "Home", "ready", "ready", "en");
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 1; }));

    // Lets the wait below require that all the threads have begun, not only that enough messages
    // arrived.
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started.fetch_add(1);
            for (int n = 0; n < kOwn; ++n) {
                workspaces::show_toast(toasts, "w" + std::to_string(t), "Work", "New message",
                                       "own " + std::to_string(t) + "." + std::to_string(n), "en");
                if (n < kShared) {
                    workspaces::show_toast(toasts, "s", "Shared", "New message",
                                           "shared " + std::to_string(n), "en");
                }
            }
        });
    }
    // 1 + 4 * 4 + 3 = 20. The threads show each shared text four times between them, but it counts
    // once.
    const size_t expected = 1 + kThreads * kOwn + kShared;
    // The result is kept instead of asserted at once: leaving the test with threads still joinable
    // would end the whole process. They are joined first, and the check comes after.
    const bool all_sent = pump_until(
        [&] { return started.load() == kThreads && server.calls("Notify").size() >= expected; });
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(all_sent);
    // Nothing more can be shown after the joins, so this sends what is still queued, and a surplus
    // message would appear in the list below.
    drain();
    std::vector<std::string> bodies;
    for (const auto& call : server.calls("Notify")) {
        bodies.push_back(text_of(call[4]));
    }
    // The threads interleave freely, so both lists are sorted before they are compared. Duplicates
    // stay in, so a text sent twice makes the lists differ.
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> want{"ready"};
    for (int t = 0; t < kThreads; ++t) {
        for (int n = 0; n < kOwn; ++n) {
            want.push_back("own " + std::to_string(t) + "." + std::to_string(n));
        }
    }
    for (int n = 0; n < kShared; ++n) {
        want.push_back("shared " + std::to_string(n));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(bodies, want);

    // The server numbers notifications from 1 in the order it got them.
    for (uint32_t id = 1; id <= expected; ++id) {
        server.emit("ActionInvoked", "us",
                    {g_variant_new_uint32(id), g_variant_new_string("default")});
    }
    ASSERT_TRUE(pump_until([&] { return clicked.size() == expected; }));
    EXPECT_EQ(clicks_off_thread, 0);
    std::sort(clicked.begin(), clicked.end());
    // The tags of all 20 clicks: "first" once, "w0" to "w3" four times each, and "s" three times.
    std::vector<std::string> tags{"first"};
    for (int t = 0; t < kThreads; ++t) {
        tags.insert(tags.end(), kOwn, "w" + std::to_string(t));
    }
    tags.insert(tags.end(), kShared, "s");
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(clicked, tags);
}

TEST(Notifications, NoServerMakesItUnavailableUntilOneStarts) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    auto started = Clock::now();
    auto notifier = make_desktop_notifier(options_for(bus));
    // Creating the notifier must not wait for an answer from the bus; what it finds out arrives
    // later through the loop.
    EXPECT_LT(Clock::now() - started, kPrompt);
    ASSERT_TRUE(pump_until([&] { return !notifier->available(); }));
    started = Clock::now();
    // Shown while no server is known. The text is dropped and not queued, which the last check
    // confirms.
    notifier->show("a", "[Work] New message", "lost", {});
    EXPECT_LT(Clock::now() - started, kPrompt);
    drain();

    // A server that starts later is found and used.
    MockServer server(bus, "body actions");
    ASSERT_TRUE(server.ok());
    // The name already has an owner at this point, but the notifier has to hear of it through the
    // loop before it counts as available again.
    ASSERT_TRUE(pump_until([&] { return notifier->available(); }));
    notifier->show("a", "[Work] New message", "found", {});
    ASSERT_TRUE(pump_until([&] { return server.calls("Notify").size() == 1; }));
    EXPECT_EQ(text_of(server.calls("Notify")[0][4]), "found");  // the lost one stays lost
}

TEST(Notifications, UnreachableBusMakesItUnavailable) {
    TempDir dir;
    DesktopNotifierOptions o;
    o.app_name = "Lumaret Web";
    o.desktop_entry = "QuorrelVane.LumaretWeb";
    // A path inside a fresh directory where no socket exists, so the connection attempt fails.
    o.bus_address = "unix:path=" + (dir / "no-bus-here").string();
    auto notifier = make_desktop_notifier(o);
    ASSERT_TRUE(pump_until([&] { return !notifier->available(); }));
    // There is no server to inspect, so the check is simply that showing without a bus returns and
    // the loop runs on.
    notifier->show("a", "t", "b", {});
    drain();
}

// `hangs_in` is the method the mock gets stuck in, spelled as the mock announces it.
// `answers_capabilities` tells whether the probe before Notify gets its reply.
struct HangCase {
    const char* name;
    bool answers_capabilities;
    const char* hangs_in;
};

// A notification server that owns the name but never finishes `hangs_in`.
void make_hang(MockServer& server, const HangCase& c) {
    // The code runs inside the mock, and an hour of sleep far outlasts the test. The stuck process
    // is ended by the force exit in stop().
    server.add_method("GetCapabilities", "", "as",
                      c.answers_capabilities ? "ret = ['body', 'actions']" : "time.sleep(3600)");
    server.add_method("Notify", "susssasa{sv}i", "u", "time.sleep(3600)");
}

bool was_announced(const MockServer& server, const std::string& method) {
    // Goes by the announcements and not by calls(), since a sleeping mock could not return its
    // log. The announcements arrive through the loop, so the caller has to pump.
    const auto& seen = server.announced();
    return std::find(seen.begin(), seen.end(), method) != seen.end();
}

TEST(Notifications, HungServerNeverHoldsTheCaller) {
    const HangCase cases[] = {{"nothing answered", false, "GetCapabilities"},
                              {"only Notify hangs", true, "Notify"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The shipped timeout, with the server stuck in our call.
            PrivateBus bus;
            ASSERT_TRUE(bus.ok());
            MockServer server(bus, std::nullopt);
            ASSERT_TRUE(server.ok());
            // The methods have to be in place before the notifier is made, or its first call could
            // meet a mock that does not know them.
            make_hang(server, c);
            auto started = Clock::now();
            auto notifier = make_desktop_notifier(options_for(bus));
            notifier->show("a", "[Work] New message", "one", {});
            EXPECT_LT(Clock::now() - started, kPrompt);
            ASSERT_TRUE(pump_until([&] { return was_announced(server, c.hangs_in); }));
            drain();
            EXPECT_TRUE(notifier->available());  // not known to be missing yet
            started = Clock::now();
            notifier->show("a", "[Work] New message", "two", {});
            drain();
            notifier.reset();  // with the call still out
            drain();
            // Covers everything since the clock was restarted: the second show, both drains and
            // the destruction while a call was unanswered.
            EXPECT_LT(Clock::now() - started, kPrompt);
        }
        {
            // A short timeout: the silent server soon counts as missing.
            PrivateBus bus;
            ASSERT_TRUE(bus.ok());
            MockServer server(bus, std::nullopt);
            ASSERT_TRUE(server.ok());
            make_hang(server, c);
            auto o = options_for(bus);
            // Long enough for an ordinary local reply, yet far below the 20 seconds that
            // pump_until allows for the notifier to give up.
            o.call_timeout = 200ms;
            auto notifier = make_desktop_notifier(o);
            notifier->show("a", "[Work] New message", "three", {});
            ASSERT_TRUE(pump_until([&] { return !notifier->available(); }));
            EXPECT_TRUE(was_announced(server, c.hangs_in));
            auto started = Clock::now();
            // With the server now counted as missing, showing has to return promptly too.
            notifier->show("a", "[Work] New message", "four", {});
            drain();
            EXPECT_LT(Clock::now() - started, kPrompt);
        }
    }
}

// Reads the entry back the way GLib's launcher does: the key file's string
// unescaping, then shell-style unquoting, then "%%" as a literal "%".
std::string program_of_entry(const std::filesystem::path& file) {
    GKeyFile* keys = g_key_file_new();
    GError* error = nullptr;
    // Stays empty on each failure path, so the caller's comparison fails as well.
    std::string program;
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        g_key_file_free(keys);
        return program;
    }
    gchar* name = g_key_file_get_string(keys, "Desktop Entry", "Name", nullptr);
    EXPECT_STREQ(name, "Lumaret Web");
    g_free(name);
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    // The path has to come back as a single word. Without quoting, "/opt/Lumaret Web/lumaret-web"
    // would split at the space and give two.
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1) {
        program = argv[0];
        // Searching resumes after the kept sign, so each pair shrinks to one. A path with "100%%"
        // is expected in the entry as "100%%%%", and this turns it back into "100%%".
        for (size_t at = program.find("%%"); at != std::string::npos;
             at = program.find("%%", at + 1)) {
            program.erase(at, 1);
        }
    } else {
        ADD_FAILURE() << "Exec=" << (exec ? exec : "(none)");
    }
    // Both `argv` and `exec` may still be null here, which the two free functions accept.
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(keys);
    return program;
}

TEST(Notifications, DesktopEntryNamesTheRunningProgramForGLib) {
    // Together these hold what one of the reading steps treats specially: a space, both kinds of
    // quotes, a dollar sign, a backtick, a backslash and percent signs. An unescaped "%f" would be
    // taken for a file argument. The last path adds letters outside ASCII.
    const char* paths[] = {
        "/opt/Lumaret Web/lumaret-web",
        "/tmp/a\"b$c`d\\e%f 'g'/lumaret-web",
        "/home/nhóm/100%%/lumaret-web",
    };
    for (const char* path : paths) {
        TempDir dir;
        testing::FakeMachine machine;
        machine.data_dir = dir.path();
        // Points the system-wide data directories into the temporary one, so entries installed on
        // the machine play no part.
        machine.environment["XDG_DATA_DIRS"] = (dir / "system").string();
        machine.exe = path;
        ASSERT_TRUE(workspaces::write_desktop_entry(machine).ok());
        // The complete round trip: what GLib would launch has to equal the program's path, byte
        // for byte.
        EXPECT_EQ(program_of_entry(dir / "applications" / "QuorrelVane.LumaretWeb.desktop"), path);
    }
}

}  // namespace
}  // namespace lumaret::platform
