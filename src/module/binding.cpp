#include "module/state.hpp"
#include "protocol/catalogue.hpp"
#include "ptz_module.h"

using namespace dorva;

// Descriptor and address change together or not at all. Addresses outside
// 1..100 are refused, negative ones too: their frames would reach another
// camera, or read as another command, once the address byte wraps.
extern "C" std::int32_t ptz_set_address(std::int32_t fd, std::int32_t address) {
    if (fd < 0 || address < first_camera_address || address > last_camera_address) {
        return refused;
    }
    state.port_fd = fd;
    state.camera_address = address;
    return 0;
}
