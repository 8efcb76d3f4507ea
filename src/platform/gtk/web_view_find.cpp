/*
 * Runs a find bar over a web view's window and prints the view's page. The bar's widgets are made
 * once and kept while hidden; a change in the entry starts a search and a separate count in
 * WebKit's find controller, whose answers come back as signals that fill the count label. Handlers
 * get the bar as a raw pointer, so the connections in signals_ must end before the bar does.
 * Printing shares none of that state: a dialog is shown, and its response callback makes the print
 * operation if the view still exists.
 */
#include "platform/gtk/web_view_find.h"

#include <gtk/gtkunixprint.h>

#include "util/log.h"

namespace lumaret::platform {
namespace {

constexpr guint kFindOptions =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

GtkWidget* icon_button(const char* icon, const std::string& tooltip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, tooltip.c_str());
    // A click leaves the keyboard focus where it was, so Enter and Esc still work in the entry
    // after a step.
    gtk_widget_set_focus_on_click(button, FALSE);
    return button;
}

// The overlay that is the window's client area (GtkMainWindow's).
GtkOverlay* window_overlay(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // For a view that sits in no window the toplevel is just its topmost ancestor, or the view
    // itself.
    if (!GTK_IS_WINDOW(top)) {
        return nullptr;
    }
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
    return GTK_IS_OVERLAY(child) ? GTK_OVERLAY(child) : nullptr;
}

}  // namespace

// An unset count gives an empty string, 0 and 1 have texts of their own, and from 2 up the first
// "{n}" in texts.matches is replaced. With "{n} found" and a count of 12 the result is "12 found";
// a text without "{n}" comes back as it is.
std::string find_matches_text(const FindBarTexts& texts, std::optional<unsigned> count) {
    if (!count) {
        return {};
    }
    if (*count == 0) {
        return texts.no_matches;
    }
    if (*count == 1) {
        return texts.one_match;
    }
    std::string text = texts.matches;
    const size_t at = text.find("{n}");
    if (at != std::string::npos) {
        text.replace(at, 3, std::to_string(*count));
    }
    return text;
}

FindBar::FindBar(WebKitWebView* view) : view_(view) {}

FindBar::~FindBar() {
    // Disconnected first, so that taking the bar out of the overlay cannot call a handler on a
    // half-destroyed object.
    signals_.clear();
    if (bar_) {
        GtkWidget* parent = gtk_widget_get_parent(bar_.get());
        if (parent != nullptr) {
            gtk_container_remove(GTK_CONTAINER(parent), bar_.get());
        }
    }
}

// Runs once per bar; texts_ must be set before, since the tooltips are read from it. The entry,
// label and buttons are plain pointers to widgets held by the box inside bar_.
void FindBar::build() {
    bar_ = GObjectPtr<GtkWidget>::ref(gtk_frame_new(nullptr));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(box), 4);
    entry_ = gtk_search_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(entry_), 22);
    count_ = gtk_label_new("");
    gtk_label_set_width_chars(GTK_LABEL(count_), 12);
    previous_ = icon_button("go-up-symbolic", texts_.previous);
    next_ = icon_button("go-down-symbolic", texts_.next);
    close_ = icon_button("window-close-symbolic", texts_.close);
    gtk_container_add(GTK_CONTAINER(box), entry_);
    gtk_container_add(GTK_CONTAINER(box), count_);
    gtk_container_add(GTK_CONTAINER(box), previous_);
    gtk_container_add(GTK_CONTAINER(box), next_);
    gtk_container_add(GTK_CONTAINER(box), close_);
    gtk_container_add(GTK_CONTAINER(bar_.get()), box);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar_.get()), "background");
    // An overlay child fills the whole overlay unless it is aligned; END is the right edge in a
    // left-to-right locale.
    gtk_widget_set_halign(bar_.get(), GTK_ALIGN_END);
    gtk_widget_set_valign(bar_.get(), GTK_ALIGN_START);
    gtk_widget_set_margin_top(bar_.get(), 8);
    gtk_widget_set_margin_end(bar_.get(), 16);
    // Shows the box and its contents but not the frame: the bar stays hidden until show() has
    // placed it.
    gtk_widget_show_all(box);

    WebKitFindController* find = webkit_web_view_get_find_controller(view_);
    // A search entry emits search-changed a short while after the last keystroke, not for each
    // letter; next-match, previous-match and stop-search come from its key bindings (Ctrl+G,
    // Ctrl+Shift+G, Esc).
    signals_.emplace_back(entry_, "search-changed", G_CALLBACK(on_changed), this);
    signals_.emplace_back(entry_, "activate", G_CALLBACK(on_activate), this);
    signals_.emplace_back(entry_, "next-match", G_CALLBACK(on_next), this);
    signals_.emplace_back(entry_, "previous-match", G_CALLBACK(on_previous), this);
    signals_.emplace_back(entry_, "stop-search", G_CALLBACK(on_stop), this);
    signals_.emplace_back(next_, "clicked", G_CALLBACK(on_next), this);
    signals_.emplace_back(previous_, "clicked", G_CALLBACK(on_previous), this);
    signals_.emplace_back(close_, "clicked", G_CALLBACK(on_close), this);
    signals_.emplace_back(find, "counted-matches", G_CALLBACK(on_counted), this);
    signals_.emplace_back(find, "failed-to-find-text", G_CALLBACK(on_failed), this);
}

