/*
 * Takes a request body through the same stages for each command: json_refusal() scans the raw
 * text, object_of() parses it and refuses repeated or unlisted top-level fields, and the command's
 * own parse function checks its fields in turn. The first fault found ends the work, and its text
 * goes back through the error reference into a Parsed without a value. integer(), text() and
 * lease_of() follow that pattern too: an empty return means error is set. No state outlives a
 * call.
 */
#include "commands.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "core/limits.hpp"

namespace ptzd::rest {
namespace {

using nlohmann::json;

// T appears only in the return type, so a caller has to spell it out: refused<MoveCommand>(error).
template <class T>
Parsed<T> refused(std::string error) {
    return Parsed<T>{std::nullopt, std::move(error)};
}

}  // namespace

std::optional<json> object_of(std::string_view body, std::initializer_list<const char*> known,
                              std::string& error, bool allow_empty) {
    if (allow_empty && body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
    // This scan comes before the parse, so nesting past the limit is turned away before the parser
    // builds anything. The assignment also clears whatever error held.
    if (error = json_refusal(body, "body"); !error.empty()) return std::nullopt;
    // Duplicate keys at the top level are refused: which one would count?
    std::set<std::string> seen;
    std::string duplicate;
    // The parser calls this as it reads. At depth 1 a key belongs to the outermost object, so in
    // {"a":{"b":1,"b":2}} the repeated b is not noticed here, while a second a would be.
    auto note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
        }
        // Returning false would drop the element from the parsed result.
        return true;
    };
    json value;
    try {
        // parse_error derives from json::exception, so its handler has to stand first or the byte
        // position would be lost.
        value = json::parse(body.begin(), body.end(), note_keys);
    } catch (const json::parse_error& e) {
        error = "body: not valid JSON (at byte " + std::to_string(e.byte) + ")";
        return std::nullopt;
    } catch (const json::exception&) {
        // A number too large for any type, such as 1e400.
        error = "body: holds a number out of range";
        return std::nullopt;
    }
    // Text such as [1] or null parses without error and is stopped here, ahead of the field
    // lookups that need an object.
    if (!value.is_object()) {
        error = "body: must be a JSON object";
        return std::nullopt;
    }
    // The parsed value holds just one entry per key, so {"speed":10,"speed":90} shows its repeat
    // only through what note_keys recorded.
    if (!duplicate.empty()) {
        error = duplicate + ": given twice";
        return std::nullopt;
    }
    for (const auto& item : value.items()) {
        bool listed = false;
        for (const char* name : known) listed = listed || item.key() == name;
        if (!listed) {
            error = item.key() + ": unknown field";
            return std::nullopt;
        }
    }
    return value;
}

namespace {

// An integer field within [low, high], or an error naming it.
std::optional<long long> integer(const json& object, const char* field, long long low, long long high,
                                 std::string& error) {
    // at() throws when the field is missing, so callers test contains() first; text() needs the
    // same.
    const json& value = object.at(field);
    const std::string wanted = std::string(field) + ": must be an integer from " + std::to_string(low) + " to " +
                               std::to_string(high);
    // The test is on how the number was written: 50 passes, while 50.0 and 5e1 are held as
    // floating point and refused.
    if (!value.is_number_integer()) {
        error = wanted;
        return std::nullopt;
    }
    // Compared as unsigned first, because a value past the long long range would turn negative
    // below: 18446744073709551615 would become -1, which a range with a negative low could let
    // through. The cast needs high to be zero or more.
    if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(high)) {
        error = wanted;
        return std::nullopt;
    }
    const long long number = value.get<long long>();
    if (number < low || number > high) {
        error = wanted;
        return std::nullopt;
    }
    return number;
}

std::optional<std::string> text(const json& object, const char* field, std::string& error) {
    const json& value = object.at(field);
    if (!value.is_string()) {
        error = std::string(field) + ": must be a string";
        return std::nullopt;
    }
    return value.get<std::string>();
}

