// The choosers are the desktop portal's when a running portal offers one, and
// GTK's own otherwise. GTK 3 asks the portal only inside a sandbox or with
// GTK_USE_PORTAL set before it starts, a switch it reads once and applies to
// every portal it knows; so the portal's chooser is asked for here, over
// GDBus. A portal that is not running is never started (a start that hangs
// holds every caller of the portal until the bus gives up), one that runs
// gets a short deadline to say it has a chooser, and every call is
// asynchronous: the UI thread never waits on the portal. Questions are GTK
// message dialogs, answered asynchronously too.

#include "platform/dialogs.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/portal_chooser.h"
#include "util/log.h"

namespace lumaret::platform {
namespace {

using Done = std::function<void(std::optional<std::filesystem::path>)>;

// OpenFile answers once the portal has taken the request, before the person
// chooses; a portal that took the version question but not this one is
// broken, and the choice then fails.
constexpr int kOpenFileTimeoutMs = 5000;

// GTK's own chooser. Lives until the chooser answers.
struct PendingChoice {
    GtkFileChooserNative* chooser = nullptr;
    Done done;
};

void on_gtk_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    g_signal_handlers_disconnect_by_data(dialog, data);
    auto done = std::move(pending->done);
    g_object_unref(pending->chooser);
    done(std::move(chosen));
}

void show_gtk_chooser(GtkWindow* parent, const ChooserSpec& spec, Done done) {
    const bool folder = spec.kind == ChooserSpec::Kind::Folder;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        spec.title.c_str(), parent,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    if (chooser == nullptr) {
        log::warning(log::kPlatform, "Could not create a file chooser");
        done(std::nullopt);
        return;
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (spec.start_folder) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), spec.start_folder->c_str());
    }
    if (!folder && !spec.filter_pattern.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, spec.filter_name.c_str());
        gtk_file_filter_add_pattern(filter, spec.filter_pattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    auto* pending = new PendingChoice{chooser, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_gtk_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::optional<unsigned long> x11_xid(GtkWindow* window) {
    if (window == nullptr) {
        return std::nullopt;
    }
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
        return std::nullopt;
    }
    return gdk_x11_window_get_xid(gdk_window);
}

// Handle tokens need only be unique on our connection, which every chooser
// of the process shares.
std::string next_handle_token() {
    static std::atomic<unsigned> counter{0};
    return "lumaret" + std::to_string(++counter);
}

class PortalChoice;
using ChoicePtr = std::shared_ptr<PortalChoice>;

struct DialogsState {
    GtkDialogsOptions options;
    bool told_unanswered = false;
    std::set<ChoicePtr> pending;
};

// A reference to the choice for a callback's user data.
gpointer hold(const ChoicePtr& choice) {
    return new ChoicePtr(choice);
}
ChoicePtr take(gpointer data) {
    std::unique_ptr<ChoicePtr> held(static_cast<ChoicePtr*>(data));
    return std::move(*held);
}
void release(gpointer data) {
    delete static_cast<ChoicePtr*>(data);
}

// One choice while the portal is asked: first whether it has a chooser, then
// for the chooser itself; or GTK's chooser once the portal has none.
class PortalChoice : public std::enable_shared_from_this<PortalChoice> {
  public:
    PortalChoice(DialogsState& state, GtkWindow* parent, ChooserSpec spec, Done done)
        : state_(&state),
          parent_(GObjectPtr<GtkWindow>::ref(parent)),
          spec_(std::move(spec)),
          done_(std::move(done)),
          cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}

    void start() {
        g_bus_get(G_BUS_TYPE_SESSION, cancellable_.get(), on_bus, hold(shared_from_this()));
    }

    // The dialogs are going away: nothing more is asked or answered, and a
    // chooser the portal shows is closed.
    void abandon() {
        state_ = nullptr;
        done_ = nullptr;
        g_cancellable_cancel(cancellable_.get());
        unwatch();
        if (opened_ && bus_) {
            g_dbus_connection_call(bus_.get(), kPortalBusName, request_path_.c_str(),
                                   kRequestInterface, "Close", nullptr, nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
        }
    }

  private:
    bool live() const { return state_ != nullptr && done_; }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        ChoicePtr self = take(data);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!self->live()) {
            g_clear_error(&error);
            if (bus != nullptr) {
                g_object_unref(bus);
            }
            return;
        }
        if (bus == nullptr) {
            log::warning(log::kPlatform,
                         "Cannot reach the session bus for the file chooser: ", error->message);
            g_clear_error(&error);
            self->use_gtk();
            return;
        }
        self->bus_ = GObjectPtr<GDBusConnection>::adopt(bus);
        // Never starts a portal that is not running: the bus answers at once.
        g_dbus_connection_call(bus, kPortalBusName, kPortalObjectPath,
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kFileChooserInterface, "version"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               static_cast<int>(self->state_->options.portal_timeout.count()),
                               self->cancellable_.get(), on_version, hold(self));
    }

    static void on_version(GObject* source, GAsyncResult* result, gpointer data) {
        ChoicePtr self = take(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::optional<uint32_t> version;
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
                version = g_variant_get_uint32(value);
            }
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        if (!self->live()) {
            g_clear_error(&error);
            return;
        }
        if (error != nullptr) {
            self->tell_no_chooser(error);
            g_clear_error(&error);
        }
        if (portal_can_choose(version, self->spec_.kind)) {
            self->ask_portal();
            return;
        }
        if (version) {
            log::debug(log::kPlatform, "The desktop portal's file chooser (version ", *version,
                       ") cannot choose folders; the chooser is GTK's own");
        }
        self->use_gtk();
    }

    void tell_no_chooser(const GError* error) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            // A portal that runs but never answers is worth one word.
            if (!std::exchange(state_->told_unanswered, true)) {
                log::warning(log::kPlatform, "The desktop portal did not answer within ",
                             state_->options.portal_timeout.count(),
                             " ms; the file chooser is GTK's own: ", error->message);
            }
            return;
        }
        // Desktops without a portal, or with one that has no chooser, are
        // common; GTK's chooser serves them.
        log::debug(log::kPlatform, "No file chooser from the desktop portal: ", error->message);
    }

    void ask_portal() {
        const gchar* unique = g_dbus_connection_get_unique_name(bus_.get());
        const std::string token = next_handle_token();
        request_path_ = portal_request_path(unique != nullptr ? unique : "", token);
        // Watched before asking, so an answer that comes at once is not missed.
        watch();
        g_dbus_connection_call(
            bus_.get(), kPortalBusName, kPortalObjectPath, kFileChooserInterface, "OpenFile",
            portal_open_file_parameters(spec_, portal_parent_window(x11_xid(parent_.get())), token),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kOpenFileTimeoutMs,
            cancellable_.get(), on_opened, hold(shared_from_this()));
    }

    static void on_opened(GObject* source, GAsyncResult* result, gpointer data) {
        ChoicePtr self = take(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!self->live()) {
            g_clear_error(&error);
            if (reply != nullptr) {
                g_variant_unref(reply);
            }
            return;
        }
        if (reply == nullptr) {
            log::warning(log::kPlatform,
                         "The desktop portal's file chooser failed: ", error->message);
            g_clear_error(&error);
            self->finish(std::nullopt);
            return;
        }
        self->opened_ = true;
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // Portals older than handle tokens name a request path of their own.
        if (self->request_path_ != handle) {
            self->unwatch();
            self->request_path_ = handle;
            self->watch();
        }
        g_variant_unref(reply);
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
        ChoicePtr self = *static_cast<ChoicePtr*>(data);
        if (!self->live() || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            return;
        }
        guint32 response = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &response, &results);
        PortalAnswer answer = portal_answer(response, results);
        g_variant_unref(results);
        self->opened_ = false;  // the portal closed the request itself
        if (answer.kind == PortalAnswer::Kind::Failed) {
            log::warning(log::kPlatform,
                         "The desktop portal's file chooser failed: ", answer.problem);
        }
        self->finish(answer.kind == PortalAnswer::Kind::Chosen
                         ? std::optional<std::filesystem::path>(std::move(answer.path))
                         : std::nullopt);
    }

    void watch() {
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_.get(), kPortalBusName, kRequestInterface, "Response", request_path_.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, hold(shared_from_this()), release);
    }

    void unwatch() {
        if (subscription_ != 0 && bus_) {
            g_dbus_connection_signal_unsubscribe(bus_.get(), std::exchange(subscription_, 0u));
        }
    }

    void use_gtk() {
        ChoicePtr self = shared_from_this();
        state_->pending.erase(self);
        show_gtk_chooser(parent_.get(), spec_, std::move(done_));
        done_ = nullptr;
    }

    void finish(std::optional<std::filesystem::path> chosen) {
        ChoicePtr self = shared_from_this();
        unwatch();
        state_->pending.erase(self);
        Done done = std::move(done_);
        done_ = nullptr;
        done(std::move(chosen));
    }

    DialogsState* state_;  // none once abandoned
    GObjectPtr<GtkWindow> parent_;
    ChooserSpec spec_;
    Done done_;  // empty once answered or abandoned
    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<GDBusConnection> bus_;
    std::string request_path_;
    guint subscription_ = 0;
    bool opened_ = false;  // the portal holds a request for us
};

