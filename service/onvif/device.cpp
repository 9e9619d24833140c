// The device service: who the box is, what it offers and where.
#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/timex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interfaces.hpp"
#include "service.hpp"

namespace ptzd::onvif {

namespace {

constexpr const char* onvif_documents = "http://www.onvif.org/";
// Who made the box is not ptzd's to know; the configuration may say.
constexpr const char* neutral_manufacturer = "Generic";

// gmtime_r writes into the local utc, where gmtime would share one static buffer between threads.
// tm_year counts from 1900 and tm_mon from 0, so 130 and 0 are written as 2030 and 1; the day
// needs no such correction.
void add_date_time(pugi::xml_node parent, std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    auto at = add(parent, "tt:UTCDateTime");
    auto time = add(at, "tt:Time");
    add(time, "tt:Hour", std::to_string(utc.tm_hour));
    add(time, "tt:Minute", std::to_string(utc.tm_min));
    add(time, "tt:Second", std::to_string(utc.tm_sec));
    auto date = add(at, "tt:Date");
    add(date, "tt:Year", std::to_string(utc.tm_year + 1900));
    add(date, "tt:Month", std::to_string(utc.tm_mon + 1));
    add(date, "tt:Day", std::to_string(utc.tm_mday));
}

// NTP when the kernel says an NTP client keeps the clock synchronised,
// so clients do not try to set it (which is refused).
bool clock_synchronised() {
    // Zeroed modes make adjtimex a pure query: it changes nothing and needs no privilege.
    timex state{};
    int result = adjtimex(&state);
    // A failed call, the kernel's TIME_ERROR and the STA_UNSYNC flag each count as not
    // synchronised, so in doubt the answer is "Manual".
    return result >= 0 && result != TIME_ERROR && !(state.status & STA_UNSYNC);
}

Result get_system_date_and_time(Call& call) {
    auto out = add(call.out, "tds:SystemDateAndTime");
    add(out, "tt:DateTimeType", clock_synchronised() ? "NTP" : "Manual");
    add(out, "tt:DaylightSavings", "false");
    // A POSIX time zone: the name UTC with offset 0. It agrees with the DaylightSavings of false
    // above and with the UTC time below, so a client has no conversion to make.
    add(add(out, "tt:TimeZone"), "tt:TZ", "UTC0");
    add_date_time(out, std::chrono::system_clock::now());
    return {};
}

// Used for the device's supported versions as well as for each service of GetServices, so the two
// answers state the same version.
void add_version(pugi::xml_node parent, const char* name) {
    auto version = add(parent, name);
    add(version, "tt:Major", "2");
    add(version, "tt:Minor", "0");
}

Result get_capabilities(Call& call) {
    // Category is a list; none or All asks for everything we have.
    bool device = false, media = false, ptz = false, events = false;
    // Counted apart from the flags: only a request without a single Category means everything.
    int categories = 0;
    for (auto c = call.in.first_child(); c; c = c.next_sibling()) {
        if (!is(c, ns::device, "Category")) continue;
        ++categories;
        // Names set flags, so a Category sent twice still gives one block. A name outside the list
        // ends the call with a fault before anything has been added to call.out, so no half answer
        // is left behind.
        auto name = text_of(c);
        if (name == "All") device = media = ptz = events = true;
        else if (name == "Device") device = true;
        else if (name == "Media") media = true;
        else if (name == "PTZ") ptz = true;
        else if (name == "Events") events = true;
        else return receiver({"ter:ActionNotSupported", "ter:NoSuchService"}, "no " + xml_safe(name) + " service");
    }
    if (categories == 0) device = media = ptz = events = true;
    auto out = add(call.out, "tds:Capabilities");
    // The blocks follow in the schema's order, Device, Events, Media, PTZ, whatever order the
    // request named them in. Keep that order when adding one.
    if (device) {
        auto d = add(out, "tt:Device");
        add(d, "tt:XAddr", call.base + device_path);
        add_children(add(d, "tt:Network"), {"tt:IPFilter", "tt:ZeroConfiguration", "tt:IPVersion6", "tt:DynDNS"},
                     "false");
        auto system = add(d, "tt:System");
        add(system, "tt:DiscoveryResolve", "false");
        // Asked of the same function as GetDiscoveryMode and device_capabilities, so the three
        // answers cannot disagree about discovery.
        add(system, "tt:DiscoveryBye", discovery_enabled(call.config) ? "true" : "false");
        add_children(system, {"tt:RemoteDiscovery", "tt:SystemBackup", "tt:SystemLogging", "tt:FirmwareUpgrade"},
                     "false");
        add_version(system, "tt:SupportedVersions");
        auto security = add(d, "tt:Security");
        add(security, "tt:TLS1.1", "false");
        // device_capabilities states TLS again in its attribute form; a change here belongs there
        // too.
        add(security, "tt:TLS1.2", serves_tls(call.config) ? "true" : "false");
        add_children(security,
                     {"tt:OnboardKeyGeneration", "tt:AccessPolicyConfig", "tt:X.509Token",
                      "tt:SAMLToken", "tt:KerberosToken", "tt:RELToken"},
                     "false");
    }
    if (events) {
        auto e = add(out, "tt:Events");
        add(e, "tt:XAddr", call.base + event_path);
        add(e, "tt:WSSubscriptionPolicySupport", "false");
        // Of the event features listed here, pull points are the one offered, so a client has to
        // fetch its events from the service's address.
        add(e, "tt:WSPullPointSupport", "true");
        add(e, "tt:WSPausableSubscriptionManagerInterfaceSupport", "false");
    }
    if (media) {
        auto m = add(out, "tt:Media");
        add(m, "tt:XAddr", call.base + media_path);
        auto streaming = add(m, "tt:StreamingCapabilities");
        // Streaming is described as over TCP and without multicast.
        add(streaming, "tt:RTPMulticast", "false");
        add_children(streaming, {"tt:RTP_TCP", "tt:RTP_RTSP_TCP"}, "true");
    }
    if (ptz) add(add(out, "tt:PTZ"), "tt:XAddr", call.base + ptz_path);
    return {};
}

// Lists the four services in a fixed order, with their capabilities inside each when the client
// asks for them. Those come from the builders that describe each service, so nothing about them is
// repeated here.
Result get_services(Call& call) {
    // parse_boolean gives no value for text it cannot read, which is told apart from a readable
    // "false": the first is the client's fault, the second a valid wish for the short answer.
    auto include = parse_boolean(text_of(child(call.in, ns::device, "IncludeCapability")));
    if (!include) return sender({"ter:InvalidArgVal"}, "IncludeCapability must be true or false");
    struct Entry {
        const char* ns;
        const char* path;
    };
    // A further service needs an Entry here and its own branch in the chain below, whose last else
    // takes whatever is left for the event service.
    for (auto [service_ns, path] : {Entry{ns::device, device_path}, Entry{ns::media, media_path},
                                    Entry{ns::ptz, ptz_path}, Entry{ns::events, event_path}}) {
        auto service = add(call.out, "tds:Service");
        add(service, "tds:Namespace", service_ns);
        add(service, "tds:XAddr", call.base + path);
        if (*include) {
            auto capabilities = add(service, "tds:Capabilities");
            // This compares pointers, not text. It holds because service_ns was copied from the
            // very constant it is compared with; an Entry with its namespace written out as a
            // literal could match none of them and end up in the last branch.
            if (service_ns == ns::device) device_capabilities(capabilities, "tds:Capabilities", call.config);
            else if (service_ns == ns::media) media_capabilities(capabilities, "trt:Capabilities", call.config);
            else if (service_ns == ns::ptz) ptz_capabilities(capabilities, "tptz:Capabilities");
            else event_capabilities(capabilities, "tev:Capabilities");
        }
        // Comes after the capabilities because the schema puts Version last within a Service.
        add_version(service, "tds:Version");
    }
    return {};
}

// The same builder as in GetServices, so both requests describe the device alike.
Result get_service_capabilities(Call& call) {
    device_capabilities(call.out, "tds:Capabilities", call.config);
    return {};
}

Result get_wsdl_url(Call& call) {
    add(call.out, "tds:WsdlUrl", onvif_documents);
    return {};
}

// The configuration may name the maker, the model and the hardware, and each falls back on its
// own: a file that sets only the model still gets the neutral manufacturer. The firmware version
// cannot be configured; it is the module's.
Result get_device_information(Call& call) {
    auto module = call.controller.module_info();
    add(call.out, "tds:Manufacturer", call.config.onvif.manufacturer.empty() ? neutral_manufacturer : call.config.onvif.manufacturer);
    add(call.out, "tds:Model", call.config.onvif.model.empty() ? module.name : call.config.onvif.model);
    add(call.out, "tds:FirmwareVersion", module.version);
    auto uuid = device_uuid();
    // Keeps what follows the last colon, so a "urn:uuid:" in front would be cut off. Without a
    // colon rfind gives npos, npos + 1 wraps to 0 and the whole text stays.
    add(call.out, "tds:SerialNumber", uuid.substr(uuid.rfind(':') + 1));
    add(call.out, "tds:HardwareId", call.config.onvif.hardware.empty() ? "ptzd" : call.config.onvif.hardware);
    return {};
}

Result get_scopes(Call& call) {
    for (auto& scope : scopes(call.config)) {
        auto item = add(call.out, "tds:Scopes");
        // Fixed tells clients not to try to change a scope, which matches SetScopes, AddScopes and
        // RemoveScopes being refused in the table below.
        add(item, "tt:ScopeDef", "Fixed");
        add(item, "tt:ScopeItem", scope);
    }
    return {};
}

Result get_hostname(Call& call) {
    auto out = add(call.out, "tds:HostnameInformation");
    add(out, "tt:FromDHCP", "false");
    add(out, "tt:Name", host_name());
    return {};
}

// Every interface but loopback that is up, with its IPv4 addresses.
Result get_network_interfaces(Call& call) {
    std::string error;
    const InterfaceList list = read_interfaces(error);
    // An empty list counts as a failure only together with an error text; without one the answer
    // just holds no interfaces.
    if (!list && !error.empty()) return receiver({"ter:Action"}, "the interfaces cannot be read");
    struct Interface {
        std::string hardware;
        std::vector<std::pair<std::string, int>> addresses;
        bool up = false;
    };
    // The system's list has one entry per address, not per interface: a card with a hardware
    // address and two IPv4 addresses shows up three times and is gathered under its name here. The
    // map also sorts by name, so the answer's order does not depend on the kernel's.
    std::map<std::string, Interface> found;
    for (auto* a = list.get(); a; a = a->ifa_next) {
        // ifa_addr may be null for an interface without an address and must be tested before
        // sa_family is read below.
        if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
        // Creates the interface at its first entry of whatever family, so one that has just a
        // hardware or an IPv6 address is still listed.
        auto& interface = found[a->ifa_name];
        interface.up = interface.up || (a->ifa_flags & IFF_UP);
        if (a->ifa_addr->sa_family == AF_PACKET) {
            auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            std::string hw;
            // sll_addr holds 8 bytes, so the loop stops there even if the stated length is larger.
            for (int i = 0; i < link->sll_halen && i < 8; ++i) {
                // Exactly enough for a colon, two hex digits and the NUL. The first byte goes
                // without the colon, which gives the form "02:00:5e".
                char byte[4];
                std::snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", link->sll_addr[i]);
                hw += byte;
            }
            interface.hardware = hw;
        } else if (a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            int prefix = 0;
            if (a->ifa_netmask)
                prefix = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
            interface.addresses.emplace_back(text, prefix);
        }
    }
    for (auto& [name, interface] : found) {
        // The interface's name doubles as its token, the same kind of token GetZeroConfiguration
        // gives in InterfaceToken.
        auto out = add_attribute(add(call.out, "tds:NetworkInterfaces"), "token", name);
        add(out, "tt:Enabled", interface.up ? "true" : "false");
        auto info = add(out, "tt:Info");
        add(info, "tt:Name", name);
        // Zeros stand in where the list had no hardware address, so the element is never empty.
        add(info, "tt:HwAddress", interface.hardware.empty() ? "00:00:00:00:00:00" : interface.hardware);
        // No IPv4 address, no IPv4 block: the interface then appears with its Info alone.
        if (interface.addresses.empty()) continue;
        auto ipv4 = add(out, "tt:IPv4");
        add(ipv4, "tt:Enabled", "true");
        auto config = add(ipv4, "tt:Config");
        for (auto& [address, prefix] : interface.addresses) {
            // Each address is listed as Manual, in line with the DHCP of false that closes the
            // block; how the machine came by the address is not looked up.
            auto manual = add(config, "tt:Manual");
            add(manual, "tt:Address", address);
            add(manual, "tt:PrefixLength", std::to_string(prefix));
        }
        add(config, "tt:DHCP", "false");
    }
    return {};
}

// Names only: a password is never shown.
Result get_users(Call& call) {
    // Each name is shown at the same level, Operator; the configuration's priorities do not appear
    // here.
    for (auto& name : call.users.names()) {
        auto user = add(call.out, "tds:User");
        add(user, "tt:Username", name);
        add(user, "tt:UserLevel", "Operator");
    }
    return {};
}

// The one protocol ptzd serves: ONVIF over HTTP and HTTPS, on the ports of
// its listeners without and with TLS (80 and 443, disabled, where none is).
Result get_network_protocols(Call& call) {
    // Both protocols are listed in each answer, HTTP first, so a client sees a disabled entry
    // where no listener serves one, not a gap.
    for (const bool tls : {false, true}) {
        auto out = add(call.out, "tds:NetworkProtocols");
        add(out, "tt:Name", tls ? "HTTPS" : "HTTP");
        std::vector<std::string> ports;
        for (const ListenerConfig& listener : call.config.http.listeners) {
            // Cut at the last colon, so an IPv6 listener works too: "[::1]:8080" gives "8080".
            std::string port = listener.address.substr(listener.address.rfind(':') + 1);
            // Two listeners on different addresses but the same port give that port once. The
            // linear search keeps the ports in the order of the configuration.
            if (listener.tls() == tls && std::find(ports.begin(), ports.end(), port) == ports.end()) {
                ports.push_back(std::move(port));
            }
        }
        // Written before the default port is filled in: after the next line ports is never empty,
        // and a protocol without a listener would read as enabled.
        add(out, "tt:Enabled", ports.empty() ? "false" : "true");
        if (ports.empty()) ports.emplace_back(tls ? "443" : "80");
        for (const std::string& port : ports) add(out, "tt:Port", port);
    }
    return {};
}

void add_ip_address(pugi::xml_node parent, const char* name, const std::string& address) {
    // A colon occurs in IPv6 addresses and not in IPv4 ones, which is enough here because get_dns
    // has already had inet_pton accept the address.
    bool v6 = address.find(':') != std::string::npos;
    auto out = add(parent, name);
    add(out, "tt:Type", v6 ? "IPv6" : "IPv4");
    add(out, v6 ? "tt:IPv6Address" : "tt:IPv4Address", address);
}

// The resolver's configuration as the machine has it: its name servers and
// search domains.
Result get_dns(Call& call) {
    std::vector<std::string> domains, servers;
    // If the file cannot be opened the loop below does not run, and the answer has neither domains
    // nor servers but is still complete.
    std::ifstream file("/etc/resolv.conf");
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "nameserver") {
            std::string address;
            // Serves only to test the text. in6_addr has 16 bytes, enough for what inet_pton
            // writes for either family, and the value itself is not used.
            in6_addr parsed{};
            if (words >> address && (inet_pton(AF_INET, address.c_str(), &parsed) == 1 ||
                                     inet_pton(AF_INET6, address.c_str(), &parsed) == 1))
                servers.push_back(address);
        } else if (key == "search" || key == "domain") {
            // A later line replaces an earlier one, as the resolver does it: "search a b" followed
            // by "domain c" leaves just "c".
            domains.clear();
            for (std::string domain; words >> domain;) domains.push_back(domain);
        }
    }
    auto out = add(call.out, "tds:DNSInformation");
    add(out, "tt:FromDHCP", "false");
    for (auto& domain : domains) add(out, "tt:SearchDomain", domain);
    for (auto& server : servers) add_ip_address(out, "tt:DNSManual", server);
    return {};
}

