// Text as the faces and the configuration meet it: case folded, escapes
// undone, and whether a text may be shown to people. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ptzd::text {

// ASCII letters in lower case; every other byte as it is (header names,
// host names, media types).
std::string lower(std::string_view text);
bool iequal(std::string_view a, std::string_view b);

// The value of one hexadecimal digit; -1 for any other character.
int hex_digit(char c);

// %XX undone. A broken escape ("%4", "%zz") stays as written, as a
// request's path may hold it.
std::string percent_decoded(std::string_view text);
// %XX undone; nothing when an escape is broken.
std::optional<std::string> percent_decoded_strictly(std::string_view text);

// A text shown to people: 1 to longest bytes, no control characters.
bool printable(std::string_view text, std::size_t longest);

}  // namespace ptzd::text
