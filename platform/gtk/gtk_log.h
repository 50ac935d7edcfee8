#pragma once
// Diagnostics of the desktop backend: one line in the system log, always as literal text.

#include <syslog.h>

#include <string>
#include <string_view>

namespace tarnwick::platform::gtk {

inline void logLine(std::string_view text) {
    std::string line = "Tarnwick: ";
    line.append(text);
    syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
}

}  // namespace tarnwick::platform::gtk
