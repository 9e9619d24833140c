// ptzctl end to end: the real program, real pseudo-terminals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixture.hpp"

namespace dorva::test {
namespace {

// A pseudo-terminal pair: the program gets the terminal side by name, the
// test reads and writes the other side.
class Pty {
public:
    // The order is fixed by the system: the terminal side can be opened only after grantpt and
    // unlockpt. Checks here are EXPECT, because a fatal ASSERT needs a function returning void and
    // cannot be used in a constructor.
    Pty() {
        // O_CLOEXEC keeps this descriptor out of the started program. If the program held a copy,
        // close_master() would not hang up the line. O_NOCTTY stops the pair from becoming the
        // test's controlling terminal.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        grantpt(master_);
        unlockpt(master_);
        // ptsname returns a buffer that its next call may overwrite, and some tests hold two pairs
        // at once, so the name is copied into a string.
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
    // Hangs up the line as seen from the terminal side. Setting master_ to -1 makes a second call
    // do nothing, so the destructor can follow a test that has already closed it.
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // Reads until count bytes came or the line stayed silent for quiet_ms.
    Bytes read(std::size_t count = SIZE_MAX, int quiet_ms = 300) {
        Bytes out;
        // The count is looked at between reads, not within one. With six bytes waiting, read(3)
        // returns all six, and a comparison with a three-byte frame fails, so early extra bytes do
        // not go unnoticed.
        while (out.size() < count) {
            pollfd p{master_, POLLIN, 0};
            // The silence is timed afresh for each read, so a slow but steady stream is read to
            // its end. A poll error ends the loop just as silence does.
            if (poll(&p, 1, quiet_ms) <= 0) break;
            std::uint8_t buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    // A failed ASSERT returns from this function alone; the test that called it goes on, marked as
    // failed.
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    // -1 means not open, for both descriptors.
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

// What finish() gathers from one run. An exit with status 130 and a death by SIGINT (signal 2)
// both give 130 here, so the signal tests also check the frames, messages or settings left behind.
struct Result {
    int status;  // exit status, or 128 + signal
    std::string out, err;
    double cpu_seconds;  // user and system time of the whole run
};

// ptzctl started with the given arguments; terminal, if >= 0, becomes its
// standard input and output.
class Ptzctl {
public:
    // Starts the program at once, and the constructor returns without waiting for it. Its stderr
    // goes into a pipe in both modes; stdout does so only without a terminal, so with one
    // Result::out stays empty and the test reads the Pty instead.
    explicit Ptzctl(const std::vector<std::string>& args, int terminal = -1) {
        int out[2], err[2];
        // Close-on-exec removes the original pipe ends from the program. The copies that dup2
        // makes on 1 and 2 do not carry the flag and stay open.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> argv;
        // The launcher is a command line with words parted by '|', put before the program's path.
        // "tool|--flag" gives two words ahead of it, and a word may contain spaces. Empty words
        // are dropped, so an empty launcher starts the program directly.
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
                // Without a terminal the program reads end of file at once, rather than whatever
                // input the test runner has.
                const int null = open("/dev/null", O_RDONLY);
                dup2(null, 0);
                dup2(out[1], 1);
            }
            dup2(err[1], 2);
            std::vector<char*> c_argv;
            // The pointers lead into the strings of argv, which stay unchanged until execvp
            // replaces the process. execvp needs the null pointer at the end.
            for (std::string& a : argv) c_argv.push_back(a.data());
            c_argv.push_back(nullptr);
            execvp(c_argv[0], c_argv.data());
            // Reached only when execvp failed. _exit leaves without running the test process's
            // exit handlers or flushing its copied output buffers a second time; the test then
            // sees status 127.
            _exit(127);
        }
        // The parent must give up its write ends. While it held them, read_all would never meet
        // end of file and finish() would hang.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // pid_ is still positive only if finish() was not called, as when an ASSERT left the test
    // early. The program is then killed and reaped so that it does not outlive its test.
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
    // Waits for the program to end, then collects the rest of its output and its processor time.
    // It is meant to be called once, since it gives up pid_.
    Result finish() {
        int status = 0;
        rusage usage{};
        pid_t done = 0;
        // wait4 answers 0 while the program still runs. 400 rounds of 50 ms allow it about 20 s.
        for (int i = 0; i < 400 && (done = wait4(pid_, &status, WNOHANG, &usage)) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A program that hangs fails the test but does not block the suite: after SIGKILL the
        // blocking wait4 returns, and the result carries status 128 + 9 = 137.
        if (done == 0) {
            ADD_FAILURE() << "ptzctl did not finish";
            kill(pid_, SIGKILL);
            wait4(pid_, &status, 0, &usage);
        }
        // The process is reaped and its number may be given to another one, so the destructor must
        // not signal it any more.
        pid_ = -1;
        // Appends to what wait_for has already taken from the pipes, so the result holds the
        // output from its first byte.
        read_all(out_, out_text_);
        read_all(err_, err_text_);
        const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out_text_,
                err_text_, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
    }

private:
    // Ends at end of file, which comes when the last write end is closed: the parent's in the
    // constructor, the program's when it exits.
    static void read_all(int fd, std::string& into) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, buffer + n);
    }
    // Searches everything read so far, so a text split over two reads is still found, and one that
    // came earlier is found without reading. A silent program gets 100 rounds of 100 ms.
    static bool wait_for(int fd, std::string& into, const std::string& text) {
        for (int i = 0; i < 100 && into.find(text) == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                // End of file or an error: nothing more will come, and the search below gives the
                // answer.
                if (n <= 0) break;
                into.append(buffer, buffer + n);
            }
        }
        return into.find(text) != std::string::npos;
    }
    // Positive while there is a process to signal and reap, -1 once finish() has reaped it.
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    // Filled by wait_for and finish() in turn, and only ever appended to.
    std::string out_text_, err_text_;
};

// For runs that end by themselves. The temporary Ptzctl lives until finish() has returned its
// result, so its destructor finds nothing left to kill.
Result run(const std::vector<std::string>& args) { return Ptzctl(args).finish(); }

// If tcgetattr fails the test is marked as failed and the zeroed settings are returned, because a
// function with a result cannot use ASSERT.
termios settings_of(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

// Compares the four flag words and the output speed, each on its own, so a failure shows which
// part was not restored.
void expect_same_settings(const termios& before, const termios& after) {
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// What ptzctl drew on the terminal until the text showed (or 5 s passed).
std::string read_screen(Pty& terminal, std::string& screen, const std::string& text) {
    // The screen text builds up over calls, so a text drawn before is found at once without
    // reading. To wait for something new, callers must ask for words that have not been on the
    // screen yet.
    for (int i = 0; i < 50 && screen.find(text) == std::string::npos; ++i) {
        const Bytes got = terminal.read(SIZE_MAX, 100);
        screen.append(got.begin(), got.end());
    }
    return screen;
}

// Frames hold 0x0A (auto scan, up-right) and 0x0D: the line must be raw
// for them to reach the camera unchanged.
TEST(Ptzctl, WritesTheExactFramesToThePort) {
    Pty port;
    // Preset 13 is 0x0D, the carriage return, and up-right is 0x0A, the line feed. Camera 3
    // recalls with 3 + 0x40 = 0x43 and stores with the second frame at 3 + 0x80 = 0x83. "speed"
    // adds no frame; it shows as 0x92 in the next movement.
    const Result r = run({"--port", port.name(), "--address", "3", "speed", "45", "up-right",
                          "stop", "zoom-in", "iris-open", "lens-stop", "preset-set", "13",
                          "preset-go", "13", "menu", "on", "down-left", "menu", "off",
                          "autoscan"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The program has ended, but the bytes are still there because the Pty holds the terminal side
    // open. Reading until silence also catches any frame beyond the expected ones.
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
    // The long wait keeps the program running while the test looks at its settings.
    Ptzctl p({"--port", port.name(), "stop", "wait", "3000"});
    // The frame proves that the line has been set up. Without waiting for it, tcgetattr could
    // still see the old settings.
    ASSERT_EQ(port.read(3, 5000), (Bytes{1, 0x00, 0xFF}));
    termios t{};
    ASSERT_EQ(tcgetattr(port.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
    // With OPOST on, the terminal could send a 0x0A as 0x0D 0x0A, and the frames after it would be
    // out of step.
    EXPECT_EQ(t.c_oflag & OPOST, 0U);
    // Each of these changes or swallows input bytes: ICRNL turns 0x0D into 0x0A, INLCR does the
    // reverse, IXON takes 0x11 and 0x13 as flow control, and ISTRIP clears the top bit, making
    // 0x92 into 0x12.
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IXON | ISTRIP), 0U);
    // Cuts the 3 s wait short, so the settings are also shown to come back when a signal ends the
    // run.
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
    // With no --port the frames are printed instead of sent. Presets 4 and 40 lie on either side
    // of the store threshold of 16, so their second frames differ: 03 64 against 00 00. The menu
    // frames name two meanings, since both have the same bytes.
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
    // Looks for parts of the output rather than the whole, so other lines of the report may change
    // without breaking this test.
    const Result r = run({"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("module:   P/T/Z Module 1.00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("protocol: DORVA"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("line:     9600 baud, 8 data bits"), std::string::npos) << r.out;
}

// Frames have no start byte: after a cut frame and a pause the monitor
// reads in threes again. Without --address it reads every camera's frames
// and names the camera of each; with it, that camera's alone. Input queued
// before it started is not shown.
struct MonitorCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> args;
    // The exact output, line by line, with any timestamp already cut off.
    std::vector<std::string> lines;
};

class MonitorReads : public testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorReads, EachBurstInThrees) {
    Pty bus;
    // A new pseudo-terminal collects input into lines and echoes it. The test makes it raw before
    // the first write, so that the early frame is really queued as plain bytes when the monitor
    // starts.
    termios raw = settings_of(bus.slave());
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(bus.slave(), TCSANOW, &raw), 0);
    bus.write(std::string("\x09\x02\x92", 3));  // queued before monitor began
    std::vector<std::string> args = {"monitor", "--port", bus.name()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Ptzctl p(args);
    // Has to come between the queued frame and the next write: what is written after this message
    // must be shown, while the frame of camera 9 must not appear in any expected list.
    ASSERT_TRUE(p.wait_for_stderr("monitoring"));
    // The silence that parts one burst from the next; the monitor has nothing else to tell where a
    // cut frame ends.
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
    bus.write(std::string("\x03\x02\x92", 3));
    pause();
    // Only two bytes of a frame. Without the pause after them, the first byte of the next burst
    // would complete it as 03 10 03, and all later frames would be read out of step.
    bus.write(std::string("\x03\x10", 2));
    pause();
    // Eight frames in one burst, 8 * 3 = 24 bytes. The length must be given, because a string made
    // from the literal alone would end at its first zero byte.
    bus.write(std::string("\x03\x00\xFF\x43\x07\x00\x83\x00\x00\x05\x02\x92\x03\x00\x42\x03\x10\x00"
                          "\x43\x00\x00\x00\x02\x92",
                          24));
    // Lets the monitor print the last burst before the signal ends it.
    pause();
    p.signal(SIGINT);
    const Result r = p.finish();
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    // Below any real time, so a first line at 0 ms passes.
    long long last_ms = -1;
    const bool timestamps =
        std::find(GetParam().args.begin(), GetParam().args.end(), "--timestamps") !=
        GetParam().args.end();
    for (std::string line; std::getline(out, line);) {
        if (timestamps) {
            // "     253  03 02 92  ...": milliseconds since start, rising.
            const std::size_t digits = line.find_first_not_of(' ');
            const std::size_t end = line.find_first_not_of("0123456789", digits);
            ASSERT_TRUE(digits != std::string::npos && end > digits &&
                        line.compare(end, 2, "  ") == 0)
                << line;
            // In "     253  03 02 92" the digits start at 5 and end at 8, which gives 253; erasing
            // 8 + 2 characters leaves the line as it looks without timestamps.
            const long long ms = std::stoll(line.substr(digits, end - digits));
            // Equal times are allowed, as several frames of a burst can fall into the same
            // millisecond.
            EXPECT_GE(ms, last_ms);
            last_ms = ms;
            line.erase(0, end + 2);
        }
        lines.push_back(line);
    }
    EXPECT_EQ(lines, GetParam().lines);
}

// Shared by the cases with and without timestamps. 43 00 00 has two readings because 0x43 is both
// address 67 and 3 + 0x40, the recall form of camera 3; only a given --address decides between
// them.
const std::vector<std::string> every_camera = {
    "03 02 92  camera 3: up, speed level 2",
    "03 10  cut frame (2 bytes)",
    "03 00 FF  camera 3: stop",
    "43 07 00  camera 3: store preset 7 (1 of 2)",
    "83 00 00  camera 3: store preset 7 (2 of 2)",
    "05 02 92  camera 5: up, speed level 2",
    "03 00 42  camera 3: unknown data byte 42 of command 00",
    "03 10 00  camera 3: unknown data byte 00 of zoom in",
    "43 00 00  camera 67: iris close, or camera 3: go to preset 0",
    "00 02 92  no camera's frame (address byte 00)",
};

// With --address 3 the frame 43 00 00 has one reading left, and frames of other cameras are still
// listed, but as not being for camera 3. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Ptzctl, MonitorReads,
    testing::Values(MonitorCase{"EveryCamera", {}, every_camera},
                    MonitorCase{"Timestamps", {"--timestamps"}, every_camera},
                    MonitorCase{"OneCamera", {"--address", "3"},
                                {"03 02 92  camera 3: up, speed level 2",
                                 "03 10  cut frame (2 bytes)", "03 00 FF  camera 3: stop",
                                 "43 07 00  camera 3: store preset 7 (1 of 2)",
                                 "83 00 00  camera 3: store preset 7 (2 of 2)",
                                 "05 02 92  not a frame for camera 3",
                                 "03 00 42  camera 3: unknown data byte 42 of command 00",
                                 "03 10 00  camera 3: unknown data byte 00 of zoom in",
                                 "43 00 00  camera 3: go to preset 0",
                                 "00 02 92  not a frame for camera 3"}}),
    [](const testing::TestParamInfo<MonitorCase>& info) { return info.param.name; });

// The far end hangs up: monitor says so and ends, without spinning.
TEST(Ptzctl, MonitorEndsWhenTheLineHangsUp) {
    Pty bus;
    Ptzctl p({"monitor", "--port", bus.name()});
    ASSERT_TRUE(p.wait_for_stderr("monitoring"));
    bus.write(std::string("\x05\x00\xFF", 3));
    // Waits until the frame has been printed, so that the hang-up meets a monitor that is running
    // and idle.
    ASSERT_TRUE(p.wait_for_stdout("05 00 FF  camera 5: stop\n"));
    bus.close_master();
    const Result r = p.finish();
    // A lost line is a failure with status 1, not an end by signal with 128 or more.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line hung up"), std::string::npos) << r.err;
    // Waiting costs nothing; a loop on a dead line would burn a core until
    // the test gave up on it.
    EXPECT_LT(r.cpu_seconds, 1.0);
}

// Usage errors stop before anything reaches the port, with a message that
// says what is wrong.
TEST(Ptzctl, UsageErrorsExitTwoAndSendNothing) {
    Pty port;
    // args follow "--port" and the port's name; says is what must come right after "ptzctl: ".
    struct Row {
        std::vector<std::string> args;
        const char* says;
    };
    // Many rows put a valid "up" before the mistake. If actions were carried out while the
    // arguments were being read, that "up" would reach the port and be found at the end. The "\n"
    // in the row for a missing speed makes sure that no "not ..." follows.
    const Row rows[] = {
        {{"up", "bogus"}, "unknown action 'bogus'"},
        {{"up", "speed"}, "'speed' needs a speed from 0 to 100\n"},
        {{"up", "speed", "101"}, "'speed' needs a speed from 0 to 100, not '101'"},
        {{"up", "speed", "-1"}, "'speed' needs a speed from 0 to 100, not '-1'"},
        {{"preset-set", "-1"}, "'preset-set' needs a preset number from 0 to 255, not '-1'"},
        {{"up", "preset-go", "256"}, "'preset-go' needs a preset number from 0 to 255, not '256'"},
        {{"wait", "-5"}, "'wait' needs milliseconds from 0 to 2147483, not '-5'"},
        {{"up", "wait", "soon"}, "'wait' needs milliseconds from 0 to 2147483, not 'soon'"},
        {{"up", "menu", "maybe"}, "'menu' needs 'on' or 'off', not 'maybe'"},
        {{"--address", "0", "up"}, "camera address must be 1 to 100, not '0'"},
        {{"--address", "101", "up"}, "camera address must be 1 to 100, not '101'"},
        {{"--address", "x", "up"}, "camera address must be 1 to 100, not 'x'"},
        {{"--address", "-1", "up"}, "camera address must be 1 to 100, not '-1'"},
        {{"--stop-after", "-5", "up"}, "--stop-after needs milliseconds from 0 to 2147483, not '-5'"},
        {{"--port", "", "up"}, "--port needs a device, not ''"},
        {{"--module", "", "up"}, "--module needs a path, not ''"},
        {{"--colour", "up"}, "unknown option '--colour'"},
        {{"--timestamps", "up"}, "--timestamps is for monitor"},
        {{"interactive", "up"}, "interactive takes no actions"},
        {{}, "no action given"},
    };
    for (const Row& row : rows) {
        std::string shown;
        // The quotes make an empty argument visible in the trace as ''.
        for (const auto& a : row.args) shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {"--port", port.name()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.find(std::string("ptzctl: ") + row.says), 0U) << r.err;
        EXPECT_NE(r.err.find("Try 'ptzctl --help'."), std::string::npos) << r.err;
        // Two newlines mean exactly two lines: the message and the hint to --help.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    // monitor has no virtual camera to fall back on, so leaving out --port is a usage error.
    EXPECT_EQ(run({"monitor"}).status, 2);
    // One check for all rows, since they share the port: a single byte from any of them would show
    // here.
    EXPECT_EQ(port.read(SIZE_MAX, 100), Bytes{});
}

TEST(Ptzctl, PortAndModuleProblemsExitOneWithOneLine) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // The whole of stderr is compared, system error text included. /dev/null can be opened but has
    // no terminal settings, which gives the second row its reason. The C library loads but lacks
    // the exports, and they are all named in one line.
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
        // args[1] is the device or module path, which differs from row to row.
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
    // "info" prints once the port is open, and the wait leaves time to close the far end before
    // "up" writes. Nothing is sent earlier, so "up" is the action that meets the dead line.
    Ptzctl p({"--port", port.name(), "info", "wait", "500", "up", "down"});
    ASSERT_TRUE(p.wait_for_stdout("camera:"));
    port.close_master();
    const Result r = p.finish();
    EXPECT_EQ(r.status, 1);
    // The exact text also shows that the run stopped there: "down" would have added a failure of
    // its own.
    EXPECT_EQ(r.err,
              "write: Input/output error\n"
              "ptzctl: up: ptz_set_move answered -1: Input/output error\n");
}

// Every signal that ends ptzctl, in every situation: the camera gets the
// stop of movement and lens (monitor sends nothing), the line and the
// terminal get their settings back, and the exit status is 128 + signal.
enum class Situation { wait, stop_after, interactive, monitor };

// Each parameter is one signal in one situation, so a failure names the exact pair.
class SignalEnds : public testing::TestWithParam<std::tuple<int, Situation>> {};

TEST_P(SignalEnds, StopsRestoresAndExits) {
    const auto [sig, situation] = GetParam();
    // The terminal is made for every situation, though only interactive uses it; for the others
    // the final check shows that it stayed as it was.
    Pty port, terminal;
    const termios line_before = settings_of(port.slave());
    const termios terminal_before = settings_of(terminal.slave());
    std::unique_ptr<Ptzctl> p;
    // Stopping the movement and stopping the lens send the same three bytes, so the two stops look
    // like one frame repeated.
    Bytes stops = concat({{1, 0x00, 0xFF}, {1, 0x00, 0xFF}});
    // Each case waits for a first sign of life, a frame or a message, before the signal is sent.
    // Otherwise the signal could arrive before the program is ready to handle it.
    switch (situation) {
        case Situation::wait:
            p = std::make_unique<Ptzctl>(std::vector<std::string>{"--port", port.name(), "up",
                                                                  "wait", "20000"});
            ASSERT_EQ(port.read(3, 5000), (Bytes{1, 0x02, 0x80}));
            break;
        // "up" follows a 20 s stop-after, so it must not be sent at all. The exact comparison
        // below would show it in front of the stops.
        case Situation::stop_after:
            p = std::make_unique<Ptzctl>(std::vector<std::string>{
                "--port", port.name(), "--stop-after", "20000", "zoom-in", "up"});
            ASSERT_EQ(port.read(3, 5000), (Bytes{1, 0x10, 0xFF}));
            break;
        case Situation::interactive: {
            p = std::make_unique<Ptzctl>(
                std::vector<std::string>{"interactive", "--port", port.name()}, terminal.slave());
            std::string screen;
            // The status line shows that the keyboard is being read, so the key written next is
            // not lost.
            read_screen(terminal, screen, "speed 50");
            terminal.write("\x1b[A");
            // Interactive starts at speed 50, hence 0x92, where the command-line actions without a
            // speed send 0x80.
            ASSERT_EQ(port.read(3, 5000), (Bytes{1, 0x02, 0x92}));
            break;
        }
        case Situation::monitor:
            p = std::make_unique<Ptzctl>(std::vector<std::string>{"monitor", "--port", port.name()});
            ASSERT_TRUE(p->wait_for_stderr("monitoring"));
            // The monitor only listens, so after the signal the port must stay silent.
            stops.clear();
            break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait
    p->signal(sig);
    const Result r = p->finish();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    // Reading until silence checks both that the stops came and that nothing came after them.
    EXPECT_EQ(port.read(SIZE_MAX, 300), stops);
    if (situation != Situation::monitor) {
        // For SIGINT this looks for "Interrupt: camera 1 stopped". The name is taken from
        // strsignal so that it matches the system's own wording.
        EXPECT_NE(r.err.find(std::string(strsignal(sig)) + ": camera 1 stopped\n"),
                  std::string::npos)
            << r.err;
    }
    // Read after the program has ended. The Pty still holds the terminal side open, so these are
    // the settings the program left behind.
    expect_same_settings(line_before, settings_of(port.slave()));
    expect_same_settings(terminal_before, settings_of(terminal.slave()));
}

// "INTWait", "HUPMonitor"
std::string signal_case_name(const testing::TestParamInfo<SignalEnds::ParamType>& info) {
    // Indexed by the number of the enumerator, so the order must be that of Situation.
    const char* situations[] = {"Wait", "StopAfter", "Interactive", "Monitor"};
    return std::string(sigabbrev_np(std::get<0>(info.param))) +
           situations[static_cast<int>(std::get<1>(info.param))];
}

// Six signals in four situations give 24 tests. SIGTSTP would normally suspend a program, and here
// it has to end it like the others. SIGKILL cannot be in the list, as no program can handle it.
INSTANTIATE_TEST_SUITE_P(Ptzctl, SignalEnds,
                         testing::Combine(testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP),
                                          testing::Values(Situation::wait, Situation::stop_after,
                                                          Situation::interactive,
                                                          Situation::monitor)),
                         signal_case_name);

// A line that takes no bytes (its far end does not take them): the signal cuts
// the blocked write, the stops cannot go out either, and ptzctl says so
// instead of claiming the camera stopped.
TEST(Ptzctl, BlockedLineReportsThatTheCameraMayStillMove) {
    Pty port;
    const termios before = settings_of(port.slave());
    // The wait gives the test a second in which to suspend the output after the line is set up and
    // before "up" writes.
    Ptzctl p({"--port", port.name(), "info", "wait", "1000", "up"});
    ASSERT_TRUE(p.wait_for_stdout("camera:"));
    // The line is set up now. Its output suspended, as by a far end's
    // XOFF, it takes no byte: "up" blocks after the wait.
    ASSERT_EQ(tcflow(port.slave(), TCOOFF), 0);
    // Into the blocked write; a signal during the wait ends the same way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // By now 1300 ms have passed against a wait of 1000 ms, so "up" has been blocked for about 300
    // ms.
    p.signal(SIGINT);
    const Result r = p.finish();
    // Status 1 instead of 128 + SIGINT: the run did not end with the camera stopped, and the
    // status must tell the caller so.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ptzctl: Interrupt: camera 1 may still be moving: ptz_set_move(0) "
                         "answered -1: Interrupted system call (the line took nothing for 2 s)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("stopped"), std::string::npos) << r.err;
    // The settings must come back even though the output was blocked and the stops could not be
    // sent.
    expect_same_settings(before, settings_of(port.slave()));
}

TEST(Ptzctl, StopAfterSendsTheMatchingStop) {
    Pty port;
    // Each action gets the stop of its own kind: "left" that of the movement, "focus-near" that of
    // the lens. "preset-go" gets none, since no frame follows 41 02 00.
    const Result r = run({"--port", port.name(), "--stop-after", "50", "left", "focus-near",
                          "preset-go", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(port.read(), concat({{1, 0x04, 0x80},
                                   {1, 0x00, 0xFF},
                                   {1, 0x80, 0xFF},
                                   {1, 0x00, 0xFF},
                                   {0x41, 0x02, 0x00}}));
    // 0 is no wait at all, not "off".
    EXPECT_EQ(run({"--port", port.name(), "--stop-after", "0", "up"}).status, 0);
    EXPECT_EQ(port.read(), concat({{1, 0x02, 0x80}, {1, 0x00, 0xFF}}));
}

// Keys on a terminal drive the camera; leaving stops it, switches off the
// menu it switched on, and gives the terminal back as it was. Keys go one
// at a time, each after the frames of the one before: a burst of them
// would be pasted text.
TEST(Ptzctl, InteractiveKeysDriveTheCamera) {
    Pty terminal, port;
    termios before{};
    ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
    // The terminal side becomes the program's standard input and output, so the test types and
    // reads the screen through the other side.
    Ptzctl p({"interactive", "--port", port.name(), "--address", "4"}, terminal.slave());
    Bytes screen;
    // Waits up to 50 * 100 ms for the first status line; keys sent earlier might not be read as
    // keys.
    for (int i = 0; i < 50; ++i) {
        const Bytes got = terminal.read(SIZE_MAX, 100);
        screen.insert(screen.end(), got.begin(), got.end());
        if (std::string(screen.begin(), screen.end()).find("speed 50") != std::string::npos) break;
    }
    // An empty frames means that the key must send nothing to the port.
    struct Step {
        const char* key;
        Bytes frames;
    };
    // ">" raises the speed from 50 to 60 and shows only on the screen. "s" makes the next digit a
    // store, so "3" sends both store frames, while "9" without it is a recall. "q" adds the
    // menu-off frame after the two stops because "m" had switched the menu on.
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
        // A key without frames is not waited for. A frame it did send would stand before those of
        // the next step and fail that comparison.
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
    // ">" sends no frame, so the status line is the only place where the new speed can be seen.
    EXPECT_NE(text.find("speed 60"), std::string::npos) << text;
    EXPECT_NE(text.find("menu on"), std::string::npos) << text;
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// Every key a terminal sends, whole: only the bound ones send frames. Each
// row is followed by a marker (PgDn, down-right) whose frame must come
// next, so a row that sent anything unbound shows before it.
TEST(Ptzctl, InteractiveSendsFramesForBoundKeysAlone) {
    Pty terminal, port;
    Ptzctl p({"interactive", "--port", port.name(), "--address", "4"}, terminal.slave());
    std::string screen;
    read_screen(terminal, screen, "speed 50");
    EXPECT_NE(screen.find("\x1b[?2004h"), std::string::npos);  // bracketed paste on
    // A movement frame of camera 4 at the starting speed of 50, whose code is 0x92. No row changes
    // the speed, so the same code holds throughout.
    const auto move = [](std::uint8_t command) { return Bytes{4, command, 0x92}; };
    const Bytes stops = concat({{4, 0x00, 0xFF}, {4, 0x00, 0xFF}});
    struct Row {
        const char* name;
        std::string keys;
        Bytes frames;
    };
    // Unbound rows come first, with an empty frame list. "\x1b" "5" is written in two parts
    // because a hex escape takes every hex digit that follows it. The pasted texts contain keys
    // that are bound when typed alone, such as "1" and "q", which must not act inside a paste.
    const Row rows[] = {
        {"F1", "\x1bOP", {}},          {"F2", "\x1bOQ", {}},          {"F3", "\x1bOR", {}},
        {"F4", "\x1bOS", {}},          {"F5", "\x1b[15~", {}},        {"F6", "\x1b[17~", {}},
        {"F7", "\x1b[18~", {}},        {"F8", "\x1b[19~", {}},        {"F9", "\x1b[20~", {}},
        {"F10", "\x1b[21~", {}},       {"F11", "\x1b[23~", {}},       {"F12", "\x1b[24~", {}},
        {"console F1", "\x1b[[A", {}}, {"console F5", "\x1b[[E", {}}, {"Shift-F5", "\x1b[15;2~", {}},
        {"Shift-Up", "\x1b[1;2A", {}}, {"Shift-Down", "\x1b[1;2B", {}},
        {"Shift-Right", "\x1b[1;2C", {}}, {"Shift-Left", "\x1b[1;2D", {}},
        {"Alt-Up", "\x1b[1;3A", {}},   {"Alt-Down", "\x1b[1;3B", {}},
        {"Alt-Right", "\x1b[1;3C", {}}, {"Alt-Left", "\x1b[1;3D", {}},
        {"Ctrl-Up", "\x1b[1;5A", {}},  {"Ctrl-Down", "\x1b[1;5B", {}},
        {"Ctrl-Right", "\x1b[1;5C", {}}, {"Ctrl-Left", "\x1b[1;5D", {}},
        {"Esc Up (Alt)", "\x1b\x1b[A", {}}, {"Alt-5", "\x1b" "5", {}},
        {"Shift-F1 (SS3)", "\x1bO2P", {}}, {"Ctrl-Up (SS3)", "\x1bO5A", {}},
        {"Alt-a (SS3 form)", "\x1bO3a", {}},
        {"Insert", "\x1b[2~", {}},     {"Delete", "\x1b[3~", {}},     {"Ctrl-Home", "\x1b[1;5H", {}},
        {"pasted text", "hello, a 1 world", {}},
        {"bracketed paste", "\x1b[200~a1 q\x1b[201~", {}},
        {"Up", "\x1b[A", move(0x02)},  {"Up (SS3)", "\x1bOA", move(0x02)},
        {"Left", "\x1b[D", move(0x04)}, {"k", "k", move(0x02)},
        {"Home", "\x1b[H", move(0x06)}, {"Home (vt)", "\x1b[1~", move(0x06)},
        {"PgUp", "\x1b[5~", move(0x0A)}, {"End", "\x1b[F", move(0x05)},
        {"End (vt)", "\x1b[4~", move(0x05)}, {"y", "y", move(0x06)}, {"u", "u", move(0x0A)},
        {"b", "b", move(0x05)},        {"n", "n", move(0x09)},        {"Esc", "\x1b", stops},
    };
    const Bytes marker = move(0x09);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        terminal.write(row.keys);
        // What the row sends, then a pause: an Esc alone is a key only after one.
        if (!row.frames.empty()) {
            // For the lone Esc this read also spaces the input: its stops arrive only once it has
            // been taken as a key, so the marker's own escape is not joined to it.
            EXPECT_EQ(port.read(row.frames.size(), 5000), row.frames);
        }
        terminal.write("\x1b[6~");
        // The marker also proves that the program is still running, so a "q" in a paste that ended
        // it would show here.
        EXPECT_EQ(port.read(3, 5000), marker);
    }
    terminal.write("q");
    const Result r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
}

// The status line fits a narrow terminal; a wrapped line would pile up
// instead of being redrawn. The help lines fit it too.
TEST(Ptzctl, InteractiveFitsANarrowTerminal) {
    Pty terminal;
    // 24 rows by 40 columns; the two sizes in pixels are left at 0. It is set before the program
    // starts, so the first drawing already has to fit.
    const winsize narrow{24, 40, 0, 0};
    ASSERT_EQ(ioctl(terminal.master(), TIOCSWINSZ, &narrow), 0);
    // Address 100 is the highest allowed and takes the most columns in the status line.
    Ptzctl p({"interactive", "--address", "100"}, terminal.slave());
    std::string screen;
    read_screen(terminal, screen, "speed 50");
    terminal.write("\x1b[5~");
    // 0x64 is address 100 and 0x0A is up-right, the movement of the PgUp key written above.
    // Waiting for these bytes makes sure that the line with a frame in it is measured too.
    read_screen(terminal, screen, "menu off  64 0A");
    terminal.write("q");
    EXPECT_EQ(p.finish().status, 0);
    EXPECT_NE(screen.find("Home PgUp End PgDn"), std::string::npos) << screen;
    std::size_t lines = 0;
    // Cuts the output at each carriage return and line feed, so every redrawing of the status line
    // is measured on its own.
    for (std::size_t at = 0; at < screen.size();) {
        std::size_t end = screen.find_first_of("\r\n", at);
        if (end == std::string::npos) end = screen.size();
        std::string line = screen.substr(at, end - at);
        // Escape sequences take no columns and are not counted: clearing the line is 3 bytes,
        // switching bracketed paste on or off is 8.
        if (line.rfind("\x1b[K", 0) == 0) line.erase(0, 3);
        if (line.rfind("\x1b[?2004", 0) == 0) line.erase(0, 8);
        // At most 39 characters, so the last of the 40 columns stays free and the terminal has no
        // reason to wrap.
        EXPECT_LT(line.size(), 40U) << line;
        ++lines;
        at = end + 1;
    }
    // Makes sure that there was something to measure; an almost empty screen would pass the loop
    // above.
    EXPECT_GT(lines, 8U);
}

// The terminal goes away (its window closed, the ssh session dropped):
// interactive stops the camera and says why it ended.
TEST(Ptzctl, InteractiveStopsWhenTheTerminalGoesAway) {
    Pty terminal, port;
    Ptzctl p({"interactive", "--port", port.name()}, terminal.slave());
    std::string screen;
    read_screen(terminal, screen, "speed 50");
    terminal.write("\x1b[B");
    // The camera must be moving before the terminal goes away, or the stops that follow would
    // prove little.
    ASSERT_EQ(port.read(3, 5000), (Bytes{1, 0x01, 0x92}));
    terminal.close_master();
    const Result r = p.finish();
    // The pair is not the program's controlling terminal, so closing it raises no SIGHUP. The
    // program has to notice the loss itself and ends with 1.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(port.read(), concat({{1, 0x00, 0xFF}, {1, 0x00, 0xFF}}));
    EXPECT_NE(r.err.find("the terminal went away"), std::string::npos) << r.err;
    // As for the monitor, a loop that kept reading the dead terminal would show up as processor
    // time.
    EXPECT_LT(r.cpu_seconds, 1.0);
}

}  // namespace
}  // namespace dorva::test
