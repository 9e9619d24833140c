// A line has one owner, and a port that comes back must be the device it
// was. Real programs on real pseudo-terminals: ptzd and ptzctl as
// processes, the port a link to a pty whose master side the test holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "controller.hpp"
#include "guardian.hpp"
#include "line.hpp"
#include "line_fixture.hpp"
#include "program.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Under an emulator every program is slower; waits stretch.
const bool emulated = std::strlen(PTZD_LAUNCHER) > 0;
const int slow = emulated ? 5 : 1;
// The guardian's bound in this run: the tests under the emulator lengthen it.
const std::chrono::milliseconds guardian_bound = [] {
    const char* given = std::getenv("PTZD_HANG_BOUND_MS");
    return given != nullptr ? std::chrono::milliseconds(std::atoi(given)) : std::chrono::milliseconds(hang_bound);
}();
// What /proc says a program is: under the emulator, the emulator.
const std::string ptzd_name = emulated ? "qemu-arm" : "ptzd";
const std::string ptzctl_name = emulated ? "qemu-arm" : "ptzctl";

// The port: a link to a pty (a FarEnd), which the test can point
// elsewhere, whose settings it reads by a terminal side of its own. What
// ptzd writes there is read until the line has been quiet for settle.
const auto settle = 150ms;

bool same(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string ptzd_config(const ScratchDir& dir, const std::string& port, const std::string& name = "ptzd") {
    const std::string path = dir.path() + "/" + name + ".toml";
    std::ofstream(path) << "listen = \"127.0.0.1:0\"\n[line]\nport = \"" << port << "\"\nmodule = \""
                        << DORVA_LIBRARY_PATH << "\"\n[[camera]]\naddress = 3\n";
    chmod(path.c_str(), 0600);
    return path;
}

Program ptzd_on(const ScratchDir& dir, const std::string& port, const std::string& name = "ptzd") {
    return Program({PTZD_PATH, "--config", ptzd_config(dir, port, name)});
}

Program ptzctl_on(const std::string& port, std::vector<std::string> words) {
    std::vector<std::string> args{PTZCTL_PATH, "--port", port, "--module", DORVA_LIBRARY_PATH};
    args.insert(args.end(), words.begin(), words.end());
    return Program(args);
}

const auto listening = std::chrono::milliseconds(10000) * slow;

TEST(LineOwner, PtzctlOnAPortPtzdHoldsIsRefusedAndWritesNothing) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    Program ptzd = ptzd_on(dir, port);
    ASSERT_TRUE(ptzd.said("listening on", listening)) << ptzd.text();
    pty.read_all(settle);  // its start-up stops
    const termios before = pty.settings();

    Program ptzctl = ptzctl_on(port, {"--address", "3", "up"});
    EXPECT_EQ(ptzctl.exit_status(5000ms * slow), 1);
    // Under an emulator /proc names the emulator, and so does the refusal.
    const std::string advice = emulated ? "a line has one owner: stop the other program first"
                                        : "drive the cameras through ptzd, or stop it";
    EXPECT_TRUE(std::regex_search(ptzctl.text(), std::regex("ptzctl: " + port + " is in use \\(" + ptzd_name +
                                                            ", pid [0-9]+\\); " + advice + "\n")))
        << ptzctl.text();
    EXPECT_EQ(pty.read_all(settle), Bytes{});
    EXPECT_TRUE(same(before, pty.settings())) << "the holder's settings changed";
}

TEST(LineOwner, PtzdOnAPortPtzctlHoldsRefusesToStartAndSendsNothing) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    Program ptzctl = ptzctl_on(port, {"--address", "3", "left", "wait", "4000", "stop"});
    pty.read_all(300ms * slow);  // its move
    const termios before = pty.settings();

    Program ptzd = ptzd_on(dir, port);
    EXPECT_EQ(ptzd.exit_status(10000ms * slow), 1) << ptzd.text();
    EXPECT_TRUE(std::regex_search(ptzd.text(), std::regex("ptzd: " + port + " is in use \\(" + ptzctl_name +
                                                          ", pid [0-9]+\\); ptzd does not share its line")))
        << ptzd.text();
    EXPECT_EQ(pty.read_all(settle), Bytes{}) << "ptzd wrote beside the owner";
    EXPECT_TRUE(same(before, pty.settings())) << "the holder's settings changed";
}

