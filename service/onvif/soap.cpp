/*
 * Turns request bytes into a checked pugixml tree, and results into envelope text. read_envelope
 * runs its checks in a fixed order, from size and parsing through nesting to the Envelope, Header
 * and Body, and stops at the first one that yields a Fault. Element lookups resolve prefixes
 * through namespace_bound, so they work whatever prefixes a client chose. On the way out, Reply
 * owns the document being built, and add and add_attribute pass their text through xml_safe before
 * it enters the tree. The value parsers report bad input as an empty optional and leave the choice
 * of fault to their caller.
 */
#include "soap.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sstream>

namespace ptzd::onvif {

// Puts the blame on the request. http_status stays 0, so http_status_of answers 400 for it.
Fault sender(std::vector<std::string> subcodes, std::string reason) {
    return Fault{"env:Sender", std::move(subcodes), std::move(reason)};
}

// Puts the blame on this side: the same shape as sender, but http_status_of maps it to 500.
Fault receiver(std::vector<std::string> subcodes, std::string reason) {
    return Fault{"env:Receiver", std::move(subcodes), std::move(reason)};
}

namespace {

std::string_view prefix_of(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
}

// The namespace bound to prefix (empty: the default namespace) where node
// stands, or nothing when none is.
std::optional<std::string_view> namespace_bound(pugi::xml_node node, std::string_view prefix) {
    // For prefix "tt" the attribute looked for is "xmlns:tt"; for an empty prefix it is plain
    // "xmlns". The view returned from a match points into the document, so it must not outlive it.
    std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    // Walks from the node outwards, so the nearest declaration wins over one of the same prefix
    // further up, as XML scoping demands.
    for (auto at = node; at; at = at.parent()) {
        if (at.type() != pugi::node_element) continue;
        if (auto a = at.attribute(declaration.c_str())) return std::string_view(a.value());
    }
    // XML binds this prefix by definition, so documents may use it without declaring it.
    if (prefix == "xml") return std::string_view("http://www.w3.org/XML/1998/namespace");
    // No default declaration means "in no namespace", a valid answer given as an empty view. An
    // undeclared prefix is an error instead, and only that yields nullopt.
    if (prefix.empty()) return std::string_view{};
    return std::nullopt;
}

// Strips the four characters XML counts as white space. The result is a view into the same
// storage, and it is empty when the text holds nothing else.
std::string_view trim(std::string_view text) {
    const char* space = " \t\r\n";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Text that is no boolean at all counts as false, so mustUnderstand="yes" does not mark a block.
bool true_flag(std::string_view text) {
    auto value = parse_boolean(trim(text));
    return value && *value;
}

// Header blocks this service reads or may safely pass over even when the
// client marks them mustUnderstand.
bool understood(pugi::xml_node block) {
    // Judged by namespace alone: whatever its local name, a block in one of these three passes.
    auto ns = namespace_of(block);
    return ns == ns::wsse || ns == ns::addressing || ns == ns::addressing10;
}

// Declared on the envelope of each Reply. Besides element names, text such as "ter:InvalidArgVal"
// inside env:Value needs its prefix bound here, or the client could not resolve it.
const char* const reply_namespaces[][2] = {
    {"xmlns:env", ns::soap},     {"xmlns:ter", ns::error}, {"xmlns:tt", ns::schema},
    {"xmlns:tds", ns::device},   {"xmlns:trt", ns::media}, {"xmlns:tptz", ns::ptz},
    {"xmlns:tev", ns::events},   {"xmlns:wsnt", ns::notification}, {"xmlns:wstop", ns::topic_tree},
    {"xmlns:tns1", ns::topics},  {"xmlns:wsa5", ns::addressing10},
};

}  // namespace

// "tds:GetProfiles" gives "GetProfiles", and a name without a colon comes back whole. The view
// points into the node's name.
std::string_view local_name(pugi::xml_node node) {
    std::string_view name = node.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An undeclared prefix and no namespace both come out empty here. Callers that must tell them
// apart use resolve_qname, which keeps the difference.
std::string_view namespace_of(pugi::xml_node node) {
    return namespace_bound(node, prefix_of(node.name())).value_or(std::string_view{});
}

std::string_view attribute_namespace(pugi::xml_node owner, pugi::xml_attribute attribute) {
    auto prefix = prefix_of(attribute.name());
    if (prefix.empty()) return {};  // unprefixed attributes are in no namespace
    return namespace_bound(owner, prefix).value_or(std::string_view{});
}

// The local name is compared before the namespace, because finding the namespace may climb through
// all the ancestors.
bool is(pugi::xml_node node, std::string_view ns, std::string_view local) {
    return node.type() == pugi::node_element && local_name(node) == local && namespace_of(node) == ns;
}

// Looks at direct children only and returns the first match in document order. Without a match the
// result is an empty node, which pugixml lets callers query further, so lookups can be chained.
pugi::xml_node child(pugi::xml_node node, std::string_view ns, std::string_view local) {
    for (auto c = node.first_child(); c; c = c.next_sibling())
        if (is(c, ns, local)) return c;
    return {};
}

// Compares the whole raw name, so asking for "Id" does not find "wsu:Id".
pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local) {
    for (auto a = node.first_attribute(); a; a = a.next_attribute())
        if (std::string_view(a.name()) == local) return a;
    return {};
}

// child_value gives the first text or CDATA child only; text that follows a nested element is not
// part of the result.
std::string text_of(pugi::xml_node node) {
    return std::string(trim(node.child_value()));
}

// An unprefixed QName takes the default namespace in scope, unlike an unprefixed attribute, which
// has none. For "dn:NetworkVideoTransmitter" the prefix is 2 characters long, so the local part
// starts at 3. The strings are copies and may outlive the document.
std::optional<QName> resolve_qname(pugi::xml_node scope, std::string_view qname) {
    auto prefix = prefix_of(qname);
    auto ns = namespace_bound(scope, prefix);
    if (!ns) return std::nullopt;
    auto local = prefix.empty() ? qname : qname.substr(prefix.size() + 1);
    return QName{std::string(*ns), std::string(local)};
}

namespace {

// The bytes as a document: within the size limit, well-formed, and without
// a document type declaration.
Result parse_document(std::string_view bytes, pugi::xml_document& document) {
    // Comes before parsing, so an oversized request costs no parser work. The limit itself is
    // allowed: 65536 bytes pass and 65537 do not.
    if (bytes.size() > request_limit)
        return sender({"ter:InvalidArgVal"},
                      "request larger than " + std::to_string(request_limit) + " bytes");
    // parse_doctype keeps a document type declaration in the tree as a node. Under parse_default
    // alone it would be dropped silently, and the loop below would have nothing to refuse.
    // load_buffer works on its own copy, so bytes need not outlive the call.
    auto parsed = document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_doctype,
                                       pugi::encoding_utf8);
    if (!parsed)
        return sender({"ter:WellFormed"}, std::string("not well-formed XML: ") + parsed.description() +
                                              " at byte " + std::to_string(parsed.offset));
    // Only the top level is searched, because XML allows the declaration nowhere else.
    for (auto node = document.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_doctype)
            return sender({"ter:WellFormed"}, "a document type declaration is not accepted");
    return {};
}

// No request of ONVIF nests deep: a deeper one is refused before any
// handler walks it. Walked without recursion.
Result check_nesting(const pugi::xml_document& document) {
    // Counts the steps down from the root, and text nodes count as a step too: in <a><b>x</b></a>,
    // a is at 0, b at 1 and the text at 2.
    int depth = 0;
    for (auto node = document.first_child(); node;) {
        if (node.first_child()) {
            node = node.first_child();
            if (++depth > deepest_nesting)
                return sender({"ter:InvalidArgVal"},
                              "elements nested deeper than " + std::to_string(deepest_nesting));
            continue;
        }
        // Climbs until some ancestor has a sibling left to visit. Past the root this reaches the
        // document node and then its empty parent, which ends both loops.
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
        }
        if (node) node = node.next_sibling();
    }
    return {};
}

// The first header block marked mustUnderstand that this service does not
// understand, as env:MustUnderstand.
Result check_header(pugi::xml_node header) {
    // An empty header node has no children, so a request without a Header passes.
    for (auto block = header.first_child(); block; block = block.next_sibling()) {
        if (block.type() != pugi::node_element || understood(block)) continue;
        for (auto a = block.first_attribute(); a; a = a.next_attribute()) {
            std::string_view name = a.name();
            auto colon = name.find(':');
            // An unprefixed mustUnderstand is in no namespace and so is not SOAP's attribute.
            if (colon == std::string_view::npos || name.substr(colon + 1) != "mustUnderstand") continue;
            if (attribute_namespace(block, a) == ns::soap && true_flag(a.value()))
                return Fault{"env:MustUnderstand", {},
                             "header block " + xml_safe(local_name(block)) + " is not understood", 0,
                             std::string(namespace_of(block)), std::string(local_name(block))};
        }
    }
    return {};
}

}  // namespace