// Whether the clock is synchronised is said by GetSystemDateAndTime; the
// NTP client's servers are its own business.
Result get_ntp(Call& call) {
    // Names no servers; the element is there because the answer requires it.
    add(add(call.out, "tds:NTPInformation"), "tt:FromDHCP", "false");
    return {};
}

// The IPv4 default routes of the kernel's routing table.
Result get_network_default_gateway(Call& call) {
    auto out = add(call.out, "tds:NetworkGateway");
    // If the table cannot be read, the getline calls fail and the gateway element stays empty,
    // which is also the answer of a machine without a default route.
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the column names
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        // A destination of all zeros marks a default route; other routes and lines with fewer than
        // three fields are skipped.
        if (!(fields >> name >> destination >> gateway) || destination != "00000000") continue;
        in_addr address{};
        // The kernel prints the address as a number from memory, in the machine's own byte order,
        // so reading it back as a number restores s_addr with no htonl. On a little-endian machine
        // "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
        address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));  // as stored
        char text[INET_ADDRSTRLEN] = "";
        // A default route may have no gateway, as on a point-to-point link; its zero address is
        // left out. Several default routes give several addresses.
        if (address.s_addr != 0 && inet_ntop(AF_INET, &address, text, sizeof text)) add(out, "tt:IPv4Address", text);
    }
    return {};
}

