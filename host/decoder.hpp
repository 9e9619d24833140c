// What a DORVA camera makes of the bytes on its line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// One printed line per frame: the bytes in upper-case hex, two blanks, and
// their meaning for the given camera, e.g. "01 02 92  camera 1: up, speed
// level 2". Frames have no start byte, so a burst (bytes that arrived
// without a pause) is read in threes from its start; bytes left over at
// its end are shown as a cut frame.
std::vector<std::string> describe_burst(const std::vector<std::uint8_t>& bytes, int camera);

// "01 02 92"
std::string hex_bytes(const std::uint8_t* bytes, std::size_t count);

}  // namespace host
