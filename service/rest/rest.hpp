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
// a camera's tour as well, and a heartbeat every half second once
// attached. It listens to both for as long as it or a copy of its route
// lives.
class EventStream {
public:
    explicit EventStream(Controller& controller, Watch* watch = nullptr);
    http::SocketRoute route() const;
    // The heartbeat from now on: a timer on io, the listener's I/O thread.
    void attach(const boost::asio::any_io_executor& io);

private:
    std::shared_ptr<void> hub_;
};

}  // namespace ptzd::rest
