// What is kept of a camera: its tours, park and schedules, checked as an
// edit is, and as the text of its file in the state directory
// ("watch-3.toml"), and back. Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "limits.hpp"
#include "schedule.hpp"
#include "tour.hpp"

namespace ptzd {

inline constexpr int shortest_park_s = limits::shortest_park_s;
inline constexpr int longest_park_s = limits::longest_park_s;

// Where a camera goes when nobody has controlled it for after_s: a preset,
// or a tour to run (or the paused tour to resume). on false: neither, and a
// tour an operator paused stays paused until resumed.
struct Park {
    std::optional<int> preset;
    std::string tour;
    int after_s = 60;
    bool on = true;
};
std::string park_problem(const Park& park);

// What is kept of a camera.
struct WatchRecord {
    std::map<std::string, Tour> tours;
    Park park;
    std::vector<Schedule> schedules;
};

std::string format_watch(int camera, const WatchRecord& record);
// False with a reason naming the key when the text is not a record this
// program would write (each tour, park and schedule checked as an edit is).
bool parse_watch(const std::string& text, const std::string& path, WatchRecord& record, std::string& why);

}  // namespace ptzd