// lease_ms (held, renewable) or duration_ms (timed), not both; neither:
// the default lease.
std::optional<Lease> lease_of(const json& object, const Limits& limits, std::string& error) {
    const bool held = object.contains("lease_ms");
    const bool timed = object.contains("duration_ms");
    if (held && timed) {
        error = "lease_ms, duration_ms: give one, not both";
        return std::nullopt;
    }
    // renewal: true, a held control sent again while it is held.
    bool renewal = false;
    if (object.contains("renewal")) {
        if (!object.at("renewal").is_boolean() || !held) {
            error = held ? "renewal: must be true or false" : "renewal: only with lease_ms";
            return std::nullopt;
        }
        renewal = object.at("renewal").get<bool>();
    }
    // With neither length given the lease is a held one, and renewal is still false here, since it
    // was refused above without lease_ms.
    if (!held && !timed) return Lease{limits.default_lease, true, renewal};
    // Both kinds share one range, starting at 1 ms. {"duration_ms":500} gives 500 ms with held
    // false; {"lease_ms":500} gives the same length with held true.
    const auto length = integer(object, held ? "lease_ms" : "duration_ms", 1, limits.longest_lease.count(), error);
    if (!length) return std::nullopt;
    return Lease{std::chrono::milliseconds(*length), held, renewal};
}

template <class Kind, std::size_t N>
std::string choices(const Kind (&all)[N]) {
    std::string out;
    for (Kind kind : all) out += (out.empty() ? "" : ", ") + std::string(name_of(kind));
    return out;
}

// This table and all_lens feed only the error texts; direction_named() and lens_named() decide
// what is accepted. A new value has to be added here too, or the refusals will not offer it.
constexpr Direction all_directions[] = {Direction::up,      Direction::down,     Direction::left,
                                        Direction::right,   Direction::up_left,  Direction::up_right,
                                        Direction::down_left, Direction::down_right};
constexpr Lens all_lens[] = {Lens::zoom_in,   Lens::zoom_out,  Lens::focus_near,
                             Lens::focus_far, Lens::iris_open, Lens::iris_close};

}  // namespace

// One pass that tracks just strings and brackets; any other fault in the syntax is left to the
// parser.
std::string json_refusal(std::string_view text, const char* what) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\0') return std::string(what) + ": not valid JSON (at byte " + std::to_string(at + 1) + ")";
        if (in_string) {
            // A backslash shields the next character, so the quote in "a\"[" does not end the
            // string and the bracket after it is not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counted before comparing, so with a limit of 16 the sixteenth open bracket passes
            // and the seventeenth is refused.
            if (++depth > deepest_json) {
                return std::string(what) + ": nested deeper than " + std::to_string(deepest_json);
            }
        } else if (c == ']' || c == '}') {
            // A stray closing bracket can take depth below zero; the parser stops at that bracket,
            // so what follows it is never built.
            --depth;
        }
    }
    return {};
}

Parsed<MoveCommand> parse_move(std::string_view body, const Limits& limits) {
    std::string error;
    const auto object = object_of(body, {"direction", "speed", "store_speed", "lease_ms", "duration_ms", "renewal"}, error);
    if (!object) return refused<MoveCommand>(error);
    MoveCommand command;
    if (!object->contains("direction")) return refused<MoveCommand>("direction: missing (" + choices(all_directions) + ")");
    const auto name = text(*object, "direction", error);
    if (!name) return refused<MoveCommand>(error);
    const auto direction = direction_named(*name);
    if (!direction) return refused<MoveCommand>("direction: must be one of " + choices(all_directions));
    command.direction = *direction;
    if (object->contains("speed")) {
        const auto speed = integer(*object, "speed", limits::lowest_speed, limits::highest_speed, error);
        if (!speed) return refused<MoveCommand>(error);
        // The range check above keeps the number well within int.
        command.speed = static_cast<int>(*speed);
    }
    // store_speed: false, a stick's speed: it drives this move alone, and
    // the camera's speed (what other operators and moves without a speed
    // get) stays as it was.
    if (object->contains("store_speed")) {
        // Tests whether a speed was given, not its value: {"speed":0,"store_speed":false} passes
        // this condition.
        if (!object->at("store_speed").is_boolean() || !command.speed) {
            return refused<MoveCommand>(command.speed ? "store_speed: must be true or false" : "store_speed: only with speed");
        }
        command.store_speed = object->at("store_speed").get<bool>();
    }
    const auto lease = lease_of(*object, limits, error);
    if (!lease) return refused<MoveCommand>(error);
    command.lease = *lease;
    return Parsed<MoveCommand>{command, {}};
}

