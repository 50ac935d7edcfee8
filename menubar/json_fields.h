#pragma once
// Reading the server's JSON the lenient way the pollers need: a field that is absent or of
// another type is simply not there, and nothing here throws.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::fields {

using Json = nlohmann::json;

// The member `key` of `object`, or null when `object` is not an object or has no such key.
inline const Json* field(const Json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

inline const Json* field(const Json& object, std::string_view key) { return field(&object, key); }

inline const std::string* string(const Json* value) {
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A JSON integer that fits 64 signed bits. A number with a fraction or an exponent is not an
// integer, even when its value is whole.
inline std::optional<std::int64_t> integer(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

inline const Json* object(const Json* value) { return value && value->is_object() ? value : nullptr; }

// An array whose elements are all objects; anything else counts as absent.
inline const Json* arrayOfObjects(const Json* value) {
    if (!value || !value->is_array()) return nullptr;
    for (const auto& element : *value) {
        if (!element.is_object()) return nullptr;
    }
    return value;
}

}  // namespace tarnwick::fields
