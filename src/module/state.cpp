#include "module/state.hpp"

namespace dorva {

constinit std::int32_t port_fd = -1;
constinit std::int32_t camera_address = -1;
constinit std::uint8_t speed_code = 0x80;
constinit std::uint8_t menu_mode = 0;

}  // namespace dorva
