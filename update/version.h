#pragma once
// Release versions: runs of decimal digits joined by single dots ("0.2.0", "10.04").
// Parts compare as whole numbers of any length, and a missing part counts as 0, so
// "1.2" equals "1.2.0" and "1.10" is newer than "1.9".

#include <optional>
#include <string_view>

namespace tarnwick::update {

bool isVersion(std::string_view text);

// Below zero when `a` is older than `b`, zero when equal, above zero when newer; nothing
// when either lies outside the grammar, which means the two cannot be compared at all.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace tarnwick::update
