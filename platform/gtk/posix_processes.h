#pragma once
// platform::Processes with posix_spawn and one reaper thread per child.

#include "platform/process.h"

namespace tarnwick::platform::gtk {

class PosixProcesses : public Processes {
public:
    ProcessPtr launch(const ProcessOptions& options,
                      std::function<void(const ProcessPtr&, int status)> onExit,
                      std::string* error) override;
};

}  // namespace tarnwick::platform::gtk
