/*
 * Runs the file chooser and the yes/no question against real GTK windows. Each test opens a dialog
 * over the fixture's main window, pumps the main loop until the widget is mapped, checks its
 * properties, and then answers it with GTK calls in place of a person. The answer comes back
 * through a callback that counts its calls, so the tests check both the value and when it arrives.
 * The callbacks write to locals by reference, so a dialog has to be finished with before those
 * locals go out of scope.
 */
#include "platform/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_window.h"
#include "view_test_support.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::shown_file_chooser;
using lumaret::testing::wait_until;
namespace fs = std::filesystem;

class DialogsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lumaret::testing::ensure_gtk();
        WindowSpec spec;
        spec.title = "choosers";
        spec.width = 600;
        spec.height = 400;
        auto created = GtkMainWindow::create(spec, [](WindowEventKind) {});
        // A fatal failure in SetUp makes googletest skip the test body, so the tests use `window`
        // without checking it for null.
        ASSERT_TRUE(created.ok()) << created.error();
        window = std::move(created).value();
        dialogs = make_gtk_dialogs();
    }
    void TearDown() override {
        // The dialogs go first, while the window they are opened over still exists.
        dialogs.reset();
        window.reset();
    }

    std::unique_ptr<GtkMainWindow> window;
    std::unique_ptr<Dialogs> dialogs;
};

TEST_F(DialogsTest, AFolderChooserOverTheWindowAnswersWithTheChoiceOrNothing) {
    lumaret::testing::TempDir dir;
    fs::create_directories(dir / "start");
    fs::create_directories(dir / "start" / "picked");
    // Both rounds share one Dialogs object, so the second also shows that a finished chooser does
    // not get in the way of the next.
    for (bool accept : {true, false}) {
        // The kind stays at its default, which the action check below expects to mean choosing a
        // folder.
        ChooserSpec spec;
        spec.title = "Choose Cloud Backup Folder";
        spec.start_folder = dir / "start";
        int answers = 0;
        std::optional<fs::path> got;
        dialogs->choose(*window, spec, [&](std::optional<fs::path> path) {
            ++answers;
            got = std::move(path);
        });
        GtkFileChooserDialog* chooser = nullptr;
        // The assignment inside the condition is intended: it keeps the pointer for the checks
        // that follow the wait.
        ASSERT_TRUE(wait_until([&] { return (chooser = shown_file_chooser()) != nullptr; }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose Cloud Backup Folder");
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), window->gtk_window());
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        // The chooser loads its folder while the loop runs, so the current folder can be null or
        // another one at first. The getter returns an allocated string, freed on each try.
        ASSERT_TRUE(wait_until([&] {
            gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
            bool there = current != nullptr && fs::path(current) == dir / "start";
            g_free(current);
            return there;
        }));
        EXPECT_EQ(answers, 0);
        if (accept) {
            gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser),
                                             (dir / "start" / "picked").c_str());
            // The selection may take hold only after the loop has run; accepting before that could
            // answer with a different path.
            ASSERT_TRUE(wait_until([&] {
                gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                bool selected = name != nullptr && fs::path(name) == dir / "start" / "picked";
                g_free(name);
                return selected;
            }));
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        } else {
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        }
        // In the cancel round `got` is empty whether or not the callback ran, so this count is
        // what proves that an answer came.
        ASSERT_TRUE(wait_until([&] { return answers == 1; }));
        if (accept) {
            EXPECT_EQ(got, dir / "start" / "picked");
        } else {
            EXPECT_FALSE(got);
        }
        // The old chooser has to be gone before the next round, or shown_file_chooser() could find
        // it again.
        ASSERT_TRUE(wait_until([&] { return shown_file_chooser() == nullptr; }));
    }
}

