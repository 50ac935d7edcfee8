#pragma once
// Floating-point numbers read and written the same way whatever the process's locale. GTK
// sets the user's locale at start, and under a comma-decimal LC_NUMERIC the C library would
// read "0.25" as zero and write a comma into a notification identifier. Both functions use
// one C numeric locale of their own, so they never touch the process's.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The number that `text` denotes, all of it; the caller has checked that it is a decimal
// number ("-1.5e3", not " 1", "0x10" or "inf", which the C library would also take). A value
// too large for a double is nothing; one too small to tell from zero reads as the nearest
// double, down to zero.
std::optional<double> readCNumber(std::string_view text);

// The shortest text that reads back as the same double, in fixed notation unless the
// exponent form is shorter, as std::to_chars writes it.
std::string shortestCText(double value);

}  // namespace tarnwick