// A question's dialog; answered once, by a button, Escape, the window's
// close button or its destruction.
struct OpenQuestion {
    std::list<std::unique_ptr<OpenQuestion>>* owner = nullptr;
    GtkWidget* dialog = nullptr;
    std::function<void(bool)> done;
    std::vector<SignalConnection> signals;

    void finish(bool yes) {
        signals.clear();
        if (GtkWidget* d = std::exchange(dialog, nullptr)) {
            gtk_widget_destroy(d);
        }
        if (auto answer = std::exchange(done, nullptr)) {
            answer(yes);
        }
    }
    // Runs `finish` and lets go of the question; nothing of it is used after.
    static void end(OpenQuestion* question, bool yes) {
        auto* owner = question->owner;
        std::unique_ptr<OpenQuestion> held;
        for (auto it = owner->begin(); it != owner->end(); ++it) {
            if (it->get() == question) {
                held = std::move(*it);
                owner->erase(it);
                break;
            }
        }
        question->finish(yes);
    }
    static void on_response(GtkDialog*, gint response, gpointer data) {
        end(static_cast<OpenQuestion*>(data), response == GTK_RESPONSE_YES);
    }
    static void on_destroyed(GtkWidget*, gpointer data) {
        auto* question = static_cast<OpenQuestion*>(data);
        question->dialog = nullptr;
        end(question, false);
    }
};