TEST_F(DialogsTest, AnArchiveChooserOffersOnlyTheZipFilter) {
    ChooserSpec spec;
    spec.kind = ChooserSpec::Kind::OpenFile;
    spec.title = "Select Lumaret Web Backup (.zip)";
    spec.filter_name = "Lumaret Web Backup";
    spec.filter_pattern = "*.zip";
    int answers = 0;
    dialogs->choose(*window, spec, [&](std::optional<fs::path> path) {
        ++answers;
        EXPECT_FALSE(path);
    });
    GtkFileChooserDialog* chooser = nullptr;
    ASSERT_TRUE(wait_until([&] { return (chooser = shown_file_chooser()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    // This has to be fatal: an empty list is a null pointer, and the next check reads
    // filters->data.
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Lumaret Web Backup");
    // Only the list nodes belong to the caller; the filters stay with the chooser.
    g_slist_free(filters);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(wait_until([&] { return answers == 1; }));
}

// Returns the last mapped message dialog among the toplevels, or null. A dialog that exists but is
// not on screen does not count, so the same function serves to wait for opening and for closing.
GtkMessageDialog* shown_question() {
    GtkMessageDialog* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
            found = GTK_MESSAGE_DIALOG(l->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

// Gives an empty string when the response has no widget, the widget is not a button or it has no
// label, so a comparison fails instead of crashing.
std::string label_for(GtkMessageDialog* dialog, int response) {
    GtkWidget* w = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) != nullptr
               ? gtk_button_get_label(GTK_BUTTON(w))
               : "";
}

TEST_F(DialogsTest, AQuestionOverTheWindowIsYesOnlyForItsYesButton) {
    struct Case {
        const char* label;
        // What the person does with the dialog on screen.
        void (*answer)(GtkMessageDialog*);
        bool yes;
    };
    // Only the first case means yes. The Enter case relies on the No button having the focus,
    // which is checked before the answer is given. The destroyed case sends no response of its
    // own, yet still has to produce one answer.
    const Case cases[] = {
        {"yes", [](GtkMessageDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_YES); },
         true},
        {"no", [](GtkMessageDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_NO); },
         false},
        {"Enter on the focused button",
         [](GtkMessageDialog* d) { gtk_widget_activate(gtk_window_get_focus(GTK_WINDOW(d))); },
         false},
        {"closed by the window manager",
         [](GtkMessageDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT); },
         false},
        {"destroyed", [](GtkMessageDialog* d) { gtk_widget_destroy(GTK_WIDGET(d)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QuestionSpec spec;
        spec.title = "Restore another workspace's backup?";
        // Holds markup and a %s, so the text would come out changed if it were parsed as markup or
        // used as a format string.
        spec.text = "This backup belongs to \"<b>Alpha</b> %s\" (a1), not to \"Work\" (b).";
        spec.yes = "Restore";
        spec.no = "Cancel";
        int answers = 0;
        // Starts as the opposite of the expected answer, so the check passes only if the callback
        // has set it.
        bool got = !c.yes;
        dialogs->ask(*window, spec, [&](bool yes) {
            ++answers;
            got = yes;
        });
        GtkMessageDialog* dialog = nullptr;
        ASSERT_TRUE(wait_until([&] { return (dialog = shown_question()) != nullptr; }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), spec.title.c_str());
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window->gtk_window());
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        // The text as it is: no markup, no format.
        gchar* text = nullptr;
        // Starts as TRUE so that a property that was not read cannot pass the check below.
        gboolean markup = TRUE;
        g_object_get(dialog, "text", &text, "use-markup", &markup, nullptr);
        EXPECT_STREQ(text, spec.text.c_str());
        EXPECT_FALSE(markup);
        g_free(text);
        EXPECT_EQ(label_for(dialog, GTK_RESPONSE_YES), "Restore");
        EXPECT_EQ(label_for(dialog, GTK_RESPONSE_NO), "Cancel");
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)),
                  gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO));
        EXPECT_EQ(answers, 0);
        c.answer(dialog);
        ASSERT_TRUE(wait_until([&] { return answers == 1; }));
        EXPECT_EQ(got, c.yes);
        ASSERT_TRUE(wait_until([&] { return shown_question() == nullptr; }));
        // Gives a second callback, for instance from the dialog's destruction after its response,
        // the chance to show up in the count.
        lumaret::testing::drain_main_loop();
        EXPECT_EQ(answers, 1);
    }
}

TEST_F(DialogsTest, AQuestionStillOpenWhenTheDialogsGoIsClosedUnanswered) {
    QuestionSpec spec;
    spec.title = "Question";
    spec.text = "Really?";
    spec.yes = "Yes";
    spec.no = "No";
    int answers = 0;
    dialogs->ask(*window, spec, [&](bool) { ++answers; });
    ASSERT_TRUE(wait_until([] { return shown_question() != nullptr; }));
    // Destroys the Dialogs with the question still open; the window stays until TearDown. The
    // question must close without calling back.
    dialogs.reset();
    lumaret::testing::drain_main_loop();
    EXPECT_EQ(shown_question(), nullptr);
    EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace lumaret::platform
