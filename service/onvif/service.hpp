// The SOAP side of ptzd's ONVIF bridge: one handler for the device, media
// and PTZ endpoints. A request names its operation by namespace and local
// name; the operation tables of device.cpp, media.cpp and ptz.cpp say what
// each answers and whether it is open before authentication.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth.hpp"
#include "core/controller.hpp"
#include "http/server.hpp"
#include "soap.hpp"

namespace ptzd::http {
class Digest;
}

namespace ptzd::onvif {

// What an operation sees of one request.
struct Call {
    Controller& controller;
    const Config& config;
    http::Users& users;
    pugi::xml_node in;   // the request's operation element
    pugi::xml_node out;  // its response element, to fill
    std::string base;    // "http://host:port" the client reached us at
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

class Service {
public:
    Service(Controller& controller, std::shared_ptr<http::Users> users);
    ~Service();
    // Never throws; every answer is a SOAP envelope.
    http::Response handle(const http::Request& request);

private:
    Result authenticate(const http::Request& request, const Envelope& envelope);
    Controller& controller_;
    std::shared_ptr<http::Users> users_;
    UsernameTokens tokens_;
    std::unique_ptr<http::Digest> digest_;
};

// Each service's capabilities element, for GetServiceCapabilities and
// for GetServices with IncludeCapability.
void device_capabilities(pugi::xml_node parent, const char* name);
void media_capabilities(pugi::xml_node parent, const char* name, const Config& config);
void ptz_capabilities(pugi::xml_node parent, const char* name);
// A camera's PTZ configuration, in its profile and in the PTZ service.
void ptz_configuration(pugi::xml_node parent, const char* name, const CameraConfig& camera, const Config& config);

// Tokens of what a camera shows: "profile3", "ptz3", "node3", "source3".
std::string token(const char* kind, int camera);
// The camera a token of that kind names, when it is configured.
const CameraConfig* camera_of(const Config& config, const char* kind, std::string_view token);
// The camera of the request's ProfileToken (in the operation's namespace)
// or the NoProfile fault.
Result profile_camera(const Call& call, const CameraConfig*& camera);
// A controller's refusal as a fault; nothing when it succeeded.
Result fault_of(const Outcome& outcome);

// The device's lasting identity: "urn:uuid:..." from the host name.
std::string device_uuid();
std::string host_name();
// The scopes the device announces and answers GetScopes with.
std::vector<std::string> scopes(const Config& config);

inline constexpr const char* device_path = "/onvif/device_service";
inline constexpr const char* media_path = "/onvif/media_service";
inline constexpr const char* ptz_path = "/onvif/ptz_service";

}  // namespace ptzd::onvif