TEST(LineOwner, ASecondPtzdOnTheSamePortRefusesToStartAndSendsNothing) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    Program first = ptzd_on(dir, port, "first");
    ASSERT_TRUE(first.said("listening on", listening)) << first.text();
    pty.read_all(settle);
    Program second = ptzd_on(dir, port, "second");
    EXPECT_EQ(second.exit_status(10000ms * slow), 1) << second.text();
    EXPECT_NE(second.text().find(" is in use ("), std::string::npos) << second.text();
    EXPECT_EQ(pty.read_all(settle), Bytes{}) << "the second ptzd sent frames";
}

TEST(LineOwner, MonitorListensBesidePtzdReadOnly) {
    // The kernel lets a second opener past TIOCEXCL only with CAP_SYS_ADMIN.
    if (geteuid() != 0) GTEST_SKIP() << "a port held exclusively opens again only for root";
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    Program ptzd = ptzd_on(dir, port);
    ASSERT_TRUE(ptzd.said("listening on", listening)) << ptzd.text();
    pty.read_all(settle);
    const termios before = pty.settings();
    Program monitor = ptzctl_on(port, {"monitor"});
    ASSERT_TRUE(monitor.said("listening beside it, read only", 5000ms * slow)) << monitor.text();
    ASSERT_TRUE(monitor.said("monitoring", 5000ms * slow)) << monitor.text();
    // Another controller on the bus: its frame arrives on the port.
    const std::uint8_t frame[] = {0x05, 0x02, 0x92};
    ASSERT_EQ(write(pty.master(), frame, sizeof frame), 3);
    EXPECT_TRUE(monitor.said("05 02 92  camera 5: up, speed level 2", 5000ms * slow)) << monitor.text();
    EXPECT_TRUE(same(before, pty.settings())) << "monitor changed ptzd's settings";
    kill(monitor.pid(), SIGINT);
    EXPECT_EQ(monitor.exit_status(5000ms * slow), 128 + SIGINT);
    EXPECT_EQ(pty.read_all(settle), Bytes{}) << "monitor wrote to the line";
}

// The controller in this process, its line events waited for.
struct Watched {
    std::unique_ptr<Controller> controller;
    std::shared_ptr<void> handle;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LineState> states;

    bool wait_up(bool up, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !states.empty() && states.back().up == up; });
    }
    void start(const Config& config) {
        std::string error;
        controller = Controller::start(config, error);
        ASSERT_TRUE(controller) << error;
        handle = controller->listen([this](const Event& e) {
            if (const auto* l = std::get_if<LineChanged>(&e)) {
                std::lock_guard lock(mutex);
                states.push_back(l->state);
                changed.notify_all();
            }
        });
    }
};

// Another program's pty that took the number of the one that went, behind
// the same name: never taken for the line.
TEST(LineIdentity, AnotherPtyBehindTheNameIsRefusedAndNeverWritten) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    auto first = std::make_unique<FarEnd>(port);
    Watched w;
    w.start(line_config(port, {3}));
    EXPECT_EQ(meanings(first->read_all(settle), {3}), (std::vector<std::string>{"camera 3: stop", "camera 3: stop"}));
    ASSERT_TRUE(w.controller->move(3, Direction::up, 50, Lease{10s, true}));
    first->remove();
    ASSERT_TRUE(w.wait_up(false, 2000ms * slow));
    FarEnd other(port);  // the lowest free number: most likely the one just freed
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(other.read_all(settle), Bytes{}) << "ptzd wrote to another program's pty";
    EXPECT_FALSE(w.controller->line().up);
    EXPECT_NE(w.controller->line().reason.find("is not the device it was"), std::string::npos)
        << w.controller->line().reason;
    EXPECT_EQ(w.controller->stop(3).status, Status::line_down);
}

// Pulled out, another pty put at its name, then the right one back: the
// other is refused; the right one is opened as soon as it is back, and its
// first frames are the stops.
TEST(LineIdentity, TheRightDeviceBackIsOpenedAtOnceWithItsStopsFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "pulling a pty out (TIOCVHANGUP) takes root";
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd right(port);
    Watched w;
    w.start(line_config(port, {3, 7}));
    right.read_all(settle);
    ASSERT_TRUE(w.controller->move(3, Direction::left, 50, Lease{9s, true}));
    EXPECT_EQ(meanings(right.read_all(settle), {3}), std::vector<std::string>{"camera 3: left, speed level 2"});
    ASSERT_TRUE(right.pull_out());
    ASSERT_TRUE(w.wait_up(false, 2000ms * slow));

    FarEnd wrong(port);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(wrong.read_all(settle), Bytes{}) << "ptzd wrote to another pty";
    EXPECT_FALSE(w.controller->line().up);

    // By then a retry on the backoff's clock is seconds away: only the
    // watch on the port's directory finds it at once.
    std::this_thread::sleep_for(1200ms);
    const auto back = Clock::now();
    right.point();
    pollfd p{right.master(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000 * slow), 1) << "the line did not come back";
    const auto first_stop = Clock::now() - back;
    EXPECT_LT(first_stop, 500ms * slow) << "the port's return was not seen at once";
    std::printf("[   FIGURE ] port back to its first stop on the line: %.1f ms\n",
                std::chrono::duration<double, std::milli>(first_stop).count());
    ASSERT_TRUE(w.wait_up(true, 5000ms * slow));
    EXPECT_EQ(meanings(right.read_all(settle), {3, 7}),
              (std::vector<std::string>{"camera 3: stop", "camera 3: stop", "camera 7: stop", "camera 7: stop"}));
    EXPECT_FALSE(w.controller->camera(3)->moving);
}

