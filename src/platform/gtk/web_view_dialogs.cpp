/*
 * Keeps one heap-allocated question for each confirm dialog on screen and answers the page when
 * the dialog ends. A response, the destruction of the dialog from outside and close_all all lead
 * to the same finish step, which works only once. The list owns the questions, while the signal
 * handlers get raw pointers to them, so a question's connections must not outlive it.
 */
#include "platform/gtk/web_view_dialogs.h"

#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"

namespace lumaret::platform {

struct ConfirmDialogs::Question {
    ConfirmDialogs* owner = nullptr;
    WebKitScriptDialog* request = nullptr;  // our reference
    GtkWidget* dialog = nullptr;
    std::vector<SignalConnection> signals;

    // Gives the page its answer and closes the dialog, once.
    void finish(bool confirmed) {
        // The connections go first, so that destroying the dialog below does not come back through
        // on_destroyed. The pointers are then cleared as they are used, which makes a second call,
        // such as the destructor's, do nothing.
        signals.clear();
        if (request != nullptr) {
            // The answer has to be set before the close, which is what lets the page's script go
            // on.
            webkit_script_dialog_confirm_set_confirmed(request, confirmed ? TRUE : FALSE);
            webkit_script_dialog_close(request);
            webkit_script_dialog_unref(std::exchange(request, nullptr));
        }
        if (GtkWidget* d = std::exchange(dialog, nullptr)) {
            gtk_widget_destroy(d);
        }
    }
    ~Question() { finish(false); }
};

ConfirmDialogs::ConfirmDialogs() = default;

ConfirmDialogs::~ConfirmDialogs() {
    close_all();
}

void ConfirmDialogs::close_all() {
    open_.clear();
}

void ConfirmDialogs::ask(WebKitScriptDialog* request, GtkWidget* parent,
                         const ConfirmButtons& buttons) {
    const char* message = webkit_script_dialog_get_message(request);
    GtkWindow* transient_for = GTK_IS_WINDOW(parent) ? GTK_WINDOW(parent) : nullptr;
    // The message is the page's own text, so it goes in through "%s": a percent sign in it must
    // not be read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        transient_for,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message != nullptr ? message : "");
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.accept.c_str(), GTK_RESPONSE_ACCEPT);
    // Enter alone never removes anything.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_position(GTK_WINDOW(dialog), transient_for != nullptr
                                                    ? GTK_WIN_POS_CENTER_ON_PARENT
                                                    : GTK_WIN_POS_CENTER);

    auto question = std::make_unique<Question>();
    question->owner = this;
    // The page is answered long after this call has returned, so the request needs a reference of
    // its own until finish.
    question->request = webkit_script_dialog_ref(request);
    question->dialog = dialog;
    Question* raw = question.get();
    question->signals.emplace_back(dialog, "response", G_CALLBACK(on_response), raw);
    question->signals.emplace_back(dialog, "destroy", G_CALLBACK(on_destroyed), raw);
    open_.push_back(std::move(question));
    gtk_widget_show(dialog);
}

// A button, Escape or the window's close button.
void ConfirmDialogs::on_response(GtkDialog*, gint response, gpointer data) {
    auto* question = static_cast<Question*>(data);
    question->finish(response == GTK_RESPONSE_ACCEPT);
    // This deletes the question, so nothing may use it afterwards.
    question->owner->forget(question);
}

// Destroyed by someone else, with the main window for one.
void ConfirmDialogs::on_destroyed(GtkWidget*, gpointer data) {
    auto* question = static_cast<Question*>(data);
    // The widget is already being destroyed; clearing the pointer keeps finish from destroying it
    // again.
    question->dialog = nullptr;
    question->finish(false);
    question->owner->forget(question);
}

void ConfirmDialogs::forget(Question* question) {
    open_.remove_if([question](const std::unique_ptr<Question>& q) { return q.get() == question; });
}

}  // namespace lumaret::platform
