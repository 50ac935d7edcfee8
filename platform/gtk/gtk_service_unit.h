#pragma once
// The systemd unit of the background service, made from the bundle's template.

#include <optional>
#include <string>
#include <string_view>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

// One word of a unit file, double-quoted so that systemd hands it over byte for byte:
// backslash and double quote escaped, "%" doubled (systemd's specifiers), control
// characters and bytes that are not UTF-8 as \xhh. "$" stays as it is: the command line is
// written with expansion turned off, and Environment= never expands.
std::string quoteForUnit(std::string_view value);

// The ExecStart= line for `definition`. systemd refuses an executable path holding a quote,
// a backslash or a control character, so the program is never that path: a fixed shell
// runs it, with the path as an argument, where any byte can be quoted.
std::string execStartLine(const ServiceDefinition& definition);

// The key of the line the template carries in its [Unit] section. systemd ignores keys
// that begin with "X-"; a file that holds it is one Tarnwick wrote, to rewrite or remove.
inline constexpr std::string_view unitMarkerKey = "X-Tarnwick-Unit";

// Whether the unit file `text` is one of ours: it carries the marker in [Unit], or, written
// before the marker existed, it has exactly the shape the template renders (our
// description, the fixed shell runner, and no key the template lacks). Anything else at the
// unit's path is the user's own.
bool isOurUnit(std::string_view text);

// The template with "{{ExecStart}}" and "{{Environment}}" filled in from `definition`.
// Nothing when the template lacks either line or the marker, or the definition names no absolute
// program or holds what a unit cannot carry: a NUL byte, "=" in a variable's name, or a
// variable that is not UTF-8 (systemd would start the service without it).
std::optional<std::string> renderUnit(std::string_view unitTemplate, const ServiceDefinition& definition);

// The object path systemd gives a unit: every byte but ASCII letters and digits as "_xx".
std::string unitObjectPath(const std::string& unit);

}  // namespace tarnwick::platform::gtk
