/*
 * Puts two variables into the environment and later removes each one, guided by a flag that
 * records whether this object had set it.
 */
#include "platform/gtk/gtk_drawing.h"

#include <stdlib.h>

#include <utility>

namespace tarnwick::platform::gtk {

namespace {

constexpr const char* kToolkitVariable = "GDK_GL";
constexpr const char* kEngineVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// Sets `name` unless the user has; says whether it did.
bool setUnlessPresent(const char* name, const char* value) {
    // Even an empty value counts as present and stays.
    if (::getenv(name)) return false;
    return ::setenv(name, value, 0) == 0;
}

}  // namespace

void ProcessorDrawing::beforeToolkit() {
    setForToolkit_ = setUnlessPresent(kToolkitVariable, "disable");
    setForEngine_ = setUnlessPresent(kEngineVariable, "1");
}

void ProcessorDrawing::toolkitStarted() {
    // The flag is cleared as it is read, so a repeated call removes nothing.
    if (std::exchange(setForToolkit_, false)) ::unsetenv(kToolkitVariable);
}

void ProcessorDrawing::firstViewMade() {
    if (std::exchange(setForEngine_, false)) ::unsetenv(kEngineVariable);
}

}  // namespace tarnwick::platform::gtk
