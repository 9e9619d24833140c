// Reading SOAP requests and the XML Schema values ONVIF carries.
#include <gtest/gtest.h>

#include <string>

#include "onvif/soap.hpp"

namespace ptzd::onvif {
namespace {

// The header and body go in as raw markup, unescaped. They sit inside the Envelope element, so a
// header block passed in can write s:mustUnderstand without declaring the s prefix itself.
std::string envelope(const std::string& body, const std::string& header = "") {
    return R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>)" + header +
           "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// One row of the table below. The text in what is streamed into each failure message, since all
// rows share a single test and the line number alone would not tell which one failed.
struct EnvelopeCase {
    const char* what;
    std::string bytes;
    const char* code;     // "" when accepted
    const char* subcode;  // first subcode, "" for none
};

TEST(ReadEnvelope, RefusesWhatIsNotASoapRequest) {
    // An empty code marks a row that must be accepted. In the entity row &b; stands for four times
    // &a;, so 40 characters would come out of one reference; the row expects a refusal as
    // ter:WellFormed, the same as for the external entity. The oversized row puts request_limit
    // characters inside the markup, so the whole request is longer than the limit by the length of
    // that markup.
    const EnvelopeCase cases[] = {
        {"plain request", envelope(R"(<GetHostname xmlns="http://www.onvif.org/ver10/device/wsdl"/>)"), "", ""},
        {"any prefixes",
         R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Body><d:GetHostname xmlns:d="http://www.onvif.org/ver10/device/wsdl"/></e:Body></e:Envelope>)",
         "", ""},
        {"empty", "", "env:Sender", "ter:WellFormed"},
        {"not xml", "hello", "env:Sender", "ter:WellFormed"},
        {"unclosed", R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>)", "env:Sender",
         "ter:WellFormed"},
        {"entity declaration",
         R"(<!DOCTYPE s [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>)" +
             envelope("<x>&b;</x>"),
         "env:Sender", "ter:WellFormed"},
        {"external entity",
         R"(<!DOCTYPE s [<!ENTITY x SYSTEM "file:///etc/passwd">]>)" + envelope("<x>&x;</x>"), "env:Sender",
         "ter:WellFormed"},
        {"SOAP 1.1",
         R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><x/></s:Body></s:Envelope>)",
         "env:VersionMismatch", ""},
        {"prefix without namespace", "<s:Envelope><s:Body><x/></s:Body></s:Envelope>", "env:Sender",
         "ter:Namespace"},
        {"not an envelope", R"(<GetHostname xmlns="http://www.onvif.org/ver10/device/wsdl"/>)", "env:Sender",
         "ter:Namespace"},
        {"no body", R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"/>)", "env:Sender", "ter:Tag"},
        {"empty body", envelope(""), "env:Sender", "ter:Tag"},
        {"header it must understand",
         envelope("<x/>", R"(<h:Mine xmlns:h="urn:mine" s:mustUnderstand="true"/>)"), "env:MustUnderstand", ""},
        {"header it may ignore", envelope("<x/>", R"(<h:Mine xmlns:h="urn:mine" s:mustUnderstand="false"/>)"),
         "", ""},
        {"security it understands",
         envelope("<x/>",
                  R"(<Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"/>)"),
         "", ""},
        {"oversized", envelope("<x>" + std::string(request_limit, 'a') + "</x>"), "env:Sender",
         "ter:InvalidArgVal"},
    };
    for (auto& c : cases) {
        // A fresh Envelope for each row, so an operation found by an earlier row cannot satisfy
        // the check on this one.
        Envelope parsed;
        auto fault = read_envelope(c.bytes, parsed);
        if (!*c.code) {
            // The streamed part is evaluated only when the expectation fails, which is when a
            // fault exists, so reading its reason here never touches an empty one.
            EXPECT_FALSE(fault) << c.what << ": " << fault->reason;
            EXPECT_TRUE(parsed.operation) << c.what;
            // An accepted row has no fault, and the checks further down dereference it.
            continue;
        }
        // ASSERT rather than EXPECT because the next lines read through the fault. A row that is
        // wrongly accepted therefore ends the whole test, and the rows after it do not run.
        ASSERT_TRUE(fault) << c.what;
        EXPECT_EQ(fault->code, c.code) << c.what;
        // A fault without subcodes compares as "", which is how the VersionMismatch and
        // MustUnderstand rows state it. Only the outermost subcode is compared; the nested ones
        // are covered by the Fault test.
        EXPECT_EQ(fault->subcodes.empty() ? "" : fault->subcodes.front(), c.subcode) << c.what;
    }
}

// The request holds two ProfileToken elements, one bound to the PTZ namespace through q and one in
// no namespace. A lookup by local name alone could confuse them, and the expected value tells them
// apart. It also shows that the blanks around profile3 are stripped.
TEST(ReadEnvelope, MatchesNamespacesNotPrefixes) {
    Envelope parsed;
    ASSERT_FALSE(read_envelope(envelope(R"(<q:Stop xmlns:q="http://www.onvif.org/ver20/ptz/wsdl"><q:ProfileToken> profile3 </q:ProfileToken><ProfileToken>other</ProfileToken></q:Stop>)"),
                               parsed));
    EXPECT_TRUE(is(parsed.operation, ns::ptz, "Stop"));
    // The same local name under another service's namespace must not match, or a request could be
    // taken for an operation of the wrong service.
    EXPECT_FALSE(is(parsed.operation, ns::device, "Stop"));
    EXPECT_EQ(text_of(child(parsed.operation, ns::ptz, "ProfileToken")), "profile3");
    // The prefix is looked up among the namespace declarations in scope at the given element, here
    // the xmlns:q on Stop itself. The local part need not name an element that exists.
    auto qname = resolve_qname(parsed.operation, "q:Anything");
    ASSERT_TRUE(qname);
    EXPECT_EQ(qname->ns, ns::ptz);
    // An undeclared prefix gives an empty result rather than a name with no namespace.
    EXPECT_FALSE(resolve_qname(parsed.operation, "nobody:Anything"));
}

TEST(Fault, IsAWellFormedSoapFault) {
    // The reason carries markup characters and a control byte that XML 1.0 cannot hold. The text
    // is then read back with the same reader that requests go through, so both escaping and
    // replacement are checked by a full round trip.
    auto text = fault_envelope(sender({"ter:InvalidArgVal", "ter:NoProfile"}, "no profile <&>\x01"));
    Envelope parsed;
    ASSERT_FALSE(read_envelope(text, parsed)) << text;
    ASSERT_TRUE(is(parsed.operation, ns::soap, "Fault"));
    auto code = child(parsed.operation, ns::soap, "Code");
    EXPECT_EQ(text_of(child(code, ns::soap, "Value")), "env:Sender");
    // Subcodes nest instead of standing side by side: the second entry of the list sits in a
    // Subcode inside the first one's Subcode, so two steps down lead to ter:NoProfile.
    auto inner = child(child(child(code, ns::soap, "Subcode"), ns::soap, "Subcode"), ns::soap, "Value");
    EXPECT_EQ(text_of(inner), "ter:NoProfile");
    // The markup characters come back unchanged after unescaping, while the byte 0x01 has become a
    // question mark.
    EXPECT_EQ(text_of(child(child(parsed.operation, ns::soap, "Reason"), ns::soap, "Text")), "no profile <&>?");
    // The SOAP 1.2 HTTP binding answers a Sender fault with 400 and the other fault codes with
    // 500.
    EXPECT_EQ(http_status_of(sender({}, "")), 400);
    EXPECT_EQ(http_status_of(receiver({}, "")), 500);
}

// SOAP 1.2: both go out with HTTP 500, and say in a header block of the
// fault what the device takes or did not understand.
TEST(Fault, VersionMismatchAndMustUnderstandSayWhyInTheirHeader) {
    Envelope request;
    auto mismatch = read_envelope(
        R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><x/></s:Body></s:Envelope>)",
        request);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(http_status_of(*mismatch), 500);
    Envelope answer;
    ASSERT_FALSE(read_envelope(fault_envelope(*mismatch), answer));
    auto supported = child(child(answer.header, ns::soap, "Upgrade"), ns::soap, "SupportedEnvelope");
    // The attribute's value is a prefixed name, so it is resolved at the element that carries it.
    // Comparing namespace and local name leaves the writer free to pick any prefix.
    auto qname = resolve_qname(supported, attribute(supported, "qname").value());
    ASSERT_TRUE(qname) << fault_envelope(*mismatch);
    EXPECT_EQ(qname->ns, ns::soap);
    EXPECT_EQ(qname->local, "Envelope");

    Envelope second;
    auto not_understood =
        read_envelope(envelope("<x/>", R"(<h:Mine xmlns:h="urn:mine" s:mustUnderstand="true"/>)"), second);
    ASSERT_TRUE(not_understood);
    EXPECT_EQ(http_status_of(*not_understood), 500);
    Envelope answer2;
    auto text = fault_envelope(*not_understood);
    ASSERT_FALSE(read_envelope(text, answer2)) << text;
    // The urn:mine namespace was declared only in the request. The answer has to declare it again
    // for the prefix in qname to resolve, which the next lines check.
    auto block = child(answer2.header, ns::soap, "NotUnderstood");
    qname = resolve_qname(block, attribute(block, "qname").value());
    ASSERT_TRUE(qname) << text;
    EXPECT_EQ(qname->ns, "urn:mine");
    EXPECT_EQ(qname->local, "Mine");
}

TEST(Values, Duration) {
    using std::chrono::milliseconds;
    // PT1M1.25S is 60000 + 1250 = 61250 ms. P400D gives the same 86400000 ms as P1D, so longer
    // durations are capped at one day and not refused. M counts minutes only after the T; P1M
    // would be a month, which like a year has no fixed length, and both are refused. A fraction is
    // taken on seconds alone and needs a digit before the point.
    const std::pair<const char*, std::optional<milliseconds>> cases[] = {
        {"PT5S", milliseconds(5000)},      {"PT0.5S", milliseconds(500)},  {"PT0.001S", milliseconds(1)},
        {"PT1M", milliseconds(60000)},     {"PT1M1.25S", milliseconds(61250)},
        {"P0DT0H0M2S", milliseconds(2000)}, {" PT1S ", milliseconds(1000)}, {"P1D", milliseconds(86400000)},
        {"P400D", milliseconds(86400000)},  {"PT0S", milliseconds(0)},
        {"", std::nullopt},                {"P", std::nullopt},            {"PT", std::nullopt},
        {"-PT5S", std::nullopt},           {"PT5", std::nullopt},          {"5S", std::nullopt},
        {"P1Y", std::nullopt},             {"P1M", std::nullopt},          {"PT1.5M", std::nullopt},
        {"PT1S1M", std::nullopt},          {"PT.5S", std::nullopt},        {"PT1..5S", std::nullopt},
        {"PTS", std::nullopt},             {"PT1ST", std::nullopt},
    };
    // The comparison is between optionals, so PT0S, a valid zero, stays distinct from a refused
    // text.
    for (auto& [text, expected] : cases) EXPECT_EQ(parse_duration(text), expected) << text;
    EXPECT_EQ(format_duration(milliseconds(5000)), "PT5S");
    EXPECT_EQ(format_duration(milliseconds(250)), "PT0.25S");
    // 10001 ms needs all three decimals, so a formatter that rounded to fewer would fail here.
    EXPECT_EQ(parse_duration(format_duration(milliseconds(10001))), milliseconds(10001));
}

TEST(Values, DateTime) {
    using namespace std::chrono;
    // Builds the expected instants from Unix seconds, with milliseconds added for the row that has
    // a fraction.
    auto at = [](long long s, long long ms = 0) { return system_clock::time_point(seconds(s) + milliseconds(ms)); };
    // 19:44:15+01:00 is one hour ahead of UTC and so equals 18:44:15Z. A time without a zone is
    // read as UTC. The year 2000 is a leap year because it divides by 400, and 4133980799 is the
    // last second before 2101, the upper edge of the accepted range.
    const std::pair<const char*, std::optional<system_clock::time_point>> cases[] = {
        {"1970-01-01T00:00:00Z", at(0)},
        {"2026-12-22T18:44:15Z", at(1797965055)},
        {"2026-12-22T18:44:15.250Z", at(1797965055, 250)},
        {"2026-12-22T19:44:15+01:00", at(1797965055)},
        {"2026-12-22T18:44:15", at(1797965055)},
        {"2000-02-29T00:00:00Z", at(951782400)},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-22 18:44:15Z", std::nullopt},
        {"2026-12-22T18:44:15.Z", std::nullopt},
        {"2026-12-22T18:44:15ZZ", std::nullopt},
        {"2026-12-22T18:44", std::nullopt},
        {"", std::nullopt},
        // Years outside 1970 to 2100, refused before any arithmetic: a
        // nanosecond clock overflows at 2263 and before 1678.
        {"2100-12-31T23:59:59Z", at(4133980799)},
        {"2101-01-01T00:00:00Z", std::nullopt},
        {"2263-01-01T00:00:00Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"1000-01-01T00:00:00Z", std::nullopt},
    };
    for (auto& [text, expected] : cases) EXPECT_EQ(parse_date_time(text), expected) << text;
    EXPECT_EQ(format_date_time(at(1797965055)), "2026-12-22T18:44:15Z");
}

TEST(Values, NumbersAndBooleans) {
    EXPECT_EQ(parse_float("0.5"), 0.5);
    EXPECT_EQ(parse_float("-1"), -1.0);
    // 0.1 has no exact binary form, so this equality holds only if the result keeps double
    // precision.
    EXPECT_EQ(parse_float("+1E-1"), 0.1);
    // INF and NaN are legal in XML Schema but refused here, so callers get finite numbers; 1e999
    // is refused because it overflows a double.
    for (auto bad : {"", "x", "1x", "INF", "NaN", "1e999", "++1", " "}) EXPECT_FALSE(parse_float(bad)) << bad;
    EXPECT_EQ(parse_boolean("true"), true);
    // Compared as an optional holding false, which differs from the empty result that "yes" must
    // give.
    EXPECT_EQ(parse_boolean("0"), false);
    EXPECT_FALSE(parse_boolean("yes"));
}

TEST(Values, XmlSafeKeepsUtf8AndDropsWhatXmlCannotCarry) {
    EXPECT_EQ(xml_safe("Tor \xc3\xa4 \xe2\x82\xac"), "Tor \xc3\xa4 \xe2\x82\xac");
    // The explicit length of 5 keeps the bytes after the embedded NUL, where a plain C string
    // would end. Each replaced byte becomes one question mark, and 0x7f is replaced too.
    EXPECT_EQ(xml_safe(std::string("a\0b\x1f\x7f", 5)), "a?b??");
    // 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the string ends before
    // completing.
    EXPECT_EQ(xml_safe("\xff\xc3"), "??");
    EXPECT_EQ(xml_safe("\xed\xa0\x80"), "???");  // a surrogate
}

}  // namespace
}  // namespace ptzd::onvif
