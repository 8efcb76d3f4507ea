// The least a WebKitGTK program does to show one page: one window, one view,
// the address given as the last argument. With --views N it holds N views of
// that address laid out as the program lays out its workspaces: each in a
// context of its own, the first one shown, the others hidden. The end-to-end
// benchmarks measure Lumaret Web's start-up and memory against it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    long views = 1;
    if (argc == 4 && std::strcmp(argv[1], "--views") == 0) {
        views = std::strtol(argv[2], nullptr, 10);
    }
    if ((argc != 2 && argc != 4) || views < 1 || views > 64) {
        std::fprintf(stderr, "usage: %s [--views N] URL\n", argv[0]);
        return 2;
    }
    const char* url = argv[argc - 1];
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "WebKit floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1240, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    for (long i = 0; i < views; ++i) {
        // A context of its own with the web-process sandbox on, as every view
        // of the program has, so the two start the same kind of processes.
        WebKitWebContext* context = webkit_web_context_new();
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        GtkWidget* view = webkit_web_view_new_with_context(context);
        g_object_unref(context);
        gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
        if (i == 0) {
            gtk_widget_show(view);
        }
    }
    gtk_widget_show(box);
    gtk_widget_show(window);

    gtk_main();
    return 0;
}