Result get_discovery_mode(Call& call) {
    add(call.out, "tds:DiscoveryMode", discovery_enabled(call.config) ? "Discoverable" : "NonDiscoverable");
    return {};
}

// No link-local addresses are configured by ptzd. The interface is the
// one ptzd shows itself on.
Result get_zero_configuration(Call& call) {
    // front() needs at least one listener to be configured. The part before the last colon is the
    // host, without its port.
    auto host = call.config.http.listeners.front().address.substr(0, call.config.http.listeners.front().address.rfind(':'));
    // Starts as "any address" and stays so when the host is not IPv4 text, as inet_pton stores
    // nothing then.
    in_addr listen{htonl(INADDR_ANY)};
    inet_pton(AF_INET, host.c_str(), &listen);
    std::string error;
    auto interface = find_interface(call.config.onvif.discovery_interface, listen, error);
    auto out = add(call.out, "tds:ZeroConfiguration");
    // The token must name some interface, so loopback stands in when none was found. The reason in
    // error is dropped, since Enabled is false in either case.
    add(out, "tt:InterfaceToken", interface ? interface->name : "lo");
    add(out, "tt:Enabled", "false");
    return {};
}

// The full device_uuid(), of which GetDeviceInformation shows the part behind the last colon as
// serial number; both identify the same device.
Result get_endpoint_reference(Call& call) {
    add(call.out, "tds:GUID", device_uuid());
    return {};
}

