/*
 * Turns camera ids and listen addresses between text and their parts, and supplies the
 * configuration used without a file. Ids go both ways: the text id_of() gives for a configured
 * camera is read back by find(), which ends in camera() so that a well-formed id of an unknown
 * camera yields nothing. Parsers answer bad input with an empty optional, not an exception.
 */
#include "config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string_view>

namespace ptzd {

// The pointer leads into the cameras vector: it is good only while this Config lives and that
// vector is unchanged.
const CameraConfig* Config::camera(CameraId id) const {
    for (const CameraConfig& c : cameras) {
        if (c.line == id.line && c.address == id.address) return &c;
    }
    return nullptr;
}

std::string Config::id_of(CameraId id) const {
    std::string address = std::to_string(id.address);
    // A line index out of range gets the bare address too, so the lookup below stays within lines.
    if (lines.size() == 1 || id.line < 0 || id.line >= static_cast<int>(lines.size())) return address;
    return lines[static_cast<std::size_t>(id.line)].name + ":" + address;
}

std::optional<CameraId> Config::find(std::string_view id) const {
    // An address is 1 to 100, written plainly: "3", never "03" or "+3".
    const auto address_of = [](std::string_view text) -> std::optional<int> {
        // Three digits at most keep the sum far from overflow. "101" to "999" still pass here and
        // fall out at the camera() lookup.
        if (text.empty() || text.size() > 3 || text.front() == '0') return std::nullopt;
        int number = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + (c - '0');
        }
        return number;
    };
    CameraId found;
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) {
        if (lines.size() != 1) return std::nullopt;  // which line's camera 3?
        const auto address = address_of(id);
        if (!address) return std::nullopt;
        found = CameraId(0, *address);
    } else {
        const auto address = address_of(id.substr(colon + 1));
        if (!address) return std::nullopt;
        const std::string_view name = id.substr(0, colon);
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const LineConfig& l) { return l.name == name; });
        if (line == lines.end()) return std::nullopt;
        // The position in lines is the line's index: "north:3" with north second gives CameraId(1,
        // 3).
        found = CameraId(static_cast<int>(line - lines.begin()), *address);
    }
    if (camera(found) == nullptr) return std::nullopt;
    return found;
}

Config default_config() {
    Config config;
    config.source = "built-in default";
    CameraConfig camera;
    camera.name = "Camera 1";
    config.cameras.push_back(camera);
    return config;
}

std::string to_string(const std::string& path, const ConfigProblem& problem) {
    std::string text = path;
    if (problem.line > 0) text += ":" + std::to_string(problem.line);
    text += ": ";
    if (!problem.key.empty()) text += problem.key + ": ";
    return text + problem.text;
}

std::optional<ListenerConfig> parse_listener(const std::string& text) {
    ListenerConfig listener;
    listener.address = text;
    std::string digits;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters from 1 and the
        // port starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        listener.host = text.substr(1, close - 1);
        digits = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // A second colon means an IPv6 address without brackets, where "::1:8080" could not be
        // split for certain.
        if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
        listener.host = text.substr(0, colon);
        digits = text.substr(colon + 1);
    }
    // Five digits at most, so stoi cannot throw; 65536 to 99999 are refused after it.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    listener.port = std::stoi(digits);
    if (listener.port > 65535) return std::nullopt;
    if (listener.host == "localhost") listener.host = "127.0.0.1";
    // Room for the larger, IPv6 form; only whether the host parses matters, and the bytes are
    // dropped.
    unsigned char bytes[sizeof(in6_addr)];
    if (inet_pton(AF_INET, listener.host.c_str(), bytes) != 1 && inet_pton(AF_INET6, listener.host.c_str(), bytes) != 1)
        return std::nullopt;
    return listener;
}

}  // namespace ptzd
