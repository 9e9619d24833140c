// The JSON of a camera's state, in one place for every face that shows it:
// the controller's as GET /api/cameras and the event stream show it, a
// tour's run and a camera's park (REST, the event stream, MQTT).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <string>

#include "core/controller.hpp"
#include "core/watch.hpp"

namespace ptzd::rest {

using Json = nlohmann::ordered_json;

// named: with the line's name, as a box of several lines shows it.
Json line_json(const LineState& line, bool named = false);
Json camera_json(const CameraState& camera, const Config& config, bool line_up);
bool line_up(const Controller& controller, int line);
// {"line": {...}, "cameras": [...]}, with "lines": [...] too when the box
// has several (then "line" is the first's).
Json state_json(const Controller& controller);

// {"camera": 3, "run": "paused", "tour": "night", "step": 2, "preset": 5,
//  "round": 1, "why": "operator: move", "by": "alice"}; step counts from 1,
// null when none; by: whose tour it is ("ptzd" for park and schedules).
Json tour_state_json(const TourState& state, const Config& config);
// {"preset": 5, "tour": null, "after_s": 60, "on": true}
Json park_json(const Park& park);

// "2026-12-22T18:44:16Z"
std::string utc_text(std::time_t seconds);
// An instant still to come, to the second after it (a lease shown as
// ending no earlier than it does).
std::string utc_text(std::chrono::system_clock::time_point at);

}  // namespace ptzd::rest
