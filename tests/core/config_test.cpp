// The configuration file: what it may say, and the problems named by key
// and line. The same cases through ptzd --check-config, for its exit status
// and its messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "config.hpp"
#include "files.hpp"
#include "line_fixture.hpp"
#include "program.hpp"

namespace ptzd::test {
namespace {

std::string write_file(const ScratchDir& dir, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir.path() + "/ptzd.toml";
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
}

// "LINE: KEY: TEXT" per problem.
std::vector<std::string> problems_of(const std::string& text, mode_t mode = 0600) {
    ScratchDir dir;
    std::vector<ConfigProblem> problems;
    const auto config = load_config(write_file(dir, text, mode), problems);
    std::vector<std::string> out;
    for (const ConfigProblem& p : problems) {
        out.push_back(std::to_string(p.line) + ": " + p.key + ": " + p.text);
    }
    EXPECT_EQ(config.has_value(), out.empty());
    return out;
}

TEST(Config, AFullFileIsReadAsWritten) {
    ScratchDir dir;
    const std::string path = write_file(dir, R"(
listen = "0.0.0.0:8443"
state_dir = "/var/lib/ptzd"
default_lease_ms = 800
longest_lease_ms = 5000

[line]
port = "/dev/ttyUSB0"
module = "/usr/lib/x86_64-linux-gnu/dorva/libdorva.so"

[tls]
certificate = "/etc/ptzd/cert.pem"
key = "/etc/ptzd/key.pem"

[onvif]
timeout_ms = 3000
discovery = false
location = "Gate house"
hardware = "DORVA bus"
manufacturer = "Acme"
model = "Dome 9"
notify_networks = ["192.0.2.0/24", "fd00::/8", "10.1.2.3"]

[[camera]]
address = 3
name = "Gate"
stream_uri = "rtsp://192.0.2.10/ch1"
home_preset = 1
stream_uri_udp = "rtsp://192.0.2.10/ch1?udp"
framerate = 15
encoding_interval = 2
bitrate_kbps = 2048
gov_length = 30
h264_profile = "High"

[[camera]]
address = 100

[[user]]
name = "operator"
password = "change me"
)");
    std::vector<ConfigProblem> problems;
    const auto c = load_config(path, problems);
    ASSERT_TRUE(c) << (problems.empty() ? "" : to_string(path, problems[0]));
    EXPECT_EQ(c->source, path);
    EXPECT_EQ(c->http.listeners.at(0).address, "0.0.0.0:8443");
    EXPECT_EQ(c->state_dir, "/var/lib/ptzd");
    EXPECT_EQ(c->default_lease.count(), 800);
    EXPECT_EQ(c->longest_lease.count(), 5000);
    EXPECT_EQ(c->lines.at(0).port, "/dev/ttyUSB0");
    EXPECT_EQ(c->lines.at(0).module, "/usr/lib/x86_64-linux-gnu/dorva/libdorva.so");
    EXPECT_EQ(c->http.listeners.at(0).tls_certificate, "/etc/ptzd/cert.pem");
    EXPECT_EQ(c->http.listeners.at(0).tls_key, "/etc/ptzd/key.pem");
    EXPECT_EQ(c->onvif.timeout.count(), 3000);
    EXPECT_FALSE(c->onvif.discovery);
    EXPECT_EQ(c->onvif.location, "Gate house");
    EXPECT_EQ(c->onvif.hardware, "DORVA bus");
    ASSERT_EQ(c->cameras.size(), 2u);
    EXPECT_EQ(c->cameras[0].name, "Gate");
    EXPECT_EQ(c->cameras[0].stream_uri, "rtsp://192.0.2.10/ch1");
    EXPECT_EQ(c->cameras[0].home_preset, 1);
    EXPECT_EQ(c->onvif.manufacturer, "Acme");
    EXPECT_EQ(c->onvif.model, "Dome 9");
    EXPECT_EQ(c->onvif.notify_networks, (std::vector<std::string>{"192.0.2.0/24", "fd00::/8", "10.1.2.3"}));
    EXPECT_EQ(c->cameras[0].stream_uri_udp, "rtsp://192.0.2.10/ch1?udp");
    EXPECT_EQ(c->cameras[0].framerate, 15);
    EXPECT_EQ(c->cameras[0].encoding_interval, 2);
    EXPECT_EQ(c->cameras[0].bitrate_kbps, 2048);
    EXPECT_EQ(c->cameras[0].gov_length, 30);
    EXPECT_EQ(c->cameras[0].h264_profile, "High");
    // The nominal figures of a common encoder where none are given.
    EXPECT_EQ(c->cameras[1].framerate, 25);
    EXPECT_EQ(c->cameras[1].gov_length, 50);
    EXPECT_EQ(c->cameras[1].h264_profile, "Main");
    EXPECT_EQ(c->cameras[1].address, 100);
    EXPECT_EQ(c->cameras[1].name, "Camera 100");
    EXPECT_FALSE(c->cameras[1].home_preset);
    EXPECT_EQ(c->camera(100), &c->cameras[1]);
    ASSERT_EQ(c->users.size(), 1u);
    EXPECT_EQ(c->users[0].password, "change me");
}

TEST(Config, TheBuiltInDefaultIsTheVirtualCameraOnLoopback) {
    const Config c = default_config();
    EXPECT_EQ(c.http.listeners.at(0).address, "127.0.0.1:8080");
    EXPECT_TRUE(c.lines.at(0).port.empty());
    EXPECT_TRUE(c.state_dir.empty());
    ASSERT_EQ(c.cameras.size(), 1u);
    EXPECT_EQ(c.cameras[0].address, 1);
    EXPECT_TRUE(c.users.empty());
    EXPECT_EQ(c.default_lease.count(), 1000);
    EXPECT_EQ(c.longest_lease.count(), 10000);
}

TEST(Config, ListenTakesOneAddressOrAListAndServerNamesAreKept) {
    ScratchDir dir;
    std::vector<ConfigProblem> problems;
    const auto c = load_config(write_file(dir, "listen = [\"127.0.0.1:8080\", \"[::1]:8080\"]\n"
                                               "server_names = [\"camera.example\", \"gate\"]\n[line]\nport = \"virtual\"\n"
                                               "[[camera]]\naddress = 1\n"),
                               problems);
    ASSERT_TRUE(c) << (problems.empty() ? "" : problems[0].text);
    ASSERT_EQ(c->http.listeners.size(), 2u);
    EXPECT_EQ(c->http.listeners[0].address, "127.0.0.1:8080");
    EXPECT_EQ(c->http.listeners[1].address, "[::1]:8080");
    EXPECT_EQ(c->http.server_names, (std::vector<std::string>{"camera.example", "gate"}));
    const auto one = load_config(write_file(dir, "listen = \"[::]:8080\"\n[line]\nport = \"virtual\"\n[[camera]]\naddress = 1\n"),
                                 problems);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->http.listeners.size(), 1u);
    EXPECT_EQ(one->http.listeners[0].address, "[::]:8080");
}

struct ProblemCase {
    std::string text;
    std::vector<std::string> problems;
};

// What a file with cameras and no port is told.
const std::string port_choices =
    "name the serial device, such as \"/dev/serial/by-id/usb-FTDI_...-port0\", or \"virtual\" for the "
    "built-in virtual camera";

// Cases that are not about the line name the virtual camera's port, after
// their own lines so that those keep their numbers.
std::string with_port(const std::string& text) {
    if (text.find("[line]") != std::string::npos || text.find("line =") != std::string::npos) return text;
    return text + "[line]\nport = \"virtual\"\n";
}

// Several lines: each [[line]] with its name, port, module and cameras;
// the same address on two lines is two cameras, named by line and address.
// [tls] serves listen's addresses and every [[listener]] without a
// [listener.tls] of its own; a [[listener]] with one has its own.
TEST(Config, EachListenerHasItsAddressAndItsTls) {
    ScratchDir dir;
    std::vector<ConfigProblem> problems;
    const auto c = load_config(write_file(dir, "listen = [\"127.0.0.1:8443\", \"[::1]:8443\"]\n"
                                               "[tls]\ncertificate = \"/a.pem\"\nkey = \"/a.key\"\n"
                                               "[[listener]]\naddress = \"localhost:9443\"\n"
                                               "[listener.tls]\ncertificate = \"/b.pem\"\nkey = \"/b.key\"\n"
                                               "[[listener]]\naddress = \"127.0.0.1:9444\"\n"
                                               "[line]\nport = \"virtual\"\n[[camera]]\naddress = 1\n"),
                               problems);
    ASSERT_TRUE(c) << (problems.empty() ? "" : problems[0].text);
    struct Seen {
        std::string address, host;
        int port;
        std::string certificate, key, tls_table;
    };
    const std::vector<Seen> expected = {{"127.0.0.1:8443", "127.0.0.1", 8443, "/a.pem", "/a.key", "tls"},
                                        {"[::1]:8443", "::1", 8443, "/a.pem", "/a.key", "tls"},
                                        {"localhost:9443", "127.0.0.1", 9443, "/b.pem", "/b.key", "listener[1].tls"},
                                        {"127.0.0.1:9444", "127.0.0.1", 9444, "/a.pem", "/a.key", "tls"}};
    ASSERT_EQ(c->http.listeners.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ListenerConfig& l = c->http.listeners[i];
        EXPECT_EQ(l.address, expected[i].address);
        EXPECT_EQ(l.host, expected[i].host) << l.address;
        EXPECT_EQ(l.port, expected[i].port) << l.address;
        EXPECT_EQ(l.tls_certificate, expected[i].certificate) << l.address;
        EXPECT_EQ(l.tls_key, expected[i].key) << l.address;
        EXPECT_EQ(l.tls_table, expected[i].tls_table) << l.address;
    }
    // [[listener]] tables alone: only their addresses, plain without [tls].
    const auto alone = load_config(write_file(dir, "[[listener]]\naddress = \"[::1]:0\"\n"
                                                   "[line]\nport = \"virtual\"\n[[camera]]\naddress = 1\n"),
                                   problems);
    ASSERT_TRUE(alone) << (problems.empty() ? "" : problems[0].text);
    ASSERT_EQ(alone->http.listeners.size(), 1u);
    EXPECT_EQ(alone->http.listeners[0].address, "[::1]:0");
    EXPECT_FALSE(alone->http.listeners[0].tls());
    EXPECT_EQ(alone->http.listeners[0].key, "listener[1].address");

    const std::string form = std::string(": ") + listen_form;
    const struct {
        const char* content;
        std::string said;
    } cases[] = {
        {"[[listener]]\naddress = \"camera.example:8443\"\n", "2: listener[1].address" + form},
        {"listen = \"camera.example:8443\"\n", "1: listen" + form},
        {"[[listener]]\naddress = \"127.0.0.1:70000\"\n", "2: listener[1].address" + form},
        {"[[listener]]\nport = 8443\n", "1: listener[1].address: missing: the address to listen on, such as \"127.0.0.1:8443\""},
        {"[[listener]]\naddress = \"127.0.0.1:1\"\n[listener.tls]\ncertificate = \"/b.pem\"\n",
         "3: listener[1].tls.key: TLS needs both a certificate and a key"},
        {"[[listener]]\naddress = \"127.0.0.1:1\"\ntls = \"/b.pem\"\n", "3: listener[1].tls: must be a table, [listener.tls]"},
        {"[listener]\naddress = \"127.0.0.1:1\"\n", "1: listener: must be tables, [[listener]]"},
    };
    for (const auto& one : cases) {
        const std::string text = std::string(one.content) + "[line]\nport = \"virtual\"\n[[camera]]\naddress = 1\n";
        EXPECT_FALSE(load_config(write_file(dir, text), problems)) << one.content;
        std::string all;
        for (const auto& p : problems) all += std::to_string(p.line) + ": " + p.key + ": " + p.text + "\n";
        EXPECT_NE(all.find(one.said), std::string::npos) << one.content << "\n" << all;
    }
}

TEST(Config, SeveralLinesEachWithItsCameras) {
    ScratchDir dir;
    std::vector<ConfigProblem> problems;
    const auto c = load_config(write_file(dir, R"([[line]]
name = "north"
port = "/dev/serial/by-id/usb-north"
[[line.camera]]
address = 3
name = "Gate"
[[line.camera]]
address = 7

[[line]]
name = "south"
port = "virtual"
module = "/opt/m.so"
[[line.camera]]
address = 3
)"),
                               problems);
    ASSERT_TRUE(c) << (problems.empty() ? "" : to_string("f", problems[0]));
    ASSERT_EQ(c->lines.size(), 2u);
    EXPECT_EQ(c->lines[0].name, "north");
    EXPECT_EQ(c->lines[0].port, "/dev/serial/by-id/usb-north");
    EXPECT_TRUE(c->lines[0].module.empty());
    EXPECT_EQ(c->lines[1].name, "south");
    EXPECT_TRUE(c->lines[1].port.empty());
    EXPECT_EQ(c->lines[1].module, "/opt/m.so");
    ASSERT_EQ(c->cameras.size(), 3u);
    EXPECT_EQ(c->cameras[2].line, 1);
    EXPECT_EQ(c->cameras[2].address, 3);
    EXPECT_EQ(c->camera({0, 3})->name, "Gate");
    EXPECT_EQ(c->camera({1, 3}), &c->cameras[2]);

    // Ids: "line:address"; an address alone names nothing with two lines.
    const struct {
        const char* id;
        std::optional<CameraId> found;
    } ids[] = {{"north:3", CameraId{0, 3}}, {"south:3", CameraId{1, 3}}, {"north:7", CameraId{0, 7}},
               {"south:7", std::nullopt},   {"3", std::nullopt},         {"east:3", std::nullopt},
               {"north:03", std::nullopt},  {"north:", std::nullopt},    {":3", std::nullopt}};
    for (const auto& test : ids) {
        SCOPED_TRACE(test.id);
        EXPECT_EQ(c->find(test.id), test.found);
    }
    EXPECT_EQ(c->id_of({1, 3}), "south:3");

    // With one line the address is the id, and its name may be given too.
    const auto one = load_config(write_file(dir, "[line]\nport = \"virtual\"\n[[camera]]\naddress = 3\n"), problems);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->id_of({0, 3}), "3");
    EXPECT_EQ(one->find("3"), CameraId(0, 3));
    EXPECT_EQ(one->find("line:3"), CameraId(0, 3));
    EXPECT_EQ(one->find("4"), std::nullopt);
}

