/*
 * Runs GLib's default main context by hand: one function blocks until a predicate holds or a
 * timeout fires, the other runs only what is already ready.
 */
#include "main_loop_wait.h"

#include <glib.h>

namespace tarnwick::test {

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds safetyNet) {
    bool expired = false;
    guint guard = g_timeout_add(
        static_cast<guint>(safetyNet.count()),
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    // A guard that fired has removed itself; one that did not still points at the local flag, so
    // it must go before returning.
    if (!expired) g_source_remove(guard);
    // The predicate runs again after success, so it has to bear repeated calls.
    return done();
}

void drainEvents() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace tarnwick::test
