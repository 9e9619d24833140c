// Schedules: per camera, "at 06:00 on Mon-Fri go to preset 3" and "from
// 22:00 to 06:00 run tour 'night'", in local time. When a rule is due is a
// pure function of the rule, an instant and a zone, so tests cross a
// change of clocks without waiting for one. Any thread.
//
// On a day the clocks change: a time in the hour that is skipped runs once,
// as soon as the clocks have jumped past it (02:30 on a spring-forward night
// at 03:30 new time); a time in the hour that comes twice runs once, the
// first time.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zone.hpp"

namespace ptzd {

inline constexpr std::size_t most_schedules = 32;  // per camera
inline constexpr std::uint8_t every_day = 0x7f;

struct Schedule {
    std::uint8_t days = every_day;  // bit 0 Monday .. bit 6 Sunday
    int at_minute = 0;              // "at", or "from" of a window: minutes after local midnight
    std::optional<int> until_minute;  // "to" of a window; none for "at"
    // What it does: one of the two.
    std::optional<int> preset;  // 1..255
    std::string tour;
};

// "mon-fri", "sat,sun", "daily", "mon,wed-fri" to the bits, and back (the
// shortest of these forms).
std::optional<std::uint8_t> days_named(std::string_view text);
std::string name_of_days(std::uint8_t days);
// "06:00" to 360, and back.
std::optional<int> minute_named(std::string_view text);
std::string name_of_minute(int minute);

// What is wrong with a rule, naming the field, or empty.
std::string schedule_problem(const Schedule& rule);

// The first instant after `after` at which local time reads minute on one
// of days (DST as above), or nothing when days is empty.
std::optional<UnixTime> next_time(int minute, std::uint8_t days, UnixTime after, const Zone& zone);

// The rule's next beginning after `after`: its "at", or its window's "from".
std::optional<UnixTime> next_start(const Schedule& rule, UnixTime after, const Zone& zone);

// The window of a from-to rule that holds instant t: its start and its end
// (the first "to" after the start, the next day when "to" is not later
// than "from"). Nothing when t is in none, or for an "at" rule.
struct Window {
    UnixTime start;
    UnixTime end;
};
std::optional<Window> window_at(const Schedule& rule, UnixTime t, const Zone& zone);

}  // namespace ptzd
