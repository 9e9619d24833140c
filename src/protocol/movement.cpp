#include "protocol/line.hpp"
#include "ptz_module.h"

using namespace dorva;

namespace {

// One frame for the mask's movement bits. Up outranks down and left
// outranks right. A mask with none of up, down and left moves right. In menu
// mode, down with left or right are the camera's menu keys.
Frame movement_frame(const State& s, std::uint32_t mask) {
    const std::uint8_t vertical = (mask & move_bit::up)     ? command::up
                                  : (mask & move_bit::down) ? command::down
                                                            : 0;
    const std::uint8_t horizontal = (mask & move_bit::left)    ? command::left
                                    : (mask & move_bit::right) ? command::right
                                                               : 0;
    if (vertical == command::down && horizontal != 0 && s.menu_mode != 0) {
        return function_frame(s, horizontal == command::left ? function::menu_on
                                                             : function::menu_off);
    }
    const auto both = static_cast<std::uint8_t>(vertical | horizontal);
    return {address_byte(s), both != 0 ? both : command::right, s.speed_code};
}

}  // namespace

extern "C" std::int32_t ptz_set_speed(std::int32_t speed) {
    const auto value = static_cast<std::uint32_t>(speed);
    for (std::size_t level = 0; level < speed_band_top.size(); ++level) {
        if (value <= speed_band_top[level]) {
            state.speed_code = speed_code_of_level(level);
            return 0;
        }
    }
    return refused;
}

// 0x400 and 0x800 mean auto scan and stop only as the whole mask; next to
// movement bits they are ignored.
extern "C" std::int32_t ptz_set_move(std::int32_t mask) {
    if (!bound(state)) {
        return refused;
    }
    const auto bits = static_cast<std::uint32_t>(mask);
    Transmission line;
    if (bits == move_bit::autoscan) {
        line.send(function_frame(state, function::autoscan));
        return line.result(0);
    }
    line.send((bits & ~move_bit::stop) == 0 ? function_frame(state, function::stop)
                                            : movement_frame(state, bits));
    return line.result(1);
}
