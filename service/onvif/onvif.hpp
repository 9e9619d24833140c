// ptzd's ONVIF bridge: each configured camera shown to recorders as an
// ONVIF media profile with PTZ, over SOAP 1.2 on ptzd's listener, and the
// device announced and found by WS-Discovery.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/watch.hpp"
#include "http/server.hpp"

namespace ptzd {
class Controller;
}

namespace ptzd::onvif {

// /onvif/device_service, /onvif/media_service, /onvif/ptz_service,
// /onvif/event_service and the event subscriptions under
// /onvif/subscription/. The
// routes are open: the bridge authenticates its own requests (WS-Security
// UsernameToken or HTTP Digest) and answers pre-authentication operations
// without a user, as ONVIF clients expect.
// events: the PullPoint subscriptions (onvif_events), which the caller
// keeps across a reload for as long as the controller lives; null: the
// routes' own.
class Events;
std::shared_ptr<Events> onvif_events(Controller& controller);
std::vector<http::Route> onvif_routes(Controller& controller, std::shared_ptr<http::Users> users,
                                      Watch* watch = nullptr, std::shared_ptr<Events> events = nullptr);

// WS-Discovery on UDP 3702, multicast group 239.255.255.250: answers Probe
// for tds:Device and dn:NetworkVideoTransmitter with the device service's
// address, sends Hello when started and Bye when destroyed. Its own thread;
// it reads nothing but the configuration.
class Discovery {
public:
    // listening: the address the HTTP listener really bound ("0.0.0.0:8080"
    // is announced with the interface's own address). Null with a reason
    // when the socket cannot be set up.
    static std::unique_ptr<Discovery> start(const Config& config, const std::string& listening, std::string& error);
    ~Discovery();
    std::string device_address() const;  // the XAddr announced

private:
    Discovery();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ptzd::onvif