TEST(Config, EachLineProblemNamesItsKeyAndLine) {
    const std::string north = "[[line]]\nname = \"north\"\nport = \"virtual\"\n[[line.camera]]\naddress = 1\n";  // 1-5
    const ProblemCase cases[] = {
        {north + "[[line]]\nport = \"/dev/ttyS1\"\n[[line.camera]]\naddress = 1\n",
         {"6: line[2].name: missing: name the line, such as \"north\""}},
        {north + "[[line]]\nname = \"north\"\nport = \"/dev/ttyS1\"\n[[line.camera]]\naddress = 1\n",
         {"7: line[2].name: line north is configured twice"}},
        {north + "[[line]]\nname = \"a:b\"\nport = \"/dev/ttyS1\"\n[[line.camera]]\naddress = 1\n",
         {"7: line[2].name: must be 1 to 32 letters, digits, '_' or '-', such as \"north\""}},
        {north + "[[line]]\nname = \"south\"\n[[line.camera]]\naddress = 1\n",
         {"6: line[2].port: missing: " + port_choices}},
        {"[[line]]\nname = \"a\"\nport = \"/dev/ttyS1\"\n[[line.camera]]\naddress = 1\n"
         "[[line]]\nname = \"b\"\nport = \"/dev/ttyS1\"\n[[line.camera]]\naddress = 2\n",
         {"8: line[2].port: /dev/ttyS1 is another line's port too"}},
        {north + "[[line]]\nname = \"south\"\nport = \"virtual\"\n", {"6: line[2].camera: no camera on this line: add a [[line.camera]]"}},
        {north + "[[line.camera]]\naddress = 1\n", {"7: line[1].camera[2].address: camera 1 is configured twice"}},
        {north + "[[line.camera]]\naddress = 200\n", {"7: line[1].camera[2].address: must be 1 to 100, not 200"}},
        {north + "baud = 9600\n", {"6: line[1].camera[1].baud: unknown key"}},
        {north + "[[camera]]\naddress = 2\n",
         {"6: camera: with [[line]] tables, each camera goes in its line's [[line.camera]]"}},
    };
    for (const ProblemCase& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(problems_of(test.text), test.problems);
    }
    EXPECT_TRUE(problems_of(north + "[[line]]\nname = \"south\"\nport = \"virtual\"\n[[line.camera]]\naddress = 1\n").empty());
    // An encoder's password in a line's camera keeps the file private too.
    const std::string secret = north + "snapshot_uri = \"http://192.0.2.10/s.jpg\"\nsnapshot_password = \"hunter2\"\n";
    const auto refused = problems_of(secret, 0644);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("this file holds passwords and anyone may read it"), std::string::npos) << refused[0];
}

