// The SOAP handler against a real controller on a pseudo-terminal: what
// each request answers, what it puts on the line, and who may send it.
#include <gtest/gtest.h>

#include <sys/timex.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "http/digest.hpp"
#include "line_fixture.hpp"
#include "onvif/auth.hpp"
#include "onvif/events.hpp"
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

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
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
    explicit World(std::vector<UserConfig> users = {}, const std::function<void(Config&)>& tweak = {}) {
        auto config = test::line_config(far.port(), {3, 7}, state.path());
        config.cameras[0].stream_uri = "rtsp://192.0.2.10/ch1";
        config.cameras[0].home_preset = 1;
        config.cameras[0].name = "Gate";
        config.http.listeners.front().address = "192.0.2.1:8080";
        if (tweak) tweak(config);
        std::string error;
        controller = Controller::start(config, error);
        EXPECT_TRUE(controller) << error;
        this->users = std::make_shared<http::Users>(std::move(users));
        service = std::make_unique<Service>(*controller, this->users);
        far.read_all();  // the start-up stops
    }

    Answer send(const std::string& bytes, Headers headers = {}, const std::string& remote = "127.0.0.1",
                const std::string& path = ptz_path) {
        http::Request request;
        request.method = "POST";
        request.path = path;
        request.remote = remote;
        request.body = bytes;
        request.header = [headers](std::string_view name) -> std::optional<std::string> {
            for (auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
            return std::nullopt;
        };
        auto response = service->handle(request);
        keep(response);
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

    // Each answer that is not a fault, left in $ONVIF_ANSWERS for the
    // schema check that runs after the suite (onvif.schemas).
    static void keep(const http::Response& response) {
        static int kept = 0;
        const char* folder = std::getenv("ONVIF_ANSWERS");
        if (!folder || response.status != 200) return;
        auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        auto path = std::string(folder) + "/" + test->test_suite_name() + "." + test->name() + "." +
                    std::to_string(++kept) + ".xml";
        std::ofstream(path) << response.body;
    }
    Answer send_to(const std::string& path, const std::string& bytes) { return send(bytes, {}, "127.0.0.1", path); }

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
        {"nested too deep", envelope(op("GetNodes", ptz, repeat("<a>", 40) + repeat("</a>", 40))), 400,
         "ter:InvalidArgVal"},
        {"no snapshot address", envelope(op("GetSnapshotUri", media, profile(3))), 500,
         "ter:IncompleteConfiguration"},
        {"unknown category", envelope(op("GetCapabilities", device, "<Category>Imaging</Category>")), 500,
         "ter:NoSuchService"},
        {"reboot", envelope(op("SystemReboot", device)), 400, "ter:OperationProhibited"},
        {"unknown encoder configuration",
         envelope(op("GetVideoEncoderConfiguration", media, "<ConfigurationToken>encoder4</ConfigurationToken>")), 400,
         "ter:NoConfig"},
        {"unknown source configuration",
         envelope(op("GetVideoSourceConfiguration", media, "<ConfigurationToken>encoder3</ConfigurationToken>")), 400,
         "ter:NoConfig"},
        {"compatible configurations of no profile", envelope(op("GetCompatibleConfigurations", ptz, profile(4))), 400,
         "ter:NoProfile"},
        {"SOAP 1.1 (and its Upgrade header block)",
         R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><GetProfiles/></s:Body></s:Envelope>)",
         500, "env:VersionMismatch"},
        {"header it must understand",
         envelope(op("GetProfiles", media), R"(<h:Mine xmlns:h="urn:mine" s:mustUnderstand="true"/>)"), 500,
         "env:MustUnderstand"},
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
        {pan_tilt("-0.5", "0.2"), {"camera 3: left, speed level 2"}},  // a little off its axis: still a pan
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

// The nearest of the eight directions by angle: sectors of 45° centred on
// each axis and diagonal, their edges at 22.5° on either side.
TEST(ContinuousMove, DirectionIsTheNearestOfEightByAngle) {
    World w;
    const struct {
        const char* x;
        const char* y;
        const char* direction;
    } cases[] = {
        {"1", "0", "right"},        {"1", "0.4", "right"},      // 21.8°
        {"1", "0.42", "up-right"},  // 22.8°
        {"0.5", "0.5", "up-right"}, {"0.4", "1", "up"},         // 68.2°
        {"0.42", "1", "up-right"},  // 67.2°
        {"0", "1", "up"},           {"-0.4", "1", "up"},        {"-0.5", "0.5", "up-left"},
        {"-1", "0.4", "left"},      {"-1", "-0.4", "left"},     {"-0.5", "-0.5", "down-left"},
        {"-0.4", "-1", "down"},     {"0.4", "-1", "down"},      {"0.5", "-0.5", "down-right"},
        {"1", "-0.4", "right"},     {"1", "-0.42", "down-right"},
        {"-1", "0", "left"},        {"0", "-1", "down"},
    };
    for (auto& c : cases) {
        ASSERT_EQ(w.send(envelope(move(3, pan_tilt(c.x, c.y), "PT10S"))).status, 200);
        auto frames = w.frames();
        ASSERT_FALSE(frames.empty()) << c.x << "," << c.y;
        EXPECT_EQ(frames.front().substr(0, frames.front().find(',')), std::string("camera 3: ") + c.direction)
            << c.x << "," << c.y;
        ASSERT_EQ(w.send(envelope(op("Stop", ptz, profile(3)))).status, 200);
        w.frames();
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
    // A name another preset of the camera has, new or renamed; its own name
    // again is fine.
    EXPECT_EQ(set("<PresetName>Gate west</PresetName>").subcode, "ter:PresetExist");
    EXPECT_EQ(set("<PresetToken>2</PresetToken><PresetName>Gate west</PresetName>").status, 200);
    set("<PresetName>Yard</PresetName>");
    EXPECT_EQ(set("<PresetToken>2</PresetToken><PresetName>Yard</PresetName>").subcode, "ter:PresetExist");
    w.frames();
    // Not while the camera moves.
    ASSERT_EQ(w.send(envelope(move(3, pan_tilt("1", "0")))).status, 200);
    EXPECT_EQ(set("").subcode, "ter:MovingPTZ");
}

// A recorder that reads the presets once, on a fresh box, can recall the
// home: the configured home_preset is listed before anything is stored.
TEST(Presets, TheHomePresetIsListedFromTheStart) {
    World w;
    const std::string home = R"(<tptz:Preset token="1"><tt:Name>Home</tt:Name></tptz:Preset>)";
    auto list = w.send(envelope(op("GetPresets", ptz, profile(3))));
    EXPECT_NE(list.body.find("<tptz:GetPresetsResponse>" + home + "</tptz:GetPresetsResponse>"), std::string::npos)
        << list.body;
    EXPECT_EQ(w.send(envelope(op("GotoPreset", ptz, profile(3) + "<PresetToken>1</PresetToken>"))).status, 200);
    EXPECT_EQ(w.frames(), Strings{"camera 3: go to preset 1"});
    EXPECT_EQ(w.send(envelope(op("GetPresets", ptz, profile(7)))).body.find("<tptz:Preset "), std::string::npos)
        << "camera 7 has no home_preset";
    // Stored, it is listed once, under its own name.
    ASSERT_EQ(w.send(envelope(op("SetHomePosition", ptz, profile(3)))).status, 200);
    ASSERT_EQ(w.send(envelope(op("SetPreset", ptz, profile(3) + "<PresetToken>1</PresetToken><PresetName>Drive</PresetName>"))).status, 200);
    list = w.send(envelope(op("GetPresets", ptz, profile(3))));
    EXPECT_NE(list.body.find(R"(<tptz:GetPresetsResponse><tptz:Preset token="1"><tt:Name>Drive</tt:Name></tptz:Preset></tptz:GetPresetsResponse>)"),
              std::string::npos)
        << list.body;
}

TEST(Answers, ProfilesAndAddressesClientsLookFor) {
    World w;
    // Every address comes from where ptzd listens, whatever Host the client sent.
    Headers host{{"Host", "rebound.example:8080"}};
    auto services = w.send(envelope(op("GetServices", device, "<IncludeCapability>true</IncludeCapability>")), host);
    EXPECT_EQ(services.body.find("rebound.example"), std::string::npos) << services.body;
    for (auto path : {"/onvif/device_service", "/onvif/media_service", "/onvif/ptz_service"})
        EXPECT_NE(services.body.find(std::string("<tds:XAddr>http://192.0.2.1:8080") + path), std::string::npos)
            << services.body;
    EXPECT_NE(services.body.find(R"(UsernameToken="true")"), std::string::npos);
    auto odd_host = w.send(envelope(op("GetCapabilities", device)), {{"Host", "evil\"><x/>"}});
    EXPECT_NE(odd_host.body.find("<tt:XAddr>http://192.0.2.1:8080/onvif/device_service"), std::string::npos)
        << odd_host.body;
    auto profiles = w.send(envelope(op("GetProfiles", media)));
    EXPECT_NE(profiles.body.find(R"(<trt:Profiles token="profile3" fixed="true"><tt:Name>Gate</tt:Name>)"),
              std::string::npos)
        << profiles.body;
    EXPECT_NE(profiles.body.find(R"(<tt:PTZConfiguration token="ptz7">)"), std::string::npos);
    auto uri = w.send(envelope(op("GetStreamUri", media, profile(3))));
    EXPECT_NE(uri.body.find("<tt:Uri>rtsp://192.0.2.10/ch1</tt:Uri>"), std::string::npos) << uri.body;
    auto information = w.send(envelope(op("GetDeviceInformation", device)));
    // No maker's name is made up; the model is the module's description.
    EXPECT_NE(information.body.find("<tds:Manufacturer>Generic</tds:Manufacturer><tds:Model>P/T/Z Module</tds:Model>"
                                    "<tds:FirmwareVersion>1.00</tds:FirmwareVersion>"),
              std::string::npos)
        << information.body;
    auto nodes = w.send(envelope(op("GetNodes", ptz)));
    EXPECT_NE(nodes.body.find(R"(<tptz:PTZNode token="node3" FixedHomePosition="false" GeoMove="false"><tt:Name>Gate</tt:Name>)"),
              std::string::npos)
        << nodes.body;
    auto scopes = w.send(envelope(op("GetScopes", device)));
    for (auto scope : {"onvif://www.onvif.org/type/ptz", "onvif://www.onvif.org/type/video_encoder",
                       "onvif://www.onvif.org/hardware/ptzd"})
        EXPECT_NE(scopes.body.find(scope), std::string::npos) << scopes.body;
}

TEST(Answers, ManufacturerAndModelFromTheConfiguration) {
    World w({}, [](Config& c) {
        c.onvif.manufacturer = "Acme";
        c.onvif.model = "Dome 9";
    });
    auto information = w.send(envelope(op("GetDeviceInformation", device)));
    EXPECT_NE(information.body.find("<tds:Manufacturer>Acme</tds:Manufacturer><tds:Model>Dome 9</tds:Model>"),
              std::string::npos)
        << information.body;
}

// A recorder picks its port from here: every listener's, HTTP and HTTPS
// apart, each port once.
TEST(Answers, NetworkProtocolsNameEveryListenersPort) {
    const auto protocols = [](const std::function<void(Config&)>& tweak) {
        World w({}, tweak);
        auto answer = w.send(envelope(op("GetNetworkProtocols", device)));
        const auto open = answer.body.find("<tds:NetworkProtocols>");
        const auto close = answer.body.rfind("</tds:NetworkProtocols>");
        EXPECT_NE(open, std::string::npos) << answer.body;
        return open == std::string::npos ? answer.body : answer.body.substr(open, close - open);
    };
    const std::string plain = protocols({});
    EXPECT_EQ(plain,
              "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>8080</tt:Port>"
              "</tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>HTTPS</tt:Name><tt:Enabled>false</tt:Enabled>"
              "<tt:Port>443</tt:Port>");
    const std::string several = protocols([](Config& c) {
        ListenerConfig secure;
        secure.address = "192.0.2.1:8443";
        secure.tls_certificate = "/etc/ptzd/cert.pem";
        secure.tls_key = "/etc/ptzd/key.pem";
        ListenerConfig loopback;
        loopback.address = "[::1]:8081";
        ListenerConfig again;
        again.address = "127.0.0.1:8080";
        c.http.listeners.insert(c.http.listeners.end(), {secure, loopback, again});
    });
    EXPECT_EQ(several,
              "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>8080</tt:Port>"
              "<tt:Port>8081</tt:Port></tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>HTTPS</tt:Name>"
              "<tt:Enabled>true</tt:Enabled><tt:Port>8443</tt:Port>");
}

// What recorders read while adding a camera: each answered, with the part
// they look for.
TEST(Answers, ReadCallsRecordersMake) {
    World w({}, [](Config& c) {
        c.cameras[0].framerate = 15;
        c.cameras[0].encoding_interval = 2;
        c.cameras[0].bitrate_kbps = 2048;
        c.cameras[0].gov_length = 30;
        c.cameras[0].h264_profile = "High";
    });
    const std::string camera3_rate = "<tt:RateControl><tt:FrameRateLimit>15</tt:FrameRateLimit>"
                                     "<tt:EncodingInterval>2</tt:EncodingInterval><tt:BitrateLimit>2048</tt:BitrateLimit>"
                                     "</tt:RateControl><tt:H264><tt:GovLength>30</tt:GovLength>"
                                     "<tt:H264Profile>High</tt:H264Profile></tt:H264>";
    const std::string nominal_rate = "<tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit>"
                                     "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit>"
                                     "</tt:RateControl><tt:H264><tt:GovLength>50</tt:GovLength>"
                                     "<tt:H264Profile>Main</tt:H264Profile></tt:H264>";
    const struct {
        std::string request;
        std::vector<std::string> found;
    } cases[] = {
        {op("GetProfiles", media), {camera3_rate, nominal_rate}},
        {op("GetVideoEncoderConfigurations", media),
         {R"(<trt:Configurations token="encoder3">)", R"(<trt:Configurations token="encoder7">)", camera3_rate}},
        {op("GetVideoEncoderConfiguration", media, "<ConfigurationToken>encoder7</ConfigurationToken>"),
         {R"(<trt:Configuration token="encoder7"><tt:Name>Camera 7</tt:Name>)", nominal_rate}},
        {op("GetCompatibleVideoEncoderConfigurations", media, profile(3)),
         {R"(<trt:Configurations token="encoder3">)", camera3_rate}},
        {op("GetVideoEncoderConfigurationOptions", media, "<ConfigurationToken>encoder3</ConfigurationToken>"),
         {"<tt:GovLengthRange><tt:Min>30</tt:Min><tt:Max>30</tt:Max></tt:GovLengthRange>",
          "<tt:FrameRateRange><tt:Min>15</tt:Min><tt:Max>15</tt:Max></tt:FrameRateRange>",
          "<tt:H264ProfilesSupported>High</tt:H264ProfilesSupported>"}},
        {op("GetVideoEncoderConfigurationOptions", media, profile(7)),
         {"<tt:FrameRateRange><tt:Min>25</tt:Min><tt:Max>25</tt:Max></tt:FrameRateRange>"}},
        {op("GetVideoSourceConfigurations", media),
         {R"(<trt:Configurations token="videosource3"><tt:Name>Gate</tt:Name><tt:UseCount>1</tt:UseCount><tt:SourceToken>source3</tt:SourceToken>)"}},
        {op("GetVideoSourceConfiguration", media, "<ConfigurationToken>videosource7</ConfigurationToken>"),
         {R"(<trt:Configuration token="videosource7">)"}},
        {op("GetVideoSources", media), {R"(<trt:VideoSources token="source3"><tt:Framerate>15</tt:Framerate>)"}},
        {op("GetCompatibleConfigurations", ptz, profile(7)), {R"(<tptz:PTZConfiguration token="ptz7">)"}},
        {op("GetNetworkProtocols", device),
         {"<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>8080</tt:Port>"}},
        {op("GetDNS", device), {"<tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP>"}},
        {op("GetNTP", device), {"<tds:NTPInformation><tt:FromDHCP>false</tt:FromDHCP></tds:NTPInformation>"}},
        {op("GetNetworkDefaultGateway", device), {"<tds:NetworkGateway"}},
        {op("GetDiscoveryMode", device), {"<tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode>"}},
        {op("GetZeroConfiguration", device), {"<tt:Enabled>false</tt:Enabled></tds:ZeroConfiguration>"}},
        {op("GetEndpointReference", device), {"<tds:GUID>urn:uuid:"}},
        {op("GetRelayOutputs", device), {"<tds:GetRelayOutputsResponse/>"}},
        {op("GetHostname", device), {"<tds:HostnameInformation>"}},
    };
    for (auto& c : cases) {
        auto answer = w.send(envelope(c.request));
        EXPECT_EQ(answer.status, 200) << c.request << "\n" << answer.body;
        for (auto& part : c.found) EXPECT_NE(answer.body.find(part), std::string::npos) << part << "\n" << answer.body;
    }
}

// Asked through GetSystemDateAndTime, a client that sees Manual tries to
// set the clock; it is NTP whenever the kernel says the clock is kept.
TEST(Answers, TheClockIsNtpWhenTheKernelSaysItIsSynchronised) {
    World w;
    timex state{};
    int result = adjtimex(&state);
    bool synchronised = result >= 0 && result != TIME_ERROR && !(state.status & STA_UNSYNC);
    auto answer = w.send(envelope(op("GetSystemDateAndTime", device)));
    EXPECT_NE(answer.body.find(std::string("<tt:DateTimeType>") + (synchronised ? "NTP" : "Manual")),
              std::string::npos)
        << answer.body;
}

// What a recorder may read but not change: refused, nothing changed.
TEST(Faults, WriteCallsAreProhibited) {
    World w;
    const std::pair<const char*, const char*> calls[] = {
        {"SetSystemDateAndTime", device}, {"SetHostname", device},     {"SetDNS", device},
        {"SetNTP", device},               {"SetNetworkInterfaces", device}, {"SetNetworkProtocols", device},
        {"SetNetworkDefaultGateway", device}, {"SetDiscoveryMode", device}, {"SetZeroConfiguration", device},
        {"SetScopes", device},            {"AddScopes", device},       {"RemoveScopes", device},
        {"CreateUsers", device},          {"DeleteUsers", device},     {"SetUser", device},
        {"SetRelayOutputState", device},  {"SetRelayOutputSettings", device}, {"SetSystemFactoryDefault", device},
        {"SetVideoEncoderConfiguration", media}, {"SetVideoSourceConfiguration", media},
        {"CreateProfile", media},         {"DeleteProfile", media},    {"SetConfiguration", ptz},
    };
    for (auto& [name, ns] : calls) {
        auto answer = w.send(envelope(op(name, ns)));
        EXPECT_EQ(answer.status, 400) << name;
        EXPECT_EQ(answer.subcode, "ter:OperationProhibited") << name << "\n" << answer.body;
    }
    EXPECT_EQ(w.frames(), Strings{});
}

TEST(Media, StreamUriForTheTransportAskedFor) {
    World w({}, [](Config& c) {
        c.cameras[0].stream_uri_udp = "rtsp://192.0.2.10/ch1?udp";
        c.cameras[0].stream_uri_http = "http://192.0.2.10/ch1";
    });
    auto uri = [&](int camera, const char* protocol) {
        auto request = op("GetStreamUri", media,
                          std::string("<StreamSetup><Stream ") + tt + ">RTP-Unicast</Stream><Transport " + tt +
                              "><Protocol>" + protocol + "</Protocol></Transport></StreamSetup>" + profile(camera));
        auto answer = w.send(envelope(request));
        auto at = answer.body.find("<tt:Uri>");
        return at == std::string::npos ? answer.subcode
                                       : answer.body.substr(at + 8, answer.body.find("</tt:Uri>") - at - 8);
    };
    EXPECT_EQ(uri(3, "RTSP"), "rtsp://192.0.2.10/ch1");
    EXPECT_EQ(uri(3, "TCP"), "rtsp://192.0.2.10/ch1");
    EXPECT_EQ(uri(3, "UDP"), "rtsp://192.0.2.10/ch1?udp");
    EXPECT_EQ(uri(3, "HTTP"), "http://192.0.2.10/ch1");
    EXPECT_EQ(uri(7, "UDP"), "ter:IncompleteConfiguration");
}

// ---- events ----

const char* const tev = R"(xmlns="http://www.onvif.org/ver10/events/wsdl")";
const char* const wsnt = R"(xmlns="http://docs.oasis-open.org/wsn/b-2")";

// A subscription's path, from CreatePullPointSubscription's answer.
std::string subscribe(World& w, const std::string& inner = "", const std::string& remote = "127.0.0.1") {
    auto answer = w.send(envelope(op("CreatePullPointSubscription", tev, inner)), {}, remote, event_path);
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto address = text_of(child(child(answer.parsed.operation, ns::events, "SubscriptionReference"),
                                 ns::addressing10, "Address"));
    const std::string base = "http://192.0.2.1:8080";
    EXPECT_EQ(address.substr(0, base.size()), base) << answer.body;
    return address.substr(std::min(address.size(), base.size()));
}

std::string topic_filter(const std::string& expression) {
    return R"(<Filter><TopicExpression xmlns="http://docs.oasis-open.org/wsn/b-2" xmlns:tns1="http://www.onvif.org/ver10/topics" Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">)" +
           expression + "</TopicExpression></Filter>";
}

// One pulled message: "Invoked profile3 PresetToken=2",
// "PanTilt Changed profile3 State=MOVING".
struct Pulled {
    Answer answer;
    Strings messages;
};
Pulled pull(World& w, const std::string& path, const char* timeout = "PT0S", int limit = 100) {
    Pulled out;
    out.answer = w.send_to(path, envelope(op("PullMessages", tev,
                                              std::string("<Timeout>") + timeout + "</Timeout><MessageLimit>" +
                                                  std::to_string(limit) + "</MessageLimit>")));
    for (auto m = out.answer.parsed.operation.first_child(); m; m = m.next_sibling()) {
        if (!is(m, ns::notification, "NotificationMessage")) continue;
        auto topic = text_of(child(m, ns::notification, "Topic"));
        auto message = child(child(m, ns::notification, "Message"), ns::schema, "Message");
        std::string text = topic.substr(topic.rfind('/') + 1);
        if (auto operation = attribute(message, "PropertyOperation")) text += std::string(" ") + operation.value();
        for (auto item : child(message, ns::schema, "Source").children())
            if (std::string_view(attribute(item, "Name").value()) == "ProfileToken")
                text += std::string(" ") + attribute(item, "Value").value();
        for (auto item : child(message, ns::schema, "Data").children())
            text += std::string(" ") + attribute(item, "Name").value() + "=" + attribute(item, "Value").value();
        out.messages.push_back(text);
    }
    return out;
}

TEST(Events, APullPointHearsRecallsAndMovements) {
    World w;
    ASSERT_EQ(w.send(envelope(op("SetPreset", ptz, profile(3) + "<PresetName>Door</PresetName>"))).status, 200);
    auto path = subscribe(w);
    // First the current value of every property.
    EXPECT_EQ(pull(w, path).messages,
              (Strings{"PanTilt Initialized profile3 State=IDLE", "Zoom Initialized profile3 State=IDLE",
                       "SerialLine Initialized profile3 LogicalState=true", "PanTilt Initialized profile7 State=IDLE",
                       "Zoom Initialized profile7 State=IDLE", "SerialLine Initialized profile7 LogicalState=true"}));
    ASSERT_EQ(w.send(envelope(op("GotoPreset", ptz, profile(3) + "<PresetToken>2</PresetToken>"))).status, 200);
    ASSERT_EQ(w.send(envelope(move(7, pan_tilt("1", "0") + zoom("1"), "PT10S"))).status, 200);
    ASSERT_EQ(w.send(envelope(op("Stop", ptz, profile(7)))).status, 200);
    EXPECT_EQ(pull(w, path).messages,
              (Strings{"Invoked profile3 PresetToken=2", "PanTilt Changed profile7 State=MOVING",
                       "Zoom Changed profile7 State=MOVING", "PanTilt Changed profile7 State=IDLE",
                       "Zoom Changed profile7 State=IDLE"}));
    EXPECT_EQ(pull(w, path).messages, Strings{});
    // A synchronization point: the properties again.
    ASSERT_EQ(w.send_to(path, envelope(op("SetSynchronizationPoint", tev))).status, 200);
    EXPECT_EQ(pull(w, path).messages.size(), 6u);
}

TEST(Events, TheFilterChoosesTopics) {
    World w;
    auto recalls = subscribe(w, topic_filter("tns1:PTZController/PTZPresets/Invoked"));
    auto ptz_tree = subscribe(w, topic_filter("tns1:PTZController//."));
    auto line_or_zoom = subscribe(w, topic_filter("tns1:Device/Trigger/SerialLine|tns1:PTZController/MoveStatus/Zoom"));
    EXPECT_EQ(pull(w, recalls).messages, Strings{});
    EXPECT_EQ(pull(w, ptz_tree).messages.size(), 4u);
    EXPECT_EQ(pull(w, line_or_zoom).messages.size(), 4u);
    ASSERT_EQ(w.send(envelope(op("SetPreset", ptz, profile(3)))).status, 200);
    ASSERT_EQ(w.send(envelope(op("GotoPreset", ptz, profile(3) + "<PresetToken>2</PresetToken>"))).status, 200);
    ASSERT_EQ(w.send(envelope(move(3, pan_tilt("1", "0"), "PT10S"))).status, 200);
    EXPECT_EQ(pull(w, recalls).messages, Strings{"Invoked profile3 PresetToken=2"});
    EXPECT_EQ(pull(w, ptz_tree).messages,
              (Strings{"Invoked profile3 PresetToken=2", "PanTilt Changed profile3 State=MOVING"}));
    EXPECT_EQ(pull(w, line_or_zoom).messages, Strings{});
    // What the service cannot filter by is refused, not ignored.
    for (auto filter : {topic_filter("tns2:Other"), topic_filter(" "), topic_filter("tns1:PTZController||"),
                        std::string(R"(<Filter><MessageContent xmlns="http://docs.oasis-open.org/wsn/b-2" Dialect="http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter">boolean(1)</MessageContent></Filter>)")}) {
        auto refused = w.send_to(event_path, envelope(op("CreatePullPointSubscription", tev, filter)));
        EXPECT_EQ(refused.status, 400) << filter;
        EXPECT_EQ(refused.subcode, "ter:InvalidArgVal") << filter;
    }
}

TEST(Events, PullMessagesWaitsForAMessageOrItsTimeoutAndTakesAtMostTheLimit) {
    World w;
    using clock = std::chrono::steady_clock;
    auto path = subscribe(w);
    auto first = pull(w, path, "PT0S", 2);
    EXPECT_EQ(first.messages.size(), 2u);
    EXPECT_EQ(pull(w, path, "PT0S", 100).messages.size(), 4u) << "the rest, kept";
    auto start = clock::now();
    EXPECT_EQ(pull(w, path, "PT0.3S").messages, Strings{});
    EXPECT_GE(clock::now() - start, 300ms) << "no empty answer before the timeout";
    // A message while it waits ends the wait at once.
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(w.send(envelope(move(3, pan_tilt("0", "1"), "PT10S"))).status, 200);
    });
    start = clock::now();
    auto woken = pull(w, path, "PT9S");
    later.join();
    EXPECT_EQ(woken.messages, Strings{"PanTilt Changed profile3 State=MOVING"});
    EXPECT_LT(clock::now() - start, 8s);
    EXPECT_NE(woken.answer.body.find("<tev:TerminationTime>"), std::string::npos);
}

TEST(Events, SubscriptionsAreBoundedExpireAndRenew) {
    World w;
    Strings paths;
    // Without users each address is a caller: one takes its share, never
    // the whole pool.
    const auto create = envelope(op("CreatePullPointSubscription", tev));
    for (std::size_t i = 0; i < Events::most_pull_points; ++i) {
        const std::string remote = "127.0.0." + std::to_string(1 + i / Events::pull_points_per_owner);
        if (i % Events::pull_points_per_owner == 0 && i > 0) {
            auto over = w.send(create, {}, "127.0.0." + std::to_string(i / Events::pull_points_per_owner), event_path);
            EXPECT_EQ(over.subcode, "ter:TooManySubscriptions") << over.body;
            EXPECT_NE(over.body.find("per user (without users, per address)"), std::string::npos) << over.body;
        }
        paths.push_back(subscribe(w, "", remote));
    }
    auto refused = w.send(create, {}, "127.0.0.99", event_path);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.subcode, "ter:TooManySubscriptions");
    EXPECT_NE(refused.body.find("at most 16 pull points at once"), std::string::npos) << refused.body;
    EXPECT_EQ(w.send_to(paths[0], envelope(op("Unsubscribe", wsnt))).status, 200);
    EXPECT_EQ(pull(w, paths[0]).answer.subcode, "ter:NoSubscription");
    auto brief = subscribe(w, "<InitialTerminationTime>PT1S</InitialTerminationTime>");
    EXPECT_EQ(w.send_to(paths[1], envelope(op("Unsubscribe", wsnt))).status, 200);
    auto renewed = subscribe(w, "<InitialTerminationTime>PT1S</InitialTerminationTime>");
    auto renewal = w.send_to(renewed, envelope(op("Renew", wsnt, "<TerminationTime>PT30S</TerminationTime>")));
    EXPECT_EQ(renewal.status, 200) << renewal.body;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pull(w, brief).answer.subcode, "ter:NoSubscription") << "not renewed: ended";
    EXPECT_EQ(pull(w, renewed).answer.status, 200);
    for (auto when : {"2263-01-01T00:00:00Z", "1999-01-01T00:00:00Z", "soon"}) {
        auto bad = w.send_to(renewed, envelope(op("Renew", wsnt, std::string("<TerminationTime>") + when +
                                                                  "</TerminationTime>")));
        EXPECT_EQ(bad.subcode, "ter:InvalidArgVal") << when;
    }
}

