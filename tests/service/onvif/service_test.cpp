// The SOAP handler against a real controller on a pseudo-terminal: what
// each request answers, what it puts on the line, and who may send it.
#include <gtest/gtest.h>

#include <thread>

#include "http/digest.hpp"
#include "line_fixture.hpp"
#include "onvif/auth.hpp"
#include "onvif/service.hpp"

namespace ptzd::onvif {
namespace {

using namespace std::chrono_literals;
using test::FarEnd;
using Strings = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

const char* const device = R"(xmlns="http://www.onvif.org/ver10/device/wsdl")";
const char* const media = R"(xmlns="http://www.onvif.org/ver10/media/wsdl")";
const char* const ptz = R"(xmlns="http://www.onvif.org/ver20/ptz/wsdl")";
const char* const tt = R"(xmlns="http://www.onvif.org/ver10/schema")";

std::string envelope(const std::string& body, const std::string& header = "") {
    return R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>)" + header +
           "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string op(const char* name, const char* ns, const std::string& inner = "") {
    return "<" + std::string(name) + " " + ns + ">" + inner + "</" + name + ">";
}

std::string profile(int camera) {
    return "<ProfileToken>profile" + std::to_string(camera) + "</ProfileToken>";
}

std::string move(int camera, const std::string& velocity, const std::string& timeout = "") {
    return op("ContinuousMove", ptz,
              profile(camera) + "<Velocity>" + velocity + "</Velocity>" +
                  (timeout.empty() ? "" : "<Timeout>" + timeout + "</Timeout>"));
}

std::string pan_tilt(const char* x, const char* y, const char* space = "") {
    return std::string("<PanTilt x=\"") + x + "\" y=\"" + y + "\"" + space + " " + tt + "/>";
}

std::string zoom(const char* x) {
    return std::string("<Zoom x=\"") + x + "\" " + tt + "/>";
}

// An answer taken apart: status, fault subcodes ("" when none) and the body.
struct Answer {
    int status = 0;
    std::string subcode;  // the innermost subcode of a fault
    std::string body;
    Headers headers;
    Envelope parsed;
};

struct World {
    explicit World(std::vector<UserConfig> users = {}) {
        auto config = test::line_config(far.port(), {3, 7}, state.path());
        config.cameras[0].stream_uri = "rtsp://192.0.2.10/ch1";
        config.cameras[0].home_preset = 1;
        config.cameras[0].name = "Gate";
        std::string error;
        controller = Controller::start(config, error);
        EXPECT_TRUE(controller) << error;
        this->users = std::make_shared<http::Users>(std::move(users));
        service = std::make_unique<Service>(*controller, this->users);
        far.read_all();  // the start-up stops
    }

