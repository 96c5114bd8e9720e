// Durations as signed 64-bit counts of nanoseconds, with the text syntax
// used on the command line ("1m30s", "1.5h", "-2m", "500ms") and the
// canonical text form used to show defaults ("10s", "2m0s", "1h30m0s").
// Pure functions: no I/O, no allocation beyond the returned strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

using Duration = std::int64_t;  // nanoseconds

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// Parses an optional sign and either "0" or one or more groups of a decimal
// number (with optional fraction) and a unit: ns, us, µs (U+00B5), μs
// (U+03BC), ms, s, m, h. On failure returns false and sets *error to the
// parser's message, e.g. `time: missing unit in duration "5"`.
bool ParseDuration(std::string_view text, Duration* out, std::string* error);

// The canonical form: "0s", "1ns", "1.5µs", "500ms", "1.5s", "2m0s",
// "1h30m0s". ParseDuration(FormatDuration(d)) gives d back for every d.
std::string FormatDuration(Duration d);

}  // namespace cli
