#include "protocol/line.hpp"
#include "ptz_module.h"

using namespace dorva;

namespace {

Frame preset_frame(const State& s, std::int32_t number) {
    return {address_byte(s, AddressForm::preset), static_cast<std::uint8_t>(number),
            preset::data};
}

}  // namespace

// The preset number is compared on all 32 bits, unsigned, although only
// its low byte travels: 16 and 272 send the same first frame but differ in
// the second.
extern "C" std::int32_t ptz_preset_input(std::int32_t number) {
    Transmission line;
    line.send(preset_frame(state, number));
    const bool low = static_cast<std::uint32_t>(number) <= preset::last_low;
    line.send({address_byte(state, AddressForm::preset_store),
               low ? preset::low_command : preset::high_command,
               low ? preset::low_data : preset::high_data});
    return line.result(number);
}

extern "C" std::int32_t ptz_preset_move(std::int32_t number) {
    Transmission line;
    line.send(preset_frame(state, number));
    return line.result(1);
}
