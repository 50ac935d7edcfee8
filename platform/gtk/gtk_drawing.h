#pragma once
// A run that draws everything with the processor, set up as such from its first moment.
//
// Left alone, GDK sets up OpenGL as soon as it opens an X display, and WebKit looks for GPU
// buffer sharing when its first view is made. On Mesa's software renderer each of them
// loads LLVM and compiles its pipeline, together about a tenth of a second before the
// window can show anything, for drawing that a run without acceleration never does.
// Neither toolkit has a call to skip it: each reads a variable of the environment once,
// GDK (GDK_GL=disable) in gtk_init and WebKit (WEBKIT_DISABLE_COMPOSITING_MODE=1, the same
// policy its settings give each view) when it makes its first view. The variables are
// present only for those moments, so programs started from here later (a browser opening a
// link) never inherit them; a value the user set stays as it is.

namespace tarnwick::platform::gtk {

class ProcessorDrawing {
public:
    // Before gtk_init, while the process runs no other thread that could read the
    // environment as it changes.
    void beforeToolkit();
    // After gtk_init: GDK has read its variable.
    void toolkitStarted();
    // After the first web view has been made: WebKit has read its variable.
    void firstViewMade();

private:
    bool setForToolkit_ = false;
    bool setForEngine_ = false;
};

}  // namespace tarnwick::platform::gtk
