// The REST interface and the event stream over the controller: requests
// become controller commands, state becomes JSON. Routes under /api/.
#pragma once

#include <memory>
#include <vector>

#include "core/controller.hpp"
#include "core/watch.hpp"
#include "http/server.hpp"

namespace ptzd::rest {

// /api/cameras..., /api/stop, and the console's /api/login, /api/logout,
// /api/session; with a watch, its tours, park and schedules too. The
// controller, users and watch must outlive the routes.
std::vector<http::Route> rest_routes(Controller& controller, std::shared_ptr<http::Users> users,
                                     Watch* watch = nullptr);

// /api/events: a hello with the whole state, then every frame, camera and
// line event as one JSON text message each; with a watch, every change of
// a camera's tour as well. It listens to both for as long as the route (or
// a copy of it) lives.
http::SocketRoute events_route(Controller& controller, Watch* watch = nullptr);

}  // namespace ptzd::rest
