#include "onvif.hpp"
#include "events.hpp"
#include "service.hpp"

namespace ptzd::onvif {

std::shared_ptr<Events> onvif_events(Controller& controller) {
    return std::make_shared<Events>(controller, base_address(controller.config(), controller.config().http.listeners.front().address));
}

std::vector<http::Route> onvif_routes(Controller& controller, std::shared_ptr<http::Users> users, Watch* watch,
                                      std::shared_ptr<Events> events) {
    auto service = std::make_shared<Service>(controller, std::move(users), watch, std::move(events));
    std::vector<http::Route> routes;
    // "/onvif" catches the services the box does not offer (imaging,
    // media2, ...): a SOAP client gets a fault it reads, not the console's
    // JSON.
    for (auto path : {device_path, media_path, ptz_path, event_path, subscription_path, "/onvif"}) {
        http::Route route;
        route.method = "POST";
        route.prefix = path;
        route.access = http::Access::open;
        route.state_changing = true;  // a browser page elsewhere may not drive cameras
        // The listener reads a little more than a request may hold, so an
        // oversized one is answered with a SOAP fault; far beyond it, 413.
        route.body_limit = 4 * request_limit;
        route.answer = [service](const http::Request& request, http::Respond respond) {
            service->answer(request, std::move(respond));
        };
        route.refusal = [](int status, const std::string& message) { return Service::refusal_of(status, message); };
        // A PullMessages waits for its messages (on a timer, no thread
        // with it), within its user's share of the long waits; ended at
        // once when the listener goes.
        if (std::string_view(path) == event_path || std::string_view(path) == subscription_path) {
            route.long_wait = [](const http::Request& request) {
                return request.body.find("PullMessages") != std::string::npos;
            };
            route.release = [service] { service->release(); };
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

}  // namespace ptzd::onvif
