/*
 * Shows a native file or folder chooser and passes the picked path, or nothing, to a callback.
 * choose() returns once the chooser is shown, leaving a heap-allocated PendingChoice as the
 * signal's data; on_response() takes that over, cleans up and calls back. If no chooser can be
 * created, the callback runs inside choose() instead.
 */
#include "platform/dialogs.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_window.h"
#include "util/log.h"

namespace lumaret::platform {
namespace {

// Lives until the chooser answers.
struct PendingChoice {
    // An owned reference, released in on_response().
    GtkFileChooserNative* chooser = nullptr;
    std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back ownership from the signal, so the record is freed on return.
    std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
    std::optional<std::filesystem::path> chosen;
    // Any other response, such as cancelling, leaves `chosen` empty.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    // Handlers are matched by the data pointer, so this comes before the record is freed.
    g_signal_handlers_disconnect_by_data(dialog, data);
    // Moved out so the callback runs last, with the chooser already released; it may open another
    // one.
    auto done = std::move(pending->done);
    g_object_unref(pending->chooser);
    done(std::move(chosen));
}

class GtkDialogs final : public Dialogs {
  public:
    void choose(MainWindow& window, const ChooserSpec& spec,
                std::function<void(std::optional<std::filesystem::path>)> done) override {
        // Another kind of window gives null, and the chooser then opens without a parent.
        auto* gtk_window = dynamic_cast<GtkMainWindow*>(&window);
        GtkWindow* parent = gtk_window ? gtk_window->gtk_window() : nullptr;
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
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                                spec.start_folder->c_str());
        }
        if (!folder && !spec.filter_pattern.empty()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, spec.filter_name.c_str());
            gtk_file_filter_add_pattern(filter, spec.filter_pattern.c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        }
        auto* pending = new PendingChoice{chooser, std::move(done)};
        g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs() {
    return std::make_unique<GtkDialogs>();
}

}  // namespace lumaret::platform