// Pulled before its termination time, a subscription lives on for the
// lifetime it was given; left alone, it ends.
TEST(Events, APullKeepsItsSubscriptionForItsLifetime) {
    World w;
    using clock = std::chrono::steady_clock;
    // Two seconds between pulls is more than any machine takes here.
    auto path = subscribe(w, "<InitialTerminationTime>PT2S</InitialTerminationTime>");
    pull(w, path);
    const auto start = clock::now();
    while (clock::now() - start < 3500ms) {
        auto pulled = pull(w, path, "PT0.5S");
        ASSERT_EQ(pulled.answer.status, 200) << "ended while pulled: " << pulled.answer.body;
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(pull(w, path).answer.subcode, "ter:NoSubscription") << "neither pulled nor renewed: ended";
}

// A minute's Timeout is taken (answered at once when messages wait); a
// longer one is refused with the limits, in PullMessagesFaultResponse.
TEST(Events, PullMessagesTakesAMinutesTimeoutAndSaysItsLimits) {
    World w;
    auto path = subscribe(w);
    EXPECT_EQ(pull(w, path, "PT60S").messages.size(), 6u);
    auto longer = pull(w, path, "PT61S").answer;
    EXPECT_EQ(longer.status, 400);
    EXPECT_EQ(longer.subcode, "ter:InvalidArgVal");
    for (auto part : {"<env:Detail><tev:PullMessagesFaultResponse><tev:MaxTimeout>PT60S</tev:MaxTimeout>",
                      "<tev:MaxMessageLimit>100</tev:MaxMessageLimit>"})
        EXPECT_NE(longer.body.find(part), std::string::npos) << longer.body;
}

std::string push_subscribe(const std::string& consumer, const std::string& inner = "") {
    return envelope(op("Subscribe", wsnt,
                       R"(<ConsumerReference><Address xmlns="http://www.w3.org/2005/08/addressing">)" + consumer +
                           "</Address></ConsumerReference>" + inner));
}

// ptzd posts only to http:// at an address the configuration allows (by
// default its own networks), named by address: never a request cannon.
TEST(Events, APushSubscriptionsConsumerMustBeAllowed) {
    struct Case {
        const char* consumer;
        std::vector<std::string> networks;
        bool taken;
        const char* why;
    };
    // The refusals give the networks, as this machine's own may hold any
    // address.
    const std::vector<std::string> loopback = {"127.0.0.0/8", "::1"};
    const Case cases[] = {
        {"http://127.0.0.1:9/onvif", {}, true, ""},
        {"http://[::1]:9/", {}, true, ""},
        {"http://192.0.2.50:9/events", loopback, false, "outside the networks ptzd notifies"},
        {"http://[2001:db8::1]:9/", loopback, false, "outside the networks ptzd notifies"},
        {"https://127.0.0.1/", {}, false, "must be an http:// URL"},
        {"http://localhost:9/", {}, false, "must be an IP address"},
        {"http://user:pw@127.0.0.1/", {}, false, "may not carry credentials"},
        {"http://127.0.0.1:0/", {}, false, "port must be 1 to 65535"},
        {"http://0.0.0.0:9/", {}, false, "outside the networks"},
        {"http://224.0.0.1:9/", {}, false, "outside the networks"},
        // Taken ones are posted to at once: loopback only.
        {"http://127.0.0.5:9/", {"127.0.0.0/29"}, true, ""},
        {"http://127.0.0.9:9/", {"127.0.0.0/29"}, false, "outside the networks"},
        {"http://127.0.0.1:9/", {"192.0.2.0/24"}, false, "outside the networks"},
        {"http://[::1]:9/", {"fd00::/8", "10.0.0.1", "::1"}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.consumer);
        World w({}, [&](Config& config) { config.onvif.notify_networks = c.networks; });
        auto answer = w.send(push_subscribe(c.consumer), {}, "127.0.0.1", event_path);
        if (c.taken) {
            EXPECT_EQ(answer.status, 200) << answer.body;
            for (auto part : {"<wsnt:SubscribeResponse><wsnt:SubscriptionReference><wsa5:Address>http://192.0.2.1:8080/onvif/subscription/",
                              "<wsnt:CurrentTime>", "<wsnt:TerminationTime>"})
                EXPECT_NE(answer.body.find(part), std::string::npos) << answer.body;
        } else {
            EXPECT_EQ(answer.status, 400) << answer.body;
            EXPECT_EQ(answer.subcode, "ter:InvalidArgVal");
            EXPECT_NE(answer.body.find(c.why), std::string::npos) << answer.body;
        }
    }
    World w;
    EXPECT_EQ(w.send(envelope(op("Subscribe", wsnt)), {}, "127.0.0.1", event_path).subcode, "ter:InvalidArgVal");
    // One caller's share of push subscriptions, and none is pulled.
    Strings taken;
    for (std::size_t i = 0; i < Events::push_per_owner; ++i) {
        auto answer = w.send(push_subscribe("http://127.0.0.1:9/"), {}, "127.0.0.1", event_path);
        ASSERT_EQ(answer.status, 200) << answer.body;
        auto address = text_of(child(child(answer.parsed.operation, ns::notification, "SubscriptionReference"),
                                     ns::addressing10, "Address"));
        taken.push_back(address.substr(std::string("http://192.0.2.1:8080").size()));
    }
    EXPECT_EQ(w.send(push_subscribe("http://127.0.0.1:9/"), {}, "127.0.0.1", event_path).subcode, "ter:TooManySubscriptions");
    EXPECT_EQ(w.send(push_subscribe("http://127.0.0.1:9/"), {}, "127.0.0.2", event_path).status, 200);
    EXPECT_EQ(pull(w, taken[0]).answer.subcode, "ter:NoSubscription");
    EXPECT_EQ(w.send_to(taken[0], envelope(op("Renew", wsnt, "<TerminationTime>PT30S</TerminationTime>"))).status, 200);
    EXPECT_EQ(w.send_to(taken[0], envelope(op("Unsubscribe", wsnt))).status, 200);
}

TEST(Events, AFullQueueDropsItsOldest) {
    World w;
    ASSERT_EQ(w.send(envelope(op("SetPreset", ptz, profile(3)))).status, 200);
    auto path = subscribe(w, topic_filter("tns1:PTZController/PTZPresets/Invoked"));
    for (std::size_t i = 0; i < Events::queue_limit + 5; ++i)
        ASSERT_EQ(w.send(envelope(op("GotoPreset", ptz, profile(3) + "<PresetToken>2</PresetToken>"))).status, 200);
    EXPECT_EQ(pull(w, path).messages.size(), Events::queue_limit);
}

// The line plugged in after ptzd started: its state goes from false to
// true, said for each camera on it.
TEST(Events, TheLineComingBackIsSaid) {
    std::string link;
    World w({}, [&](Config& c) {
        link = c.state_dir + "/line";
        c.lines.at(0).port = link;
    });
    auto path = subscribe(w, topic_filter("tns1:Device/Trigger/SerialLine"));
    EXPECT_EQ(pull(w, path).messages, (Strings{"SerialLine Initialized profile3 LogicalState=false",
                                               "SerialLine Initialized profile7 LogicalState=false"}));
    ASSERT_EQ(symlink(w.far.port().c_str(), link.c_str()), 0);
    Strings heard;
    for (int i = 0; i < 5 && heard.size() < 2; ++i)
        for (auto& m : pull(w, path, "PT5S").messages) heard.push_back(m);
    EXPECT_EQ(heard, (Strings{"SerialLine Changed profile3 LogicalState=true",
                              "SerialLine Changed profile7 LogicalState=true"}));
}

TEST(Events, TheServiceIsAdvertised) {
    World w;
    auto capabilities = w.send(envelope(op("GetCapabilities", device, "<Category>Events</Category>")));
    EXPECT_NE(capabilities.body.find("<tt:Events><tt:XAddr>http://192.0.2.1:8080/onvif/event_service</tt:XAddr>"),
              std::string::npos)
        << capabilities.body;
    auto services = w.send(envelope(op("GetServices", device, "<IncludeCapability>true</IncludeCapability>")));
    EXPECT_NE(services.body.find("<tds:Namespace>http://www.onvif.org/ver10/events/wsdl</tds:Namespace>"),
              std::string::npos);
    for (auto part : {R"(MaxPullPoints="16")", R"(WSPullPointSupport="true")", R"(MaxNotificationProducers="8")"})
        EXPECT_NE(services.body.find(part), std::string::npos) << services.body;
    EXPECT_NE(capabilities.body.find("<tt:WSPullPointSupport>true</tt:WSPullPointSupport>"), std::string::npos)
        << capabilities.body;
    auto properties = w.send_to(event_path, envelope(op("GetEventProperties", tev)));
    for (auto part : {"<tns1:PTZController><tns1:PTZPresets><tns1:Invoked wstop:topic=\"true\">",
                      "<tns1:Device><tns1:Trigger><tns1:SerialLine wstop:topic=\"true\">"})
        EXPECT_NE(properties.body.find(part), std::string::npos) << properties.body;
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
                      op("GetServiceCapabilities", ptz), op("GetWsdlUrl", device), op("GetHostname", device)})
        EXPECT_EQ(w.send(envelope(open)).status, 200) << open;
    // Nothing at all: the client is taken to want HTTP Digest.
    auto bare = w.send(profiles);
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(bare.subcode, "ter:NotAuthorized");
    ASSERT_FALSE(bare.headers.empty());
    EXPECT_EQ(bare.headers.front().first, "WWW-Authenticate");

    // curl --digest sends its first POST without a body: the challenge, not
    // a parse error.
    for (auto empty : {"", " \r\n"}) {
        auto first = w.send(empty);
        EXPECT_EQ(first.status, 401) << first.body;
        ASSERT_FALSE(first.headers.empty());
        EXPECT_EQ(first.headers.front().first, "WWW-Authenticate");
    }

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
    // Created in years the clock cannot hold: refused like any bad token,
    // with nothing computed from it.
    int n = 0;
    for (auto created : {"9999-12-31T23:59:59Z", "2263-01-01T00:00:00Z", "1000-01-01T00:00:00Z"}) {
        ++n;
        auto answer = w.send(envelope(op("GetProfiles", media),
                                      token_header("operator", "change me", "edge-" + std::to_string(n), created)),
                             {}, "127.0.1." + std::to_string(n));
        EXPECT_EQ(answer.status, 400) << created;
        EXPECT_EQ(answer.subcode, "ter:NotAuthorized") << created;
    }
}

