// Real input for the tests under KWin, through its fake input protocol, so that a panel gets
// a click or a key from the compositor as from a mouse or a keyboard. It reads commands, one
// a line, from its standard input, and answers each with "done" once the compositor has
// taken it (or "error: ..." for one it could not read):
//
//   click X Y [right]   the pointer moved to X, Y (the compositor's own, logical, pixels)
//                       and a button clicked there (the left one unless `right`)
//   move X Y            only moved there
//   key CODE...         keys pressed and released in turn (Linux key codes: 108 is Down,
//                       28 Enter, 1 Escape)
//
// It stays connected for the whole test: KWin offers the seat's pointer only while a device
// of its own or a fake one is there, and a client that learns of a new pointer asks for it
// only afterwards, missing whatever came before. Exits 0 at the end of its input, 2 where the
// compositor offers no fake input (another compositor), 1 with no display. KWin gives fake
// input only to a client it trusts (a desktop file naming the interface, or a session
// started with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1).

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fake-input-client-protocol.h"

namespace {

struct Globals {
    org_kde_kwin_fake_input* input = nullptr;
};

void announced(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* globals = static_cast<Globals*>(data);
    // Version 4 brought the keys; KWin 5.27 speaks it.
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        globals->input = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    }
}

void withdrawn(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistry = {announced, withdrawn};

bool number(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end && end != text.c_str() && *end == '\0';
}

bool keyCode(const std::string& text, uint32_t& out) {
    char* end = nullptr;
    const unsigned long code = std::strtoul(text.c_str(), &end, 10);
    out = static_cast<uint32_t>(code);
    return end && end != text.c_str() && *end == '\0' && code > 0 && code < 0x300;
}

wl_fixed_t fixed(double value) { return wl_fixed_from_double(value); }

// Carries out one command; an empty answer means done.
std::string perform(wl_display* display, org_kde_kwin_fake_input* input, const std::vector<std::string>& words) {
    if (words.empty()) return "no command";
    const std::string& what = words[0];
    if (what == "key") {
        std::vector<uint32_t> keys;
        for (size_t i = 1; i < words.size(); ++i) {
            uint32_t code = 0;
            if (!keyCode(words[i], code)) return "not a key code: " + words[i];
            keys.push_back(code);
        }
        // Each key reaches the client before the next, as a hand's would.
        for (uint32_t key : keys) {
            org_kde_kwin_fake_input_keyboard_key(input, key, WL_KEYBOARD_KEY_STATE_PRESSED);
            wl_display_roundtrip(display);
            org_kde_kwin_fake_input_keyboard_key(input, key, WL_KEYBOARD_KEY_STATE_RELEASED);
            wl_display_roundtrip(display);
        }
        return {};
    }
    double x = 0, y = 0;
    if ((what != "click" && what != "move") || words.size() < 3 || !number(words[1], x) || !number(words[2], y)) {
        return "usage: click X Y [right] | move X Y | key CODE...";
    }
    org_kde_kwin_fake_input_pointer_motion_absolute(input, fixed(x), fixed(y));
    wl_display_roundtrip(display);
    if (what == "click") {
        const uint32_t button = words.size() > 3 && words[3] == "right" ? BTN_RIGHT : BTN_LEFT;
        org_kde_kwin_fake_input_button(input, button, WL_POINTER_BUTTON_STATE_PRESSED);
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_button(input, button, WL_POINTER_BUTTON_STATE_RELEASED);
    }
    return wl_display_roundtrip(display) >= 0 ? std::string() : "the compositor went away";
}

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "tarnwick_fake_input: no Wayland display\n");
        return 1;
    }
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistry, &globals);
    wl_display_roundtrip(display);
    if (!globals.input) {
        std::fprintf(stderr, "tarnwick_fake_input: the compositor offers no fake input\n");
        wl_registry_destroy(registry);
        wl_display_disconnect(display);
        return 2;
    }
    org_kde_kwin_fake_input_authenticate(globals.input, "Tarnwick tests", "clicks and keys as a user's");
    wl_display_roundtrip(display);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string word; split >> word;) words.push_back(word);
        const std::string error = perform(display, globals.input, words);
        std::cout << (error.empty() ? "done" : "error: " + error) << std::endl;
    }
    org_kde_kwin_fake_input_destroy(globals.input);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}
