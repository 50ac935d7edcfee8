#pragma once
// Linux's set of the system calls in platform/system.h. Declared here so the tests can hold
// it against the portable set whichever one a build uses.

#include "platform/system.h"

namespace tarnwick::platform {

const SystemCalls& linuxSystemCalls();

}  // namespace tarnwick::platform
