/*
 * Keeps one unowned pointer to the current loop; installLoop() must set it before loop()
 * dereferences it.
 */
#include "platform/loop.h"

#include <cassert>
#include <utility>

namespace tarnwick::platform {

namespace {
Loop* installed = nullptr;
}

Loop& loop() {
    assert(installed && "no main loop installed");
    return *installed;
}

Loop* installLoop(Loop* l) { return std::exchange(installed, l); }

}  // namespace tarnwick::platform
