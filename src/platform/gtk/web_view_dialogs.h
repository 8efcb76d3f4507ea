#pragma once
// A page's confirm() asked in a message dialog of the program's own, modal
// for the main window and centred on it. The answer comes back
// asynchronously: no main loop runs nested inside the dialog, so window
// events and the program's own queue go on while it is open.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <list>
#include <memory>
#include <string>

#include "platform/web_view.h"

namespace lumaret::platform {

class ConfirmDialogs {
  public:
    ConfirmDialogs();
    ~ConfirmDialogs();  // a question still open is answered as refused
    ConfirmDialogs(const ConfirmDialogs&) = delete;
    ConfirmDialogs& operator=(const ConfirmDialogs&) = delete;

    // Takes over `request` (a confirm) and shows its dialog, transient for
    // `parent` when that is a window; returns at once.
    void ask(WebKitScriptDialog* request, GtkWidget* parent, const ConfirmButtons& buttons);

    void close_all();

  private:
    struct Question;

    static void on_response(GtkDialog*, gint response, gpointer question);
    static void on_destroyed(GtkWidget*, gpointer question);
    void forget(Question* question);

    std::list<std::unique_ptr<Question>> open_;
};

}  // namespace lumaret::platform