// The port ptzd says it listens on, once it says so; 0 if it does not.
int http_port(Program& ptzd) {
    if (!ptzd.said("listening on http://127.0.0.1:[0-9]+", listening)) return 0;
    std::smatch m;
    const std::string said = ptzd.text();
    std::regex_search(said, m, std::regex("listening on http://127.0.0.1:([0-9]+)"));
    return std::stoi(m[1]);
}

// One request over loopback; the status of the answer, or 0.
int request(int port, const std::string& method, const std::string& path, const std::string& body,
            const std::string& headers = "") {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return 0;
    }
    const std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\n" + headers + "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (write(s, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(s);
        return 0;
    }
    char answer[256] = {};
    const ssize_t n = read(s, answer, sizeof answer - 1);
    close(s);
    int status = 0;
    if (n > 12) std::sscanf(answer, "HTTP/1.%*d %d", &status);
    return status;
}

int post(int port, const std::string& path, const std::string& body) { return request(port, "POST", path, body); }

// SIGTERM while the line takes nothing (its output held, as a far end that
// does not read holds it): ptzd gives the stops a moment, says which
// cameras may still be moving, and exits all the same.
TEST(LineOwner, SigtermWithALineThatTakesNothingExitsAtOnceAndSaysWhoMayMove) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    Program ptzd = ptzd_on(dir, port);
    const int http = http_port(ptzd);
    ASSERT_GT(http, 0) << ptzd.text();
    pty.read_all(settle);
    ASSERT_EQ(post(http, "/api/cameras/3/move", R"({"direction":"up","lease_ms":9000})"), 200);
    EXPECT_EQ(meanings(pty.read_all(settle), {3}), std::vector<std::string>{"camera 3: up, speed level 2"});

    ASSERT_EQ(tcflow(pty.terminal(), TCOOFF), 0);
    const auto asked = Clock::now();
    kill(ptzd.pid(), SIGTERM);
    const int status = ptzd.exit_status(10000ms);
    const auto took = Clock::now() - asked;
    EXPECT_EQ(status, 0) << ptzd.text();
    EXPECT_LT(took, 2500ms * slow) << "the exit waited for the line";
    std::printf("[   FIGURE ] SIGTERM to exit with a line that takes nothing: %.0f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_NE(ptzd.text().find("ptzd: camera 3 may still be moving: the stops did not go out (line down: "),
              std::string::npos)
        << ptzd.text();
    tcflow(pty.terminal(), TCOON);
}

