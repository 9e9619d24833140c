// Request bodies of the tours, park and schedules, read into the watch's
// own types. Pure, like commands.hpp: text in, a value or an error naming
// the field out. Unknown fields and wrong types are refused; the limits
// are the watch's (core/tour.hpp, core/schedule.hpp, core/watch.hpp).
#pragma once

#include <string_view>
#include <vector>

#include "commands.hpp"
#include "core/watch.hpp"

namespace ptzd::rest {

// {"steps": [{"preset": 1, "dwell_s": 5}, ...], "order": "forward", "rounds": 0}
// (order forward and rounds 0, forever, when left out).
Parsed<Tour> parse_tour(std::string_view body);
// {"preset": n or "tour": name, "after_s": s, "on": true}: what is left
// out stays as in now; "preset": null or "tour": null lets go of it.
Parsed<Park> parse_park(std::string_view body, const Park& now);
// {"schedules": [{"days": "mon-fri", "at": "06:00", "preset": 3},
//                {"from": "22:00", "to": "06:00", "tour": "night"}]}
// (days daily when left out).
Parsed<std::vector<Schedule>> parse_schedules(std::string_view body);

}  // namespace ptzd::rest
