// The SOAP side of ptzd's ONVIF bridge: one handler for the device, media
// and PTZ endpoints. A request names its operation by namespace and local
// name; the operation tables of device.cpp, media.cpp and ptz.cpp say what
// each answers and whether it is open before authentication.
#pragma once

#include <functional>
#include <vector>

#include <netinet/in.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth.hpp"
#include "core/controller.hpp"
#include "core/watch.hpp"
#include "http/server.hpp"
#include "soap.hpp"

namespace ptzd::http {
class Digest;
}

namespace ptzd::onvif {

class Events;

Result fault_of(const Outcome& outcome);

// A step of an operation that waits (a command for the line, a
// PullMessages that waits for messages): run once the operation has
// returned without a fault, after the steps before it; it calls its
// continuation once, from any thread, with a fault or nothing, and may
// fill the response element until then. It never blocks.
using Step = std::function<void(std::function<void(Result)>)>;

// What an operation sees of one request.
struct Call {
    Controller& controller;
    const Config& config;
    http::Users& users;
    pugi::xml_node in;   // the request's operation element
    pugi::xml_node out;  // its response element, to fill
    std::string base;    // "http://host:port" of the listener, for the addresses handed out
    Events& events;
    std::string_view path;  // the request's, which names a subscription
    Operator who;           // the user let in; without users, the client's address
    Watch* watch;           // the camera's tours; null: none offered
    std::vector<Step>* steps;  // what the answer waits for, in order

    void then(Step step) { steps->push_back(std::move(step)); }
    // A command for the line: its outcome, a fault or nothing.
    void command(std::function<void(Controller::Done)> start) {
        then([start = std::move(start)](std::function<void(Result)> next) {
            start([next = std::move(next)](const Outcome& o) { next(fault_of(o)); });
        });
    }
    // The request's stops, movement and lens control as one call of the
    // controller (nothing when it asks for none).
    void drive(CameraId camera, const Drive& drive, Lease lease) {
        if (!drive.stop && !drive.lens_stop && !drive.direction && !drive.lens) return;
        command([&controller = controller, camera, drive, lease, who = who](Controller::Done done) {
            controller.drive(camera, drive, lease, who, std::move(done));
        });
    }
};

struct Operation {
    const char* ns;
    const char* name;
    const char* prefix;  // of the response element: "tds", "trt", "tptz"
    bool pre_auth;       // answered without a user
    Result (*handle)(Call&);
};
std::span<const Operation> device_operations();
std::span<const Operation> media_operations();
std::span<const Operation> ptz_operations();
std::span<const Operation> event_operations();
std::span<const Operation> preset_tour_operations();  // preset_tours.cpp
// A PTZ node's Extension saying which preset tour operations it offers.
void preset_tour_support(pugi::xml_node node);

class Service {
public:
    // events: the subscriptions, kept across a reload by its caller; null:
    // the service's own.
    Service(Controller& controller, std::shared_ptr<http::Users> users, Watch* watch = nullptr,
            std::shared_ptr<Events> events = nullptr);
    ~Service();
    // Never throws; every answer is a SOAP envelope, given through
    // respond once the operation's steps are done. Never blocks.
    void answer(const http::Request& request, http::Respond respond);
    // As answer, and waits for it (not on the listener's thread).
    http::Response handle(const http::Request& request);
    // Ends every PullMessages that waits, at once (the listener is going).
    void release();
    // The listener's own refusal (421, 503) as a SOAP fault.
    static http::Response refusal_of(int status, const std::string& message);

private:
    // user: who was let in; stale: Digest credentials that were right, on
    // a nonce too old or used before.
    Result authenticate(const http::Request& request, const Envelope& envelope, std::string& user, std::string& face,
                        bool& stale);
    // With the Digest challenges when 401 (stale=true after stale credentials).
    http::Response refusal(const Fault& fault, const std::string& remote, bool stale);
    Controller& controller_;
    std::shared_ptr<http::Users> users_;
    Watch* watch_;
    UsernameTokens tokens_;
    std::unique_ptr<http::Digest> digest_;  // the listener's nonces (one Digest per realm)
    const std::string base_;
    std::shared_ptr<Events> events_;
};

// Each service's capabilities element, for GetServiceCapabilities and
// for GetServices with IncludeCapability.
void device_capabilities(pugi::xml_node parent, const char* name, const Config& config);
void media_capabilities(pugi::xml_node parent, const char* name, const Config& config);
void ptz_capabilities(pugi::xml_node parent, const char* name);
void event_capabilities(pugi::xml_node parent, const char* name);
// A camera's PTZ configuration, in its profile and in the PTZ service.
void ptz_configuration(pugi::xml_node parent, const char* name, const CameraConfig& camera, const Config& config);

// Tokens of what a camera shows: "profile3", "ptz3", "node3", "source3";
// with several lines "profile-north-3".
std::string token(const char* kind, const CameraConfig& camera);
std::string token_key(const CameraConfig& camera);  // "3", "-north-3": what follows the kind
// The camera a token of that kind names, when it is configured.
const CameraConfig* camera_of(const Config& config, const char* kind, std::string_view token);
// The camera of the request's ProfileToken (in the operation's namespace)
// or the NoProfile fault.
Result profile_camera(const Call& call, const CameraConfig*& camera);
// A controller's refusal as a fault; nothing when it succeeded.
// What a recorder may read but not change here (the box's network, clock,
// users; the fixed profiles): every such call is refused with
// ter:OperationProhibited.
Result refuse_change(Call& call);
// The name a camera is shown by: its configured one.
std::string camera_name(const CameraConfig& camera);

// The interface the bridge shows itself on: the one named in the
// configuration, else the one holding the listen address (for a wildcard
// listen address, the first that is not loopback). Its IPv4 address and
// every directly connected IPv4 subnet it has.
struct Interface {
    std::string name;
    unsigned index = 0;
    in_addr address{};
    std::vector<std::pair<in_addr, in_addr>> subnets;  // address, netmask
};
std::optional<Interface> find_interface(const std::string& name, in_addr listen, std::string& error);

// "http://192.0.2.1:8080": the scheme, the host and port ptzd listens on
// (a wildcard host becomes the interface's address), for every absolute
// address ptzd writes. Never taken from a request.
std::string base_address(const Config& config, const std::string& listening);

// Whether the listener speaks TLS (1.2 and 1.3): a certificate and its key
// are configured.
bool serves_tls(const Config& config);

// Whether WS-Discovery runs: asked for, and users configured (without
// them ptzd listens on loopback only and announces nothing).
bool discovery_enabled(const Config& config);

// The device's lasting identity: "urn:uuid:..." from the host name.
std::string device_uuid();
// "urn:uuid:..." of 16 bytes, marked as a UUID of version (4: random, 5:
// from a name) in RFC 4122's layout.
std::string uuid_urn(const unsigned char (&bytes)[16], int version);
std::string host_name();
// The scopes the device announces and answers GetScopes with.
std::vector<std::string> scopes(const Config& config);

inline constexpr const char* device_path = "/onvif/device_service";
inline constexpr const char* media_path = "/onvif/media_service";
inline constexpr const char* ptz_path = "/onvif/ptz_service";
inline constexpr const char* event_path = "/onvif/event_service";
inline constexpr const char* subscription_path = "/onvif/subscription";  // + "/ID"

}  // namespace ptzd::onvif