// One user's tokens never crowd out another's: each user's nonces are
// kept apart.
// With users, each user is a caller: one user's subscriptions, from any
// address, never leave another without.
TEST(Authentication, EachUserHasItsShareOfSubscriptions) {
    World w(std::vector<UserConfig>{{"alice", "a"}, {"recorder", "r"}});
    int nonce = 0;
    auto create = [&](const std::string& user, const std::string& password, const std::string& remote) {
        const auto header = token_header(user, password, "n" + std::to_string(++nonce), now_text());
        return w.send(envelope(op("CreatePullPointSubscription", tev), header), {}, remote, event_path);
    };
    for (std::size_t i = 0; i < Events::pull_points_per_owner; ++i)
        ASSERT_EQ(create("alice", "a", "127.0.0." + std::to_string(10 + i)).status, 200) << i;
    auto refused = create("alice", "a", "127.0.0.99");
    EXPECT_EQ(refused.subcode, "ter:TooManySubscriptions") << refused.body;
    EXPECT_EQ(create("recorder", "r", "127.0.0.10").status, 200) << "the recorder's own share";
}

TEST(Authentication, AnotherUsersTokensLeaveRoomForMine) {
    auto users = std::make_shared<http::Users>(std::vector<UserConfig>{{"operator", "change me"}, {"viewer", "pw"}});
    UsernameTokens tokens(users);
    auto now = std::chrono::system_clock::now();
    auto created = format_date_time(now);
    auto check = [&](const std::string& user, const std::string& password, const std::string& nonce) {
        Envelope parsed;
        EXPECT_FALSE(read_envelope(envelope("<x/>", token_header(user, password, nonce, created)), parsed));
        return tokens.check(parsed.header, "127.0.0.1", now).user;
    };
    for (std::size_t i = 0; i < UsernameTokens::nonces_kept; ++i)
        ASSERT_EQ(check("viewer", "pw", "v" + std::to_string(i)), "viewer") << i;
    EXPECT_EQ(check("operator", "change me", "mine"), "operator");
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

// One Digest for the listener and the bridge: a nonce the listener's
// challenge handed out is good here, its count is kept once for both, and a
// count used again is stale (the client retries without asking its user).
TEST(Authentication, TheListenersDigestNoncesAreTheBridges) {
    World w(std::vector<UserConfig>{{"operator", "change me"}});
    http::Digest listener;
    std::string md5;
    for (auto& challenge : listener.challenges(false, "127.0.0.1"))
        if (challenge.find("MD5") != std::string::npos) md5 = challenge;
    auto fields = http::Digest::parse(md5);
    ASSERT_TRUE(fields) << md5;
    auto authorization = [&](const char* nc) {
        auto response = http::Digest::response("MD5", "operator", (*fields)["realm"], "change me", "POST", ptz_path,
                                               (*fields)["nonce"], nc, "abc");
        return "Digest username=\"operator\", realm=\"" + (*fields)["realm"] + "\", nonce=\"" + (*fields)["nonce"] +
               "\", uri=\"" + ptz_path + "\", algorithm=MD5, qop=auth, nc=" + nc + ", cnonce=\"abc\", response=\"" +
               response + "\"";
    };
    auto body = envelope(op("GetUsers", device));
    EXPECT_EQ(w.send(body, {{"Authorization", authorization("00000001")}}).status, 200);
    // The listener has seen that count too.
    EXPECT_EQ(listener.check(authorization("00000001"), "POST", ptz_path, "", *w.users, "127.0.0.1").kind,
              http::Digest::Result::stale);
    EXPECT_EQ(listener.check(authorization("00000002"), "POST", ptz_path, "", *w.users, "127.0.0.1").kind,
              http::Digest::Result::ok);
    auto again = w.send(body, {{"Authorization", authorization("00000002")}});
    EXPECT_EQ(again.status, 401);
    std::size_t stale = 0;
    for (auto& [name, value] : again.headers)
        if (name == "WWW-Authenticate" && value.find("stale=true") != std::string::npos) ++stale;
    EXPECT_EQ(stale, 2u) << "a SHA-256 and an MD5 challenge, each stale";
}

// The picture is ptzd's own (the box relays it): the encoder's address
// and credentials are never handed out.
TEST(Answers, ASnapshotAddressIsTheBoxsOwn) {
    World w({}, [](Config& c) { c.cameras[0].snapshot_uri = "http://viewer:hunter2@192.0.2.10/snap.jpg"; });
    auto uri = w.send(envelope(op("GetSnapshotUri", media, profile(3))));
    EXPECT_NE(uri.body.find("<tt:Uri>http://192.0.2.1:8080/api/cameras/3/snapshot?still</tt:Uri>"), std::string::npos)
        << uri.body;
    for (auto secret : {"hunter2", "viewer", "192.0.2.10"}) EXPECT_EQ(uri.body.find(secret), std::string::npos) << uri.body;
}

// A service the box does not offer answers a SOAP fault a client reads.
TEST(Faults, AnUnknownPathIsAFault) {
    World w;
    for (auto path : {"/onvif/imaging_service", "/onvif/media2_service", "/onvif", "/onvif/subscription"}) {
        SCOPED_TRACE(path);
        auto answer = w.send(envelope(op("GetProfiles", media)), {}, "127.0.0.1", path);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.subcode, "ter:NoSuchService");
        EXPECT_NE(answer.body.find("ter:ActionNotSupported"), std::string::npos) << answer.body;
    }
}