TEST(Config, TheVirtualCameraIsNamedNotImplied) {
    ScratchDir dir;
    std::vector<ConfigProblem> problems;
    const auto config = load_config(write_file(dir, "[line]\nport = \"virtual\"\n[[camera]]\naddress = 1\n"), problems);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->lines.at(0).port.empty());
    EXPECT_EQ(config->lines.at(0).picture_width, 1280);  // what it draws unless told
    EXPECT_EQ(config->lines.at(0).picture_height, 720);
    const auto small = load_config(write_file(dir, "[line]\nport = \"virtual\"\npicture = \"320x180\"\n[[camera]]\naddress = 1\n"), problems);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->lines.at(0).picture_width, 320);
    EXPECT_EQ(small->lines.at(0).picture_height, 180);
}

TEST(Config, EachProblemNamesItsKeyAndLine) {
    const char* camera = "\n[[camera]]\naddress = 1\n";  // lines 2 and 3
    const std::string with_camera = with_port(std::string("listen = \"127.0.0.1:0\"") + camera);
    const ProblemCase cases[] = {
        {"listen = \"127.0.0.1:0\"\n", {"0: camera: no camera configured: add a [[camera]] with its address"}},
        {"lisen = 1\n[[camera]]\naddress = 1\n", {"1: lisen: unknown key"}},
        {"[[camera]]\naddress = 1\nzoom = 2\n", {"3: camera[1].zoom: unknown key"}},
        {"[line]\nport = \"/dev/ttyS0\"\nbaud = 9600\n[[camera]]\naddress = 1\n", {"3: line.baud: unknown key"}},
        {"[line]\nport = \"/dev/ttyS0\"\npicture = \"320x180\"\n[[camera]]\naddress = 1\n",
         {"3: line.picture: only the virtual camera draws a picture (port = \"virtual\")"}},
        {"[line]\nport = \"virtual\"\npicture = \"321x180\"\n[[camera]]\naddress = 1\n",
         {"3: line.picture: must be WIDTHxHEIGHT, even, from 64x64 to 1920x1080, such as \"1280x720\""}},
        {"[line]\nport = \"virtual\"\npicture = \"640x360x\"\n[[camera]]\naddress = 1\n",
         {"3: line.picture: must be WIDTHxHEIGHT, even, from 64x64 to 1920x1080, such as \"1280x720\""}},
        {"listen = 8080\n[[camera]]\naddress = 1\n", {"1: listen: must be a string"}},
        {"listen = \"8080\"\n[[camera]]\naddress = 1\n",
         {"1: listen: must be \"address:port\", such as \"127.0.0.1:8080\" or \"[::1]:8080\""}},
        {"listen = []\n[[camera]]\naddress = 1\n", {"1: listen: must be a list of strings"}},
        {"listen = [\"127.0.0.1:1\", 2]\n[[camera]]\naddress = 1\n", {"1: listen: must be a list of strings"}},
        {"listen = [\"127.0.0.1:1\", \"[::1]\"]\n[[camera]]\naddress = 1\n",
         {"1: listen: must be \"address:port\", such as \"127.0.0.1:8080\" or \"[::1]:8080\""}},
        {"server_names = [\"camera example\"]\n[[camera]]\naddress = 1\n",
         {"1: server_names: must be host names (letters, digits, '.' and '-'), such as \"camera.example\""}},
        {"listen = \"[::1:8080\"\n[[camera]]\naddress = 1\n",
         {"1: listen: must be \"address:port\", such as \"127.0.0.1:8080\" or \"[::1]:8080\""}},
        {"listen = \"[::1]:8080\"\n[[camera]]\naddress = 1\n", {}},
        {"listen = \"localhost:65536\"\n[[camera]]\naddress = 1\n",
         {"1: listen: must be \"address:port\", such as \"127.0.0.1:8080\" or \"[::1]:8080\""}},
        {"[[camera]]\naddress = 0\n", {"2: camera[1].address: must be 1 to 100, not 0"}},
        {"[[camera]]\naddress = 101\n", {"2: camera[1].address: must be 1 to 100, not 101"}},
        {"[[camera]]\naddress = \"3\"\n", {"2: camera[1].address: must be a whole number"}},
        {"[[camera]]\nname = \"Gate\"\n", {"1: camera[1].address: missing (1 to 100)"}},
        {"[[camera]]\naddress = 3\n[[camera]]\naddress = 3\n",
         {"4: camera[2].address: camera 3 is configured twice"}},
        {"[[camera]]\naddress = 3\nhome_preset = 256\n", {"3: camera[1].home_preset: must be 1 to 255, not 256"}},
        {"[[camera]]\naddress = 3\npark_preset = 0\n", {"3: camera[1].park_preset: must be 1 to 255, not 0"}},
        {"[[camera]]\naddress = 3\npark_after_s = 0\n", {"3: camera[1].park_after_s: must be 1 to 86400, not 0"}},
        {"[[camera]]\naddress = 3\nname = \"\"\n", {"3: camera[1].name: must be 1 to 64 printable characters"}},
        {"[[camera]]\naddress = 3\nstream_uri = \"not a uri\"\n",
         {"3: camera[1].stream_uri: must be a URI such as \"rtsp://192.0.2.10/ch1\""}},
        {"[[camera]]\naddress = 3\nframerate = 0\n", {"3: camera[1].framerate: must be 1 to 120, not 0"}},
        {"[[camera]]\naddress = 3\ngov_length = 1001\n", {"3: camera[1].gov_length: must be 1 to 1000, not 1001"}},
        {"[[camera]]\naddress = 3\nh264_profile = \"Ultra\"\n",
         {"3: camera[1].h264_profile: must be \"Baseline\", \"Main\", \"Extended\" or \"High\""}},
        {"[[camera]]\naddress = 3\nstream_uri_udp = \"udp\"\n",
         {"3: camera[1].stream_uri_udp: must be a URI such as \"rtsp://192.0.2.10/ch1\""}},
        {"[onvif]\nmanufacturer = \"\"\n[[camera]]\naddress = 1\n",
         {"2: onvif.manufacturer: must be 1 to 64 printable characters"}},
        {"camera = 3\n", {"1: camera: must be tables, [[camera]]"}},
        {"line = \"/dev/ttyS0\"\n[[camera]]\naddress = 1\n", {"1: line: must be a table, [line]"}},
        {"[line]\nport = \"\"\n[[camera]]\naddress = 1\n",
         {"2: line.port: must not be empty (" + port_choices + ")"}},
        {"[line]\nmodule = \"/m.so\"\n[[camera]]\naddress = 1\n", {"1: line.port: missing: " + port_choices}},
        {"default_lease_ms = 0\n[[camera]]\naddress = 1\n", {"1: default_lease_ms: must be 1 to 10000, not 0"}},
        {"longest_lease_ms = 20000\n[[camera]]\naddress = 1\n",
         {"1: longest_lease_ms: must be 1 to 10000, not 20000"}},
        {"longest_lease_ms = 500\ndefault_lease_ms = 800\n[[camera]]\naddress = 1\n",
         {"2: default_lease_ms: must be 1 to 500, not 800"}},
        {"[onvif]\ntimeout_ms = 20000\n[[camera]]\naddress = 1\n", {"2: onvif.timeout_ms: must be 1 to 10000, not 20000"}},
        {"[onvif]\ndiscovery = \"yes\"\n[[camera]]\naddress = 1\n", {"2: onvif.discovery: must be true or false"}},
        {"[onvif]\nnotify_networks = [\"192.0.2.0/33\"]\n[[camera]]\naddress = 1\n",
         {"2: onvif.notify_networks: must be addresses or networks, such as \"192.0.2.0/24\" or \"fd00::/8\" (\"192.0.2.0/33\" is not)"}},
        {"[onvif]\nnotify_networks = [\"recorder.example\"]\n[[camera]]\naddress = 1\n",
         {"2: onvif.notify_networks: must be addresses or networks, such as \"192.0.2.0/24\" or \"fd00::/8\" (\"recorder.example\" is not)"}},
        {"[tls]\ncertificate = \"/c.pem\"\n[[camera]]\naddress = 1\n", {"1: tls.key: TLS needs both a certificate and a key"}},
        {"[[user]]\nname = \"a:b\"\npassword = \"x\"\n[[camera]]\naddress = 1\n",
         {"2: user[1].name: must be 1 to 64 printable characters without : \" or \\"}},
        {"[[user]]\nname = \"op\"\n[[camera]]\naddress = 1\n", {"1: user[1].password: missing"}},
        {"[[user]]\nname = \"op\"\npassword = \"x\"\n[[user]]\nname = \"op\"\npassword = \"y\"\n"
         "[[camera]]\naddress = 1\n",
         {"5: user[2].name: this user is configured twice"}},
        {"listen = \"127.0.0.1:1\"\nlisten = \"127.0.0.1:2\"\n", {"2: : Error while parsing key-value pair: cannot redefine existing string 'listen'"}},
    };
    for (const ProblemCase& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(problems_of(with_port(test.text)), test.problems);
    }
    EXPECT_EQ(problems_of("[[camera]]\naddress = 1\n"), std::vector<std::string>{"0: line.port: missing: " + port_choices});
    EXPECT_TRUE(problems_of(with_camera).empty());
}