    Answer send(const std::string& bytes, Headers headers = {}, const std::string& remote = "127.0.0.1") {
        http::Request request;
        request.method = "POST";
        request.path = ptz_path;
        request.remote = remote;
        request.body = bytes;
        request.header = [headers](std::string_view name) -> std::optional<std::string> {
            for (auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
            return std::nullopt;
        };
        auto response = service->handle(request);
        Answer answer;
        answer.status = response.status;
        answer.body = response.body;
        answer.headers = response.headers;
        EXPECT_EQ(response.content_type, "application/soap+xml; charset=utf-8");
        EXPECT_FALSE(read_envelope(response.body, answer.parsed)) << response.body;
        if (is(answer.parsed.operation, ns::soap, "Fault")) {
            auto at = child(answer.parsed.operation, ns::soap, "Code");
            while (auto sub = child(at, ns::soap, "Subcode")) at = sub;
            answer.subcode = text_of(child(at, ns::soap, "Value"));
        }
        return answer;
    }
    Strings frames() { return test::meanings(far.read_all(), {3, 7}); }

    FarEnd far;
    test::ScratchDir state;
    std::unique_ptr<Controller> controller;
    std::shared_ptr<http::Users> users;
    std::unique_ptr<Service> service;
};

TEST(Faults, EachRefusalHasItsFault) {
    World w;
    const struct {
        const char* what;
        std::string body;
        int status;
        const char* subcode;
    } cases[] = {
        {"not XML", "<<<", 400, "ter:WellFormed"},
        {"unknown action", envelope(op("GetDot11Status", device)), 500, "ter:ActionNotSupported"},
        {"action of another namespace", envelope("<GetProfiles xmlns=\"urn:other\"/>"), 500, "ter:ActionNotSupported"},
        {"unknown profile", envelope(move(4, pan_tilt("1", "0"))), 400, "ter:NoProfile"},
        {"profile token with a leading zero", envelope(op("GetStatus", ptz, "<ProfileToken>profile03</ProfileToken>")),
         400, "ter:NoProfile"},
        {"velocity beyond 1", envelope(move(3, pan_tilt("1.5", "0"))), 400, "ter:InvalidVelocity"},
        {"velocity not a number", envelope(move(3, pan_tilt("fast", "0"))), 400, "ter:InvalidArgVal"},
        {"no velocity", envelope(op("ContinuousMove", ptz, profile(3))), 400, "ter:InvalidArgVal"},
        {"another space",
         envelope(move(3, pan_tilt("1", "0", " space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocitySpaceDegrees\""))),
         400, "ter:SpaceNotSupported"},
        {"timeout of 0", envelope(move(3, pan_tilt("1", "0"), "PT0S")), 400, "ter:TimeoutNotSupported"},
        {"timeout not a duration", envelope(move(3, pan_tilt("1", "0"), "5")), 400, "ter:TimeoutNotSupported"},
        {"stop with a bad flag", envelope(op("Stop", ptz, profile(3) + "<PanTilt>yes</PanTilt>")), 400, "ter:InvalidArgVal"},
        {"absolute move", envelope(op("AbsoluteMove", ptz, profile(3))), 400, "ter:SpaceNotSupported"},
        {"relative move", envelope(op("RelativeMove", ptz, profile(3))), 400, "ter:SpaceNotSupported"},
        {"preset never set", envelope(op("GotoPreset", ptz, profile(3) + "<PresetToken>9</PresetToken>")), 400,
         "ter:NoToken"},
        {"preset token 0", envelope(op("GotoPreset", ptz, profile(3) + "<PresetToken>0</PresetToken>")), 400,
         "ter:NoToken"},
        {"preset token 256", envelope(op("RemovePreset", ptz, profile(3) + "<PresetToken>256</PresetToken>")), 400,
         "ter:NoToken"},
        {"preset token not a number", envelope(op("SetPreset", ptz, profile(3) + "<PresetToken>a</PresetToken>")),
         400, "ter:NoToken"},
        {"home without a home preset", envelope(op("GotoHomePosition", ptz, profile(7))), 400, "ter:NoHomePosition"},
        {"set home without a home preset", envelope(op("SetHomePosition", ptz, profile(7))), 400,
         "ter:NoHomePosition"},
        {"unknown node", envelope(op("GetNode", ptz, "<NodeToken>node4</NodeToken>")), 400, "ter:NoEntity"},
        {"unknown configuration",
         envelope(op("GetConfiguration", ptz, "<PTZConfigurationToken>ptz9</PTZConfigurationToken>")), 400,
         "ter:NoConfig"},
        {"no stream address", envelope(op("GetStreamUri", media, profile(7))), 500, "ter:IncompleteConfiguration"},
        {"no snapshot address", envelope(op("GetSnapshotUri", media, profile(3))), 500,
         "ter:IncompleteConfiguration"},
        {"unknown category", envelope(op("GetCapabilities", device, "<Category>Imaging</Category>")), 500,
         "ter:NoSuchService"},
        {"reboot", envelope(op("SystemReboot", device)), 400, "ter:OperationProhibited"},
    };
    for (auto& c : cases) {
        auto answer = w.send(c.body);
        EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.body;
        EXPECT_EQ(answer.subcode, c.subcode) << c.what << "\n" << answer.body;
    }
    EXPECT_EQ(w.frames(), Strings{}) << "a refused request sends nothing";
}

TEST(ContinuousMove, VelocityBecomesDirectionSpeedAndZoom) {
    World w;
    const struct {
        std::string velocity;
        Strings frames;
    } cases[] = {
        {pan_tilt("1", "0"), {"camera 3: right, speed level 7"}},
        {pan_tilt("-0.5", "0"), {"camera 3: left, speed level 2"}},
        {pan_tilt("0.04", "0.3"), {"camera 3: up, speed level 1"}},     // x in the dead zone
        {pan_tilt("0", "-1"), {"camera 3: down, speed level 7"}},
        {pan_tilt("0.5", "0.9"), {"camera 3: up-right, speed level 6"}},  // speed from the larger
        {pan_tilt("-0.2", "-0.2"), {"camera 3: down-left, speed level 1"}},
        {pan_tilt("0", "0"), {"camera 3: stop"}},                         // it was moving
        {pan_tilt("0.01", "-0.01"), {}},                                  // at rest and nothing moves
        {zoom("0.5"), {"camera 3: zoom in"}},
        {zoom("0"), {"camera 3: stop"}},
        {zoom("-1"), {"camera 3: zoom out"}},
        // The camera's one stop ends movement and lens alike: it goes first,
        // then what the request keeps running starts again.
        {pan_tilt("1", "0") + zoom("0"), {"camera 3: stop", "camera 3: right, speed level 7"}},
        {pan_tilt("0", "0") + zoom("0"), {"camera 3: stop"}},
        {zoom("1"), {"camera 3: zoom in"}},
        {pan_tilt("0.5", "0") + zoom("1"), {"camera 3: right, speed level 2"}},  // the zoom renewed
        {pan_tilt("0", "0"), {"camera 3: stop"}},
        {zoom("0"), {}},  // that stop ended the zoom too
    };
    for (auto& c : cases) {
        auto answer = w.send(envelope(move(3, c.velocity, "PT10S")));
        EXPECT_EQ(answer.status, 200) << c.velocity << "\n" << answer.body;
        EXPECT_TRUE(is(answer.parsed.operation, ns::ptz, "ContinuousMoveResponse"));
        EXPECT_EQ(w.frames(), c.frames) << c.velocity;
    }
}

TEST(ContinuousMove, TheTimeoutIsALeaseThatEndsInAStop) {
    World w;
    using clock = std::chrono::steady_clock;
    ASSERT_EQ(w.send(envelope(move(3, pan_tilt("1", "0"), "PT1S"))).status, 200);
    EXPECT_EQ(test::meanings(w.far.read(3), {3}), Strings{"camera 3: right, speed level 7"});
    // Half way, the same request renews its lease and sends nothing; the
    // stop comes a Timeout after the renewal.
    std::this_thread::sleep_for(500ms);
    auto renewed = clock::now();
    ASSERT_EQ(w.send(envelope(move(3, pan_tilt("1", "0"), "PT1S"))).status, 200);
    EXPECT_EQ(test::meanings(w.far.read(3, 3s), {3}), Strings{"camera 3: stop"});
    EXPECT_GE(clock::now() - renewed, 950ms);

    // Pan and zoom with one Timeout: one stop ends both.
    ASSERT_EQ(w.send(envelope(move(3, pan_tilt("0", "1") + zoom("-1"), "PT0.5S"))).status, 200);
    EXPECT_EQ(test::meanings(w.far.read(6), {3}), (Strings{"camera 3: up, speed level 7", "camera 3: zoom out"}));
    auto status = w.send(envelope(op("GetStatus", ptz, profile(3))));
    EXPECT_NE(status.body.find("<tt:PanTilt>MOVING</tt:PanTilt><tt:Zoom>MOVING</tt:Zoom>"), std::string::npos)
        << status.body;
    EXPECT_EQ(test::meanings(w.far.read(3, 3s), {3}), Strings{"camera 3: stop"});
    EXPECT_EQ(w.frames(), Strings{});
    status = w.send(envelope(op("GetStatus", ptz, profile(3))));
    EXPECT_NE(status.body.find("<tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>IDLE</tt:Zoom>"), std::string::npos)
        << status.body;
}

TEST(ContinuousMove, WithoutATimeoutTheConfiguredOneApplies) {
    World w;
    auto options = w.send(envelope(op("GetConfigurationOptions", ptz, "<ConfigurationToken>ptz3</ConfigurationToken>")));
    EXPECT_NE(options.body.find("<tt:PTZTimeout><tt:Min>PT0.001S</tt:Min><tt:Max>PT10S</tt:Max></tt:PTZTimeout>"),
              std::string::npos)
        << options.body;
    auto configuration = w.send(envelope(op("GetConfiguration", ptz, "<PTZConfigurationToken>ptz3</PTZConfigurationToken>")));
    EXPECT_NE(configuration.body.find("<tt:DefaultPTZTimeout>PT5S</tt:DefaultPTZTimeout>"), std::string::npos);
    ASSERT_EQ(w.send(envelope(move(3, pan_tilt("0", "1")))).status, 200);
    EXPECT_EQ(test::meanings(w.far.read(3), {3}), Strings{"camera 3: up, speed level 7"});
    EXPECT_EQ(w.far.read(3, 4s), test::Bytes{}) << "stopped before the default 5 s";
    EXPECT_EQ(test::meanings(w.far.read(3, 2s), {3}), Strings{"camera 3: stop"});
}

TEST(Stop, StopsWhatItIsAskedToWhateverThePtzdBelieves) {
    World w;
    const struct {
        std::string flags;
        Strings frames;
    } cases[] = {
        {"", {"camera 7: stop", "camera 7: stop"}},
        {"<PanTilt>true</PanTilt><Zoom>false</Zoom>", {"camera 7: stop"}},
        {"<Zoom>1</Zoom>", {"camera 7: stop", "camera 7: stop"}},
        {"<PanTilt>false</PanTilt><Zoom>false</Zoom>", {}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(w.send(envelope(op("Stop", ptz, profile(7) + c.flags))).status, 200) << c.flags;
        EXPECT_EQ(w.frames(), c.frames) << c.flags;
    }
}

TEST(Presets, SetGoListRemove) {
    World w;
    auto set = [&](const std::string& inner) { return w.send(envelope(op("SetPreset", ptz, profile(3) + inner))); };
    // The first free number; 1 is camera 3's home preset.
    auto first = set("<PresetName>Gate</PresetName>");
    EXPECT_NE(first.body.find("<tptz:PresetToken>2</tptz:PresetToken>"), std::string::npos) << first.body;
    auto second = set("");
    EXPECT_NE(second.body.find("<tptz:PresetToken>3</tptz:PresetToken>"), std::string::npos) << second.body;
    EXPECT_EQ(set("<PresetToken>2</PresetToken><PresetName>Gate west</PresetName>").status, 200);
    EXPECT_EQ(w.frames(), (Strings{"camera 3: store preset 2 (1 of 2)", "camera 3: store preset 2 (2 of 2)",
                                   "camera 3: store preset 3 (1 of 2)", "camera 3: store preset 3 (2 of 2)",
                                   "camera 3: store preset 2 (1 of 2)", "camera 3: store preset 2 (2 of 2)"}));
    auto list = w.send(envelope(op("GetPresets", ptz, profile(3))));
    EXPECT_NE(list.body.find(R"(<tptz:Preset token="2"><tt:Name>Gate west</tt:Name></tptz:Preset>)"
                             R"(<tptz:Preset token="3"><tt:Name>Preset 3</tt:Name></tptz:Preset>)"),
              std::string::npos)
        << list.body;
    EXPECT_EQ(w.send(envelope(op("GotoPreset", ptz, profile(3) + "<PresetToken>3</PresetToken>"))).status, 200);
    EXPECT_EQ(w.send(envelope(op("GotoHomePosition", ptz, profile(3)))).status, 200);
    EXPECT_EQ(w.frames(), (Strings{"camera 3: go to preset 3", "camera 3: go to preset 1"}));
    EXPECT_EQ(w.send(envelope(op("RemovePreset", ptz, profile(3) + "<PresetToken>3</PresetToken>"))).status, 200);
    EXPECT_EQ(w.send(envelope(op("GotoPreset", ptz, profile(3) + "<PresetToken>3</PresetToken>"))).subcode,
              "ter:NoToken");
    EXPECT_EQ(set(std::string("<PresetName>") + std::string(65, 'x') + "</PresetName>").subcode,
              "ter:InvalidPresetName");
    // Not while the camera moves.
    ASSERT_EQ(w.send(envelope(move(3, pan_tilt("1", "0")))).status, 200);
    EXPECT_EQ(set("").subcode, "ter:MovingPTZ");
}

TEST(Answers, ProfilesAndAddressesClientsLookFor) {
    World w;
    Headers host{{"Host", "192.0.2.1:8080"}};
    auto services = w.send(envelope(op("GetServices", device, "<IncludeCapability>true</IncludeCapability>")), host);
    for (auto path : {"/onvif/device_service", "/onvif/media_service", "/onvif/ptz_service"})
        EXPECT_NE(services.body.find(std::string("<tds:XAddr>http://192.0.2.1:8080") + path), std::string::npos)
            << services.body;
    EXPECT_NE(services.body.find(R"(UsernameToken="true")"), std::string::npos);
    auto odd_host = w.send(envelope(op("GetCapabilities", device)), {{"Host", "evil\"><x/>"}});
    EXPECT_NE(odd_host.body.find("<tt:XAddr>http://127.0.0.1/onvif/device_service"), std::string::npos)
        << odd_host.body;
    auto profiles = w.send(envelope(op("GetProfiles", media)));
    EXPECT_NE(profiles.body.find(R"(<trt:Profiles token="profile3" fixed="true"><tt:Name>Gate</tt:Name>)"),
              std::string::npos)
        << profiles.body;
    EXPECT_NE(profiles.body.find(R"(<tt:PTZConfiguration token="ptz7">)"), std::string::npos);
    auto uri = w.send(envelope(op("GetStreamUri", media, profile(3))));
    EXPECT_NE(uri.body.find("<tt:Uri>rtsp://192.0.2.10/ch1</tt:Uri>"), std::string::npos) << uri.body;
    auto information = w.send(envelope(op("GetDeviceInformation", device)));
    EXPECT_NE(information.body.find("<tds:Manufacturer>P/T/Z Module</tds:Manufacturer><tds:Model>DORVA</tds:Model>"
                                    "<tds:FirmwareVersion>1.00</tds:FirmwareVersion>"),
              std::string::npos)
        << information.body;
    auto scopes = w.send(envelope(op("GetScopes", device)));
    for (auto scope : {"onvif://www.onvif.org/type/ptz", "onvif://www.onvif.org/type/video_encoder",
                       "onvif://www.onvif.org/hardware/ptzd"})
        EXPECT_NE(scopes.body.find(scope), std::string::npos) << scopes.body;
}

// A UsernameToken header as a client builds it.
std::string token_header(const std::string& user, const std::string& password, const std::string& nonce,
                         const std::string& created) {
    auto digest = base64_encode(sha1(nonce + created + password));
    return R"(<Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"><UsernameToken><Username>)" +
           user +
           R"(</Username><Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">)" +
           digest + "</Password><Nonce>" + base64_encode(nonce) +
           R"(</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">)" +
           created + "</Created></UsernameToken></Security>";
}

