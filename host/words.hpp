// The words for the directions and the lens controls, with the masks the
// module takes for them: one table for every host (ptzctl's actions,
// ptzd's commands).
#pragma once

#include <cstdint>

#include "ptz_module.h"

namespace host {

struct Word {
    const char* name;
    std::int32_t mask;
};

// In the order of ptzd's Direction.
inline constexpr Word direction_words[] = {
    {"up", PTZ_MOVE_UP},
    {"down", PTZ_MOVE_DOWN},
    {"left", PTZ_MOVE_LEFT},
    {"right", PTZ_MOVE_RIGHT},
    {"up-left", PTZ_MOVE_UP | PTZ_MOVE_LEFT},
    {"up-right", PTZ_MOVE_UP | PTZ_MOVE_RIGHT},
    {"down-left", PTZ_MOVE_DOWN | PTZ_MOVE_LEFT},
    {"down-right", PTZ_MOVE_DOWN | PTZ_MOVE_RIGHT},
};

// In the order of ptzd's Lens.
inline constexpr Word lens_words[] = {
    {"zoom-in", PTZ_ZOOM_IN},       {"zoom-out", PTZ_ZOOM_OUT},   {"focus-near", PTZ_FOCUS_NEAR},
    {"focus-far", PTZ_FOCUS_FAR},   {"iris-open", PTZ_IRIS_OPEN}, {"iris-close", PTZ_IRIS_CLOSE},
};

}  // namespace host
