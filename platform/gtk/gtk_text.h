#pragma once
// Text handed to D-Bus must be valid UTF-8: GLib refuses anything else, and a refused string
// inside a message would end the program.

#include <glib.h>

#include <string>

namespace tarnwick::platform::gtk {

// `text` itself when it is valid UTF-8; otherwise with each bad sequence replaced by
// U+FFFD, so the user still sees what could be read.
inline std::string validUtf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    return valid ? valid : "";
}

}  // namespace tarnwick::platform::gtk