// The box has no relay outputs.
Result get_relay_outputs(Call&) {
    return {};
}

// Listed and answered with a fault of its own, so a client learns why nothing happens.
Result system_reboot(Call&) {
    return sender({"ter:OperationProhibited"}, "ptzd does not reboot the machine it runs on");
}

// A handler above is reached through its row here, so a new operation needs both. The name must
// match the request's element, and "tds" is the prefix the handlers use for their answers.
// Requests that would change the machine share refuse_change, while their Get counterparts above
// have handlers of their own.
constexpr Operation operations[] = {
    {ns::device, "GetSystemDateAndTime", "tds", true, get_system_date_and_time},
    {ns::device, "GetCapabilities", "tds", true, get_capabilities},
    {ns::device, "GetServices", "tds", true, get_services},
    {ns::device, "GetServiceCapabilities", "tds", true, get_service_capabilities},
    {ns::device, "GetWsdlUrl", "tds", true, get_wsdl_url},
    {ns::device, "GetDeviceInformation", "tds", false, get_device_information},
    {ns::device, "GetScopes", "tds", false, get_scopes},
    {ns::device, "GetHostname", "tds", true, get_hostname},
    {ns::device, "GetNetworkInterfaces", "tds", false, get_network_interfaces},
    {ns::device, "GetUsers", "tds", false, get_users},
    {ns::device, "GetNetworkProtocols", "tds", false, get_network_protocols},
    {ns::device, "GetDNS", "tds", false, get_dns},
    {ns::device, "GetNTP", "tds", false, get_ntp},
    {ns::device, "GetNetworkDefaultGateway", "tds", false, get_network_default_gateway},
    {ns::device, "GetDiscoveryMode", "tds", false, get_discovery_mode},
    {ns::device, "GetZeroConfiguration", "tds", false, get_zero_configuration},
    {ns::device, "GetEndpointReference", "tds", false, get_endpoint_reference},
    {ns::device, "GetRelayOutputs", "tds", false, get_relay_outputs},
    {ns::device, "SystemReboot", "tds", false, system_reboot},
    // The machine's own settings are the machine's: read here, changed there.
    {ns::device, "SetSystemDateAndTime", "tds", false, refuse_change},
    {ns::device, "SetSystemFactoryDefault", "tds", false, refuse_change},
    {ns::device, "SetHostname", "tds", false, refuse_change},
    {ns::device, "SetHostnameFromDHCP", "tds", false, refuse_change},
    {ns::device, "SetDNS", "tds", false, refuse_change},
    {ns::device, "SetNTP", "tds", false, refuse_change},
    {ns::device, "SetNetworkInterfaces", "tds", false, refuse_change},
    {ns::device, "SetNetworkProtocols", "tds", false, refuse_change},
    {ns::device, "SetNetworkDefaultGateway", "tds", false, refuse_change},
    {ns::device, "SetDiscoveryMode", "tds", false, refuse_change},
    {ns::device, "SetZeroConfiguration", "tds", false, refuse_change},
    {ns::device, "SetScopes", "tds", false, refuse_change},
    {ns::device, "AddScopes", "tds", false, refuse_change},
    {ns::device, "RemoveScopes", "tds", false, refuse_change},
    {ns::device, "CreateUsers", "tds", false, refuse_change},
    {ns::device, "DeleteUsers", "tds", false, refuse_change},
    {ns::device, "SetUser", "tds", false, refuse_change},
    {ns::device, "SetRelayOutputSettings", "tds", false, refuse_change},
    {ns::device, "SetRelayOutputState", "tds", false, refuse_change},
};

}  // namespace

