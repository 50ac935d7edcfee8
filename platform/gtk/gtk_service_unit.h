#pragma once
// The systemd unit of the background service, made from the bundle's template.

#include <optional>
#include <string>
#include <string_view>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

// One word of a unit file, double-quoted: backslash and double quote escaped, control
// characters as \xhh, "%" doubled (systemd's specifiers), and in command lines "$" doubled
// (its variable expansion).
enum class UnitField { Command, Environment };
std::string quoteForUnit(std::string_view value, UnitField field);

// The template with "{{ExecStart}}" and "{{Environment}}" filled in from `definition`.
// Nothing when the template lacks either line or the definition names no program.
std::optional<std::string> renderUnit(std::string_view unitTemplate, const ServiceDefinition& definition);

}  // namespace tarnwick::platform::gtk
