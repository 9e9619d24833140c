#include "module/state.hpp"
#include "ptz_module.h"

// Functions of the host interface that the protocol has no frame for.
#define DORVA_UNSUPPORTED(name) \
    extern "C" std::int32_t name(std::int32_t) { return dorva::refused; }

DORVA_UNSUPPORTED(ptz_tour_move)
DORVA_UNSUPPORTED(ptz_wiper)
DORVA_UNSUPPORTED(ptz_pump)
DORVA_UNSUPPORTED(ptz_fan)
DORVA_UNSUPPORTED(ptz_heater)
DORVA_UNSUPPORTED(ptz_power)
DORVA_UNSUPPORTED(ptz_light)
DORVA_UNSUPPORTED(ptz_aux)
DORVA_UNSUPPORTED(ptz_alarm)
DORVA_UNSUPPORTED(ptz_set_bypass)
