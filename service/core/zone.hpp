// A time zone, read by ptzd itself: g++ 12's C++ library has no time zones,
// and the C library's (TZ, localtime_r, mktime) hold one zone for the whole
// process, which setenv from a thread would race. A Zone is a TZif file of
// the system's zone database (its transitions, then the rule in its
// footer) or a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"). Immutable once
// made; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ptzd {

// An instant: seconds since 1970-01-01 00:00 UTC, in 64 bits on every box
// (a 32-bit time_t ends in 2038, well within a schedule's reach).
using UnixTime = std::int64_t;

class Zone {
public:
    // name: empty for the box's own zone (TZ, else /etc/localtime, else
    // UTC); a zone database name ("Europe/Berlin", read from
    // /usr/share/zoneinfo); or a POSIX TZ rule. Nothing, with a reason, when
    // it is none of these.
    static std::optional<Zone> named(const std::string& name, std::string& error);
    static std::optional<Zone> from_rule(const std::string& rule, std::string& error);
    static std::optional<Zone> from_tzif(const std::string& bytes, std::string& error);
    static Zone utc();

    // Seconds east of UTC in force at instant t.
    int offset_at(UnixTime t) const;
    // Local seconds (since 1970-01-01 00:00 local) of instant t.
    std::int64_t local_of(UnixTime t) const { return t + offset_at(t); }
    // The instants that read local seconds L on the clock: none in the hour
    // skipped when clocks go forward, two in the hour that comes twice when
    // they go back, one otherwise. In order.
    std::vector<UnixTime> instants_of(std::int64_t local) const;

    const std::string& description() const { return description_; }

private:
    struct Rule;  // a POSIX TZ rule
    struct Transition {
        std::int64_t at;
        int offset;
    };
    std::vector<Transition> transitions_;
    int first_offset_ = 0;  // before the first transition
    std::shared_ptr<const Rule> rule_;  // after the last one; null: its offset stays
    std::string description_;
};

// Calendar arithmetic on days since 1970-01-01 (proleptic Gregorian).
std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, int& year, int& month, int& day);
// 0 Monday .. 6 Sunday.
int weekday_of(std::int64_t days);

}  // namespace ptzd
