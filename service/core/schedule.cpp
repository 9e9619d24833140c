/*
 * Turns rules written as days and minutes into instants of a zone. The text functions convert
 * between words, day bits and minutes, and schedule_problem checks a finished rule; next_time and
 * window_at work out their answer afresh from their arguments, with no state kept. Both walk local
 * days, skip those whose bit is not set, and let instant_on turn day and minute into an instant,
 * so changes of clocks are dealt with there.
 */
#include "schedule.hpp"

#include <algorithm>
#include <cstdio>

#include "limits.hpp"

namespace ptzd {

namespace {

constexpr const char* day_names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

std::optional<int> day_named(std::string_view text) {
    for (int i = 0; i < 7; ++i)
        if (text == day_names[i]) return i;
    return std::nullopt;
}

// Rounds down where / rounds towards zero, so that a local time before 1970 falls on the right
// day: -1 over 86400 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// When local day `day` reads minute: the first instant that does, or, in
// the hour the clocks skip, the instant they jump past it.
UnixTime instant_on(std::int64_t day, int minute, const Zone& zone) {
    const std::int64_t local = day * 86400 + std::int64_t{minute} * 60;
    const std::vector<UnixTime> instants = zone.instants_of(local);
    if (!instants.empty()) return instants.front();
    // Read with the offset before the jump, it lands as far past the jump
    // as the time was into the skipped hour.
    return local - zone.offset_at(local - 86400);
}

}  // namespace

std::optional<std::uint8_t> days_named(std::string_view text) {
    if (text == "daily") return every_day;
    if (text == "weekdays") return std::uint8_t{0x1f};
    if (text == "weekends") return std::uint8_t{0x60};
    std::uint8_t days = 0;
    while (!text.empty()) {
        const auto comma = std::min(text.find(','), text.size());
        const std::string_view part = text.substr(0, comma);
        text.remove_prefix(std::min(comma + 1, text.size()));
        const auto dash = part.find('-');
        const auto first = day_named(part.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : day_named(part.substr(dash + 1));
        if (!first || !last) return std::nullopt;
        // mon-fri, and fri-mon across the week's end.
        for (int d = *first;; d = (d + 1) % 7) {
            // The bit is set before the test for the end, so a single day, where first equals
            // last, gives one bit; fri-mon sets bits 4, 5, 6 and 0, which is 0x71.
            days = static_cast<std::uint8_t>(days | (1u << d));
            if (d == *last) break;
        }
    }
    if (days == 0) return std::nullopt;
    return days;
}

// Writes each run of set bits from Monday on: two days are joined by a comma, three or more by a
// dash. Runs do not wrap, so 0x71 comes back as "mon,fri-sun". No bits give an empty text, which
// days_named refuses.
std::string name_of_days(std::uint8_t days) {
    if (days == every_day) return "daily";
    std::string out;
    for (int d = 0; d < 7;) {
        if ((days & (1u << d)) == 0) {
            ++d;
            continue;
        }
        int e = d;
        while (e + 1 < 7 && (days & (1u << (e + 1))) != 0) ++e;
        if (!out.empty()) out += ',';
        out += day_names[d];
        if (e > d) out += (e == d + 1 ? "," : "-") + std::string(day_names[e]);
        d = e + 1;
    }
    return out;
}

std::optional<int> minute_named(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    for (const std::size_t i : {0u, 1u, 3u, 4u})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int h = (text[0] - '0') * 10 + (text[1] - '0');
    const int m = (text[3] - '0') * 10 + (text[4] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    return h * 60 + m;
}

std::string name_of_minute(int minute) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", minute / 60 % 24, minute % 60);
    return text;
}

std::string schedule_problem(const Schedule& rule) {
    if ((rule.days & every_day) == 0 || (rule.days & ~every_day) != 0) return "days: must name one day or more";
    if (rule.at_minute < 0 || rule.at_minute >= 24 * 60) return rule.until_minute ? "from: must be 00:00 to 23:59" : "at: must be 00:00 to 23:59";
    if (rule.until_minute && (*rule.until_minute < 0 || *rule.until_minute >= 24 * 60)) return "to: must be 00:00 to 23:59";
    if (rule.until_minute && *rule.until_minute == rule.at_minute) return "to: must differ from from";
    // Both sides are equal when preset and tour are both given or both left out, so one test
    // refuses either case.
    if (rule.preset.has_value() == !rule.tour.empty()) return "preset, tour: give one of the two";
    if (rule.preset && !limits::is_preset(*rule.preset)) return "preset: must be " + limits::preset_range();
    if (rule.until_minute && rule.preset) return "preset: a window (from, to) runs a tour; use at for a preset";
    return {};
}

std::optional<UnixTime> next_time(int minute, std::uint8_t days, UnixTime after, const Zone& zone) {
    if ((days & every_day) == 0) return std::nullopt;
    const std::int64_t today = floor_div(zone.local_of(after), 86400);
    // Starts at yesterday because a time skipped near midnight can land on the next day. Goes past
    // a week because, with one day named and its time today gone, the next is seven days on.
    for (std::int64_t day = today - 1; day <= today + 8; ++day) {
        if ((days & (1u << weekday_of(day))) == 0) continue;
        const UnixTime t = instant_on(day, minute, zone);
        if (t > after) return t;
    }
    return std::nullopt;
}

std::optional<UnixTime> next_start(const Schedule& rule, UnixTime after, const Zone& zone) {
    return next_time(rule.at_minute, rule.days, after, zone);
}

std::optional<Window> window_at(const Schedule& rule, UnixTime t, const Zone& zone) {
    if (!rule.until_minute) return std::nullopt;
    // The latest start at or before t: windows last less than a day, so it
    // is one of the last two days' starts.
    const std::int64_t today = floor_div(zone.local_of(t), 86400);
    std::optional<UnixTime> start;
    for (std::int64_t day = today - 2; day <= today; ++day) {
        if ((rule.days & (1u << weekday_of(day))) == 0) continue;
        const UnixTime s = instant_on(day, rule.at_minute, zone);
        if (s <= t) start = s;
    }
    if (!start) return std::nullopt;
    // The rule's days bind the start alone, so the end is sought on every day: with 22:00 to 06:00
    // on Mondays, Tuesday 03:00 finds Monday's start and an end at Tuesday 06:00. The end itself
    // is outside the window.
    const auto end = next_time(*rule.until_minute, every_day, *start, zone);
    if (!end || t >= *end) return std::nullopt;
    return Window{*start, *end};
}

}  // namespace ptzd
