// SOAP 1.2 envelopes over pugixml: reading a request (namespace-aware:
// elements are matched on namespace URI and local name, never on the
// prefix a client chose), building an answer or a fault, and the few XML
// Schema value types ONVIF requests carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace ptzd::onvif {

namespace ns {
inline constexpr const char* soap = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* soap11 = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* device = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr const char* media = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr const char* ptz = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr const char* schema = "http://www.onvif.org/ver10/schema";
inline constexpr const char* error = "http://www.onvif.org/ver10/error";
inline constexpr const char* network = "http://www.onvif.org/ver10/network/wsdl";
inline constexpr const char* wsse =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char* wsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr const char* addressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr const char* discovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr const char* events = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr const char* notification = "http://docs.oasis-open.org/wsn/b-2";
inline constexpr const char* topic_tree = "http://docs.oasis-open.org/wsn/t-1";
inline constexpr const char* topics = "http://www.onvif.org/ver10/topics";
inline constexpr const char* addressing10 = "http://www.w3.org/2005/08/addressing";
}  // namespace ns

// The largest request read; a longer one is answered with a fault unread.
inline constexpr std::size_t request_limit = 64 * 1024;
inline constexpr int deepest_nesting = 32;  // elements in elements, the envelope's own included

// A SOAP fault: the code (env:Sender or env:Receiver), its subcodes in the
// ONVIF error namespace ("ter:InvalidArgVal", "ter:NoProfile") and a reason
// for people.
struct Fault {
    std::string code;
    std::vector<std::string> subcodes;
    std::string reason;
    int http_status = 0;  // 0: the SOAP binding's (400 Sender, 500 the rest)
    // For env:MustUnderstand: the header block not understood, named in the
    // fault's env:NotUnderstood header block.
    std::string not_understood_ns{};
    std::string not_understood_local{};
    // An env:Detail holding one element of simple children, for the faults
    // whose operation says what they carry (PullMessagesFaultResponse).
    std::string detail{};  // "tev:PullMessagesFaultResponse"; empty: none
    std::vector<std::pair<std::string, std::string>> detail_items{};  // {"tev:MaxTimeout", "PT1M"}, ...
};
Fault sender(std::vector<std::string> subcodes, std::string reason);
Fault receiver(std::vector<std::string> subcodes, std::string reason);

// What an operation answers: nothing (success) or a fault.
using Result = std::optional<Fault>;

// Namespace-aware access to parsed elements.
std::string_view local_name(pugi::xml_node node);
std::string_view namespace_of(pugi::xml_node node);
std::string_view attribute_namespace(pugi::xml_node owner, pugi::xml_attribute attribute);
bool is(pugi::xml_node node, std::string_view ns, std::string_view local);
pugi::xml_node child(pugi::xml_node node, std::string_view ns, std::string_view local);
pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local);  // unqualified
// The text of an element with surrounding white space removed.
std::string text_of(pugi::xml_node node);
// A QName in element content ("dn:NetworkVideoTransmitter") resolved in
// the scope of node; nothing when its prefix is not declared.
struct QName {
    std::string ns;
    std::string local;
};
std::optional<QName> resolve_qname(pugi::xml_node scope, std::string_view qname);

// A request read from bytes. Refuses what is not well-formed, carries a
// document type declaration (so no entity is ever expanded and nothing
// external is referenced), is not a SOAP 1.2 envelope, or has a header
// block it must understand and does not.
struct Envelope {
    pugi::xml_document document;
    pugi::xml_node header;     // may be empty
    pugi::xml_node operation;  // the one element in Body
};
Result read_envelope(std::string_view bytes, Envelope& envelope);

// An answer under construction: Envelope and Body declared with the
// prefixes env, tt, tds, trt, tptz, ter, and for events tev, wsnt, wstop,
// tns1 and wsa5.
class Reply {
public:
    Reply();
    pugi::xml_node body() { return body_; }
    pugi::xml_node header();  // made before Body when first asked for
    std::string str() const;
private:
    pugi::xml_document document_;
    pugi::xml_node body_;
};
std::string fault_envelope(const Fault& fault);
int http_status_of(const Fault& fault);

// Appends <name>text</name> and returns it. Characters XML cannot carry
// are replaced, so any text given comes out well-formed.
pugi::xml_node add(pugi::xml_node parent, const char* name, std::string_view text = {});
pugi::xml_node add_attribute(pugi::xml_node node, const char* name, std::string_view value);
// Each of names as an attribute, or a child element, holding value.
void add_attributes(pugi::xml_node node, std::initializer_list<const char*> names, std::string_view value);
void add_children(pugi::xml_node node, std::initializer_list<const char*> names, std::string_view value);
std::string xml_safe(std::string_view text);

// XML Schema values as ONVIF uses them.
std::optional<bool> parse_boolean(std::string_view text);
std::optional<double> parse_float(std::string_view text);  // finite only
// xs:duration without years or months ("PT5S", "PT0.5S", "P0DT1M"); a
// negative one is refused. Saturates at a day.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);
std::string format_duration(std::chrono::milliseconds duration);  // "PT5S", "PT0.25S"
// xs:dateTime, "Z" or an offset, or no zone (taken as UTC). Years outside
// 1970 to 2100 are refused before any arithmetic is done with them.
std::optional<std::chrono::system_clock::time_point> parse_date_time(std::string_view text);
std::string format_date_time(std::chrono::system_clock::time_point when);  // "...T18:44:15Z"

}  // namespace ptzd::onvif
