/*
 * Finds the UTC offset in force at an instant, and the instants behind a local time, from a zone
 * file or a POSIX rule text. named chooses the source: bytes it can read go to from_tzif,
 * otherwise the text goes to from_rule, which walks a Reader over it to fill a Rule. from_tzif
 * calls from_rule too, for the file's footer, and keeps just the rule from it. offset_at then
 * searches the transitions and hands later instants to the rule, whose dates rest on the day
 * arithmetic at the top. instants_of works backwards by trying offsets and checking them with
 * offset_at.
 */
#include "zone.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ptzd {

// Counts years from March, so the leap day falls at the end and needs no special case. 1970-01-01
// becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(int year, int month, int day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    // Division truncates toward zero, so negative years are shifted first to round down: y = -1
    // gives era -1 and yoe 399, keeping yoe in 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31
    // for April, 61 for May.
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: doe 146096 gives 145999 / 365 = 399, where without it the result would be 400, one year
    // too many.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp 10 and 11 are January and February, which belong to the next civil year; the line below
    // adds that year back.
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// The second remainder keeps days before 1970 in 0..6: day -4 gives -1, then 6, a Sunday.
int weekday_of(std::int64_t days) {
    // 1970-01-01 was a Thursday.
    return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

namespace {

// Rounds down where / rounds toward zero: -1 over 86400 is -1, so an instant just before 1970
// lands on the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A day of a POSIX rule: Mm.w.d, Jn (1..365, February 29 never counted) or
// n (0..365).
struct RuleDay {
    // 'M', 'J' or 'N', the last standing for the form without a letter. It decides which of the
    // numbers below are read.
    char kind = 'M';
    int month = 0, week = 0, weekday = 0, number = 0;
    // Stays at 02:00 when the rule gives no /time. It may be negative or pass 24 hours, moving the
    // change to another day.
    int time = 7200;  // seconds after local midnight

    std::int64_t day_in(int year) const {
        const std::int64_t jan1 = days_from_civil(year, 1, 1);
        // Day 60 is March 1 in every year, so leap years add one from there on.
        if (kind == 'J') return jan1 + number - 1 + (leap(year) && number >= 60 ? 1 : 0);
        // Counts February 29, so 59 is March 1 in an ordinary year and February 29 in a leap year.
        if (kind == 'N') return jan1 + number;
        const std::int64_t first = days_from_civil(year, month, 1);
        // weekday here counts 0 Sunday .. 6 Saturday.
        const int first_weekday = (weekday_of(first) + 1) % 7;
        // Week 5 means the last such weekday, so this can overshoot the month and the loop below
        // steps back. M10.5.0 in 2024: October 1 is a Tuesday, the first Sunday is the 6th, four
        // weeks on is November 3, and one step back gives October 27.
        std::int64_t day = first + (weekday - first_weekday + 7) % 7 + std::int64_t{week - 1} * 7;
        const int length = month == 12 ? 31 : static_cast<int>(days_from_civil(year, month + 1, 1) - first);
        while (day >= first + length) day -= 7;
        return day;
    }
};

// A cursor over rule text. A method that fails may leave the cursor partway and its output
// changed, so callers give up at the first false. It holds a reference, so the text must outlive
// it.
class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}
    bool done() const { return at_ == text_.size(); }
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
        return false;
    }
    // The '\0' at the end is neither letter nor digit, which is what stops the scanning loops.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    // Skips an abbreviation without keeping it: anything but nothing between < and >, or at least
    // three letters.
    bool name() {
        if (take('<')) {
            const auto end = text_.find('>', at_);
            if (end == std::string::npos || end == at_) return false;
            at_ = end + 1;
            return true;
        }
        const std::size_t start = at_;
        while (std::isalpha(static_cast<unsigned char>(peek()))) ++at_;
        return at_ - start >= 3;
    }
    // Stops after three digits, so value cannot overflow. A fourth digit stays unread and fails
    // whatever is expected next.
    bool number(int& value, int most) {
        const std::size_t start = at_;
        value = 0;
        while (std::isdigit(static_cast<unsigned char>(peek())) && at_ - start < 3) value = value * 10 + (text_[at_++] - '0');
        return at_ > start && value <= most;
    }
    // [+-]hh[:mm[:ss]] in seconds.
    bool clock(int& seconds, int most_hours) {
        // The sign is kept apart and applied to the whole sum, so -1:30 is -5400 and not -1800. A
        // leading + is consumed and changes nothing.
        const int sign = take('-') ? -1 : (take('+'), 1);
        int h = 0, m = 0, s = 0;
        if (!number(h, most_hours)) return false;
        if (take(':') && !number(m, 59)) return false;
        if (peek() == ':' && (take(':'), !number(s, 59))) return false;
        seconds = sign * (h * 3600 + m * 60 + s);
        return true;
    }
    bool day(RuleDay& d) {
        if (take('M')) {
            d.kind = 'M';
            if (!number(d.month, 12) || d.month < 1 || !take('.') || !number(d.week, 5) || d.week < 1 || !take('.') ||
                !number(d.weekday, 6))
                return false;
        } else if (take('J')) {
            d.kind = 'J';
            if (!number(d.number, 365) || d.number < 1) return false;
        } else {
            d.kind = 'N';
            if (!number(d.number, 365)) return false;
        }
        // The time may run to 167 hours either way, far wider than the 24 allowed for an offset.
        if (take('/') && !clock(d.time, 167)) return false;
        return true;
    }