// The nodes stored in envelope point into envelope.document, so they are valid only as long as it
// is. Pass a fresh Envelope: the last test relies on operation being empty until an element is
// found. After a fault the envelope may be partly filled.
Result read_envelope(std::string_view bytes, Envelope& envelope) {
    if (auto fault = parse_document(bytes, envelope.document)) return fault;
    if (auto fault = check_nesting(envelope.document)) return fault;

    auto root = envelope.document.document_element();
    // Tested ahead of the general refusal so that a SOAP 1.1 client gets VersionMismatch, for
    // which fault_envelope adds a header block naming the envelope accepted.
    if (local_name(root) == "Envelope" && namespace_of(root) == ns::soap11)
        return Fault{"env:VersionMismatch", {}, "SOAP 1.2 envelopes only"};
    if (!is(root, ns::soap, "Envelope"))
        return sender({"ter:Namespace"}, "not a SOAP 1.2 envelope");

    envelope.header = child(root, ns::soap, "Header");
    if (auto fault = check_header(envelope.header)) return fault;

    auto body = child(root, ns::soap, "Body");
    if (!body) return sender({"ter:Tag"}, "the envelope has no Body");
    // Passes over nodes that are not elements and takes the first element as the request; later
    // ones are not looked at.
    for (auto c = body.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) {
            envelope.operation = c;
            break;
        }
    if (!envelope.operation) return sender({"ter:Tag"}, "the Body holds no request");
    return {};
}

