// Quoting of texts in messages: double quotes around, a backslash before
// each double quote and backslash, and escapes for non-printing characters
// (\n, \t, \xNN, \uNNNN, ...). A single character is quoted in single quotes.
#pragma once

#include <string>
#include <string_view>

namespace cli {

std::string Quote(std::string_view text);

// The UTF-8 sequence at the start of `text` (one byte when it is not valid
// UTF-8) in single quotes, escaped like Quote. *length, if given, receives
// its size.
std::string QuoteChar(std::string_view text, size_t* length = nullptr);

}  // namespace cli
