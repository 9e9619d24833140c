#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "modes.hpp"

namespace ptzctl {

namespace {

constexpr char help[] =
    "arrows move, space stops, +/- zoom, f/F focus near/far, i/I iris open/close,\r\n"
    "< > speed, 0-9 go to preset, s then 0-9 store preset, m menu, a auto scan, q quits\r\n";

// Puts the terminal of standard input in raw mode for single keys and
// gives it back as it was, whatever way the session ends.
class RawKeys {
public:
    bool begin() {
        if (tcgetattr(0, &saved_) != 0) return false;
        termios t = saved_;
        cfmakeraw(&t);
        t.c_oflag |= OPOST;  // keep "\n" meaning a new line for our output
        active_ = tcsetattr(0, TCSANOW, &t) == 0;
        return active_;
    }
    ~RawKeys() {
        if (active_) tcsetattr(0, TCSANOW, &saved_);
    }

private:
    termios saved_{};
    bool active_ = false;
};

// -1 on end of input or a signal, else the key: a byte, or one of these
// for the arrows.
enum : int { arrow_up = 256, arrow_down, arrow_right, arrow_left };

int read_key() {
    unsigned char c = 0;
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0 || read(0, &c, 1) != 1) return -1;
    if (c != 0x1B) return c;
    unsigned char seq[2];
    p.revents = 0;
    if (poll(&p, 1, 50) <= 0 || read(0, &seq[0], 1) != 1 || seq[0] != '[') return 0x1B;
    if (read(0, &seq[1], 1) != 1) return 0x1B;
    if (seq[1] >= 'A' && seq[1] <= 'D') return arrow_up + (seq[1] - 'A');
    return 0x1B;
}

}  // namespace

int run_interactive(Session& session, const Line& line, int camera) {
    RawKeys keys;
    if (!isatty(0) || !keys.begin()) {
        std::fprintf(stderr, "ptzctl: interactive needs a terminal on standard input\n");
        return 1;
    }
    std::string last = "nothing yet";
    const bool virtual_camera = line.camera_fd() >= 0;
    session.on_frame([&](const std::string& text) { last = text; });
    int speed = 50;
    bool menu = false;
    bool storing = false;

    const auto status = [&] {
        std::printf("\r\033[Kcamera %d  speed %d  menu %s  last: %s", camera, speed,
                    menu ? "on" : "off", last.c_str());
        std::fflush(stdout);
    };
    // The keys speak the command line's actions: {"up"}, {"preset-set", "3"}.
    const auto act = [&](const std::vector<std::string>& words) {
        std::vector<Action> actions;
        std::string error;
        parse_actions(words, actions, error);
        const bool ok = session.run(actions.at(0), 0);
        if (!virtual_camera) last = actions.at(0).text + (ok ? "" : " (failed)");
        status();
    };

    std::printf("ptzctl interactive on %s\r\n%s", line.name().c_str(), help);
    act({"speed", std::to_string(speed)});
    while (stop_signal == 0) {
        const int key = read_key();
        if (key < 0 || key == 'q' || key == 0x03) break;
        if (storing) {
            storing = false;
            if (key >= '0' && key <= '9') {
                act({"preset-set", std::string(1, char(key))});
                continue;
            }
        }
        switch (key) {
            case arrow_up: act({"up"}); break;
            case arrow_down: act({"down"}); break;
            case arrow_left: act({"left"}); break;
            case arrow_right: act({"right"}); break;
            case ' ':
                act({"stop"});
                act({"lens-stop"});
                break;
            case '+': act({"zoom-in"}); break;
            case '-': act({"zoom-out"}); break;
            case 'f': act({"focus-near"}); break;
            case 'F': act({"focus-far"}); break;
            case 'i': act({"iris-open"}); break;
            case 'I': act({"iris-close"}); break;
            case '<':
            case '>':
                speed = key == '<' ? (speed >= 10 ? speed - 10 : 0) : (speed <= 90 ? speed + 10 : 100);
                act({"speed", std::to_string(speed)});
                break;
            case 'm':
                menu = !menu;
                act({"menu", menu ? "on" : "off"});
                break;
            case 'a': act({"autoscan"}); break;
            case 's':
                storing = true;
                last = "store: press a digit";
                status();
                break;
            default:
                if (key >= '0' && key <= '9') {
                    act({"preset-go", std::string(1, char(key))});
                }
        }
    }
    session.stop_everything();  // never leave the camera moving
    last = "stopped";
    status();
    std::printf("\r\n");
    return 0;
}

}  // namespace ptzctl