private:
    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

struct Zone::Rule {
    int standard = 0;  // seconds east of UTC
    std::optional<int> daylight;
    RuleDay start, end;

    int offset_at(UnixTime t) const {
        if (!daylight) return standard;
        int year = 0, month = 0, day = 0;
        // The rule is worked out for one year, picked by the standard-time date of t, not its UTC
        // date.
        civil_from_days(floor_div(t + standard, 86400), year, month, day);
        // Each change is written in the local time in force just before it: the start in standard
        // time, the end in daylight time. For CET-1CEST,M3.5.0,M10.5.0/3 both come to 01:00 UTC:
        // 7200 - 3600 and 10800 - 7200.
        const std::int64_t begins = start.day_in(year) * 86400 + start.time - standard;
        const std::int64_t ends = end.day_in(year) * 86400 + end.time - *daylight;
        // When the start falls later in the year than the end, as in the southern hemisphere,
        // daylight time is everything outside the stretch from end to start.
        const bool in_daylight = begins < ends ? (t >= begins && t < ends) : !(t >= ends && t < begins);
        return in_daylight ? *daylight : standard;
    }
};

// The text must be consumed to its end; error is written just on failure.
std::optional<Zone> Zone::from_rule(const std::string& text, std::string& error) {
    Reader r(text);
    Rule rule;
    int west = 0;
    const auto bad = [&] {
        error = "timezone: \"" + text + "\" is neither a zone name nor a TZ rule such as CET-1CEST,M3.5.0,M10.5.0/3";
        return std::nullopt;
    };
    if (!r.name() || !r.clock(west, 24)) return bad();
    // POSIX counts offsets west of UTC and Zone counts them east, hence the sign change: CET-1
    // reads as -3600 and is stored as 3600.
    rule.standard = -west;
    if (!r.done()) {
        if (!r.name()) return bad();
        // Daylight time is one hour ahead unless the text gives its own offset: EST5EDT has 18000
        // west, so 14400, stored as -14400.
        int dst_west = west - 3600;
        if (r.peek() != ',' && !r.done() && !r.clock(dst_west, 24)) return bad();
        rule.daylight = -dst_west;
        // Without dates, the United States' rule, as POSIX leaves it to us.
        rule.start = RuleDay{'M', 3, 2, 0, 0, 7200};
        rule.end = RuleDay{'M', 11, 1, 0, 0, 7200};
        // A comma commits the text to both dates; one alone is refused.
        if (r.take(',') && (!r.day(rule.start) || !r.take(',') || !r.day(rule.end))) return bad();
        if (!r.done()) return bad();
    }
    Zone zone;
    zone.first_offset_ = rule.standard;
    zone.rule_ = std::make_shared<const Rule>(rule);
    zone.description_ = text;
    return zone;
}