// body_ is a handle into document_, which is why header can later insert in front of it and body
// can return it without a search.
Reply::Reply() {
    auto envelope = document_.append_child("env:Envelope");
    for (auto& [name, uri] : reply_namespaces) envelope.append_attribute(name).set_value(uri);
    body_ = envelope.append_child("env:Body");
}

// Repeated calls return the same Header. It is inserted ahead of body_ because SOAP requires
// Header to come before Body, even if the Body is already filled.
pugi::xml_node Reply::header() {
    auto envelope = document_.document_element();
    auto header = envelope.child("env:Header");
    return header ? header : envelope.insert_child_before("env:Header", body_);
}

std::string Reply::str() const {
    std::ostringstream out;
    // Raw format adds no indentation or line breaks. The library's own declaration is switched off
    // because the next line writes one that names the encoding.
    document_.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return R"(<?xml version="1.0" encoding="UTF-8"?>)" + out.str();
}

std::string fault_envelope(const Fault& fault) {
    Reply reply;
    // SOAP 1.2 says which envelope it takes, or which block it did not
    // understand, in header blocks of the fault.
    if (fault.code == "env:VersionMismatch")
        add_attribute(add(add(reply.header(), "env:Upgrade"), "env:SupportedEnvelope"), "qname", "env:Envelope");
    // The qname attribute needs a prefix bound on the spot: nu is declared on the block itself, so
    // a block Foo is reported as "nu:Foo" whatever prefix the request used.
    if (fault.code == "env:MustUnderstand" && !fault.not_understood_local.empty()) {
        auto block = add(reply.header(), "env:NotUnderstood");
        add_attribute(block, "xmlns:nu", fault.not_understood_ns);
        add_attribute(block, "qname", "nu:" + fault.not_understood_local);
    }
    auto f = reply.body().append_child("env:Fault");
    auto code = f.append_child("env:Code");
    add(code, "env:Value", fault.code);
    // at moves down with each subcode, so they nest instead of standing side by side:
    // {"ter:InvalidArgVal", "ter:NoProfile"} gives Code, in it a Subcode with the first value, and
    // in that a Subcode with the second. List them from general to specific.
    auto at = code;
    for (auto& subcode : fault.subcodes) {
        at = at.append_child("env:Subcode");
        add(at, "env:Value", subcode);
    }
    auto text = add(f.append_child("env:Reason"), "env:Text", fault.reason);
    text.append_attribute("xml:lang").set_value("en");
    if (!fault.detail.empty()) {
        auto detail = add(f.append_child("env:Detail"), fault.detail.c_str());
        for (auto& [name, value] : fault.detail_items) add(detail, name.c_str(), value);
    }
    return reply.str();
}

