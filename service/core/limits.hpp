// The bounds every face and the core agree on: what the bus and its
// cameras accept, named once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace ptzd::limits {

inline constexpr int lowest_address = 1;  // a camera's address on its line
inline constexpr int highest_address = 100;
inline constexpr int lowest_preset = 1;  // the camera's preset numbers
inline constexpr int highest_preset = 255;
inline constexpr int lowest_speed = 0;  // ptzd's speed scale, the module's too
inline constexpr int highest_speed = 100;
inline constexpr std::size_t longest_name = 64;  // a camera's or a preset's name, in bytes
inline constexpr std::size_t longest_user_name = 64;    // an operator's, as Digest quotes it
inline constexpr std::size_t longest_device_text = 64;  // what ONVIF tells of the box: its model, ...
inline constexpr std::size_t longest_uri = 1024;        // a camera's stream or picture
inline constexpr std::size_t longest_secret = 256;      // a camera's user name or password for its pictures
// A lease longer than 10 s is no safety net: the longest a configuration
// may allow.
inline constexpr auto longest_lease = std::chrono::milliseconds(10000);
// A held control's lease when the configuration names none.
inline constexpr auto default_lease = std::chrono::milliseconds(1000);
inline constexpr int most_lines = 16;  // serial lines on one box
// How long nobody controls a camera before it parks, in seconds.
inline constexpr int shortest_park_s = 1;
inline constexpr int longest_park_s = 86400;

constexpr bool is_preset(long long number) { return number >= lowest_preset && number <= highest_preset; }
constexpr bool is_speed(long long speed) { return speed >= lowest_speed && speed <= highest_speed; }

// A range as the answers that refuse a value outside it write it: "1 to 255".
inline std::string range_text(long long lowest, long long highest) {
    return std::to_string(lowest) + " to " + std::to_string(highest);
}
inline std::string preset_range() { return range_text(lowest_preset, highest_preset); }
inline std::string speed_range() { return range_text(lowest_speed, highest_speed); }
inline std::string name_range() { return range_text(1, static_cast<long long>(longest_name)); }

}  // namespace ptzd::limits
