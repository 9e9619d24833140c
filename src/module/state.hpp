// The module state: one binding and the protocol state of this loaded
// instance. Constant-initialised from the library's data at load; no code
// of ours runs to set them up, and nothing is kept between loads.
#pragma once

#include <cstdint>

namespace dorva {

extern constinit std::int32_t port_fd;         // -1 until bound
extern constinit std::int32_t camera_address;  // -1 until bound, then 1..100
extern constinit std::uint8_t speed_code;      // data byte of movement frames
extern constinit std::uint8_t menu_mode;       // 1 while the camera menu is on

// The guard of the movement and lens exports.
inline bool bound() { return port_fd >= 0 && camera_address >= 0; }

inline constexpr std::int32_t refused = -1;

}  // namespace dorva
