// Notification latency: from Notifier::show() (or show_toast) on the UI
// thread to the notification server receiving Notify. A private dbus-daemon
// carries the calls; the server runs in this process on its own thread and
// stamps each Notify as it arrives. Goal: well under 100 ms.

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/gtk/notifications.h"
#include "workspaces/notifications.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// GDBus checks incoming arguments against this description before it calls on_call. A Notify whose
// types differ from these eight gets an error reply and is never counted, so the benchmark would
// time out.
constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// Sender and server share one process and one monotonic clock, so their stamps can be subtracted
// directly.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

// Joins two threads through the private bus: the benchmark's thread shows notifications and runs
// the default main context, while server_ answers them on a context of its own. They meet only in
// the atomics and in loop_, whose write is ordered by serving_. dir_ and address_ are settled
// before the thread starts.
class Harness {
  public:
    Harness() {
        start_bus();
        // Each failure in start_bus() ends here with no address. notifier then stays null, which
        // is what ok() reports.
        if (address_.empty()) {
            return;
        }
        server_ = std::thread([this] { serve(); });
        // Wait until serve() has exported the object and asked for the bus name. A show() sent
        // earlier could find nobody to receive it.
        while (!serving_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        lumaret::platform::DesktopNotifierOptions o;
        o.app_name = "Lumaret Web";
        o.desktop_entry = "QuorrelVane.LumaretWeb";
        o.bus_address = address_;
        notifier = lumaret::platform::make_desktop_notifier(o);
        // The toast state gets a second notifier of its own, so the warm-up below has to go
        // through both.
        toasts = std::make_unique<lumaret::workspaces::ToastState>(
            lumaret::platform::system_clock(), lumaret::platform::make_desktop_notifier(o),
            nullptr);
        // The first show waits for the capabilities; keep that out of the figures.
        for (int i = 0; i < 2; ++i) {
            // Read the count before show(): the server may receive the call before the wait
            // begins, and a later reading would then wait for a second one.
            uint64_t before = received();
            if (i == 0) {
                notifier->show("warm", "warm", "up", {});
            } else {
                toasts->notifier->show("warm", "warm", "up", {});
            }
            if (!wait_for_more_than(before)) {
                // Dropping the notifier turns ok() false, so the benchmarks skip instead of each
                // waiting out the deadline.
                notifier.reset();
                return;
            }
        }
    }

    ~Harness() {
        // Tear down from the sending side inwards: the notifiers go while the bus and server still
        // run, and the default context then works off callbacks that are already due.
        toasts.reset();
        notifier.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // loop_ is null if the server thread never started. The quit must precede the join,
        // because serve() returns only after its loop ends and then releases the loop itself.
        if (loop_ != nullptr) {
            g_main_loop_quit(loop_);
        }
        if (server_.joinable()) {
            server_.join();
        }
        // The daemon can exist even when no address was read, so it is checked apart from the
        // thread. The wait reaps the killed child.
        if (daemon_ != nullptr) {
            g_subprocess_force_exit(daemon_);
            g_subprocess_wait(daemon_, nullptr, nullptr);
            g_object_unref(daemon_);
        }
        if (!dir_.empty()) {
            // rmdir removes only an empty folder, so the configuration file goes first.
            std::remove((dir_ + "/bus.conf").c_str());
            ::rmdir(dir_.c_str());
        }
    }

    bool ok() const { return notifier != nullptr; }
    uint64_t received() const { return count_.load(); }
    int64_t last_arrival_ns() const { return arrival_ns_.load(); }

    // Runs the UI loop (replies) until the server has seen one more Notify;
    // false if it never comes.
    bool wait_for_more_than(uint64_t before) {
        auto deadline = SteadyClock::now() + std::chrono::seconds(10);
        while (count_.load() == before) {
            // This pass must not block: the server raises count_ from another thread without
            // waking this context, so a blocking pass could sleep past the arrival and the
            // deadline. The price is a busy loop while waiting.
            g_main_context_iteration(nullptr, FALSE);
            if (SteadyClock::now() > deadline) {
                return false;
            }
        }
        return true;
    }

    // Null means the harness is unusable; see ok().
    std::unique_ptr<lumaret::platform::Notifier> notifier;
    std::unique_ptr<lumaret::workspaces::ToastState> toasts;

  private:
    void start_bus() {
        gchar* dir = g_dir_make_tmp("lumaret-notify-bench-XXXXXX", nullptr);
        if (dir == nullptr) {
            return;
        }
        dir_ = dir;
        g_free(dir);
        std::string conf = dir_ + "/bus.conf";
        // With unix:tmpdir the daemon picks the socket's name itself, so the real address is known
        // only from what it prints.
        std::string text =
            "<busconfig><type>session</type><listen>unix:tmpdir=" + dir_ +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n";
        if (!g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr)) {
            return;
        }
        std::string arg = "--config-file=" + conf;
        // --print-address=1 writes the address to the piped standard output. --nofork keeps the
        // daemon our direct child, so that the destructor's force-exit reaches it.
        daemon_ = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                 G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                   nullptr, "dbus-daemon", arg.c_str(), "--nofork",
                                   "--print-address=1", nullptr);
        if (daemon_ == nullptr) {
            return;
        }
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
        // Blocks until the daemon has printed its address. If it exits first, the read gives null
        // and address_ stays empty.
        gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        g_object_unref(out);
        if (line != nullptr) {
            address_ = line;
            g_free(line);
        }
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<Harness*>(data);
        if (g_strcmp0(method, "Notify") == 0) {
            // Stamp first, count second. The waiting thread reads the stamp only after seeing the
            // new count, so it cannot pick up the previous call's time.
            self->arrival_ns_.store(steady_ns());
            // fetch_add gives the old count, so the first Notify is answered with id 1 and no
            // reply carries id 0.
            uint64_t n = self->count_.fetch_add(1) + 1;
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u)", static_cast<guint32>(n)));
            return;
        }
        // GetCapabilities is the only other method declared in kServerXml, so whatever is not
        // Notify gets its answer.
        const gchar* caps[] = {"body", "actions", nullptr};
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(^as)", const_cast<gchar**>(caps)));
    }

    void serve() {
        GMainContext* context = g_main_context_new();
        // Must come before the connection and the registration: GDBus delivers method calls to the
        // context that was the thread's default when the object was registered. Without it on_call
        // would run in the benchmark thread's context and its delays would enter the figures.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        // Export the object before asking for the name, so a caller that finds the name also finds
        // the object.
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned != nullptr) {
            g_variant_unref(owned);
        }
        // Set last, as it releases the constructor: by now loop_ is assigned and the name request
        // has returned.
        serving_.store(true);
        g_main_loop_run(loop_);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        // Pops the context pushed at the top, on the same thread, before its reference is given
        // up.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string dir_;
    std::string address_;
    GSubprocess* daemon_ = nullptr;
    std::thread server_;
    std::atomic<bool> serving_{false};
    // Created and released by serve(); other threads may use it only between serving_ being set
    // and the loop being told to quit.
    GMainLoop* loop_ = nullptr;
    std::atomic<uint64_t> count_{0};
    std::atomic<int64_t> arrival_ns_{0};
};

