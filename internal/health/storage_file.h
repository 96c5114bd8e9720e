// The state file's content: a compact JSON object holding the last verdict,
// {"version":"1.0","checkResult":true}. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

namespace health {

inline constexpr std::string_view kStorageFileName = "healthcheckstorage.json";

// The record as written: 36 bytes for true, 37 for false, no line end.
std::string EncodeStorage(bool lastCheckResult);

// Reads a stored verdict. The whole text must be one JSON value with
// optional whitespace around it: null (verdict false), or an object whose
// "checkResult" is true, false or null and whose "version" is a string or
// null. Keys match exactly or without regard to letter case; the last
// matching member counts; a null leaves the verdict as it was; other keys
// are ignored. Returns false for anything else.
bool DecodeStorage(std::string_view text, bool* lastCheckResult);

// True when `key` equals `target` under simple Unicode case folding.
// `target` must be ASCII; of the non-ASCII letters only U+212A KELVIN SIGN
// (k) and U+017F LATIN SMALL LETTER LONG S (s) fold to ASCII ones.
bool EqualFold(std::string_view key, std::string_view target);

}  // namespace health
