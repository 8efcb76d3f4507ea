#pragma once
// Find in page and printing for a WebKit view, as a browser offers them.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/web_view.h"

namespace lumaret::platform {

// What the find bar says for a count of matches; nullopt: nothing searched.
std::string find_matches_text(const FindBarTexts& texts, std::optional<unsigned> count);

// A small bar over the top right corner of the window (its overlay) with a
// field, the matches counted, previous, next and close; WebKit's find
// controller of one view underneath. Esc in the field closes it.
class FindBar {
  public:
    explicit FindBar(WebKitWebView* view);
    ~FindBar();
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    // Shows the bar (built on first use) and puts the focus in its field,
    // its text selected.
    void show(const FindBarTexts& texts);
    // Hides the bar, ends the search and gives the focus back to the page.
    void close();
    bool shown() const;

    // For tests.
    GtkWidget* entry() const { return entry_; }
    std::string count_text() const;

  private:
    void build();
    void search();
    void step(bool forward);

    static void on_changed(GtkSearchEntry*, gpointer self);
    static void on_activate(GtkEntry*, gpointer self);
    static void on_next(GtkWidget*, gpointer self);
    static void on_previous(GtkWidget*, gpointer self);
    static void on_stop(GtkSearchEntry*, gpointer self);
    static void on_close(GtkWidget*, gpointer self);
    static void on_counted(WebKitFindController*, guint count, gpointer self);
    static void on_failed(WebKitFindController*, gpointer self);

    WebKitWebView* view_;  // owned by the view that owns this bar
    FindBarTexts texts_;
    GObjectPtr<GtkWidget> bar_;
    GtkWidget* entry_ = nullptr;
    GtkWidget* count_ = nullptr;
    GtkWidget* previous_ = nullptr;
    GtkWidget* next_ = nullptr;
    GtkWidget* close_ = nullptr;
    std::vector<SignalConnection> signals_;
};

// Prints the view's page after the desktop's print dialog, which is shown
// without holding the main loop: the page is printed from its answer, if
// the view is still there.
void print_view(WebKitWebView* view);

}  // namespace lumaret::platform