// ptzd dies (SIGKILL, an abort) while two cameras move: the guardian sends
// every camera's stops at once, each time.
TEST(Guardian, PtzdKilledOrAbortedWhileTwoCamerasMoveTheyStopAtOnce) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    const std::string config = dir.path() + "/ptzd.toml";
    std::ofstream(config) << "listen = \"127.0.0.1:0\"\n[line]\nport = \"" << port << "\"\nmodule = \""
                          << DORVA_LIBRARY_PATH << "\"\n[[camera]]\naddress = 3\n[[camera]]\naddress = 7\n";
    chmod(config.c_str(), 0600);
    const std::vector<std::string> stops{"camera 3: stop", "camera 3: stop", "camera 7: stop", "camera 7: stop"};
    std::vector<double> delays;
    for (const int signal : {SIGKILL, SIGABRT}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", round " + std::to_string(round));
            Program ptzd({PTZD_PATH, "--config", config});
            const int http = http_port(ptzd);
            ASSERT_GT(http, 0) << ptzd.text();
            ASSERT_EQ(meanings(pty.read_all(settle), {3, 7}), stops);  // at start
            ASSERT_EQ(post(http, "/api/cameras/3/move", R"({"direction":"up","lease_ms":9000})"), 200);
            ASSERT_EQ(post(http, "/api/cameras/7/lens", R"({"control":"zoom-in","lease_ms":9000})"), 200);
            ASSERT_EQ(meanings(pty.read_all(settle), {3, 7}),
                      (std::vector<std::string>{"camera 3: up, speed level 2", "camera 7: zoom in"}));

            const auto killed = Clock::now();
            kill(ptzd.pid(), signal);
            Bytes got;
            auto last = killed;
            while (got.size() < 12) {
                pollfd p{pty.master(), POLLIN, 0};
                if (poll(&p, 1, 2000 * slow) <= 0) break;
                std::uint8_t buffer[16];
                const ssize_t n = read(pty.master(), buffer, sizeof buffer);
                if (n <= 0) break;
                got.insert(got.end(), buffer, buffer + n);
                last = Clock::now();
            }
            EXPECT_EQ(meanings(got, {3, 7}), stops);
            delays.push_back(std::chrono::duration<double, std::milli>(last - killed).count());
            EXPECT_LT(last - killed, 100ms * slow);
            EXPECT_EQ(ptzd.exit_status(5000ms * slow), 128 + signal);
            // The guardian lets the line go once its stops are out.
            for (int i = 0; i < 100 && !host::holder_of(port).empty(); ++i) std::this_thread::sleep_for(10ms);
        }
    }
    std::sort(delays.begin(), delays.end());
    std::printf("[   FIGURE ] death to the last stop on the line, 40 runs: p50 %.1f ms, worst %.1f ms\n",
                delays[delays.size() / 2], delays.back());
}

// What the unit runs after ptzd (and its guardian) are gone: every camera's
// stops, and an end; a line another ptzd owns is left to it.
TEST(LineOwner, StopCamerasSendsEveryCamerasStopsOrLeavesAnOwnersLine) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    const std::string config = ptzd_config(dir, port);
    Program once({PTZD_PATH, "--stop-cameras", "--config", config});
    EXPECT_EQ(once.exit_status(10000ms * slow), 0) << once.text();
    EXPECT_EQ(meanings(pty.read_all(settle), {3}), (std::vector<std::string>{"camera 3: stop", "camera 3: stop"}));

    Program ptzd({PTZD_PATH, "--config", config});
    ASSERT_GT(http_port(ptzd), 0) << ptzd.text();
    pty.read_all(settle);
    Program again({PTZD_PATH, "--stop-cameras", "--config", config});
    EXPECT_EQ(again.exit_status(10000ms * slow), 1) << again.text();
    EXPECT_NE(again.text().find(" is in use ("), std::string::npos) << again.text();
    EXPECT_EQ(pty.read_all(settle), Bytes{});
}

// Two lines, north and south, each with a camera 3, as ptzd reads them.
std::string two_lines_config(const ScratchDir& dir, const std::string& north, const std::string& south) {
    const std::string path = dir.path() + "/two.toml";
    std::ofstream(path) << "listen = \"127.0.0.1:0\"\n"
                        << "[[line]]\nname = \"north\"\nport = \"" << north << "\"\nmodule = \"" << DORVA_LIBRARY_PATH
                        << "\"\n[[line.camera]]\naddress = 3\n"
                        << "[[line]]\nname = \"south\"\nport = \"" << south << "\"\nmodule = \"" << DORVA_LIBRARY_PATH
                        << "\"\n[[line.camera]]\naddress = 3\n";
    chmod(path.c_str(), 0600);
    return path;
}

const std::vector<std::string> both_stops{"camera 3: stop", "camera 3: stop"};

// Cameras are named by line over REST; a bare address names none when
// there are two lines. SIGTERM stops what moves on each line.
TEST(LineOwner, TwoLinesEachDrivenByNameAndBothStoppedAtSigterm) {
    ScratchDir dir;
    FarEnd north(dir.path() + "/north");
    FarEnd south(dir.path() + "/south");
    Program ptzd({PTZD_PATH, "--config", two_lines_config(dir, dir.path() + "/north", dir.path() + "/south")});
    ASSERT_GT(http_port(ptzd), 0) << ptzd.text();
    const int http = http_port(ptzd);
    EXPECT_EQ(meanings(north.read_all(settle), {3}), both_stops);
    EXPECT_EQ(meanings(south.read_all(settle), {3}), both_stops);

    EXPECT_EQ(post(http, "/api/cameras/3/move", R"({"direction":"up"})"), 404);
    ASSERT_EQ(post(http, "/api/cameras/north:3/move", R"({"direction":"up","lease_ms":9000})"), 200);
    EXPECT_EQ(meanings(north.read_all(settle), {3}), std::vector<std::string>{"camera 3: up, speed level 2"});
    EXPECT_EQ(south.read_all(settle), Bytes{});
    ASSERT_EQ(post(http, "/api/cameras/south:3/lens", R"({"control":"zoom-in","lease_ms":9000})"), 200);
    EXPECT_EQ(meanings(south.read_all(settle), {3}), std::vector<std::string>{"camera 3: zoom in"});
    EXPECT_EQ(north.read_all(settle), Bytes{});

    kill(ptzd.pid(), SIGTERM);
    EXPECT_EQ(ptzd.exit_status(10000ms * slow), 0) << ptzd.text();
    EXPECT_EQ(meanings(north.read_all(settle), {3}), both_stops);
    EXPECT_EQ(meanings(south.read_all(settle), {3}), both_stops);
}