// The file says which module ptzd loads and who may log in: only its owner
// (root or ptzd's own user) may change it, and with users only its owner
// and ptzd's own group may read it (root:ptzd 0640, Debian's way).
TEST(Config, OnlyItsOwnerMayChangeItAndWithPasswordsReadIt) {
    const std::string users = "[[user]]\nname = \"op\"\npassword = \"hunter2\"\n[[camera]]\naddress = 1\n";
    const std::string none = "[[camera]]\naddress = 1\n";
    struct ModeCase {
        const std::string& text;
        mode_t mode;
        const char* problem;  // a piece of the one problem; null: none
    };
    const ModeCase cases[] = {
        {users, 0600, nullptr},
        {users, 0400, nullptr},
        {users, 0640, nullptr},  // the group is ptzd's own: the test's
        {users, 0604, "1: user: this file holds passwords and anyone may read it (0604 "},
        {users, 0644, "1: user: this file holds passwords and anyone may read it (0644 "},
        {users, 0620, "0: : its group may change this file (0620 "},
        {users, 0602, "0: : anyone may change this file (0602 "},
        {none, 0644, nullptr},
        {none, 0664, "0: : its group may change this file (0664 "},
        {none, 0646, "0: : anyone may change this file (0646 "},
    };
    for (const ModeCase& test : cases) {
        SCOPED_TRACE(test.text + std::to_string(test.mode));
        const auto problems = problems_of(with_port(test.text), test.mode);
        if (test.problem == nullptr) {
            EXPECT_TRUE(problems.empty()) << problems[0];
            continue;
        }
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].rfind(test.problem, 0), 0u) << problems[0];
        EXPECT_NE(problems[0].find("chown root:"), std::string::npos) << problems[0];
        EXPECT_EQ(problems[0].find("hunter2"), std::string::npos);
    }
    // Another group than ptzd's, another owner than root or ptzd's user:
    // only root can make such a file.
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    ScratchDir dir;
    const std::string path = write_file(dir, with_port(users), 0640);
    ASSERT_EQ(chown(path.c_str(), 0, 65534), 0);
    std::vector<ConfigProblem> problems;
    EXPECT_FALSE(load_config(path, problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].text, "this file holds passwords and its group " + group_name(65534) + " may read it (0640 root:" +
                                    group_name(65534) + "): chown root:root " + path + "; chmod 640 " + path);
    ASSERT_EQ(chown(path.c_str(), 65534, 0), 0);
    EXPECT_FALSE(load_config(path, problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].text, "this file belongs to " + user_name(65534) +
                                    ", neither root nor the user ptzd runs as (root:root), and says which module ptzd "
                                    "loads: chown root:root " + path + "; chmod 640 " + path);
}