class GtkDialogs final : public Dialogs {
  public:
    explicit GtkDialogs(GtkDialogsOptions options) { state_.options = options; }

    ~GtkDialogs() override {
        for (const ChoicePtr& choice : state_.pending) {
            choice->abandon();
        }
        state_.pending.clear();
        // The program is going: the dialogs close unanswered.
        for (auto& question : questions_) {
            question->done = nullptr;
            question->finish(false);
        }
        questions_.clear();
    }

    GtkDialogs(const GtkDialogs&) = delete;
    GtkDialogs& operator=(const GtkDialogs&) = delete;

    void choose(MainWindow& window, const ChooserSpec& spec, Done done) override {
        auto* gtk_window = dynamic_cast<GtkMainWindow*>(&window);
        GtkWindow* parent = gtk_window ? gtk_window->gtk_window() : nullptr;
        if (!session_bus_configured()) {
            show_gtk_chooser(parent, spec, std::move(done));
            return;
        }
        auto choice = std::make_shared<PortalChoice>(state_, parent, spec, std::move(done));
        state_.pending.insert(choice);
        choice->start();
    }

    void ask(MainWindow& window, const QuestionSpec& spec,
             std::function<void(bool yes)> done) override {
        auto* gtk_window = dynamic_cast<GtkMainWindow*>(&window);
        GtkWindow* parent = gtk_window ? gtk_window->gtk_window() : nullptr;
        // "%s": the text is shown as it is, never read as a format or markup.
        GtkWidget* dialog = gtk_message_dialog_new(
            parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", spec.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
        GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.no.c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.yes.c_str(), GTK_RESPONSE_YES);
        // Enter alone, or a stray key, never says yes.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
        gtk_widget_grab_focus(no);
        gtk_window_set_position(GTK_WINDOW(dialog), parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT
                                                                      : GTK_WIN_POS_CENTER);
        auto question = std::make_unique<OpenQuestion>();
        question->owner = &questions_;
        question->dialog = dialog;
        question->done = std::move(done);
        OpenQuestion* raw = question.get();
        question->signals.emplace_back(dialog, "response", G_CALLBACK(OpenQuestion::on_response),
                                       raw);
        question->signals.emplace_back(dialog, "destroy", G_CALLBACK(OpenQuestion::on_destroyed),
                                       raw);
        questions_.push_back(std::move(question));
        gtk_widget_show(dialog);
    }

  private:
    DialogsState state_;
    std::list<std::unique_ptr<OpenQuestion>> questions_;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(GtkDialogsOptions options) {
    return std::make_unique<GtkDialogs>(options);
}

}  // namespace lumaret::platform
