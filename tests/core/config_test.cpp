// The configuration file: what it may say, and the problems named by key
// and line. The same cases through ptzd --check-config, for its exit status
// and its messages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "config.hpp"
#include "line_fixture.hpp"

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

[[camera]]
address = 3
name = "Gate"
stream_uri = "rtsp://192.0.2.10/ch1"
home_preset = 1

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
    EXPECT_EQ(c->listen, "0.0.0.0:8443");
    EXPECT_EQ(c->state_dir, "/var/lib/ptzd");
    EXPECT_EQ(c->default_lease.count(), 800);
    EXPECT_EQ(c->longest_lease.count(), 5000);
    EXPECT_EQ(c->port, "/dev/ttyUSB0");
    EXPECT_EQ(c->module, "/usr/lib/x86_64-linux-gnu/dorva/libdorva.so");
    EXPECT_EQ(c->tls_certificate, "/etc/ptzd/cert.pem");
    EXPECT_EQ(c->tls_key, "/etc/ptzd/key.pem");
    EXPECT_EQ(c->onvif_timeout.count(), 3000);
    EXPECT_FALSE(c->discovery);
    EXPECT_EQ(c->location, "Gate house");
    EXPECT_EQ(c->hardware, "DORVA bus");
    ASSERT_EQ(c->cameras.size(), 2u);
    EXPECT_EQ(c->cameras[0].name, "Gate");
    EXPECT_EQ(c->cameras[0].stream_uri, "rtsp://192.0.2.10/ch1");
    EXPECT_EQ(c->cameras[0].home_preset, 1);
    EXPECT_EQ(c->cameras[1].address, 100);
    EXPECT_EQ(c->cameras[1].name, "Camera 100");
    EXPECT_FALSE(c->cameras[1].home_preset);
    EXPECT_EQ(c->camera(100), &c->cameras[1]);
    ASSERT_EQ(c->users.size(), 1u);
    EXPECT_EQ(c->users[0].password, "change me");
}

TEST(Config, TheBuiltInDefaultIsTheVirtualCameraOnLoopback) {
    const Config c = default_config();
    EXPECT_EQ(c.listen, "127.0.0.1:8080");
    EXPECT_TRUE(c.port.empty());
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
                                               "server_names = [\"camera.example\", \"gate\"]\n[[camera]]\naddress = 1\n"),
                               problems);
    ASSERT_TRUE(c) << (problems.empty() ? "" : problems[0].text);
    EXPECT_EQ(c->listen, "127.0.0.1:8080");
    EXPECT_EQ(c->more_listen, std::vector<std::string>{"[::1]:8080"});
    EXPECT_EQ(c->server_names, (std::vector<std::string>{"camera.example", "gate"}));
    const auto one = load_config(write_file(dir, "listen = \"[::]:8080\"\n[[camera]]\naddress = 1\n"), problems);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->listen, "[::]:8080");
    EXPECT_TRUE(one->more_listen.empty());
}

struct ProblemCase {
    const char* text;
    std::vector<std::string> problems;
};