TEST(Config, AnEncodersPasswordOnlyInAFileNoOneElseCanRead) {
    const std::vector<std::string> secret = {
        "[[camera]]\naddress = 1\nsnapshot_uri = \"http://192.0.2.10/snap.jpg\"\n"
        "snapshot_user = \"viewer\"\nsnapshot_password = \"hunter2\"\n",
        "[[camera]]\naddress = 1\nsnapshot_uri = \"http://viewer:hunter2@192.0.2.10/snap.jpg\"\n",
    };
    for (const std::string& text : secret) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(problems_of(with_port(text), 0600).empty());
        const auto problems = problems_of(with_port(text), 0644);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("1: camera: this file holds passwords and anyone may read it"),
                  std::string::npos) << problems[0];
        EXPECT_EQ(problems[0].find("hunter2"), std::string::npos);
    }
    // An address without userinfo is no secret ('@' in its path included).
    EXPECT_TRUE(problems_of(with_port("[[camera]]\naddress = 1\nsnapshot_uri = \"http://192.0.2.10/a@b.jpg\"\n"), 0644).empty());
    // What the parser quotes inside a camera table may be a piece of its password.
    const auto quoted = problems_of("[[camera]]\naddress = 1\nsnapshot_password = 12secret\n");
    ASSERT_EQ(quoted.size(), 1u);
    EXPECT_EQ(quoted[0].find("secret"), std::string::npos) << quoted[0];
}

