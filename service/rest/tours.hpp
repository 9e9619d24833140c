// /api/cameras/{a}/tours, .../tours/{name}[/start|pause|resume|stop],
// .../park and .../schedules: requests become the watch's edits and
// commands, its state becomes JSON. Runs on the listener's workers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/watch.hpp"
#include "http/server.hpp"
#include "state_json.hpp"

namespace ptzd::rest {

struct WatchAnswer {
    Outcome outcome;    // its status and message when it failed
    Json body;          // the answer when it did not
    std::string allow;  // set: the method is not allowed (405), these are
};

// The answer to a path under /api/ (segments after "api"), or nothing when
// the path is not the watch's. caller: who asks (the control of a camera).
std::optional<WatchAnswer> serve_watch(Watch& watch, const Config& config, const http::Request& request,
                                       const std::vector<std::string>& segments, const std::function<Operator()>& caller);

// {"camera": 3, "run": "paused", "tour": "night", "step": 2, "preset": 5,
//  "round": 1, "why": "operator: move", "by": "alice"}; step counts from 1,
// null when none; by: whose tour it is ("ptzd" for park and schedules).
Json tour_state_json(const TourState& state, const Config& config);

}  // namespace ptzd::rest
