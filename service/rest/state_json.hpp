// The JSON of the controller's state, as GET /api/cameras and the event
// stream show it.
#pragma once

#include <nlohmann/json.hpp>

#include "core/controller.hpp"

namespace ptzd::rest {

using Json = nlohmann::ordered_json;

Json line_json(const LineState& line);
Json camera_json(const CameraState& camera, const Config& config, bool line_up);
// {"line": {...}, "cameras": [...]}
Json state_json(const Controller& controller);

}  // namespace ptzd::rest
