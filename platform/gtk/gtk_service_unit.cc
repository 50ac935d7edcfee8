#include "platform/gtk/gtk_service_unit.h"

#include <cstdio>

namespace tarnwick::platform::gtk {

namespace {

constexpr std::string_view kExecStart = "{{ExecStart}}";
constexpr std::string_view kEnvironment = "{{Environment}}";

bool replaceOnce(std::string& text, std::string_view marker, const std::string& with) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return false;
    text.replace(at, marker.size(), with);
    return true;
}

}  // namespace

std::string quoteForUnit(std::string_view value, UnitField field) {
    std::string out = "\"";
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else if (c == '$' && field == UnitField::Command) {
            out += "$$";
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> renderUnit(std::string_view unitTemplate, const ServiceDefinition& definition) {
    if (definition.program.empty()) return std::nullopt;
    std::string exec = "ExecStart=" + quoteForUnit(definition.program, UnitField::Command);
    for (const auto& argument : definition.arguments) exec += " " + quoteForUnit(argument, UnitField::Command);
    std::string environment;
    for (const auto& [name, value] : definition.environment) {
        if (!environment.empty()) environment += '\n';
        environment += "Environment=" + quoteForUnit(name + "=" + value, UnitField::Environment);
    }
    std::string unit(unitTemplate);
    if (!replaceOnce(unit, kExecStart, exec) || !replaceOnce(unit, kEnvironment, environment)) return std::nullopt;
    return unit;
}

}  // namespace tarnwick::platform::gtk
