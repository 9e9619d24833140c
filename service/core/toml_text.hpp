// Reading a TOML text that ptzd wrote or was given: the table, or the line
// the parser stopped at and why, for the messages that name the file and
// the line. The configuration, a camera's record and its watch all read
// through here. Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include <toml++/toml.h>

namespace ptzd {

struct TomlProblem {
    int line = 0;             // 1-based
    std::string description;  // the parser's: "expected '=', saw 'x'"
};

// path names the text in the nodes' places (and the parser's messages).
std::optional<toml::table> parse_toml(const std::string& text, const std::string& path, TomlProblem& problem);

// "line 3: expected ..."
std::string to_string(const TomlProblem& problem);
// The same, for a reader that says only why: "line 3: expected ...".
std::optional<toml::table> parse_toml(const std::string& text, const std::string& path, std::string& why);

}  // namespace ptzd
