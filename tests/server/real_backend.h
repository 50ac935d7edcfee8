#pragma once
// For tests of the real Linux backend: installs the GLib loop, the libsoup client, the
// process launcher and the Linux host (the kernel's word on who listens on a port) for one
// test and puts back whatever was installed before.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/backend.h"
#include "platform/host.h"

namespace tarnwick::test {

class RealBackend {
public:
    RealBackend();
    ~RealBackend();
    RealBackend(const RealBackend&) = delete;
    RealBackend& operator=(const RealBackend&) = delete;

    // Runs the loop until `done` or until `limit` has passed; answers done(). The limit
    // only keeps a broken test from hanging; nothing is measured with it.
    static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

private:
    platform::Loop* loop_;
    platform::Http* http_;
    platform::Processes* processes_;
    platform::Host* host_;
};

// Makes this process the reaper of any orphaned descendant, so a grandchild left behind by
// a test shows up below as our own child.
void becomeSubreaper();
// Pids whose parent is this process, zombies included.
std::vector<int> childrenOfThisProcess();

}  // namespace tarnwick::test
