/*
 * Carries a SOAP request from the path check through parsing, operation lookup and authentication
 * to the operation's handler, then runs the steps that handler queued and answers with the reply
 * or the first fault. The documents, the steps and the responder live in a shared Exchange,
 * because a step may finish on another thread after answer has returned. Authentication tries HTTP
 * Digest first, then the UsernameToken in the envelope's header. The remaining functions turn
 * cameras into tokens and back, outcomes into faults, and the configuration, host name and network
 * interfaces into the addresses, UUID and scopes the device shows.
 */
#include "service.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "events.hpp"
#include "http/digest.hpp"
#include "interfaces.hpp"

namespace ptzd::onvif {

namespace {

constexpr const char* soap_type = "application/soap+xml; charset=utf-8";

http::Response answer(int status, std::string body) {
    http::Response response;
    response.status = status;
    response.content_type = soap_type;
    response.body = std::move(body);
    return response;
}

http::Response fault_response(const Fault& fault) {
    return answer(http_status_of(fault), fault_envelope(fault));
}

// Both namespace and local name must match, as services may share an operation name such as
// GetServiceCapabilities. The request's path plays no part: an operation of one service is also
// found when posted to another's address. Null when no table has it.
const Operation* find(pugi::xml_node operation) {
    auto ns = namespace_of(operation);
    auto name = local_name(operation);
    for (auto table : {device_operations(), media_operations(), ptz_operations(), event_operations(),
                       preset_tour_operations()})
        for (auto& op : table)
            if (ns == op.ns && name == op.name) return &op;
    return nullptr;
}

// The addresses the bridge answers at: each service's, and each
// subscription's under subscription_path.
bool served(std::string_view path) {
    for (std::string_view known : {device_path, media_path, ptz_path, event_path})
        if (path == known) return true;
    std::string_view subscriptions = subscription_path;
    // At least one character must follow the slash: "/onvif/subscription/7" passes,
    // "/onvif/subscription/" does not. The length test comes first, so that the index in the last
    // test is within the path.
    return path.size() > subscriptions.size() + 1 && path.substr(0, subscriptions.size()) == subscriptions &&
           path[subscriptions.size()] == '/';
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here:
// tokens_ reads users_, since the parameter has been moved from by then, and events_ reads base_.
// Keep both pairs in that order in the class.
Service::Service(Controller& controller, std::shared_ptr<http::Users> users, Watch* watch,
                 std::shared_ptr<Events> events)
    : controller_(controller), users_(std::move(users)), watch_(watch), tokens_(users_),
      digest_(std::make_unique<http::Digest>()), base_(base_address(controller_.config(), controller_.config().http.listeners.front().address)),
      events_(events ? std::move(events) : std::make_shared<Events>(controller_, base_)) {
    events_->resume(base_);
}

Service::~Service() = default;

void Service::release() { events_->release(); }

http::Response Service::handle(const http::Request& request) {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<http::Response> answered;
    // Capturing locals by reference works because handle does not return before the answer is
    // there. Notifying under the lock keeps the waiter from returning, and so destroying the
    // condition variable, while notify_all still runs.
    answer(request, [&](http::Response response) {
        std::lock_guard lock(mutex);
        answered = std::move(response);
        given.notify_all();
    });
    // Locked only after answer has returned: an operation without waiting steps responds within
    // that call, on this thread, and would otherwise block on the mutex. In that case the
    // predicate already holds and the wait ends at once.
    std::unique_lock lock(mutex);
    given.wait(lock, [&] { return answered.has_value(); });
    return std::move(*answered);
}

namespace {

// One request's documents and its steps, kept until the answer goes.
struct Exchange {
    // Call's in and out are handles into the envelope and the reply, so both documents must
    // outlive the last step that reads or fills them.
    Envelope envelope;
    Reply reply;
    std::vector<Step> steps;
    std::size_t next = 0;
    http::Respond respond;
};

// The steps one after another; the first fault, or the reply, answers.
void run_steps(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->next == exchange->steps.size()) return exchange->respond(answer(200, exchange->reply.str()));
    // The index moves on before the step runs, since the step may call its continuation before it
    // returns. With two steps, next goes 0, 1, 2, and the call that finds 2 equal to the size
    // sends the reply with 200.
    Step& step = exchange->steps[exchange->next++];
    // The continuation's copy of the pointer keeps the exchange alive while a step waits. A fault
    // ends the chain: the steps after it are not started and the partly filled reply is not sent.
    step([exchange](Result fault) {
        if (fault) return exchange->respond(fault_response(*fault));
        run_steps(exchange);
    });
}

}  // namespace

void Service::answer(const http::Request& request, http::Respond respond) {
    auto exchange = std::make_shared<Exchange>();
    exchange->respond = std::move(respond);
    try {
        if (!served(request.path)) {
            Fault fault = receiver({"ter:ActionNotSupported", "ter:NoSuchService"},
                                   "no service at " + xml_safe(request.path) + ": this device offers " + device_path +
                                       ", " + media_path + ", " + ptz_path + " and " + event_path);
            return exchange->respond(fault_response(fault));
        }
        Envelope& envelope = exchange->envelope;
        std::string user;
        std::string face = "ONVIF";  // without users; else how the user was let in
        bool stale = false;
        // A Digest client's first POST (curl's) has no body: it wants the
        // challenge, not a parse error.
        if (blank(request.body) && users_->any())
            if (auto fault = authenticate(request, envelope, user, face, stale))
                return exchange->respond(refusal(*fault, request.remote, stale));
        // Parsing has to come before authentication here: the operation's table entry says whether
        // a user is needed, and a UsernameToken sits in the envelope's header.
        if (auto fault = read_envelope(request.body, envelope)) return exchange->respond(fault_response(*fault));
        const Operation* op = find(envelope.operation);
        if (!op)
            return exchange->respond(fault_response(receiver({"ter:ActionNotSupported"},
                                           "no operation " + xml_safe(local_name(envelope.operation)) +
                                               " in namespace " + xml_safe(namespace_of(envelope.operation)))));
        // Skipped for a pre_auth operation or when no users are configured. The user name then
        // stays empty here, and the operator below is named by the client's address.
        if (!op->pre_auth && users_->any()) {
            if (auto fault = authenticate(request, envelope, user, face, stale))
                return exchange->respond(refusal(*fault, request.remote, stale));
        }
        // For prefix "tds" and name "GetScopes" the element is "tds:GetScopesResponse". It is
        // appended before the handler runs, so that the handler has an element to fill.
        std::string response_name = std::string(op->prefix) + ":" + op->name + "Response";
        Call call{controller_, controller_.config(), *users_, envelope.operation,
                  exchange->reply.body().append_child(response_name.c_str()), base_, *events_, request.path,
                  operator_named(controller_.config(), user.empty() ? request.remote : user), watch_,
                  &exchange->steps};
        // Set before the handler runs, because Call::drive copies who into the step it queues; a
        // later change would not reach that copy.
        call.who.face = face;
        call.who.from = request.remote;
        // A fault here leaves the queued steps unrun, so no command they hold is started. Steps
        // run only after this block, when call no longer exists: they must capture copies of what
        // they need from it, not a reference to it.
        if (auto fault = op->handle(call)) return exchange->respond(fault_response(*fault));
    } catch (const std::exception&) {
        return exchange->respond(fault_response(receiver({"ter:Action"}, "the device could not answer")));
    }
    run_steps(exchange);
}

// The status picks the side at fault, 503 the receiver and 421 the sender, and is then set on the
// fault so that the client sees the listener's own code.
http::Response Service::refusal_of(int status, const std::string& message) {
    Fault fault = status >= 500 ? receiver({"ter:Action"}, xml_safe(message)) : sender({"ter:InvalidArgVal"}, xml_safe(message));
    fault.http_status = status;
    return fault_response(fault);
}

http::Response Service::refusal(const Fault& fault, const std::string& remote, bool stale) {
    auto response = fault_response(fault);
    // The nonces a caller's challenges hold are bounded by its address: a
    // flood of challenges never pushes out another caller's.
    if (response.status == 401)
        for (auto& challenge : digest_->challenges(stale, remote)) response.headers.emplace_back("WWW-Authenticate", challenge);
    return response;
}

// HTTP Digest when the client sent it, else the UsernameToken of the
// header. A request with neither is taken to want Digest (401 and its
// challenges); a refused UsernameToken is answered 400.
Result Service::authenticate(const http::Request& request, const Envelope& envelope, std::string& user,
                             std::string& face, bool& stale) {
    auto authorization = request.header ? request.header("Authorization") : std::nullopt;
    // A header that does not parse as Digest is passed over in favour of the UsernameToken. Once
    // it does parse, its result is final: after a failed check the UsernameToken is not tried.
    if (authorization && http::Digest::parse(*authorization)) {
        auto checked = digest_->check(*authorization, request.method, request.path, request.query, *users_,
                                      request.remote);
        if (checked.kind == http::Digest::Result::ok) {
            user = checked.user;
            face = "ONVIF Digest";
            return {};
        }
        stale = checked.kind == http::Digest::Result::stale;
        Fault fault = sender({"ter:NotAuthorized"}, "HTTP Digest credentials not accepted");
        fault.http_status = 401;
        return fault;
    }
    // Tested before the token is checked, so a penalised address gets this refusal whatever its
    // token holds. The Digest branch returns earlier and hands the address to its own check.
    if (users_->penalised(request.remote))
        return sender({"ter:NotAuthorized"}, "too many failed attempts from this address, try again later");
    auto identity = tokens_.check(envelope.header, request.remote);
    if (!identity.user.empty()) {
        user = identity.user;
        face = "ONVIF UsernameToken";
        return {};
    }
    if (identity.presented) return sender({"ter:NotAuthorized"}, identity.refusal);
    Fault fault = sender({"ter:NotAuthorized"}, "this operation needs a user");
    fault.http_status = 401;
    return fault;
}

// camera_of undoes this, but goes by the number of configured lines, not by line_name. Tokens
// resolve only while cameras have a line name exactly when there are several lines.
std::string token_key(const CameraConfig& camera) {
    const std::string address = std::to_string(camera.address);
    return camera.line_name.empty() ? address : "-" + camera.line_name + "-" + address;
}

std::string token(const char* kind, const CameraConfig& camera) { return kind + token_key(camera); }

const CameraConfig* camera_of(const Config& config, const char* kind, std::string_view text) {
    std::string_view prefix = kind;
    if (text.substr(0, prefix.size()) != prefix) return nullptr;
    text.remove_prefix(prefix.size());
    std::string id(text);
    if (config.lines.size() > 1) {
        // "-north-3": the line's name, then the address.
        const auto dash = id.rfind('-');
        if (id.empty() || id.front() != '-' || dash == 0 || dash == std::string::npos) return nullptr;
        // "-north-3" becomes "north:3". Splitting at the last dash lets a line name hold dashes
        // itself: "-north-east-3" gives "north-east:3". An id with its only dash in front, such as
        // "-3", was refused above.
        id = id.substr(1, dash - 1) + ":" + id.substr(dash + 1);
    } else if (id.find(':') != std::string::npos) {
        return nullptr;
    }
    const auto camera = config.find(id);
    return camera ? config.camera(*camera) : nullptr;
}

// On a fault camera has been set to null, so callers use it only after an empty result.
Result profile_camera(const Call& call, const CameraConfig*& camera) {
    auto text = text_of(child(call.in, namespace_of(call.in), "ProfileToken"));
    camera = camera_of(call.config, "profile", text);
    if (camera) return {};
    return sender({"ter:InvalidArgVal", "ter:NoProfile"}, "no profile " + xml_safe(text));
}

Result fault_of(const Outcome& outcome) {
    // Sender faults tell the client that its request cannot be met as it stands, receiver faults
    // that the device or its line failed. The return after the switch answers a value that no case
    // names.
    switch (outcome.status) {
    case Status::ok: return {};
    case Status::no_such_camera: return sender({"ter:InvalidArgVal", "ter:NoProfile"}, outcome.message);
    case Status::bad_argument: return sender({"ter:InvalidArgVal"}, outcome.message);
    // Another operator controls the camera: the device does not permit it now.
    case Status::controlled: return sender({"ter:OperationProhibited"}, outcome.message);
    case Status::line_down:
    case Status::failed:
    case Status::not_kept:
    case Status::stopping: return receiver({"ter:Action"}, outcome.message);
    }
    return receiver({"ter:Action"}, outcome.message);
}

// Has the signature of Operation::handle, so it can stand in an operation table as it is. It
// queues no step and leaves the response element alone.
Result refuse_change(Call& call) {
    return sender({"ter:OperationProhibited"},
                  xml_safe(local_name(call.in)) + ": ptzd shows this read-only; change it on the machine or in ptzd's configuration");
}

std::string camera_name(const CameraConfig& camera) {
    return camera.name.empty() ? "Camera " + std::to_string(camera.address) : camera.name;
}

std::optional<Interface> find_interface(const std::string& name, in_addr listen, std::string& error) {
    const InterfaceList list = read_interfaces(error);
    if (!list && !error.empty()) return std::nullopt;
    auto ipv4 = [](const ifaddrs* a) { return a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_netmask; };
    auto in = [](const sockaddr* address) { return reinterpret_cast<const sockaddr_in*>(address)->sin_addr; };
    std::optional<Interface> found;
    for (auto* a = list.get(); a && !found; a = a->ifa_next) {
        if (!ipv4(a)) continue;
        // A given name decides alone and the listen address is then ignored. Without a name, a
        // wildcard address takes the first interface that is not loopback, and another address
        // must be held by the interface exactly.
        bool match = !name.empty() ? name == a->ifa_name
                                   : listen.s_addr == htonl(INADDR_ANY) ? !(a->ifa_flags & IFF_LOOPBACK)
                                                                        : in(a->ifa_addr).s_addr == listen.s_addr;
        // if_nametoindex gives 0 when it finds no such interface, for instance one that has just
        // gone; the search then goes on to the next entry.
        unsigned index = match ? if_nametoindex(a->ifa_name) : 0;
        if (index) found = Interface{a->ifa_name, index, in(a->ifa_addr), {}};
    }
    // The list has one entry per address, so an interface with two IPv4 addresses appears twice.
    // This second pass gathers both subnets, while address stays that of the entry matched first.
    for (auto* a = list.get(); a && found; a = a->ifa_next)
        if (ipv4(a) && found->name == a->ifa_name) found->subnets.emplace_back(in(a->ifa_addr), in(a->ifa_netmask));
    if (!found)
        error = "no IPv4 interface " + (name.empty() ? std::string("holding the listen address") : "named " + name);
    return found;
}

std::string base_address(const Config& config, const std::string& listening) {
    std::string scheme = serves_tls(config) ? "https://" : "http://";
    auto colon = listening.rfind(':');
    if (colon == std::string::npos) return scheme + listening;
    auto host = listening.substr(0, colon);
    in_addr listen{};
    // The result of inet_pton must be tested too: listen starts as zero, which is also INADDR_ANY,
    // so a host name that does not parse would otherwise pass for the wildcard. "[::]:8080" splits
    // at its last colon into "[::]" and ":8080".
    bool any4 = inet_pton(AF_INET, host.c_str(), &listen) == 1 && listen.s_addr == htonl(INADDR_ANY);
    if (any4 || host == "[::]") {
        std::string error;
        auto interface = find_interface(config.onvif.discovery_interface, in_addr{htonl(INADDR_ANY)}, error);
        // Stays loopback when no interface is found, so the address is still well formed; the
        // error text is dropped.
        char text[INET_ADDRSTRLEN] = "127.0.0.1";
        if (interface) inet_ntop(AF_INET, &interface->address, text, sizeof text);
        host = text;
    }
    return scheme + host + listening.substr(colon);
}

bool serves_tls(const Config& config) {
    return config.http.listeners.front().tls();
}

bool discovery_enabled(const Config& config) {
    return config.onvif.discovery && !config.users.empty();
}

std::string host_name() {
    std::array<char, 256> name{};
    // One byte less than the array is offered, so the last zero remains and ends the string even
    // if a long name is cut.
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "ptzd";
    return name.data();
}

std::string device_uuid() {
    // A name-based UUID (version 5 layout over SHA-1), the same at every start.
    auto digest = sha1("ptzd onvif device " + host_name());
    // SHA-1 yields 20 bytes, of which the first 16 are used. Renaming the host gives the device a
    // new identity.
    unsigned char b[16];
    std::memcpy(b, digest.data(), sizeof b);
    return uuid_urn(b, 5);
}

std::string uuid_urn(const unsigned char (&bytes)[16], int version) {
    unsigned char b[16];
    std::memcpy(b, bytes, sizeof b);
    // The high four bits of byte 6 hold the version and the top two bits of byte 8 the variant;
    // the others are kept. For version 5, 0xab becomes 0x5b in byte 6, and 0xff becomes 0xbf in
    // byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | (version << 4));
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // The text takes 45 characters and its end mark: 9 for "urn:uuid:", 32 hex digits and 4
    // dashes.
    char text[48];
    std::snprintf(text, sizeof text, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
    return text;
}

namespace {

// Scope values are URI path segments: everything but unreserved characters
// is percent-encoded.
std::string scope_segment(std::string_view text) {
    std::string out;
    // Read as unsigned char, since isalnum is undefined for negative values and a negative one
    // would print as more than two hex digits. A space becomes "%20" and a slash "%2F", so a value
    // stays one segment; UTF-8 text is encoded byte by byte.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> scopes(const Config& config) {
    const std::string onvif = "onvif://www.onvif.org/";
    std::vector<std::string> out = {onvif + "type/video_encoder", onvif + "type/ptz",
                                    onvif + "name/" + scope_segment(host_name())};
    // An empty location is left out, whereas an empty hardware falls back to "ptzd", so that scope
    // is present in every list.
    if (!config.onvif.location.empty()) out.push_back(onvif + "location/" + scope_segment(config.onvif.location));
    out.push_back(onvif + "hardware/" + scope_segment(config.onvif.hardware.empty() ? "ptzd" : config.onvif.hardware));
    return out;
}

}  // namespace ptzd::onvif
