// The module state: one binding and the protocol state of this loaded
// instance, in one value. Constant-initialised from the library's data at
// load; no code of ours runs to set it up, and nothing is kept between
// loads. ptz_set_address writes the binding, ptz_set_speed and ptz_menu the
// protocol state; the frame builders and the sender read it.
#pragma once

#include <cstdint>

namespace dorva {

struct State {
    std::int32_t port_fd = -1;         // -1 until bound
    std::int32_t camera_address = -1;  // -1 until bound, then 1..100
    std::uint8_t speed_code = 0x80;    // data byte of movement frames
    std::uint8_t menu_mode = 0;        // 1 while the camera menu is on
};

// State{} is the state of a fresh load.
extern constinit State state;

// The guard of the movement and lens exports.
inline bool bound(const State& s) { return (s.port_fd | s.camera_address) >= 0; }

inline constexpr std::int32_t refused = -1;

}  // namespace dorva