Parsed<LensCommand> parse_lens(std::string_view body, const Limits& limits) {
    std::string error;
    const auto object = object_of(body, {"control", "lease_ms", "duration_ms", "renewal"}, error);
    if (!object) return refused<LensCommand>(error);
    if (!object->contains("control")) return refused<LensCommand>("control: missing (" + choices(all_lens) + ")");
    const auto name = text(*object, "control", error);
    if (!name) return refused<LensCommand>(error);
    const auto control = lens_named(*name);
    if (!control) return refused<LensCommand>("control: must be one of " + choices(all_lens));
    const auto lease = lease_of(*object, limits, error);
    if (!lease) return refused<LensCommand>(error);
    return Parsed<LensCommand>{LensCommand{*control, *lease}, {}};
}

Parsed<PresetName> parse_preset_name(std::string_view body) {
    std::string error;
    const auto object = object_of(body, {"name"}, error);
    if (!object) return refused<PresetName>(error);
    if (!object->contains("name")) return refused<PresetName>("name: missing");
    const auto name = text(*object, "name", error);
    if (!name) return refused<PresetName>(error);
    // Counts bytes, not characters: a UTF-8 é takes two.
    if (name->empty() || name->size() > limits::longest_name)
        return refused<PresetName>("name: must be " + limits::name_range() + " bytes");
    // Read as unsigned char so that UTF-8 bytes from 0x80 up do not turn negative where char is
    // signed, and so fall below 0x20.
    for (unsigned char c : *name)
        if (c < 0x20 || c == 0x7f) return refused<PresetName>("name: must not hold control characters");
    return Parsed<PresetName>{PresetName{*name}, {}};
}

Parsed<MenuCommand> parse_menu(std::string_view body) {
    std::string error;
    const auto object = object_of(body, {"on"}, error);
    if (!object) return refused<MenuCommand>(error);
    if (!object->contains("on")) return refused<MenuCommand>("on: missing (true or false)");
    if (!object->at("on").is_boolean()) return refused<MenuCommand>("on: must be true or false");
    return Parsed<MenuCommand>{MenuCommand{object->at("on").get<bool>()}, {}};
}

Parsed<LockCommand> parse_lock(std::string_view body, std::chrono::seconds longest) {
    std::string error;
    const auto object = object_of(body, {"s"}, error);
    if (!object) return refused<LockCommand>(error);
    if (!object->contains("s")) return refused<LockCommand>("s: missing (the lock's length in seconds)");
    // If longest is under one second, no number fits the range and each lock is refused.
    const auto length = integer(*object, "s", 1, longest.count(), error);
    if (!length) return refused<LockCommand>(error);
    return Parsed<LockCommand>{LockCommand{std::chrono::seconds(*length)}, {}};
}

Parsed<Login> parse_login(std::string_view body) {
    std::string error;
    const auto object = object_of(body, {"name", "password"}, error);
    if (!object) return refused<Login>(error);
    Login login;
    // The fixed order decides which fault is told: a body of {} is answered with "name: missing".
    // Empty strings pass, as only presence and type are looked at.
    for (const char* field : {"name", "password"}) {
        if (!object->contains(field)) return refused<Login>(std::string(field) + ": missing");
        const auto value = text(*object, field, error);
        if (!value) return refused<Login>(error);
        (std::string_view(field) == "name" ? login.name : login.password) = *value;
    }
    return Parsed<Login>{login, {}};
}

Parsed<Nothing> parse_nothing(std::string_view body) {
    std::string error;
    // The empty list makes any field unknown, and the last argument lets a blank body count as {}.
    const auto object = object_of(body, {}, error, true);
    if (!object) return refused<Nothing>(error);
    return Parsed<Nothing>{Nothing{}, {}};
}

}  // namespace ptzd::rest