// A status set on the fault wins. Otherwise env:VersionMismatch and env:MustUnderstand get 500,
// like env:Receiver.
int http_status_of(const Fault& fault) {
    if (fault.http_status) return fault.http_status;
    return fault.code == "env:Sender" ? 400 : 500;
}

std::string xml_safe(std::string_view text) {
    // Keeps tab, newline, carriage return and every byte from 0x20 up;
    // bytes that do not form UTF-8 become '?', as do other control bytes.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') && c != 0x7f ? char(c) : '?';
            ++i;
            continue;
        }
        std::size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        // The length test comes first, so the loop below never reads past the end of a sequence
        // cut short.
        bool valid = length && i + length <= text.size();
        // The lead byte gives the top bits and each following byte six more: for c3 a9, 0xc3 &
        // 0x1f is 3, and (3 << 6) | 0x29 is 0xe9.
        std::uint32_t point = length == 4 ? c & 0x07u : length == 3 ? c & 0x0fu : c & 0x1fu;
        for (std::size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xc0) == 0x80;
            point = (point << 6) | (next & 0x3fu);
        }
        // Rejects points written in more bytes than they need, surrogates, and the two values XML
        // excludes. For example, e0 80 80 decodes to 0, which is below 0x800.
        valid = valid && !(length == 3 && (point < 0x800 || (point >= 0xd800 && point <= 0xdfff) ||
                                           point == 0xfffe || point == 0xffff)) &&
                !(length == 4 && (point < 0x10000 || point > 0x10ffff));
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Only one byte is consumed, so a good character after a broken sequence survives: c3
            // followed by "A" becomes "?A".
            out += '?';
            ++i;
        }
    }
    return out;
}

// Empty text leaves the element without a text child. xml_safe has already replaced any NUL byte,
// so c_str() does not cut the text short; markup characters are escaped by pugixml when it saves.
pugi::xml_node add(pugi::xml_node parent, const char* name, std::string_view text) {
    auto node = parent.append_child(name);
    if (!text.empty()) node.text().set(xml_safe(text).c_str());
    return node;
}

// Returns the node, not the attribute, so that calls can be nested as fault_envelope does.
pugi::xml_node add_attribute(pugi::xml_node node, const char* name, std::string_view value) {
    node.append_attribute(name).set_value(xml_safe(value).c_str());
    return node;
}

void add_attributes(pugi::xml_node node, std::initializer_list<const char*> names, std::string_view value) {
    for (auto name : names) add_attribute(node, name, value);
}

void add_children(pugi::xml_node node, std::initializer_list<const char*> names, std::string_view value) {
    for (auto name : names) add(node, name, value);
}

// Accepts the four spellings of xs:boolean and is case-sensitive, so "TRUE" gives nothing.
std::optional<bool> parse_boolean(std::string_view text) {
    text = trim(text);
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    return std::nullopt;
}