// What the box does, as configured: TLS 1.2 (and 1.3) where a certificate
// is configured, a Bye where discovery runs.
void device_capabilities(pugi::xml_node parent, const char* name, const Config& config) {
    // The attribute form of what get_capabilities says in elements. The caller chooses the
    // element's name, because the same content stands as a whole answer and inside a Service of
    // GetServices.
    auto out = add(parent, name);
    add_attributes(add(out, "tds:Network"),
                   {"IPFilter", "ZeroConfiguration", "IPVersion6", "DynDNS", "Dot11Configuration", "HostnameFromDHCP",
                    "DHCPv6"},
                   "false");
    auto security = add(out, "tds:Security");
    // Gathers what is false whatever the configuration; TLS1.2 is kept out of the list and added
    // below, since it depends on the configured listeners.
    add_attributes(security,
                   {"TLS1.0", "TLS1.1", "OnboardKeyGeneration", "AccessPolicyConfig", "DefaultAccessPolicy",
                    "Dot1X", "RemoteUserHandling", "X.509Token", "SAMLToken", "KerberosToken", "RELToken"},
                   "false");
    add_attribute(security, "TLS1.2", serves_tls(config) ? "true" : "false");
    // The two ways a client may prove who it is: a token in the SOAP header or HTTP's own digest.
    add_attributes(security, {"UsernameToken", "HttpDigest"}, "true");
    auto system = add(out, "tds:System");
    add_attributes(system,
                   {"DiscoveryResolve", "RemoteDiscovery", "SystemBackup", "SystemLogging", "FirmwareUpgrade",
                    "HttpFirmwareUpgrade", "HttpSystemBackup", "HttpSystemLogging", "HttpSupportInformation"},
                   "false");
    add_attribute(system, "DiscoveryBye", discovery_enabled(config) ? "true" : "false");
}

// The span points into the constant table, which lives as long as the program, so a caller may
// keep it.
std::span<const Operation> device_operations() {
    return operations;
}

}  // namespace ptzd::onvif