// The same header claiming its password is in plain text.
std::string plain_text(std::string header) {
    auto at = header.find("#PasswordDigest");
    return header.replace(at, std::string_view("#PasswordDigest").size(), "#PasswordText");
}

std::string now_text(std::chrono::seconds shift = 0s) {
    return format_date_time(std::chrono::system_clock::now() + shift);
}

TEST(Authentication, UsersNeedATokenOrDigestOutsideThePreAuthenticationOperations) {
    World w(std::vector<UserConfig>{{"operator", "change me"}});
    auto profiles = envelope(op("GetProfiles", media));
    // Open before authentication.
    for (auto open : {op("GetSystemDateAndTime", device), op("GetCapabilities", device),
                      op("GetServices", device, "<IncludeCapability>false</IncludeCapability>"),
                      op("GetServiceCapabilities", ptz), op("GetWsdlUrl", device)})
        EXPECT_EQ(w.send(envelope(open)).status, 200) << open;
    // Nothing at all: the client is taken to want HTTP Digest.
    auto bare = w.send(profiles);
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(bare.subcode, "ter:NotAuthorized");
    ASSERT_FALSE(bare.headers.empty());
    EXPECT_EQ(bare.headers.front().first, "WWW-Authenticate");

    auto good = token_header("operator", "change me", "nonce-1", now_text());
    EXPECT_EQ(w.send(envelope(op("GetProfiles", media), good)).status, 200);
    const struct {
        const char* what;
        std::string header;
        const char* remote;  // each its own, so one's slow-down does not hold up the next
    } refused[] = {
        {"the same token again", good, "127.0.0.2"},
        {"a wrong password", token_header("operator", "change it", "nonce-2", now_text()), "127.0.0.3"},
        {"an unknown user", token_header("intruder", "change me", "nonce-3", now_text()), "127.0.0.4"},
        {"created 6 minutes ago", token_header("operator", "change me", "nonce-4", now_text(-360s)), "127.0.0.5"},
        {"created 6 minutes ahead", token_header("operator", "change me", "nonce-5", now_text(360s)), "127.0.0.6"},
        {"a plain text password", plain_text(token_header("operator", "change me", "nonce-6", now_text())),
         "127.0.0.7"},
    };
    for (auto& r : refused) {
        auto answer = w.send(envelope(op("GetProfiles", media), r.header), {}, r.remote);
        EXPECT_EQ(answer.status, 400) << r.what;
        EXPECT_EQ(answer.subcode, "ter:NotAuthorized") << r.what;
    }
    EXPECT_EQ(w.send(envelope(op("GetProfiles", media), token_header("operator", "change me", "nonce-7", now_text(-200s))))
                  .status,
              200)
        << "within the window";
}