void FindBar::show(const FindBarTexts& texts) {
    if (!bar_) {
        texts_ = texts;
        build();
    } else if (!(texts.placeholder == texts_.placeholder)) {
        // The language changed since.
        texts_ = texts;
        gtk_widget_set_tooltip_text(previous_, texts_.previous.c_str());
        gtk_widget_set_tooltip_text(next_, texts_.next.c_str());
        gtk_widget_set_tooltip_text(close_, texts_.close.c_str());
    }
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), texts_.placeholder.c_str());
    // Once added, the bar stays in the overlay. If no overlay was found, it stays built but
    // unplaced, and the next show() tries again.
    if (gtk_widget_get_parent(bar_.get()) == nullptr) {
        GtkOverlay* overlay = window_overlay(view_);
        if (overlay == nullptr) {
            log::warning(log::kPlatform, "The find bar has no window to show in");
            return;
        }
        gtk_overlay_add_overlay(overlay, bar_.get());
    }
    gtk_widget_show(bar_.get());
    gtk_widget_grab_focus(entry_);
    gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
    // The entry keeps its text across close(), which ended the search, so matches are marked and
    // counted anew.
    search();
}

void FindBar::close() {
    if (!bar_ || !gtk_widget_get_visible(bar_.get())) {
        return;
    }
    gtk_widget_hide(bar_.get());
    webkit_find_controller_search_finish(webkit_web_view_get_find_controller(view_));
    if (gtk_widget_get_visible(GTK_WIDGET(view_))) {
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }
}

bool FindBar::shown() const {
    return bar_ && gtk_widget_get_visible(bar_.get()) && gtk_widget_get_parent(bar_.get());
}

std::string FindBar::count_text() const {
    return count_ != nullptr ? gtk_label_get_text(GTK_LABEL(count_)) : "";
}

void FindBar::search() {
    WebKitFindController* find = webkit_web_view_get_find_controller(view_);
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry_));
    if (text == nullptr || text[0] == '\0') {
        webkit_find_controller_search_finish(find);
        gtk_label_set_text(GTK_LABEL(count_), "");
        return;
    }
    // Marking the matches and counting them are separate requests; the answers arrive in
    // on_counted and on_failed. G_MAXUINT sets no practical limit on the matches.
    webkit_find_controller_search(find, text, kFindOptions, G_MAXUINT);
    webkit_find_controller_count_matches(find, text, kFindOptions, G_MAXUINT);
}

// Moves within the search that search() started last: the controller remembers its text and
// options, wrap-around included.
void FindBar::step(bool forward) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry_));
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    WebKitFindController* find = webkit_web_view_get_find_controller(view_);
    if (forward) {
        webkit_find_controller_search_next(find);
    } else {
        webkit_find_controller_search_previous(find);
    }
}

