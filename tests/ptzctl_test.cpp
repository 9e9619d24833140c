// ptzctl end to end: the real program, real pseudo-terminals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace dorva::test {
namespace {

// A pseudo-terminal pair: the program gets the terminal side by name, the
// test reads and writes the other side.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        grantpt(master_);
        unlockpt(master_);
        name_ = ptsname(master_);
        // Held open so the line does not hang up between programs.
        slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(slave_, 0);
    }
    ~Pty() {
        close_master();
        if (slave_ >= 0) close(slave_);
    }
    const std::string& name() const { return name_; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // Reads until count bytes came or the line stayed silent for quiet_ms.
    Bytes read(std::size_t count = SIZE_MAX, int quiet_ms = 300) {
        Bytes out;
        while (out.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0) break;
            std::uint8_t buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

struct Result {
    int status;  // exit status, or 128 + signal
    std::string out, err;
};

// ptzctl started with the given arguments; terminal, if >= 0, becomes its
// standard input and output.
class Ptzctl {
public:
    explicit Ptzctl(const std::vector<std::string>& args, int terminal = -1) {
        int out[2], err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> argv;
        std::istringstream launcher(PTZCTL_LAUNCHER);
        for (std::string word; std::getline(launcher, word, '|');) {
            if (!word.empty()) argv.push_back(word);
        }
        argv.push_back(PTZCTL_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            if (terminal >= 0) {
                dup2(terminal, 0);
                dup2(terminal, 1);
            } else {
                const int null = open("/dev/null", O_RDONLY);
                dup2(null, 0);
                dup2(out[1], 1);
            }
            dup2(err[1], 2);
            std::vector<char*> c_argv;
            for (std::string& a : argv) c_argv.push_back(a.data());
            c_argv.push_back(nullptr);
            execvp(c_argv[0], c_argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Ptzctl() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }
    void signal(int number) { kill(pid_, number); }
    // Reads stderr until the text shows (or 10 s pass); what was read counts
    // for the result too.
    bool wait_for_stderr(const std::string& text) { return wait_for(err_, err_text_, text); }
    bool wait_for_stdout(const std::string& text) { return wait_for(out_, out_text_, text); }
    Result finish() {
        int status = 0;
        for (int i = 0; i < 400 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            ADD_FAILURE() << "ptzctl did not finish";
        }
        pid_ = -1;
        read_all(out_, out_text_);
        read_all(err_, err_text_);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out_text_,
                err_text_};
    }

private:
    static void read_all(int fd, std::string& into) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, buffer + n);
    }
    static bool wait_for(int fd, std::string& into, const std::string& text) {
        for (int i = 0; i < 100 && into.find(text) == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                into.append(buffer, buffer + n);
            }
        }
        return into.find(text) != std::string::npos;
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

Result run(const std::vector<std::string>& args) { return Ptzctl(args).finish(); }

// Frames hold 0x0A (auto scan, up-right) and 0x0D: the line must be raw
// for them to reach the camera unchanged.
TEST(Ptzctl, WritesTheExactFramesToThePort) {
    Pty port;
    const Result r = run({"--port", port.name(), "--address", "3", "speed", "45", "up-right",
                          "stop", "zoom-in", "iris-open", "lens-stop", "preset-set", "13",
                          "preset-go", "13", "menu", "on", "down-left", "menu", "off",
                          "autoscan"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(port.read(), concat({{3, 0x0A, 0x92},
                                   {3, 0x00, 0xFF},
                                   {3, 0x10, 0xFF},
                                   {3, 0x00, 0x01},
                                   {3, 0x00, 0xFF},
                                   {0x43, 0x0D, 0x00},
                                   {0x83, 0x03, 0x64},
                                   {0x43, 0x0D, 0x00},
                                   {3, 0x00, 0x06},
                                   {3, 0x00, 0x06},
                                   {3, 0x00, 0x03},
                                   {3, 0x00, 0x0A}}));
}

// Raw 9600 8N1 with the receiver on and modem lines ignored while it runs;
// the line's own settings back afterwards.
TEST(Ptzctl, SetsTheLineUpAndRestoresIt) {
    Pty port;
    termios before{};
    ASSERT_EQ(tcgetattr(port.slave(), &before), 0);
    Ptzctl p({"--port", port.name(), "stop", "wait", "3000"});
    ASSERT_EQ(port.read(3, 5000), (Bytes{1, 0x00, 0xFF}));
    termios t{};
    ASSERT_EQ(tcgetattr(port.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
    EXPECT_EQ(t.c_oflag & OPOST, 0U);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IXON | ISTRIP), 0U);
    p.signal(SIGTERM);
    const Result r = p.finish();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    termios after{};
    ASSERT_EQ(tcgetattr(port.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST(Ptzctl, VirtualCameraPrintsEveryKindOfFrame) {
    const Result r = run({"--address", "2", "speed", "45", "up", "down-right", "stop", "zoom-out",
                          "focus-far", "iris-close", "lens-stop", "preset-set", "4", "preset-set",
                          "40", "preset-go", "4", "menu", "on", "menu", "off", "autoscan"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "02 02 92  camera 2: up, speed level 2\n"
              "02 09 92  camera 2: down-right, speed level 2\n"
              "02 00 FF  camera 2: stop\n"
              "02 20 FF  camera 2: zoom out\n"
              "02 40 FF  camera 2: focus far\n"
              "02 00 00  camera 2: iris close\n"
              "02 00 FF  camera 2: stop\n"
              "42 04 00  camera 2: store preset 4 (1 of 2)\n"
              "82 03 64  camera 2: store preset 4 (2 of 2)\n"
              "42 28 00  camera 2: store preset 40 (1 of 2)\n"
              "82 00 00  camera 2: store preset 40 (2 of 2)\n"
              "42 04 00  camera 2: go to preset 4\n"
              "02 00 06  camera 2: menu on, or down-left in menu mode\n"
              "02 00 03  camera 2: menu off, or down-right in menu mode\n"
              "02 00 0A  camera 2: auto scan\n");
    EXPECT_EQ(r.err, "");
}

TEST(Ptzctl, InfoNamesModuleAndLine) {
    const Result r = run({"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("module:   P/T/Z Module 1.00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("protocol: DORVA"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("line:     9600 baud, 8 data bits"), std::string::npos) << r.out;
}

// Frames have no start byte: after a cut frame and a pause the monitor
// reads in threes again.
TEST(Ptzctl, MonitorRealignsAfterACutFrame) {
    Pty bus;
    Ptzctl p({"monitor", "--port", bus.name(), "--address", "3"});
    ASSERT_TRUE(p.wait_for_stderr("monitoring"));
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
    bus.write(std::string("\x03\x02\x92", 3));
    pause();
    bus.write(std::string("\x03\x10", 2));
    pause();
    bus.write(std::string("\x03\x00\xFF\x43\x07\x00\x83\x00\x00\x05\x02\x92", 12));
    pause();
    p.signal(SIGINT);
    const Result r = p.finish();
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(r.out,
              "03 02 92  camera 3: up, speed level 2\n"
              "03 10  cut frame (2 bytes)\n"
              "03 00 FF  camera 3: stop\n"
              "43 07 00  camera 3: store preset 7 (1 of 2)\n"
              "83 00 00  camera 3: store preset 7 (2 of 2)\n"
              "05 02 92  not a frame for camera 3\n");
}

// Usage errors stop before anything reaches the port.
TEST(Ptzctl, UsageErrorsExitTwoAndSendNothing) {
    Pty port;
    const std::vector<std::vector<std::string>> cases = {
        {"up", "bogus"},
        {"up", "speed"},
        {"up", "speed", "101"},
        {"up", "speed", "-1"},
        {"up", "preset-go", "256"},
        {"up", "wait", "soon"},
        {"up", "menu", "maybe"},
        {"--address", "0", "up"},
        {"--address", "101", "up"},
        {"--address", "x", "up"},
        {"--stop-after", "-5", "up"},
        {"--colour", "up"},
        {},
    };
    for (std::vector<std::string> args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        args.insert(args.begin(), {"--port", port.name()});
        const Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Try 'ptzctl --help'."), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    EXPECT_EQ(run({"monitor"}).status, 2);
    EXPECT_EQ(port.read(SIZE_MAX, 100), Bytes{});
}

TEST(Ptzctl, PortAndModuleProblemsExitOneWithOneLine) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const Row rows[] = {
        {{"--port", "/nonexistent/ttyUSB0", "up"},
         "ptzctl: cannot open /nonexistent/ttyUSB0: No such file or directory\n"},
        {{"--port", "/dev/null", "up"},
         "ptzctl: /dev/null is not a serial line (Inappropriate ioctl for device)\n"},
        {{"--module", "/nonexistent/libdorva.so", "up"},
         "ptzctl: cannot load module: /nonexistent/libdorva.so: cannot open shared object "
         "file: No such file or directory\n"},
        {{"--module", "libc.so.6", "up"},
         "ptzctl: libc.so.6 is not a PTZ module: missing ptz_get_module_info, "
         "ptz_get_module_config, ptz_set_address, ptz_set_speed, ptz_set_move, "
         "ptz_set_control, ptz_preset_input, ptz_preset_move, ptz_menu, ptz_autoscan, delay_usec, "
         "ptz_tour_move, ptz_wiper, ptz_pump, ptz_fan, ptz_heater, ptz_power, ptz_light, "
         "ptz_aux, ptz_alarm, ptz_set_bypass\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[1]);
        const Result r = run(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
}

// The far end goes away: the write fails, and the action says why.
TEST(Ptzctl, FailingWriteStopsWithTheReason) {
    Pty port;
    Ptzctl p({"--port", port.name(), "info", "wait", "500", "up", "down"});
    ASSERT_TRUE(p.wait_for_stdout("camera:"));
    port.close_master();
    const Result r = p.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "write: Input/output error\n"
              "ptzctl: up: ptz_set_move answered -1: Input/output error\n");
}

// Interrupted while moving: the camera gets its stop frames before exit.
TEST(Ptzctl, InterruptedStopAfterSendsTheStops) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        Pty port;
        Ptzctl p({"--port", port.name(), "--stop-after", "20000", "zoom-in", "up"});
        ASSERT_EQ(port.read(3, 5000), (Bytes{1, 0x10, 0xFF}));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the wait
        p.signal(sig);
        const Result r = p.finish();
        EXPECT_EQ(r.status, 128 + sig);
        // The stop of movement and lens; the move "up" never started.
        EXPECT_EQ(port.read(), concat({{1, 0x00, 0xFF}, {1, 0x00, 0xFF}}));
        EXPECT_EQ(r.err, std::string("nanosleep: Interrupted system call\nptzctl: ") +
                             strsignal(sig) + ": camera 1 stopped\n");
    }
}

TEST(Ptzctl, StopAfterSendsTheMatchingStop) {
    Pty port;
    const Result r = run({"--port", port.name(), "--stop-after", "50", "left", "focus-near",
                          "preset-go", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(port.read(), concat({{1, 0x04, 0x80},
                                   {1, 0x00, 0xFF},
                                   {1, 0x80, 0xFF},
                                   {1, 0x00, 0xFF},
                                   {0x41, 0x02, 0x00}}));
}

// Keys on a terminal drive the camera; leaving stops it, switches off the
// menu it switched on, and gives the terminal back as it was. Keys go one
// at a time, each after the frames of the one before: a burst of them
// would be pasted text.
TEST(Ptzctl, InteractiveKeysDriveTheCamera) {
    Pty terminal, port;
    termios before{};
    ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
    Ptzctl p({"interactive", "--port", port.name(), "--address", "4"}, terminal.slave());
    Bytes screen;
    for (int i = 0; i < 50; ++i) {
        const Bytes got = terminal.read(SIZE_MAX, 100);
        screen.insert(screen.end(), got.begin(), got.end());
        if (std::string(screen.begin(), screen.end()).find("speed 50") != std::string::npos) break;
    }
    struct Step {
        const char* key;
        Bytes frames;
    };
    const Step steps[] = {
        {"\x1b[A", {4, 0x02, 0x92}},
        {">", {}},
        {"+", {4, 0x10, 0xFF}},
        {" ", concat({{4, 0x00, 0xFF}, {4, 0x00, 0xFF}})},
        {"s", {}},
        {"3", concat({{0x44, 0x03, 0x00}, {0x84, 0x03, 0x64}})},
        {"m", {4, 0x00, 0x06}},
        {"9", {0x44, 0x09, 0x00}},
        {"q", concat({{4, 0x00, 0xFF}, {4, 0x00, 0xFF}, {4, 0x00, 0x03}})},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.key);
        terminal.write(step.key);
        if (!step.frames.empty()) {
            EXPECT_EQ(port.read(step.frames.size(), 5000), step.frames);
        }
    }
    const Result r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(port.read(SIZE_MAX, 100), Bytes{});
    const Bytes rest = terminal.read(SIZE_MAX, 200);
    screen.insert(screen.end(), rest.begin(), rest.end());
    const std::string text(screen.begin(), screen.end());
    EXPECT_NE(text.find("speed 60"), std::string::npos) << text;
    EXPECT_NE(text.find("menu on"), std::string::npos) << text;
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

}  // namespace
}  // namespace dorva::test