// The virtual camera's encoder listens on loopback alone: a recorder is
// offered its picture as ptzd relays it.
TEST(Answers, TheVirtualCamerasSnapshotIsPtzdsOwn) {
    World w({}, [](Config& c) {
        c.lines[0].port.clear();
        c.cameras[0].snapshot_uri = "http://127.0.0.1:40000/3/snapshot.jpg";
    });
    auto uri = w.send(envelope(op("GetSnapshotUri", media, profile(3))));
    EXPECT_NE(uri.body.find("/api/cameras/3/snapshot?still</tt:Uri>"), std::string::npos) << uri.body;
    EXPECT_EQ(uri.body.find("40000"), std::string::npos) << uri.body;
}

// Two lines: each camera's tokens name its line, and a command on one
// goes to that line alone.
TEST(Lines, EachProfileNamesItsLineAndDrivesItAlone) {
    FarEnd south;
    World w({}, [&](Config& c) {
        c.lines.at(0).name = "north";
        LineConfig line;
        line.name = "south";
        line.port = south.port();
        line.module = DORVA_LIBRARY_PATH;
        c.lines.push_back(line);
        CameraConfig camera;
        camera.line = 1;
        camera.address = 3;
        c.cameras.push_back(camera);
        for (CameraConfig& each : c.cameras) each.line_name = c.lines.at(static_cast<std::size_t>(each.line)).name;
    });
    south.read_all();
    const Answer profiles = w.send(envelope(op("GetProfiles", media)), {}, "127.0.0.1", "/onvif/media_service");
    ASSERT_EQ(profiles.status, 200) << profiles.body;
    for (const char* token : {"profile-north-3", "profile-north-7", "profile-south-3", "ptz-south-3"}) {
        EXPECT_NE(profiles.body.find(std::string("\"") + token + "\""), std::string::npos) << token;
    }
    const std::string to_south = op("ContinuousMove", ptz,
                                    "<ProfileToken>profile-south-3</ProfileToken><Velocity>" + pan_tilt("0", "1") +
                                        "</Velocity>");
    ASSERT_EQ(w.send(envelope(to_south)).status, 200);
    EXPECT_EQ(test::meanings(south.read_all(), {3}), Strings{"camera 3: up, speed level 7"});
    EXPECT_EQ(w.frames(), Strings{});
    for (const char* wrong : {"profile3", "profile-east-3", "profile-south-7", "profile-south-", "profile--3"}) {
        SCOPED_TRACE(wrong);
        const Answer a = w.send(envelope(op("Stop", ptz, std::string("<ProfileToken>") + wrong + "</ProfileToken>")));
        EXPECT_EQ(a.subcode, "ter:NoProfile");
    }
}

}  // namespace
}  // namespace ptzd::onvif