void FindBar::on_changed(GtkSearchEntry*, gpointer self) {
    static_cast<FindBar*>(self)->search();
}

void FindBar::on_activate(GtkEntry*, gpointer self) {
    // Enter goes to the next match, Shift+Enter to the previous one.
    GdkModifierType state{};
    // Without a current event the state is unknown and the step goes forward.
    const bool shift = gtk_get_current_event_state(&state) && (state & GDK_SHIFT_MASK) != 0;
    static_cast<FindBar*>(self)->step(!shift);
}

void FindBar::on_next(GtkWidget*, gpointer self) {
    static_cast<FindBar*>(self)->step(true);
}

void FindBar::on_previous(GtkWidget*, gpointer self) {
    static_cast<FindBar*>(self)->step(false);
}

void FindBar::on_stop(GtkSearchEntry*, gpointer self) {
    static_cast<FindBar*>(self)->close();
}

void FindBar::on_close(GtkWidget*, gpointer self) {
    static_cast<FindBar*>(self)->close();
}

void FindBar::on_counted(WebKitFindController*, guint count, gpointer self) {
    auto* bar = static_cast<FindBar*>(self);
    gtk_label_set_text(GTK_LABEL(bar->count_), find_matches_text(bar->texts_, count).c_str());
}

void FindBar::on_failed(WebKitFindController*, gpointer self) {
    auto* bar = static_cast<FindBar*>(self);
    gtk_label_set_text(GTK_LABEL(bar->count_), find_matches_text(bar->texts_, 0u).c_str());
}

namespace {

// The print dialog's answer arrives here; the view may be gone by then.
struct PrintRequest {
    GWeakRef view;
};

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer) {
    log::warning(log::kPlatform, "Printing failed: ", error != nullptr ? error->message : "");
}

void on_print_finished(WebKitPrintOperation* operation, gpointer) {
    // Drops the reference made by webkit_print_operation_new. WebKit emits finished after failed
    // too, so on_print_failed must not release the operation itself.
    g_object_unref(operation);
}

// Only OK prints, but each answer frees the request and destroys the dialog. g_weak_ref_get gives
// a strong reference or null, so the view cannot go away midway.
void on_print_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<PrintRequest*>(data);
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&request->view));
    if (response == GTK_RESPONSE_OK && view != nullptr) {
        auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
        // The settings are a new reference, released below; the printer and the page setup stay
        // the dialog's, so the dialog is destroyed last.
        GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(unix_dialog);
        GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog);
        // The operation prints without a dialog of its own, so the chosen printer must be named in
        // the settings.
        if (printer != nullptr) {
            gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
        }
        WebKitPrintOperation* operation = webkit_print_operation_new(view);
        webkit_print_operation_set_print_settings(operation, settings);
        webkit_print_operation_set_page_setup(operation,
                                              gtk_print_unix_dialog_get_page_setup(unix_dialog));
        g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), nullptr);
        // Ours until the job is handed over.
        g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), nullptr);
        webkit_print_operation_print(operation);
        g_object_unref(settings);
    }
    if (view != nullptr) {
        g_object_unref(view);
    }
    g_weak_ref_clear(&request->view);
    delete request;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void print_view(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dialog =
        gtk_print_unix_dialog_new(nullptr, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Names what the application can handle itself, so the dialog can offer these options even
    // where the printing system does not.
    gtk_print_unix_dialog_set_manual_capabilities(
        GTK_PRINT_UNIX_DIALOG(dialog),
        static_cast<GtkPrintCapabilities>(
            GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES |
            GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_REVERSE |
            GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_GENERATE_PDF));
    // Freed by on_print_response. It lives on the heap because the dialog outlasts this call and a
    // GWeakRef must not move.
    auto* request = new PrintRequest;
    g_weak_ref_init(&request->view, view);
    g_signal_connect(dialog, "response", G_CALLBACK(on_print_response), request);
    gtk_widget_show(dialog);
}

}  // namespace lumaret::platform
