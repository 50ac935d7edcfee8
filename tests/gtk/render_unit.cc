// Writes the background service's unit for a definition given on the command line, as
// Tarnwick writes it, so a test can start it in a real systemd user manager.
//
//   tarnwick_render_unit TEMPLATE PROGRAM [ARGUMENT...] [-- NAME=VALUE...]
//
// Prints the unit and exits 0, or exits 1 when the definition cannot be written as a unit.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/gtk/gtk_service_unit.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: tarnwick_render_unit TEMPLATE PROGRAM [ARGUMENT...] [-- NAME=VALUE...]\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string unitTemplate((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tarnwick::platform::ServiceDefinition d;
    d.program = argv[2];
    bool environment = false;
    for (int i = 3; i < argc; ++i) {
        const std::string word = argv[i];
        if (!environment && word == "--") {
            environment = true;
        } else if (environment) {
            const auto eq = word.find('=');
            d.environment.emplace_back(word.substr(0, eq), eq == std::string::npos ? "" : word.substr(eq + 1));
        } else {
            d.arguments.push_back(word);
        }
    }
    const auto unit = tarnwick::platform::gtk::renderUnit(unitTemplate, d);
    if (!unit) return 1;
    std::fwrite(unit->data(), 1, unit->size(), stdout);
    return 0;
}
