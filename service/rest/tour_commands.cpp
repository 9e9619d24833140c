/*
 * Reads JSON request bodies into tours, parks and schedule lists, checking each field before it is
 * used. The parsers get the top-level object from object_of, then pass single fields to whole and
 * name_at, and nested objects to only. Those helpers share one error string: they fill it on
 * failure, and the parser returns it through refused. The first problem found ends the parse, so a
 * caller gets either a complete value or an error, not a half-read one.
 */
#include "tour_commands.hpp"

#include "core/limits.hpp"

namespace ptzd::rest {
namespace {

using nlohmann::json;

// T cannot be deduced from the error text, so callers name it, as in refused<Tour>(error).
template <class T>
Parsed<T> refused(std::string error) {
    return Parsed<T>{std::nullopt, std::move(error)};
}

// An integer within [low, high] at object[field], or an error naming where.
std::optional<int> whole(const json& object, const char* field, long long low, long long high, const std::string& where,
                         std::string& error) {
    // at() throws when the field is missing, so callers make sure it is there first.
    const json& value = object.at(field);
    // The unsigned case is tested before the value is read as long long, where a number such as
    // 18446744073709551615 would turn into -1. Fractions fail the first test, and so does 5.0,
    // which JSON parsing keeps as a floating-point number.
    if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<unsigned long long>() > 1000000000ULL) ||
        value.get<long long>() < low || value.get<long long>() > high) {
        error = where + field + ": must be an integer from " + std::to_string(low) + " to " + std::to_string(high);
        return std::nullopt;
    }
    return static_cast<int>(value.get<long long>());
}

// Refuses a non-object and any key not in known, but does not ask that the known ones be present;
// callers check that themselves.
bool only(const json& object, std::initializer_list<const char*> known, const std::string& where, std::string& error) {
    if (!object.is_object()) {
        // where ends in a dot, ready for a field name. The dot is cut off when the object itself
        // is at fault: "steps[0]." gives "steps[0]: must be a JSON object".
        error = (where.empty() ? std::string("body") : where.substr(0, where.size() - 1)) + ": must be a JSON object";
        return false;
    }
    for (const auto& item : object.items()) {
        bool listed = false;
        for (const char* name : known) listed = listed || item.key() == name;
        if (!listed) {
            error = where + item.key() + ": unknown field";
            return false;
        }
    }
    return true;
}

std::optional<std::string> name_at(const json& object, const char* field, const std::string& where, std::string& error) {
    const json& value = object.at(field);
    // The type is tested first, since get<std::string>() throws on anything but a string.
    if (!value.is_string() || !tour_name_problem(value.get<std::string>()).empty()) {
        error = where + field + ": must be a tour name (1 to " + std::to_string(longest_tour_name) +
                " letters, digits, '-', '_' or '.')";
        return std::nullopt;
    }
    return value.get<std::string>();
}

}  // namespace

// Steps are required and keep the order of the list; order and rounds keep the defaults of Tour
// when left out.
Parsed<Tour> parse_tour(std::string_view body) {
    std::string error;
    const auto object = object_of(body, {"steps", "order", "rounds"}, error);
    if (!object) return refused<Tour>(error);
    Tour tour;
    // The tests depend on their order: at() needs the field to exist, and size() counts steps only
    // once the value is known to be an array.
    if (!object->contains("steps") || !object->at("steps").is_array() || object->at("steps").empty() ||
        object->at("steps").size() > most_tour_steps)
        return refused<Tour>("steps: must be a list of 1 to " + std::to_string(most_tour_steps) +
                             " steps, each {\"preset\": " + limits::preset_range() + ", \"dwell_s\": " + std::to_string(shortest_dwell_s) +
                             " to " + std::to_string(longest_dwell_s) + "}");
    const json& steps = object->at("steps");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string where = "steps[" + std::to_string(i) + "].";
        if (!only(steps[i], {"preset", "dwell_s"}, where, error)) return refused<Tour>(error);
        for (const char* field : {"preset", "dwell_s"})
            if (!steps[i].contains(field)) return refused<Tour>(where + field + ": missing");
        const auto preset = whole(steps[i], "preset", limits::lowest_preset, limits::highest_preset, where, error);
        // The dwell is read only when the preset was good, so error still holds the preset's
        // message and the one test below covers both fields.
        const auto dwell = preset ? whole(steps[i], "dwell_s", shortest_dwell_s, longest_dwell_s, where, error) : std::nullopt;
        if (!dwell) return refused<Tour>(error);
        tour.steps.push_back({*preset, *dwell});
    }
    if (object->contains("order")) {
        const json& order = object->at("order");
        const auto named = order.is_string() ? tour_order_named(order.get<std::string>()) : std::nullopt;
        if (!named) return refused<Tour>("order: must be \"forward\", \"backward\" or \"random\"");
        tour.order = *named;
    }
    if (object->contains("rounds")) {
        // The lower bound is 0, not 1, because 0 stands for a tour without end; the refusal below
        // says so.
        const auto rounds = whole(*object, "rounds", 0, most_tour_rounds, "", error);
        if (!rounds) return refused<Tour>(error + " (0: forever)");
        tour.rounds = *rounds;
    }
    return {tour, ""};
}