std::optional<double> parse_float(std::string_view text) {
    text = trim(text);
    // XML Schema allows a leading plus sign, but from_chars does not.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                        std::chars_format::general);
    // Comparing end refuses trailing text such as "1.5x". from_chars also reads "inf" and "nan",
    // hence the test for a finite value.
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
    text = trim(text);
    // The shortest forms, such as "P0D", have three characters. A negative duration begins with
    // '-' and so fails here as well.
    if (text.size() < 3 || text.front() != 'P') return std::nullopt;
    text.remove_prefix(1);
    constexpr double day_ms = 86'400'000.0;
    double total = 0;
    bool in_time = false, any = false;
    // Holds the designators still allowed. Each one used is removed along with those before it, so
    // none can repeat or come out of order: in "PT1M30S" the T sets "HMS", M leaves "S", and then
    // S leaves nothing.
    std::string_view units = "D";  // allowed next, in order
    while (!text.empty()) {
        if (text.front() == 'T') {
            if (in_time) return std::nullopt;
            in_time = true;
            // Before the T only "D" is allowed, so an M there, which would mean months, is
            // refused; after it M means minutes.
            units = "HMS";
            text.remove_prefix(1);
            if (text.empty()) return std::nullopt;
            continue;
        }
        std::size_t digits = 0;
        while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
            ++digits;
        // Refuses a designator without a number ("PTS") and a number without a designator ("PT5").
        if (digits == 0 || digits == text.size()) return std::nullopt;
        auto number = text.substr(0, digits);
        char unit = text[digits];
        if (number.front() == '.' || number.back() == '.' || number.find('.') != number.rfind('.'))
            return std::nullopt;
        // Only seconds may carry a fraction: "PT0.5S" passes and "PT0.5M" does not.
        if (number.find('.') != std::string_view::npos && unit != 'S') return std::nullopt;
        auto place = units.find(unit);
        if (place == std::string_view::npos) return std::nullopt;
        units.remove_prefix(place + 1);
        double value = 0;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                            std::chars_format::fixed);
        if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
        double scale = unit == 'D' ? day_ms : unit == 'H' ? 3'600'000.0 : unit == 'M' ? 60'000.0 : 1000.0;
        total += value * scale;
        // Clamped on every pass, so even a product that overflowed to infinity becomes one day and
        // llround gets a value in range. "P2D" gives 86,400,000 ms.
        if (total > day_ms) total = day_ms;
        any = true;
        text.remove_prefix(digits + 1);
    }
    if (!any) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(std::llround(total)));
}

std::string format_duration(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    std::string out = "PT" + std::to_string(ms / 1000);
    // 250 ms first gives ".250", and trimming the zeros makes "PT0.25S". The remainder is not zero
    // here, so the trimming stops at a digit before it reaches the dot.
    if (ms % 1000) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(ms % 1000));
        std::string f = fraction;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "S";
}

namespace {

// The years a date may name: every time ptzd reads lies in them, and their
// nanoseconds fit a 64-bit clock.
constexpr int earliest_year = 1970;
constexpr int latest_year = 2100;

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // comes last. For 1970-01-01 this gives year 1969, era 4, year 369 of the era and day 306,
    // which make 719468 days; subtracting the epoch's own 719468 leaves 0.
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Checks the bounds itself, so it can be called with any offset. Signs are refused, which means
// value is never negative; use it only when the result is true.
bool digits_at(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_date_time(std::string_view text) {
    text = trim(text);
    int year, month, day, hour, minute, second;
    // The fixed part, "YYYY-MM-DDTHH:MM:SS", takes 19 characters. The size test must precede the
    // indexed separators, while digits_at guards its own reads.
    if (!digits_at(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits_at(text, 5, 2, month) ||
        text[7] != '-' || !digits_at(text, 8, 2, day) || text[10] != 'T' || !digits_at(text, 11, 2, hour) ||
        text[13] != ':' || !digits_at(text, 14, 2, minute) || text[16] != ':' ||
        !digits_at(text, 17, 2, second))
        return std::nullopt;
    // Second 60 is let through for leap seconds, and the sum below carries it into the next
    // minute.
    if (year < earliest_year || year > latest_year || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t at = 19;
    long long ms = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t start = ++at;
        // The scale runs 100, 10, 1 and then 0, so digits after the third are read but add
        // nothing: ".1239" gives 123 ms.
        long long scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ms += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    long long offset_minutes = 0;
    if (at < text.size()) {
        bool zulu = text[at] == 'Z' && at + 1 == text.size();
        // An offset must be exactly six characters and end the text, as in "+02:00". The length
        // test also keeps text[at + 3] within bounds.
        if (!zulu && (text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
            int oh, om;
            if (!digits_at(text, at + 1, 2, oh) || !digits_at(text, at + 4, 2, om) || oh > 14 || om > 59)
                return std::nullopt;
            offset_minutes = (text[at] == '+' ? 1LL : -1LL) * (oh * 60LL + om);
        } else if (!zulu) {
            return std::nullopt;
        }
    }
    // Subtracting the offset turns local time into UTC: 12:00 at +02:00 becomes 10:00.
    long long seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
                        hour * 3600LL + minute * 60LL + second - offset_minutes * 60;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(ms));
}

// Whole seconds only, so a fraction is lost. gmtime_r fills the caller's own struct, where gmtime
// would share one buffer between threads.
std::string format_date_time(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace ptzd::onvif