TEST(Authentication, HttpDigest) {
    World w(std::vector<UserConfig>{{"operator", "change me"}});
    auto body = envelope(op("GetUsers", device));
    auto challenge = w.send(body);
    ASSERT_EQ(challenge.status, 401);
    std::string md5;
    for (auto& [name, value] : challenge.headers)
        if (value.find("MD5") != std::string::npos) md5 = value;
    auto fields = http::Digest::parse(md5);
    ASSERT_TRUE(fields) << md5;
    auto authorization = [&](const char* password) {
        auto response = http::Digest::response("MD5", "operator", (*fields)["realm"], password, "POST", ptz_path,
                                               (*fields)["nonce"], "00000001", "abc");
        return "Digest username=\"operator\", realm=\"" + (*fields)["realm"] + "\", nonce=\"" + (*fields)["nonce"] +
               "\", uri=\"" + ptz_path + "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"abc\", response=\"" +
               response + "\"";
    };
    auto wrong = w.send(body, {{"Authorization", authorization("change it")}}, "127.0.0.9");
    EXPECT_EQ(wrong.status, 401);
    auto right = w.send(body, {{"Authorization", authorization("change me")}});
    EXPECT_EQ(right.status, 200) << right.body;
    EXPECT_NE(right.body.find("<tt:Username>operator</tt:Username>"), std::string::npos);
    EXPECT_EQ(right.body.find("change me"), std::string::npos);
}

}  // namespace
}  // namespace ptzd::onvif
