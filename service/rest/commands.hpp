// Request bodies of the REST interface, read into commands. Pure: text in,
// a command or an error naming the field out, so it can be fuzzed alone.
// Unknown fields, fields given twice, wrong types and numbers out of range
// are refused.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/controller.hpp"
#include "core/limits.hpp"

namespace ptzd::rest {

// The leases a client may ask for.
struct Limits {
    std::chrono::milliseconds default_lease = limits::default_lease;
    std::chrono::milliseconds longest_lease = limits::longest_lease;
};

struct MoveCommand {
    Direction direction = Direction::up;
    std::optional<int> speed;  // 0..100; none: the camera's last
    bool store_speed = true;   // false: this move's speed only, the camera's kept
    Lease lease;
};
struct LensCommand {
    Lens control = Lens::zoom_in;
    Lease lease;
};
struct PresetName {
    std::string name;
};
struct MenuCommand {
    bool on = false;
};
struct LockCommand {
    std::chrono::seconds length{0};  // {"s": 600}
};
struct Login {
    std::string name;
    std::string password;
};
struct Nothing {};  // "{}" or no body at all

// A command, or the reason there is none: "speed: must be an integer from 0 to 100".
template <class T>
struct Parsed {
    std::optional<T> value;
    std::string error;
};

Parsed<MoveCommand> parse_move(std::string_view body, const Limits& limits);
Parsed<LensCommand> parse_lens(std::string_view body, const Limits& limits);
Parsed<PresetName> parse_preset_name(std::string_view body);
Parsed<MenuCommand> parse_menu(std::string_view body);
// s: 1 to longest (the configured longest lock).
Parsed<LockCommand> parse_lock(std::string_view body, std::chrono::seconds longest);
Parsed<Login> parse_login(std::string_view body);
Parsed<Nothing> parse_nothing(std::string_view body);

// The deepest nesting of arrays and objects any JSON input may have: a
// command is an object of plain values, and a parser holds a frame per
// level of what it reads.
inline constexpr int deepest_json = 16;

// What is wrong with a JSON input before it is parsed: a NUL byte (the
// parser takes it for the end, and would leave what follows unread) or
// nesting deeper than deepest_json; empty when neither. what names the
// input: "body: nested deeper than 16".
std::string json_refusal(std::string_view text, const char* what);

// The body as a JSON object whose fields are all among known (each at most
// once), or nothing with error naming the fault; empty text is an empty
// object when allow_empty. For every parser of request bodies.
std::optional<nlohmann::json> object_of(std::string_view body, std::initializer_list<const char*> known,
                                        std::string& error, bool allow_empty = false);

// Preset names: 1 to limits::longest_name bytes of text without control
// characters.
inline constexpr std::size_t longest_preset_name = limits::longest_name;

}  // namespace ptzd::rest
