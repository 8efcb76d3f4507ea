#pragma once
// A main-loop source made once on the loop's thread that any thread marks
// ready. Work handed to it travels in the owner's own locked queue rather
// than as callback data allocated on the sending thread: GLib passes such
// data under its own futex locks, which ThreadSanitizer cannot see.

#include <glib.h>

namespace lumaret::platform {

// Attached to `context` at the default priority; `callback(data)` runs on
// the context's thread after each wake(), and `notify(data)` once the
// source is destroyed.
inline GSource* make_wake_source(GMainContext* context, const char* name, GSourceFunc callback,
                                 gpointer data, GDestroyNotify notify) {
    static GSourceFuncs funcs = {
        nullptr,
        nullptr,
        [](GSource* source, GSourceFunc cb, gpointer cb_data) -> gboolean {
            // Cleared before the call, so a wake() during it is not lost.
            g_source_set_ready_time(source, -1);
            return cb(cb_data);
        },
        nullptr,
        nullptr,
        nullptr,
    };
    GSource* source = g_source_new(&funcs, sizeof(GSource));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_name(source, name);
    g_source_set_ready_time(source, -1);
    g_source_set_callback(source, callback, data, notify);
    g_source_attach(source, context);
    return source;
}

// Any thread: the callback runs soon on the source's context.
inline void wake(GSource* source) {
    g_source_set_ready_time(source, 0);
}

}  // namespace lumaret::platform
