#include "platform/loop.h"

#include <cassert>

namespace tarnwick::platform {

namespace {
Loop* installed = nullptr;
}

Loop& loop() {
    assert(installed && "no main loop installed");
    return *installed;
}

void installLoop(Loop* l) { installed = l; }

}  // namespace tarnwick::platform