// ptzd --check-config: 0 and "good", or 2 and one line per problem; its
// stdout and stderr together.
using Checked = Ran;

Checked check_config(const std::string& path) { return run_ptzd("--check-config " + path); }

TEST(CheckConfig, ExitsZeroOrTwoWithFileLineKeyText) {
    ScratchDir dir;
    const std::string path = write_file(dir, "[[camera]]\naddress = 3\n[line]\nport = \"virtual\"\n");
    const Checked good = check_config(path);
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, path + ": good\n");

    write_file(dir, "[[camera]]\naddress = 300\nspeed = 5\n[[user]]\nname = \"op\"\n"
                    "password = \"s3cret-word\"\n", 0644);
    const Checked bad = check_config(path);
    const std::string owner = user_name(geteuid()) + ":" + group_name(getegid());
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, path + ": line.port: missing: " + port_choices + "\n" +
                       path + ":2: camera[1].address: must be 1 to 100, not 300\n" +
                       path + ":3: camera[1].speed: unknown key\n" +
                       path + ":4: user: this file holds passwords and anyone may read it (0644 " + owner +
                       "): chown root:" + group_name(getegid()) + " " + path + "; chmod 640 " + path + "\n");
    EXPECT_EQ(bad.out.find("s3cret"), std::string::npos);

    const Checked missing = check_config(dir.path() + "/none.toml");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, dir.path() + "/none.toml: cannot read: No such file or directory\n");

    write_file(dir, "[[user]]\nname = \"op\"\npassword = \"unterminated\n", 0600);
    const Checked syntax = check_config(path);
    EXPECT_EQ(syntax.status, 2);
    EXPECT_EQ(syntax.out.rfind(path + ":3: ", 0), 0u) << syntax.out;
    EXPECT_EQ(syntax.out.find("unterminated"), std::string::npos) << syntax.out;

    // What the parser quotes inside a user table may be a piece of a password.
    for (const char* line : {"password = 12secret", "password = \"se\\qret\"", "password = truesecret"}) {
        write_file(dir, std::string("[[user]]\nname = \"op\"\n") + line + "\n[[camera]]\naddress = 1\n[line]\nport = \"virtual\"\n");
        const Checked quoted = check_config(path);
        EXPECT_EQ(quoted.status, 2);
        EXPECT_EQ(quoted.out.rfind(path + ":3: Error while parsing ", 0), 0u) << quoted.out;
        EXPECT_EQ(quoted.out.find('\''), std::string::npos) << quoted.out;
    }
    // Elsewhere the quotes stay: they name a key.
    write_file(dir, "listen = \"127.0.0.1:1\"\nlisten = \"127.0.0.1:2\"\n");
    EXPECT_NE(check_config(path).out.find("'listen'"), std::string::npos);
}

TEST(CheckConfig, TheCommandLineSaysWhatItWants) {
    ScratchDir dir;
    const std::string path = write_file(dir, "[[camera]]\naddress = 3\n[line]\nport = \"virtual\"\n");
    const std::pair<std::string, std::string> cases[] = {
        {"--config", "ptzd: --config needs a file: --config /etc/ptzd/ptzd.toml\n"},
        {"--check-config=", "ptzd: --check-config needs a file: --check-config /etc/ptzd/ptzd.toml\n"},
        {"ptzd.toml", "ptzd: ptzd.toml: a file is named with --config ptzd.toml (or --check-config ptzd.toml)\n"},
        {"--check-config " + path + " --config " + path,
         "ptzd: --config: the configuration is given twice\n"},
        {"--user", "ptzd: --user needs a user name: --user ptzd\n"},
        {"--check-config=" + path, path + ": good\n"},
    };
    for (const auto& [arguments, said] : cases) {
        SCOPED_TRACE(arguments);
        const Checked run = run_ptzd(arguments);
        EXPECT_EQ(run.out, said);
        EXPECT_EQ(run.status, run.out.find(": good") != std::string::npos ? 0 : 2);
    }
    EXPECT_EQ(run_ptzd("--bogus").out.rfind("ptzd: --bogus: no such option\nusage: ", 0), 0u);
}