// One bus and server for all three benchmarks, started on first use, so the start-up and warm-up
// happen once and outside the timed intervals.
Harness& harness() {
    static Harness h;
    return h;
}

// show() to the server's receipt of Notify.
void BM_NotifyReachesServer(benchmark::State& state) {
    Harness& h = harness();
    if (!h.ok()) {
        state.SkipWithError("no private message bus (is dbus-daemon installed?)");
        return;
    }
    for (auto _ : state) {
        uint64_t before = h.received();
        int64_t start = steady_ns();
        h.notifier->show("a", "[Work] New message", "You have a new message", {});
        if (!h.wait_for_more_than(before)) {
            state.SkipWithError("the server never received Notify");
            return;
        }
        // Nanoseconds to seconds: 250000 ns becomes 0.00025 s. The end is the server's stamp, so
        // the time this thread takes to notice the arrival is left out.
        state.SetIterationTime(static_cast<double>(h.last_arrival_ns() - start) / 1e9);
    }
}
BENCHMARK(BM_NotifyReachesServer)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The whole program path: show_toast (defaults, de-duplication) to receipt.
void BM_ShowToastReachesServer(benchmark::State& state) {
    Harness& h = harness();
    if (!h.ok()) {
        state.SkipWithError("no private message bus (is dbus-daemon installed?)");
        return;
    }
    static uint64_t n = 0;  // the function runs more than once
    for (auto _ : state) {
        uint64_t before = h.received();
        std::string body = "message " + std::to_string(++n);  // never a repeat
        // The clock starts after the body is built, so making the text is not counted.
        int64_t start = steady_ns();
        lumaret::workspaces::show_toast(*h.toasts, "a", "Work", "New message", body, "en");
        if (!h.wait_for_more_than(before)) {
            state.SkipWithError("the server never received Notify");
            return;
        }
        state.SetIterationTime(static_cast<double>(h.last_arrival_ns() - start) / 1e9);
    }
}
BENCHMARK(BM_ShowToastReachesServer)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What the UI thread itself spends in one show() call.
void BM_NotifyCallReturns(benchmark::State& state) {
    Harness& h = harness();
    if (!h.ok()) {
        state.SkipWithError("no private message bus (is dbus-daemon installed?)");
        return;
    }
    for (auto _ : state) {
        uint64_t before = h.received();
        int64_t start = steady_ns();
        h.notifier->show("a", "[Work] New message", "You have a new message", {});
        // Taken before the wait, so only the call itself is measured.
        int64_t returned = steady_ns();
        // Still wait for the receipt: otherwise calls would pile up, and a late arrival could
        // satisfy the next iteration's wait.
        if (!h.wait_for_more_than(before)) {
            state.SkipWithError("the server never received Notify");
            return;
        }
        state.SetIterationTime(static_cast<double>(returned - start) / 1e9);
    }
}
BENCHMARK(BM_NotifyCallReturns)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
