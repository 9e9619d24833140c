// /api/cameras/{a}/tours, .../tours/{name}[/start|pause|resume|stop],
// .../park and .../schedules: requests become the watch's edits and
// commands, its state becomes JSON. Runs on the I/O thread, and never
// waits there for a line.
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

// Whether a path under /api/ (segments after "api") is the watch's; if it
// is, give hears its answer, at once or (a command that asks the camera's
// control on its line) from the watch's completion, on the I/O thread.
// caller: who asks (the control of a camera).
bool serve_watch(Watch& watch, const Config& config, const http::Request& request,
                 const std::vector<std::string>& segments, const std::function<Operator()>& caller,
                 const std::function<void(WatchAnswer)>& give);

}  // namespace ptzd::rest