// The machine as the start will find it: every case here passes the
// file's own checks and would fail the start, so --check-config must fail
// it too, with the very line the start prints. Run as the user ptzd serves
// as: nobody when the test is root (root may read and bind anything).
class Preflight : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(state().c_str(), 0700), 0);
        give(state());
        // Two certificates with their keys, a and b.
        for (const char* pair : {"a", "b"}) {
            const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                        "-subj /CN=127.0.0.1 -days 1 -keyout " + key(pair) + " -out " +
                                        certificate(pair) + " 2>/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0) << "openssl";
            ASSERT_EQ(chmod(key(pair).c_str(), 0600), 0);
            give(key(pair));
        }
    }

    static bool root() { return geteuid() == 0; }
    static std::string as_user() { return root() ? " --user nobody" : ""; }
    // The file becomes the serving user's.
    static void give(const std::string& path) {
        if (root()) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
    }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    std::string state() const { return path("state"); }
    std::string key(const std::string& pair) const { return path(pair + "-key.pem"); }
    std::string certificate(const std::string& pair) const { return path(pair + "-cert.pem"); }

    // A file that starts, with top's lines first and tables' last; port
    // and module as given (empty: left out).
    std::string text(const std::string& top, const std::string& tables = "",
                     const std::string& port = "virtual", const std::string& module = DORVA_LIBRARY_PATH) const {
        std::string out = top;
        if (top.find("listen") == std::string::npos) out += "listen = \"127.0.0.1:0\"\n";
        if (top.find("state_dir") == std::string::npos) out += "state_dir = \"" + state() + "\"\n";
        out += "[line]\n";
        if (!port.empty()) out += "port = \"" + port + "\"\n";
        if (!module.empty()) out += "module = \"" + module + "\"\n";
        return out + tables + "[[camera]]\naddress = 3\n";
    }
    std::string tls(const std::string& certificate_path, const std::string& key_path) const {
        return "[tls]\ncertificate = \"" + certificate_path + "\"\nkey = \"" + key_path + "\"\n";
    }
    static std::string users() { return "[[user]]\nname = \"op\"\npassword = \"a long pass\"\n"; }

    // Writes the file, mode 0644 without users, the serving user's 0600 with.
    std::string write(const std::string& content) const {
        const std::string file = path("ptzd.toml");
        std::remove(file.c_str());
        std::ofstream(file) << content;
        const bool secret = content.find("[[user]]") != std::string::npos;
        chmod(file.c_str(), secret ? 0600 : 0644);
        if (secret) give(file);
        return file;
    }

    ScratchDir dir_;
};