// ptzd killed while a camera moves on each line: the guardian holds both
// lines and sends each its stops.
TEST(Guardian, PtzdKilledWithTwoLinesStopsBoth) {
    ScratchDir dir;
    FarEnd north(dir.path() + "/north");
    FarEnd south(dir.path() + "/south");
    Program ptzd({PTZD_PATH, "--config", two_lines_config(dir, dir.path() + "/north", dir.path() + "/south")});
    const int http = http_port(ptzd);
    ASSERT_GT(http, 0) << ptzd.text();
    north.read_all(settle);
    south.read_all(settle);
    ASSERT_EQ(post(http, "/api/cameras/north:3/move", R"({"direction":"left","lease_ms":9000})"), 200);
    ASSERT_EQ(post(http, "/api/cameras/south:3/move", R"({"direction":"right","lease_ms":9000})"), 200);
    north.read_all(settle);
    south.read_all(settle);
    kill(ptzd.pid(), SIGKILL);
    EXPECT_EQ(ptzd.exit_status(5000ms * slow), 128 + SIGKILL);
    EXPECT_EQ(meanings(north.read_all(300ms), {3}), both_stops);
    EXPECT_EQ(meanings(south.read_all(300ms), {3}), both_stops);
}

// Control, tours and presets name a camera by line too: a tour of
// south:3 recalls its presets on south alone; another client's move of
// north:3 is refused while the first one controls it, and its stop is not.
TEST(LineOwner, TwoLinesToursAndControlFollowTheCameraId) {
    ScratchDir dir;
    FarEnd north(dir.path() + "/north");
    FarEnd south(dir.path() + "/south");
    Program ptzd({PTZD_PATH, "--config", two_lines_config(dir, dir.path() + "/north", dir.path() + "/south")});
    const int http = http_port(ptzd);
    ASSERT_GT(http, 0) << ptzd.text();
    north.read_all(settle);
    south.read_all(settle);
    for (const char* n : {"1", "2"}) {
        ASSERT_EQ(request(http, "PUT", std::string("/api/cameras/south:3/presets/") + n, R"({"name":"Spot"})"), 200);
    }
    south.read_all(settle);
    ASSERT_EQ(request(http, "PUT", "/api/cameras/south:3/tours/yard",
                      R"({"steps":[{"preset":1,"dwell_s":1},{"preset":2,"dwell_s":1}],"order":"forward","rounds":1})"),
              200);
    // Started by console page B: the tour runs under B's control.
    const std::string b = "X-Ptzd-Console: bbbbbbbbbbbbbbbb\r\n";
    ASSERT_EQ(request(http, "POST", "/api/cameras/south:3/tours/yard/start", "", b), 200);
    const std::vector<std::string> recalls = meanings(south.read_all(2500ms * slow), {3});
    ASSERT_GE(recalls.size(), 2u) << ptzd.text();
    EXPECT_EQ(recalls[0], "camera 3: go to preset 1");
    EXPECT_EQ(recalls[1], "camera 3: go to preset 2");
    EXPECT_EQ(north.read_all(settle), Bytes{});

    // Two console pages are two operators: while A drives north:3, B's
    // move there is refused, B's move of south:3 is not, and B's stop is
    // never refused.
    const std::string a = "X-Ptzd-Console: aaaaaaaaaaaaaaaa\r\n";
    ASSERT_EQ(request(http, "POST", "/api/cameras/north:3/move", R"({"direction":"up","lease_ms":9000})", a), 200);
    EXPECT_EQ(meanings(north.read_all(settle), {3}), std::vector<std::string>{"camera 3: up, speed level 2"});
    EXPECT_EQ(request(http, "POST", "/api/cameras/north:3/move", R"({"direction":"down","lease_ms":9000})", b), 409);
    EXPECT_EQ(north.read_all(settle), Bytes{});
    EXPECT_EQ(request(http, "POST", "/api/cameras/south:3/move", R"({"direction":"down","lease_ms":9000})", b), 200);
    EXPECT_EQ(meanings(south.read_all(settle), {3}), std::vector<std::string>{"camera 3: down, speed level 2"});
    EXPECT_EQ(request(http, "POST", "/api/cameras/north:3/stop", "", b), 200);
    EXPECT_EQ(meanings(north.read_all(settle), {3}), std::vector<std::string>{"camera 3: stop"});
    EXPECT_EQ(request(http, "POST", "/api/cameras/south:3/stop", "", b), 200);
    EXPECT_EQ(request(http, "DELETE", "/api/cameras/south:7/lock", ""), 404);
}
// The processes whose parent is pid: ptzd's guardian (under an emulator,
// the emulator's own child).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && state != 'Z') found.push_back(std::stoi(name));
    }
    return found;
}

