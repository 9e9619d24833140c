#include "protocol/line.hpp"
#include "ptz_module.h"

using namespace dorva;

namespace {

Frame preset_frame(std::int32_t number) {
    return {address_byte(AddressForm::preset), static_cast<std::uint8_t>(number),
            preset::data};
}

}  // namespace

// The preset number is compared on all 32 bits, unsigned, although only
// its low byte travels: 16 and 272 send the same first frame but differ in
// the second.
extern "C" std::int32_t ptz_preset_input(std::int32_t number) {
    Transmission line;
    line.send(preset_frame(number));
    const bool low = static_cast<std::uint32_t>(number) <= preset::last_low;
    line.send({address_byte(AddressForm::preset_store),
               low ? preset::low_command : preset::high_command,
               low ? preset::low_data : preset::high_data});
    return line.result(number);
}

extern "C" std::int32_t ptz_preset_move(std::int32_t number) {
    Transmission line;
    line.send(preset_frame(number));
    return line.result(1);
}

// The mode follows the request even when the frame did not reach the
// line, so the movement keys match what the host asked for.
extern "C" std::int32_t ptz_menu(std::int32_t on) {
    Transmission line;
    line.send(function_frame(on != 0 ? function::menu_on : function::menu_off));
    menu_mode = on != 0 ? 1 : 0;
    return line.result(1);
}

extern "C" std::int32_t ptz_autoscan() {
    Transmission line;
    line.send(function_frame(function::autoscan));
    return line.result(0);
}
