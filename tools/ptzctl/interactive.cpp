#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "keys.hpp"
#include "modes.hpp"
#include "ptz_module.h"
#include "signals.hpp"

namespace ptzctl {

namespace {

// Lines of 40 columns at most, for a narrow terminal.
constexpr char help[] =
    "arrows, h j k l: up down left right\r\n"
    "Home PgUp End PgDn, y u b n: diagonals\r\n"
    "space, Esc: stop   + -: zoom\r\n"
    "f F: focus near/far   i I: iris\r\n"
    "< >: speed   0-9: go to preset\r\n"
    "s 0-9: store preset   m: menu   a: scan\r\n"
    "q: quit\r\n";

// Puts the terminal of standard input in raw mode for single keys, with
// bracketed paste so that pasted text is marked, and gives it back as it
// was, whatever way the session ends.
class RawKeys {
public:
    bool begin() {
        if (tcgetattr(0, &saved_) != 0) return false;
        termios t = saved_;
        cfmakeraw(&t);
        t.c_oflag |= OPOST;  // keep "\n" meaning a new line for our output
        active_ = tcsetattr(0, TCSANOW, &t) == 0;
        if (active_) std::printf("\033[?2004h");
        return active_;
    }
    // Does nothing unless begin() succeeded, since saved_ holds settings worth restoring only
    // then. The flush sends the end of paste marking before the old mode returns.
    ~RawKeys() {
        if (!active_) return;
        std::printf("\033[?2004l");
        std::fflush(stdout);
        tcsetattr(0, TCSANOW, &saved_);
    }
    RawKeys() = default;
    RawKeys(const RawKeys&) = delete;
    RawKeys& operator=(const RawKeys&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

enum class Does { act, stop, slower, faster, menu, store, quit };
struct Binding {
    int key;
    Does does;
    Action action;
};
// Fills the action column of rows that do something other than act; the loop reads that column for
// Does::act alone.
constexpr Action no_action{Kind::move, 0};
constexpr Action up{Kind::move, PTZ_MOVE_UP}, down{Kind::move, PTZ_MOVE_DOWN},
    left{Kind::move, PTZ_MOVE_LEFT}, right{Kind::move, PTZ_MOVE_RIGHT},
    up_left{Kind::move, PTZ_MOVE_UP | PTZ_MOVE_LEFT},
    up_right{Kind::move, PTZ_MOVE_UP | PTZ_MOVE_RIGHT},
    down_left{Kind::move, PTZ_MOVE_DOWN | PTZ_MOVE_LEFT},
    down_right{Kind::move, PTZ_MOVE_DOWN | PTZ_MOVE_RIGHT};
// Digits have no row because the loop handles them before the lookup, so a row for one would not
// be reached. Upper and lower case are different keys: 'f' focuses near, 'F' far.
constexpr Binding bindings[] = {
    {key::up, Does::act, up},
    {'k', Does::act, up},
    {key::down, Does::act, down},
    {'j', Does::act, down},
    {key::left, Does::act, left},
    {'h', Does::act, left},
    {key::right, Does::act, right},
    {'l', Does::act, right},
    {key::home, Does::act, up_left},  // the diagonals as on a keypad: 7 9 1 3
    {'y', Does::act, up_left},
    {key::page_up, Does::act, up_right},
    {'u', Does::act, up_right},
    {key::end, Does::act, down_left},
    {'b', Does::act, down_left},
    {key::page_down, Does::act, down_right},
    {'n', Does::act, down_right},
    {'+', Does::act, {Kind::lens, PTZ_ZOOM_IN}},
    {'-', Does::act, {Kind::lens, PTZ_ZOOM_OUT}},
    {'f', Does::act, {Kind::lens, PTZ_FOCUS_NEAR}},
    {'F', Does::act, {Kind::lens, PTZ_FOCUS_FAR}},
    {'i', Does::act, {Kind::lens, PTZ_IRIS_OPEN}},
    {'I', Does::act, {Kind::lens, PTZ_IRIS_CLOSE}},
    {'a', Does::act, {Kind::autoscan, 0}},
    {' ', Does::stop, no_action},
    {key::escape, Does::stop, no_action},
    {'<', Does::slower, no_action},
    {'>', Does::faster, no_action},
    {'m', Does::menu, no_action},
    {'s', Does::store, no_action},
    {'q', Does::quit, no_action},
    {0x03, Does::quit, no_action},  // Ctrl-C, a plain byte in raw mode
};

const Binding* binding_of(int key) {
    for (const Binding& b : bindings) {
        if (b.key == key) return &b;
    }
    return nullptr;
}

// Columns of the terminal on standard output, 0 when it does not say.
int columns() {
    winsize size{};
    return ioctl(1, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// The session at the keyboard: the speed, the menu and a store begun,
// what each key does to them, and the status line that shows them with
// the last frame heard or command sent.
class Panel {
public:
    Panel(Session& session, const host::Line& line, int camera)
        : session_(&session), camera_(camera), virtual_camera_(line.camera_fd() >= 0) {}

    void heard(const std::string& text) { last_ = text; }

    // The starting speed, sent before the first key.
    void begin() { act({Kind::speed, speed_}); }

    // Does what key k is bound to; false once it quits.
    bool press(int k) {
        const bool digit = k >= '0' && k <= '9';
        if (storing_) {
            storing_ = false;
            if (digit) {
                act({Kind::preset_set, k - '0'});
                return true;
            }
        }
        if (digit) {
            act({Kind::preset_go, k - '0'});
            return true;
        }
        const Binding* b = binding_of(k);
        if (b == nullptr) return true;
        switch (b->does) {
            case Does::act: act(b->action); break;
            case Does::stop:
                act({Kind::move, 0});
                act({Kind::lens, 0});
                break;
            case Does::slower:
            case Does::faster:
                speed_ = b->does == Does::slower ? (speed_ >= 10 ? speed_ - 10 : 0)
                                                 : (speed_ <= 90 ? speed_ + 10 : 100);
                act({Kind::speed, speed_});
                break;
            case Does::menu:
                menu_ = !menu_;  // the module's menu mode follows, whether or not its frame went out
                act({Kind::menu, menu_ ? 1 : 0});
                break;
            case Does::store:
                storing_ = true;
                last_ = "store: press a digit";
                status();
                break;
            case Does::quit: return false;
        }
        return true;
    }

private:
    // One line, cut to the width: a wrapped line would not be redrawn.
    void status() const {
        std::string text = "camera " + std::to_string(camera_) + "  speed " + std::to_string(speed_) + "  menu " +
                           (menu_ ? "on" : "off") + "  " + last_;
        const int width = columns();
        if (width > 1 && text.size() >= static_cast<std::size_t>(width)) {
            text.resize(static_cast<std::size_t>(width - 1));
        }
        std::printf("\r\033[K%s", text.c_str());
        std::fflush(stdout);
    }

    void act(const Action& action) {
        const bool ok = session_->run(action);
        if (!virtual_camera_) last_ = words_of(action) + (ok ? "" : " (failed)");
        status();
    }

    Session* session_;
    int camera_;
    bool virtual_camera_;
    std::string last_ = "nothing yet";
    int speed_ = 50;
    bool menu_ = false;
    bool storing_ = false;
};

}  // namespace

int run_interactive(Session& session, const host::Line& line, int camera) {
    RawKeys raw;
    if (!isatty(0) || !raw.begin()) {
        std::fprintf(stderr, "ptzctl: interactive needs a terminal on standard input\n");
        return 1;
    }
    Panel panel(session, line, camera);
    session.on_frame([&panel](const std::string& text) { panel.heard(text); });
    session.leave_menu_off(true);

    std::printf("ptzctl interactive on %s\r\n%s", line.name().c_str(), help);
    panel.begin();
    KeyReader keys(0);
    int result = 0;
    while (stop_signal == 0) {
        const int k = keys.next();
        if (k == key::gone) {
            if (stop_signal == 0) result = 1;
            break;
        }
        if (!panel.press(k)) break;
    }
    session.on_frame(nullptr);
    std::printf("\r\n");
    if (result == 1) std::fprintf(stderr, "ptzctl: the terminal went away\n");
    return result;
}

}  // namespace ptzctl