TEST(Config, EachProblemNamesItsKeyAndLine) {
    const char* camera = "\n[[camera]]\naddress = 1\n";  // lines 2 and 3
    const std::string with_camera = std::string("listen = \"127.0.0.1:0\"") + camera;
    const ProblemCase cases[] = {
        {"listen = \"127.0.0.1:0\"\n", {"0: camera: no camera configured: add a [[camera]] with its address"}},
        {"lisen = 1\n[[camera]]\naddress = 1\n", {"1: lisen: unknown key"}},
        {"[[camera]]\naddress = 1\nzoom = 2\n", {"3: camera[1].zoom: unknown key"}},
        {"[line]\nport = \"/dev/ttyS0\"\nbaud = 9600\n[[camera]]\naddress = 1\n", {"3: line.baud: unknown key"}},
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
        {"[[camera]]\naddress = 3\nname = \"\"\n", {"3: camera[1].name: must be 1 to 64 printable characters"}},
        {"[[camera]]\naddress = 3\nstream_uri = \"not a uri\"\n",
         {"3: camera[1].stream_uri: must be a URI such as \"rtsp://192.0.2.10/ch1\""}},
        {"camera = 3\n", {"1: camera: must be tables, [[camera]]"}},
        {"line = \"/dev/ttyS0\"\n[[camera]]\naddress = 1\n", {"1: line: must be a table, [line]"}},
        {"[line]\nport = \"\"\n[[camera]]\naddress = 1\n",
         {"2: line.port: must not be empty (leave it out for the virtual camera)"}},
        {"default_lease_ms = 0\n[[camera]]\naddress = 1\n", {"1: default_lease_ms: must be 1 to 10000, not 0"}},
        {"longest_lease_ms = 20000\n[[camera]]\naddress = 1\n",
         {"1: longest_lease_ms: must be 1 to 10000, not 20000"}},
        {"longest_lease_ms = 500\ndefault_lease_ms = 800\n[[camera]]\naddress = 1\n",
         {"2: default_lease_ms: must be 1 to 500, not 800"}},
        {"[onvif]\ntimeout_ms = 20000\n[[camera]]\naddress = 1\n", {"2: onvif.timeout_ms: must be 1 to 10000, not 20000"}},
        {"[onvif]\ndiscovery = \"yes\"\n[[camera]]\naddress = 1\n", {"2: onvif.discovery: must be true or false"}},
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
        EXPECT_EQ(problems_of(test.text), test.problems);
    }
    EXPECT_TRUE(problems_of(with_camera).empty());
}

TEST(Config, PasswordsOnlyInAFileNoOneElseCanRead) {
    const char* text = "[[user]]\nname = \"op\"\npassword = \"hunter2\"\n[[camera]]\naddress = 1\n";
    EXPECT_TRUE(problems_of(text, 0600).empty());
    EXPECT_TRUE(problems_of(text, 0400).empty());
    for (const mode_t mode : {0640, 0604, 0644}) {
        const auto problems = problems_of(text, mode);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("1: user: this file holds passwords and others may read it"),
                  std::string::npos) << problems[0];
        EXPECT_EQ(problems[0].find("hunter2"), std::string::npos);
    }
    // Without users, the file may be readable by all.
    EXPECT_TRUE(problems_of("[[camera]]\naddress = 1\n", 0644).empty());
}

// ptzd --check-config: 0 and "good", or 2 and one line per problem.
struct Checked {
    int status;
    std::string out;
};
Checked check_config(const std::string& path) {
    const std::string command =
        std::string(PTZD_LAUNCHER) + " " + PTZD_PATH + " --check-config " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(CheckConfig, ExitsZeroOrTwoWithFileLineKeyText) {
    ScratchDir dir;
    const std::string path = write_file(dir, "[[camera]]\naddress = 3\n");
    const Checked good = check_config(path);
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, path + ": good\n");

    write_file(dir, "[[camera]]\naddress = 300\nspeed = 5\n[[user]]\nname = \"op\"\n"
                    "password = \"s3cret-word\"\n", 0644);
    const Checked bad = check_config(path);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, path + ":2: camera[1].address: must be 1 to 100, not 300\n" +
                       path + ":3: camera[1].speed: unknown key\n" +
                       path + ":4: user: this file holds passwords and others may read it (mode "
                       "0644): chmod 600 " + path + "\n");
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
        write_file(dir, std::string("[[user]]\nname = \"op\"\n") + line + "\n[[camera]]\naddress = 1\n");
        const Checked quoted = check_config(path);
        EXPECT_EQ(quoted.status, 2);
        EXPECT_EQ(quoted.out.rfind(path + ":3: Error while parsing ", 0), 0u) << quoted.out;
        EXPECT_EQ(quoted.out.find('\''), std::string::npos) << quoted.out;
    }
    // Elsewhere the quotes stay: they name a key.
    write_file(dir, "listen = \"127.0.0.1:1\"\nlisten = \"127.0.0.1:2\"\n");
    EXPECT_NE(check_config(path).out.find("'listen'"), std::string::npos);
}

}  // namespace
}  // namespace ptzd::test
