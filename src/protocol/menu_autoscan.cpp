// The camera's own functions that the host switches: menu mode and auto
// scan. Menu mode changes what ptz_set_move sends for down-left and
// down-right.
#include "protocol/line.hpp"
#include "ptz_module.h"

using namespace dorva;

// The mode follows the request even when the frame did not reach the
// line, so the movement keys match what the host asked for.
extern "C" std::int32_t ptz_menu(std::int32_t on) {
    Transmission line;
    line.send(function_frame(state, on != 0 ? function::menu_on : function::menu_off));
    state.menu_mode = on != 0 ? 1 : 0;
    return line.result(1);
}

extern "C" std::int32_t ptz_autoscan() {
    Transmission line;
    line.send(function_frame(state, function::autoscan));
    return line.result(0);
}
