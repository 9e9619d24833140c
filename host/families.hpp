// The protocol families a host knows, one row each: what a host must know
// of a module's frames to pace them, keep them whole and read them back,
// without knowing their bytes. As gpsd reaches every kind of device through
// one table of methods, a module of another protocol is one more row here,
// not a new branch in the hosts. The row is chosen by the protocol that the
// loaded module names in its description record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "ptz_module.h"

namespace host {

struct Family {
    // The protocol, as the description record names it.
    const char* protocol;
    // Bytes per frame. The frames carry no start byte or length, so a host
    // writes them whole and reads a burst in pieces of this size from its
    // first byte.
    std::size_t frame_size;
    // The movement stop and the lens stop are one and the same frame: the
    // camera cannot tell them apart, so either ends movement and lens alike.
    bool one_stop;
    // What the frames of a burst mean, one by one (decoder.hpp).
    std::vector<DecodedFrame> (*decode)(const std::vector<std::uint8_t>& bytes, int camera);
};

inline constexpr Family families[] = {
    {"DORVA", 3, true, &decode_burst},
};

// The longest frame of any family, for what must hold frames of every one.
inline constexpr std::size_t longest_frame = [] {
    std::size_t longest = 0;
    for (const Family& family : families) longest = family.frame_size > longest ? family.frame_size : longest;
    return longest;
}();

// The row of the protocol that a module's description record names (the
// field up to its zero byte, or its whole width). Null when no row is for
// it, with the reason in error: a host cannot keep the frames of a protocol
// it does not know whole, so it does not drive such a module.
const Family* family_of(const ptz_module_info& info, std::string& error);

}  // namespace host
