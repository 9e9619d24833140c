// The bounds every face and the core agree on: what the bus and its
// cameras accept, named once.
#pragma once

#include <chrono>

namespace ptzd::limits {

inline constexpr int lowest_address = 1;  // a camera's address on its line
inline constexpr int highest_address = 100;
inline constexpr int lowest_preset = 1;  // the camera's preset numbers
inline constexpr int highest_preset = 255;
inline constexpr int lowest_speed = 0;  // ptzd's speed scale, the module's too
inline constexpr int highest_speed = 100;
inline constexpr std::size_t longest_name = 64;  // a camera's or a preset's name, in bytes
// A lease longer than 10 s is no safety net: the longest a configuration
// may allow.
inline constexpr auto longest_lease = std::chrono::milliseconds(10000);
inline constexpr int most_lines = 16;  // serial lines on one box

}  // namespace ptzd::limits