pid_t guardian_of(pid_t ptzd) {
    for (int i = 0; i < 500; ++i) {
        const std::vector<pid_t> children = children_of(ptzd);
        if (children.size() == 1) return children[0];
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// Bytes until count have come, or the line has been quiet for timeout.
Bytes read_count(const FarEnd& pty, std::size_t count, std::chrono::milliseconds timeout) {
    Bytes got;
    while (got.size() < count) {
        pollfd p{pty.master(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
        std::uint8_t buffer[64];
        const ssize_t n = read(pty.master(), buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A controller frozen (SIGSTOP, a cgroup freeze, a debugger) past the end of
// a lease: at the thaw the overdue stop goes out at once, not a lease's
// length later. The controller runs in a child of the test with no
// guardian, so that nothing else could send the stop.
TEST(Deadlines, ALeaseFrozenPastItsEndStopsAtOnceAfterTheThaw) {
    constexpr auto lease = 4000ms;
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        std::string error;
        auto controller = Controller::start(line_config(port, {3}), error);
        if (!controller) _exit(1);
        const Outcome o = controller->move(3, Direction::up, std::nullopt, Lease{lease, false});
        const char done = o ? 'y' : 'n';
        if (write(ready[1], &done, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);
    EXPECT_EQ(done, 'y');
    EXPECT_EQ(meanings(pty.read_all(settle), {3}),
              (std::vector<std::string>{"camera 3: stop", "camera 3: stop", "camera 3: up, speed level 2"}));

    kill(child, SIGSTOP);
    std::this_thread::sleep_for(lease + 500ms);
    EXPECT_EQ(pty.read_all(50ms), Bytes{}) << "a frame went out while the controller was stopped";
    const auto thawed = Clock::now();
    kill(child, SIGCONT);
    const Bytes stop = read_count(pty, 3, 6000ms * slow);
    const double took = ms_since(thawed);
    EXPECT_EQ(meanings(stop, {3}), std::vector<std::string>{"camera 3: stop"});
    // At once is a wake-up's time; a restarted wait would be the rest of
    // the lease, nearly 4 s.
    EXPECT_LT(took, 1500.0) << "the stop waited after the thaw";
    std::printf("[   FIGURE ] a %lld ms lease frozen past its end: its stop %.1f ms after the thaw\n",
                static_cast<long long>(lease.count()), took);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// ptzd stopped mid-move (SIGSTOP: it cannot answer) while its guardian
// runs: the guardian sends the moving cameras' stops within its bound, and
// nothing of the still camera. After SIGCONT ptzd sends nothing stale,
// says the cameras were stopped, refuses a renewal of the move that was
// stopped, and serves on; its guardian still stops the cameras at its
// death.
TEST(Guardian, APtzdThatHangsMidMoveIsStoppedByItsGuardianAndSendsNothingStaleAfter) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    const std::string config = dir.path() + "/ptzd.toml";
    std::ofstream(config) << "listen = \"127.0.0.1:0\"\n[line]\nport = \"" << port << "\"\nmodule = \""
                          << DORVA_LIBRARY_PATH
                          << "\"\n[[camera]]\naddress = 3\n[[camera]]\naddress = 7\n[[camera]]\naddress = 9\n";
    chmod(config.c_str(), 0600);
    Program ptzd({PTZD_PATH, "--config", config});
    const int http = http_port(ptzd);
    ASSERT_GT(http, 0) << ptzd.text();
    pty.read_all(settle);
    const std::string console = "X-Ptzd-Console: aaaaaaaaaaaaaaaa\r\n";
    ASSERT_EQ(request(http, "POST", "/api/cameras/3/move", R"({"direction":"up","lease_ms":10000})", console), 200);
    ASSERT_EQ(post(http, "/api/cameras/7/lens", R"({"control":"zoom-in","lease_ms":10000})"), 200);
    ASSERT_EQ(meanings(pty.read_all(settle), {3, 7}),
              (std::vector<std::string>{"camera 3: up, speed level 2", "camera 7: zoom in"}));

    const auto hung = Clock::now();
    kill(ptzd.pid(), SIGSTOP);
    const Bytes stops = read_count(pty, 12, 5000ms * slow);
    const double took = ms_since(hung);
    EXPECT_EQ(meanings(stops, {3, 7}),
              (std::vector<std::string>{"camera 3: stop", "camera 3: stop", "camera 7: stop", "camera 7: stop"}));
    EXPECT_GT(took, 250.0) << "the guardian did not wait for its bound";
    EXPECT_LT(took, 2500.0 * slow);
    std::printf("[   FIGURE ] ptzd hung mid-move: the guardian's last stop %.0f ms after SIGSTOP\n", took);
    EXPECT_EQ(pty.read_all(500ms), Bytes{}) << "more than the moving cameras' stops";

    kill(ptzd.pid(), SIGCONT);
    EXPECT_TRUE(ptzd.said("ptzd: did not run for [0-9]+ ms: its guardian stopped camera 3, 7; "
                          "nothing of what they did is continued",
                          5000ms * slow))
        << ptzd.text();
    EXPECT_EQ(pty.read_all(500ms), Bytes{}) << "ptzd sent something after it ran again";
    // The console's renewal of the stopped move, sent before it heard of the
    // stop, does not start the camera again; a new press does.
    EXPECT_EQ(request(http, "POST", "/api/cameras/3/move",
                      R"({"direction":"up","lease_ms":10000,"renewal":true})", console),
              409);
    EXPECT_EQ(pty.read_all(settle), Bytes{});
    ASSERT_EQ(post(http, "/api/cameras/9/move", R"({"direction":"left","lease_ms":10000})"), 200);
    EXPECT_EQ(meanings(pty.read_all(settle), {9}), std::vector<std::string>{"camera 9: left, speed level 2"});

    kill(ptzd.pid(), SIGKILL);
    EXPECT_EQ(ptzd.exit_status(5000ms * slow), 128 + SIGKILL);
    EXPECT_EQ(meanings(read_count(pty, 18, 2000ms * slow), {3, 7, 9}),
              (std::vector<std::string>{"camera 3: stop", "camera 3: stop", "camera 7: stop", "camera 7: stop",
                                        "camera 9: stop", "camera 9: stop"}));
}

// ptzd stopped at any moment of a storm of moves, ten times: the line
// carries whole frames throughout (the guardian's stops never cut into a
// frame of ptzd's), the last of them the moving camera's stops, and each
// time ptzd, running again, says the guardian stopped it.
TEST(Guardian, HangsDuringAStormOfMovesLeaveWholeFramesEndingInTheStops) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    Program ptzd = ptzd_on(dir, port);
    const int http = http_port(ptzd);
    ASSERT_GT(http, 0) << ptzd.text();
    pty.read_all(settle);
    std::atomic<bool> storming{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&, i] {
            const char* directions[] = {"up", "down", "left", "right", "up-left", "down-right"};
            for (int n = i; storming; ++n) {
                request(http, "POST", "/api/cameras/3/move",
                        std::string(R"({"direction":")") + directions[n % 6] + R"(","lease_ms":5000})");
            }
        });
    }
    Bytes line;
    constexpr int rounds = 10;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * round));
        const Bytes before = pty.read_all(0ms);
        line.insert(line.end(), before.begin(), before.end());
        kill(ptzd.pid(), SIGSTOP);
        // Quiet for longer than the guardian's bound: its stops have come.
        const Bytes hung = pty.read_all(guardian_bound + 500ms * slow);
        line.insert(line.end(), hung.begin(), hung.end());
        kill(ptzd.pid(), SIGCONT);
        ASSERT_EQ(line.size() % 3, 0u);
        const std::vector<std::string> frames = meanings(line, {3});
        for (const std::string& frame : frames) ASSERT_EQ(frame.rfind("camera 3: ", 0), 0u) << frame;
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames[frames.size() - 1], "camera 3: stop");
        EXPECT_EQ(frames[frames.size() - 2], "camera 3: stop");
        EXPECT_TRUE(ptzd.said_times("its guardian stopped camera 3; nothing of what they did is continued",
                                    static_cast<std::size_t>(round + 1), 5000ms * slow))
            << ptzd.text();
    }
    storming = false;
    for (std::thread& client : clients) client.join();
}

// The guardian killed (after it once stopped a hung ptzd): ptzd says so at
// once and starts another before it moves anything again, which watches a
// ptzd that runs without stopping anything; ptzd killed after that, the new
// guardian stops the camera.
TEST(Guardian, AKilledGuardianIsSaidAndReplacedBeforeTheNextMove) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    Program ptzd = ptzd_on(dir, port);
    const int http = http_port(ptzd);
    ASSERT_GT(http, 0) << ptzd.text();
    pty.read_all(settle);
    ASSERT_EQ(post(http, "/api/cameras/3/move", R"({"direction":"down","lease_ms":10000})"), 200);
    kill(ptzd.pid(), SIGSTOP);
    EXPECT_EQ(meanings(read_count(pty, 9, 5000ms * slow), {3}),
              (std::vector<std::string>{"camera 3: down, speed level 2", "camera 3: stop", "camera 3: stop"}));
    kill(ptzd.pid(), SIGCONT);
    ASSERT_TRUE(ptzd.said("its guardian stopped camera 3", 5000ms * slow)) << ptzd.text();

    const pid_t first = guardian_of(ptzd.pid());
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    EXPECT_TRUE(ptzd.said("ptzd: the guardian \\(pid " + std::to_string(first) +
                              "\\) died \\(Killed\\); a new one \\(pid [0-9]+\\) holds the line",
                          3000ms * slow))
        << ptzd.text();
    const pid_t second = guardian_of(ptzd.pid());
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(pty.read_all(settle), Bytes{});

    ASSERT_EQ(post(http, "/api/cameras/3/move", R"({"direction":"up","lease_ms":10000})"), 200);
    EXPECT_EQ(meanings(pty.read_all(1000ms), {3}), std::vector<std::string>{"camera 3: up, speed level 2"})
        << "more than the move: " << ptzd.text();
    kill(ptzd.pid(), SIGKILL);
    EXPECT_EQ(ptzd.exit_status(5000ms * slow), 128 + SIGKILL);
    EXPECT_EQ(meanings(read_count(pty, 6, 2000ms * slow), {3}), both_stops);
}

// Under systemd's Type=notify: READY=1 once ptzd serves, WATCHDOG=1 at half
// the watchdog's interval while it runs, none while it is stopped, and
// STOPPING=1 at the end. The socket is the test's own.
TEST(Watchdog, PtzdTellsSystemdItIsReadyAliveAndStopping) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB0";
    FarEnd pty(port);
    const std::string path = dir.path() + "/notify";
    const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Messages with the time each came.
    const auto receive = [&](std::chrono::milliseconds timeout) {
        std::vector<std::pair<std::string, Clock::time_point>> got;
        const auto until = Clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{notify, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
            char buffer[256];
            const ssize_t n = recv(notify, buffer, sizeof buffer, 0);
            if (n > 0) got.emplace_back(std::string(buffer, static_cast<std::size_t>(n)), Clock::now());
        }
    };
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    Program ptzd = ptzd_on(dir, port);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_GT(http_port(ptzd), 0) << ptzd.text();

    const auto first = receive(2000ms * slow);
    ASSERT_FALSE(first.empty()) << ptzd.text();
    EXPECT_EQ(first[0].first, "READY=1");
    std::size_t alive = 0;
    for (const auto& [text, when] : first) alive += text == "WATCHDOG=1";
    EXPECT_GE(alive, 2u) << "WATCHDOG=1 does not come at half of 400 ms";

    kill(ptzd.pid(), SIGSTOP);
    receive(100ms);  // sent just before the stop
    EXPECT_TRUE(receive(1000ms).empty()) << "a stopped ptzd said it was alive";
    kill(ptzd.pid(), SIGCONT);
    const auto after = receive(1000ms * slow);
    EXPECT_FALSE(after.empty()) << "no WATCHDOG=1 after SIGCONT";
    for (const auto& [text, when] : after) EXPECT_EQ(text, "WATCHDOG=1");

    kill(ptzd.pid(), SIGTERM);
    EXPECT_EQ(ptzd.exit_status(10000ms * slow), 0) << ptzd.text();
    const auto last = receive(200ms);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().first, "STOPPING=1");
    close(notify);
}

}  // namespace
}  // namespace ptzd::test