TEST_F(Preflight, WhatWouldFailTheStartFailsTheCheckInTheStartsWords) {
    struct Case {
        const char* what;
        std::string content;
        std::string said;  // a piece of the line both print
        std::function<void()> arrange = [] {};
    };
    std::string unreadable_state = state() + "/camera-3.toml";
    std::string shaky = path("shaky");
    std::vector<Case> cases = {
        {"all addresses without users", text("listen = \"0.0.0.0:0\"\n"),
         "listen: \"0.0.0.0:0\": with no [[user]] configured ptzd serves this machine only"},
        {"a LAN address without users", text("listen = \"192.0.2.1:0\"\n"),
         "listen: \"192.0.2.1:0\": with no [[user]] configured"},
        {"an address of another machine", text("listen = \"192.0.2.1:0\"\n", users()),
         "listen: \"192.0.2.1:0\": 192.0.2.1 is not an address of this machine"},
        {"no certificate", text("", tls(path("none.pem"), key("a"))),
         "tls.certificate: " + path("none.pem") + ": no such file"},
        {"swapped certificate and key", text("", tls(key("a"), certificate("a"))),
         "tls.certificate: " + key("a") + ": not a PEM certificate"},
        {"swapped: the key named is a certificate", text("", tls(key("a"), certificate("a"))),
         "tls.key: " + certificate("a") + " holds a certificate, not a private key"},
        {"the key of another certificate", text("", tls(certificate("a"), key("b"))),
         "tls.key: " + key("b") + " is not the key of the certificate " + certificate("a")},
        {"a key others may read", text("", tls(certificate("a"), key("a"))),
         "tls.key: " + key("a") + ": others may read or change the private key (0644 ",
         [&] { chmod(key("a").c_str(), 0644); }},
        {"a key ptzd may not read", text("", tls(certificate("b"), key("b"))),
         "tls.key: " + key("b") + ": Permission denied (",
         [&] {
             if (root()) {
                 ASSERT_EQ(chown(key("b").c_str(), 0, 0), 0);
             } else {
                 chmod(key("b").c_str(), 0);
             }
         }},
        {"a state_dir that cannot be made", text("state_dir = \"/nonexistent-ptzd/state\"\n"),
         "state_dir: /nonexistent-ptzd/state does not exist, and ptzd, running as "},
        {"a state_dir in a directory that is not there", text("state_dir = \"/nonexistent-ptzd/state\"\n"),
         "cannot make it in /nonexistent-ptzd (/nonexistent-ptzd does not exist either): mkdir -p -m 700 /nonexistent-ptzd/state"},
        {"a state_dir that is a file", text("state_dir = \"" + key("a") + "\"\n"),
         "state_dir: " + key("a") + " is not a directory"},
        {"a state file ptzd cannot read", text(""),
         "state_dir: " + unreadable_state + " belongs to ",
         [&] {
             std::ofstream(unreadable_state) << "[presets]\n1 = \"Gate\"\n";
             chmod(unreadable_state.c_str(), root() ? 0600 : 0);
         }},
        {"no module there", text("", "", "virtual", path("none.so")),
         "line.module: cannot load module: " + path("none.so")},
        {"a module others may replace", text("", "", "virtual", shaky + "/libdorva.so"),
         "line.module: " + shaky + ", on the way to the module " + shaky + "/libdorva.so, may be written by others (0777 ",
         [&] {
             mkdir(shaky.c_str(), 0777);
             chmod(shaky.c_str(), 0777);
             std::ifstream from(DORVA_LIBRARY_PATH, std::ios::binary);
             std::ofstream(shaky + "/libdorva.so", std::ios::binary) << from.rdbuf();
         }},
        {"a module of a protocol ptzd does not know", text("", "", "virtual", OTHER_PROTOCOL_MODULE_PATH),
         "line.module: " OTHER_PROTOCOL_MODULE_PATH
         ": the module speaks the protocol \"OTHER\", which this host does not know (it knows DORVA)"},
        {"cameras on no port", text("", "", ""), "line.port: missing: "},
        // One device under two names (a by-id link and the node it names).
        {"one port under two names",
         "listen = \"127.0.0.1:0\"\nstate_dir = \"" + state() + "\"\n[[line]]\nname = \"north\"\nport = \"/dev/null\"\n" +
             "module = \"" DORVA_LIBRARY_PATH "\"\n[[line.camera]]\naddress = 3\n[[line]]\nname = \"south\"\nport = \"" +
             path("by-id-link") + "\"\nmodule = \"" DORVA_LIBRARY_PATH "\"\n[[line.camera]]\naddress = 4\n",
         "line[2].port: " + path("by-id-link") + " is the device line[1].port names (/dev/null): one port drives one line",
         [&] { symlink("/dev/null", path("by-id-link").c_str()); }},
    };
    // A port below 1024, where the kernel asks for the capability.
    std::ifstream unprivileged("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int first_free = 0;
    if (unprivileged >> first_free && first_free > 443) {
        cases.push_back({"port 443", text("listen = \"127.0.0.1:443\"\n"),
                         "listen: \"127.0.0.1:443\": port 443 is below 1024, and ptzd runs as "});
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string file = write(test.content);
        test.arrange();
        const Checked checked = run_ptzd("--check-config " + file + as_user());
        EXPECT_EQ(checked.status, 2) << checked.out;
        const auto at = checked.out.find(test.said);
        ASSERT_NE(at, std::string::npos) << checked.out;
        const auto begin = checked.out.rfind('\n', at);
        const std::string line = checked.out.substr(begin == std::string::npos ? 0 : begin + 1,
                                                    checked.out.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
        EXPECT_EQ(line.rfind(file + ":", 0), 0u) << line;
        const Checked started = run_ptzd("--config " + file + as_user());
        EXPECT_TRUE(started.status == 1 || started.status == 2) << started.status << started.out;
        EXPECT_NE(started.out.find(line + "\n"), std::string::npos) << started.out;
        EXPECT_EQ(started.out.find("listening on"), std::string::npos) << started.out;
    }
    // The state file was left as it was.
    std::ifstream kept(unreadable_state);
    std::stringstream text_kept;
    text_kept << kept.rdbuf();
    EXPECT_EQ(text_kept.str(), root() ? "[presets]\n1 = \"Gate\"\n" : "");
}

TEST_F(Preflight, WhatMayChangeBeforeTheStartIsAWarningAtTheCheck) {
    const std::string file = write(text("", "", path("no-adapter")));
    const Checked checked = run_ptzd("--check-config " + file + as_user());
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out, file + ": line.port: warning: " + path("no-adapter") +
                               ": No such file or directory; ptzd starts and waits for it\n" + file + ": good\n");
    // A port in use: at the check (the running ptzd's, perhaps) a warning;
    // at the start the reason it does not start, in the same words.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string listen_line = "listen = \"127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "\"";
    const std::string busy = write(text(listen_line + "\n"));
    const std::string said = busy + ": listen: \"127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                             "\": the port is in use (by another ptzd, or another service)";
    const Checked in_use = run_ptzd("--check-config " + busy + as_user());
    EXPECT_EQ(in_use.status, 0) << in_use.out;
    EXPECT_EQ(in_use.out, busy + ": listen: warning: " + said.substr(busy.size() + 10) + "\n" + busy + ": good\n");
    const Checked started = run_ptzd("--config " + busy + as_user());
    EXPECT_EQ(started.status, 1) << started.out;
    EXPECT_NE(started.out.find(said + "\n"), std::string::npos) << started.out;
    close(taken);
    // A picture address ptzd does not fetch, and a port of group root:
    // each a warning with its own fix.
    const std::string rtsp = write(text("") + "snapshot_uri = \"rtsp://192.0.2.10/ch1\"\n");
    const Checked pictures = run_ptzd("--check-config " + rtsp + as_user());
    EXPECT_EQ(pictures.status, 0) << pictures.out;
    EXPECT_NE(pictures.out.find(rtsp + ": camera 3: snapshot_uri: warning: ptzd fetches http:// addresses only; "
                                       "this camera shows no picture"),
              std::string::npos) << pictures.out;
    if (root()) {
        const Checked kmsg = run_ptzd("--check-config " + write(text("", "", "/dev/kmsg")) + as_user());
        EXPECT_EQ(kmsg.status, 0) << kmsg.out;
        EXPECT_NE(kmsg.out.find("the device is root's alone: give it a group ptzd's user is in with a udev rule"),
                  std::string::npos) << kmsg.out;
    }
    // IPv6 loopback, as the listener serves it, where this machine has it.
    if (access("/proc/net/if_inet6", F_OK) == 0) {
        const Checked v6 = run_ptzd("--check-config " + write(text("listen = \"[::1]:0\"\n")) + as_user());
        EXPECT_EQ(v6.status, 0) << v6.out;
    }
}

}  // namespace
}  // namespace ptzd::test