std::optional<Zone> Zone::from_tzif(const std::string& b, std::string& error) {
    // Reads four big-endian bytes without a bounds check, so the length tests below must come
    // before any call that reaches past them.
    const auto u32 = [&](std::size_t at) {
        return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
               (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
               (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
    };
    const auto bad = [&](const char* why) {
        error = std::string("not a zone file: ") + why;
        return std::nullopt;
    };
    if (b.size() < 44 || b.compare(0, 4, "TZif") != 0) return bad("no TZif header");
    const bool version2 = b[4] >= '2';
    std::size_t at = 0;
    // The first block has 32-bit times; version 2 and later repeat it with
    // 64-bit times, which are the ones to read.
    for (int block = 0; block < (version2 ? 2 : 1); ++block) {
        const std::size_t time_size = block == 0 ? 4 : 8;
        if (b.size() < at + 44) return bad("truncated header");
        const std::size_t isut = u32(at + 20), isstd = u32(at + 24), leaps = u32(at + 28), times = u32(at + 32),
                          types = u32(at + 36), chars = u32(at + 40);
        const std::size_t data = at + 44;
        // One time and one type byte per transition, six bytes per type, and a wider leap-second
        // record in the 64-bit block. The footer starts right after this length.
        const std::size_t length = times * time_size + times + types * 6 + chars + leaps * (time_size + 4) + isstd + isut;
        // At least one type is required because type 0 is read below even when there are no
        // transitions.
        if (types == 0 || b.size() < data + length) return bad("truncated data");
        if (block + 1 < (version2 ? 2 : 1)) {
            at = data + length;
            continue;
        }
        Zone zone;
        const std::size_t type_base = data + times * time_size + times;
        // The cast through int32_t restores the sign, as offsets west of UTC are negative.
        const auto offset_of = [&](std::size_t type) { return static_cast<int>(static_cast<std::int32_t>(u32(type_base + type * 6))); };
        zone.first_offset_ = offset_of(0);
        for (std::size_t i = 0; i < times; ++i) {
            std::int64_t t = 0;
            if (time_size == 8) {
                t = static_cast<std::int64_t>((std::uint64_t{u32(data + i * 8)} << 32) | u32(data + i * 8 + 4));
            } else {
                t = static_cast<std::int32_t>(u32(data + i * 4));
            }
            const std::size_t type = static_cast<unsigned char>(b[data + times * time_size + i]);
            // Checked before offset_of, which would otherwise index past the type table.
            if (type >= types) return bad("transition to an unknown type");
            zone.transitions_.push_back({t, offset_of(type)});
        }
        const std::size_t footer = data + length;
        if (version2 && footer < b.size() && b[footer] == '\n') {
            const auto end = b.find('\n', footer + 1);
            const std::string text = b.substr(footer + 1, end == std::string::npos ? std::string::npos : end - footer - 1);
            std::string ignored;
            // A footer that is empty or does not parse is no error: rule_ stays null and the last
            // transition's offset holds from then on.
            if (auto ruled = from_rule(text, ignored)) zone.rule_ = ruled->rule_;
        }
        return zone;
    }
    return bad("no data");
}

Zone Zone::utc() {
    Zone zone;
    zone.description_ = "UTC";
    return zone;
}

std::optional<Zone> Zone::named(const std::string& name, std::string& error) {
    std::string path;
    std::string wanted = name;
    if (wanted.empty()) {
        const char* tz = std::getenv("TZ");
        wanted = tz != nullptr ? tz : "";
        if (wanted.empty()) path = "/etc/localtime";
    }
    if (!wanted.empty() && wanted.front() == ':') wanted.erase(0, 1);
    // Limits what is joined to the database directory, so the path stays under it. A text such as
    // EST5EDT passes as well as being a rule, and the file is tried first; a rule with commas
    // never passes.
    const bool database_name = !wanted.empty() && wanted.find("..") == std::string::npos && wanted.front() != '/' &&
                               std::all_of(wanted.begin(), wanted.end(), [](char c) {
                                   return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' ||
                                          c == '-' || c == '+';
                               });
    if (path.empty() && database_name) path = "/usr/share/zoneinfo/" + wanted;
    if (!path.empty()) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::string bytes;
            char buffer[4096];
            ssize_t n = 0;
            // Reading ends at 1 MiB, at end of file or on an error. A directory name such as
            // Europe opens but yields no bytes, so from_tzif refuses it.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() < std::size_t{1024} * 1024)
                bytes.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
            // Once a file opens, its verdict is final: a bad file is an error and the text is not
            // tried as a rule.
            auto zone = from_tzif(bytes, error);
            if (!zone) {
                error = "timezone: " + path + ": " + error;
                return std::nullopt;
            }
            zone->description_ = wanted.empty() ? "local (" + path + ")" : wanted;
            return zone;
        }
        if (wanted.empty()) return utc();  // no /etc/localtime: the C library's own default
    }
    // Not in the database: a rule, if it reads as one ("UTC0", "EST5EDT").
    auto zone = from_rule(wanted, error);
    // Only a name with a slash gets this message; for others the error from from_rule stands.
    if (!zone && database_name && wanted.find('/') != std::string::npos)
        error = "timezone: no zone \"" + wanted + "\" in /usr/share/zoneinfo (is tzdata installed?)";
    return zone;
}

int Zone::offset_at(UnixTime t) const {
    // Finds the first transition later than t, so an instant equal to a transition already has the
    // new offset. The search needs transitions_ in ascending order. A Zone from a rule has none
    // and goes straight to rule_.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), t,
                                        [](std::int64_t v, const Transition& tr) { return v < tr.at; });
    if (after == transitions_.end() && rule_) return rule_->offset_at(t);
    if (after == transitions_.begin()) return first_offset_;
    return std::prev(after)->offset;
}

std::vector<UnixTime> Zone::instants_of(std::int64_t local) const {
    // At most one change of offset in the two days around local.
    std::vector<UnixTime> out;
    // local is used as if it were UTC, and a day either way outweighs the offset, giving the
    // offsets before and after a nearby change. For Berlin at 02:30 on the spring change, 3600 and
    // 7200 both fail the check below, so nothing is returned; on the autumn change both pass,
    // giving 00:30 and 01:30 UTC.
    for (const int offset : {offset_at(local - 86400), offset_at(local + 86400)}) {
        const UnixTime t = local - offset;
        // With no change nearby both offsets are equal, and the search in out keeps the instant
        // from being listed twice.
        if (offset_at(t) == offset && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ptzd
