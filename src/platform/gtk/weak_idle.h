#pragma once
// Main-loop idles that call into an object only while it still exists, so
// the object need not track and remove the sources it added.

#include <glib.h>

#include <utility>

#include "util/weak_ptr.h"

namespace lumaret::platform {

// Calls `method` on `target` once, from an idle of the default context at
// `priority`; nothing happens when the target is gone by then.
template <typename T>
void call_when_idle(WeakPtr<T> target, void (T::*method)(),
                    gint priority = G_PRIORITY_DEFAULT_IDLE) {
    struct Call {
        WeakPtr<T> target;
        void (T::*method)();
    };
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            const auto* call = static_cast<const Call*>(data);
            if (T* object = call->target.get()) {
                (object->*call->method)();
            }
            return G_SOURCE_REMOVE;
        },
        new Call{std::move(target), method},
        [](gpointer data) { delete static_cast<Call*>(data); });
}

}  // namespace lumaret::platform