Parsed<Park> parse_park(std::string_view body, const Park& now) {
    std::string error;
    const auto object = object_of(body, {"preset", "tour", "after_s", "on"}, error);
    if (!object) return refused<Park>(error);
    // Starts from the present park, so only fields in the body change it. With preset 5 set,
    // {"tour": "night"} gives the tour and no preset, while {"after_s": 60} leaves preset 5 alone.
    Park park = now;
    // Two real targets contradict each other, but one beside a null is accepted: {"preset": null,
    // "tour": "night"} means the tour.
    if (object->contains("preset") && object->contains("tour") && !object->at("preset").is_null() &&
        !object->at("tour").is_null())
        return refused<Park>("preset, tour: give one of the two");
    if (object->contains("preset")) {
        if (object->at("preset").is_null()) {
            park.preset.reset();
        } else {
            const auto preset = whole(*object, "preset", limits::lowest_preset, limits::highest_preset, "", error);
            if (!preset) return refused<Park>(error + " (or null)");
            park.preset = *preset;
            // Choosing a preset drops the tour, and the tour branch does the reverse, so a newly
            // chosen target does not stand beside the old one.
            park.tour.clear();
        }
    }
    if (object->contains("tour")) {
        if (object->at("tour").is_null()) {
            park.tour.clear();
        } else {
            const auto tour = name_at(*object, "tour", "", error);
            if (!tour) return refused<Park>(error);
            park.tour = *tour;
            park.preset.reset();
        }
    }
    if (object->contains("after_s")) {
        const auto after = whole(*object, "after_s", shortest_park_s, longest_park_s, "", error);
        if (!after) return refused<Park>(error);
        park.after_s = *after;
    }
    if (object->contains("on")) {
        // Only a JSON boolean will do; 1 and "true" are refused.
        if (!object->at("on").is_boolean()) return refused<Park>("on: must be true or false");
        park.on = object->at("on").get<bool>();
    }
    return {park, ""};
}

// The body gives the whole list: one bad rule refuses all of it, and an empty list is accepted and
// yields no rules.
Parsed<std::vector<Schedule>> parse_schedules(std::string_view body) {
    using Out = std::vector<Schedule>;
    std::string error;
    const auto object = object_of(body, {"schedules"}, error);
    if (!object) return refused<Out>(error);
    if (!object->contains("schedules") || !object->at("schedules").is_array() ||
        object->at("schedules").size() > most_schedules)
        return refused<Out>("schedules: must be a list of at most " + std::to_string(most_schedules) + " rules");
    Out out;
    const json& rules = object->at("schedules");
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const json& r = rules[i];
        const std::string where = "schedules[" + std::to_string(i) + "].";
        if (!only(r, {"days", "at", "from", "to", "preset", "tour"}, where, error)) return refused<Out>(error);
        Schedule rule;
        if (r.contains("days")) {
            const auto days = r.at("days").is_string() ? days_named(r.at("days").get<std::string>()) : std::nullopt;
            if (!days) return refused<Out>(where + "days: must be days such as \"mon-fri\", \"sat,sun\" or \"daily\"");
            rule.days = *days;
        }
        // Reads one time of day of this rule, writing into the outer error on failure. The field
        // must be present, as at() would throw.
        const auto clock = [&](const char* field) -> std::optional<int> {
            const auto minute = r.at(field).is_string() ? minute_named(r.at(field).get<std::string>()) : std::nullopt;
            if (!minute) error = where + field + ": must be a time of day as \"HH:MM\" (00:00 to 23:59)";
            return minute;
        };
        // The first test refuses both or neither of at and from, the second a from without to or
        // the reverse. So {"at", "to"} passes the first and fails the second, and {"to"} alone
        // fails the first.
        if (r.contains("at") == r.contains("from") || r.contains("from") != r.contains("to"))
            return refused<Out>(where + "at, from, to: give at, or from and to");
        const auto start = clock(r.contains("at") ? "at" : "from");
        if (!start) return refused<Out>(error);
        rule.at_minute = *start;
        if (r.contains("to")) {
            const auto end = clock("to");
            if (!end) return refused<Out>(error);
            rule.until_minute = *end;
        }
        // Equal means both or neither. Presence is what counts: unlike in a park, a null preset is
        // not a way to leave it out, and whole refuses it.
        if (r.contains("preset") == r.contains("tour")) return refused<Out>(where + "preset, tour: give one of the two");
        if (r.contains("preset")) {
            const auto preset = whole(r, "preset", limits::lowest_preset, limits::highest_preset, where, error);
            if (!preset) return refused<Out>(error);
            rule.preset = *preset;
        } else {
            const auto tour = name_at(r, "tour", where, error);
            if (!tour) return refused<Out>(error);
            rule.tour = *tour;
        }
        // Checked last, when all fields of the rule are filled in, so that rules about their
        // combination can be judged; the index is put before the message.
        if (std::string problem = schedule_problem(rule); !problem.empty()) return refused<Out>(where + problem);
        out.push_back(rule);
    }
    return {out, ""};
}

}  // namespace ptzd::rest
