// The JSON of the controller's state, as GET /api/cameras and the event
// stream show it.
#pragma once

#include <nlohmann/json.hpp>

#include "core/controller.hpp"

namespace ptzd::rest {

using Json = nlohmann::ordered_json;

// named: with the line's name, as a box of several lines shows it.
Json line_json(const LineState& line, bool named = false);
Json camera_json(const CameraState& camera, const Config& config, bool line_up);
bool line_up(const Controller& controller, int line);
// {"line": {...}, "cameras": [...]}, with "lines": [...] too when the box
// has several (then "line" is the first's).
Json state_json(const Controller& controller);

}  // namespace ptzd::rest
