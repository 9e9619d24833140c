/*
 * Turns the TOML parser's exception into an empty optional plus the line and the reason, so
 * callers test a result instead of catching; the string form wraps the structured one.
 */
#include "toml_text.hpp"

namespace ptzd {

std::optional<toml::table> parse_toml(const std::string& text, const std::string& path, TomlProblem& problem) {
    try {
        return toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        // Copied into a string, since the description belongs to the exception.
        problem = {static_cast<int>(e.source().begin.line), std::string(e.description())};
        return std::nullopt;
    }
}

std::optional<toml::table> parse_toml(const std::string& text, const std::string& path, std::string& why) {
    TomlProblem problem;
    auto parsed = parse_toml(text, path, problem);
    if (!parsed) why = to_string(problem);
    return parsed;
}

std::string to_string(const TomlProblem& problem) {
    return "line " + std::to_string(problem.line) + ": " + problem.description;
}

}  // namespace ptzd
