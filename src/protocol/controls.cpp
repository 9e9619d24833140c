#include "protocol/line.hpp"
#include "ptz_module.h"

using namespace dorva;

namespace {

struct Control {
    std::uint32_t bit;
    std::uint8_t command;
    std::uint8_t data;
};

// Each pair adds at most one frame, its first control winning; the pairs go
// out in this order. Focus swaps the host's bits on the line, and iris
// speaks through the function command.
struct Pair {
    Control first, second;
};
constexpr Pair lens_pairs[] = {
    {{control_bit::zoom_in, command::zoom_in, function::lens},
     {control_bit::zoom_out, command::zoom_out, function::lens}},
    {{control_bit::focus_near, command::focus_near, function::lens},
     {control_bit::focus_far, command::focus_far, function::lens}},
    {{control_bit::iris_open, command::function, function::iris_open},
     {control_bit::iris_close, command::function, function::iris_close}},
};

}  // namespace

extern "C" std::int32_t ptz_set_control(std::int32_t mask) {
    if (!bound(state)) {
        return refused;
    }
    const auto bits = static_cast<std::uint32_t>(mask);
    Transmission line;
    if (bits == 0) {
        line.send(function_frame(state, function::stop));
        return line.result(1);
    }
#pragma GCC unroll 3  // the three pairs; a loop costs a third more
    for (const Pair& pair : lens_pairs) {
        const Control* control = (bits & pair.first.bit) != 0    ? &pair.first
                                 : (bits & pair.second.bit) != 0 ? &pair.second
                                                                 : nullptr;
        if (control != nullptr) {
            line.send({address_byte(state), control->command, control->data});
        }
    }
    return line.result(line.frames() > 0 ? 1 : 0);
}
