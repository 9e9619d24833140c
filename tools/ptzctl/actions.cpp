/*
 * Turns command-line words into Action records and carries them out through the module's function
 * pointers. parse_actions checks the whole line first; Session::run then makes one export call per
 * action and passes the result to call(), which has show() print what the virtual camera received
 * and then reports a -1. errno carries the reason between these steps, so it is cleared before an
 * export and saved right after. The signal handlers only set stop_signal and start a timer; the
 * waits in run() look at that flag.
 */
#include "actions.hpp"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decoder.hpp"
#include "protocol/catalogue.hpp"

namespace ptzctl {

namespace move_bit = dorva::move_bit;
namespace control_bit = dorva::control_bit;

namespace {

struct Plain {
    const char* name;
    Kind kind;
    std::uint32_t value;
};
// Diagonals combine two direction bits in one value. The two stops carry 0, which is also what
// run() sends to end a timed move.
constexpr Plain plain_actions[] = {
    {"up", Kind::move, move_bit::up},
    {"down", Kind::move, move_bit::down},
    {"left", Kind::move, move_bit::left},
    {"right", Kind::move, move_bit::right},
    {"up-left", Kind::move, move_bit::up | move_bit::left},
    {"up-right", Kind::move, move_bit::up | move_bit::right},
    {"down-left", Kind::move, move_bit::down | move_bit::left},
    {"down-right", Kind::move, move_bit::down | move_bit::right},
    {"stop", Kind::move, 0},
    {"zoom-in", Kind::lens, control_bit::zoom_in},
    {"zoom-out", Kind::lens, control_bit::zoom_out},
    {"focus-near", Kind::lens, control_bit::focus_near},
    {"focus-far", Kind::lens, control_bit::focus_far},
    {"iris-open", Kind::lens, control_bit::iris_open},
    {"iris-close", Kind::lens, control_bit::iris_close},
    {"lens-stop", Kind::lens, 0},
    {"autoscan", Kind::autoscan, 0},
    {"info", Kind::info, 0},
};

// Both bounds are inclusive, and what completes the message "'speed' needs ...".
struct Numbered {
    const char* name;
    Kind kind;
    std::int32_t low, high;
    const char* what;
};
// The wait bound keeps the later conversion to microseconds within 32 bits: 2147483 * 1000 =
// 2147483000 fits, while 2147484 * 1000 would not. The range is spelled out again in the text, so
// both have to change together.
constexpr Numbered numbered_actions[] = {
    {"speed", Kind::speed, 0, 100, "a speed from 0 to 100"},
    {"preset-set", Kind::preset_set, 0, 255, "a preset number from 0 to 255"},
    {"preset-go", Kind::preset_go, 0, 255, "a preset number from 0 to 255"},
    {"wait", Kind::wait, 0, longest_wait_ms, "milliseconds from 0 to 2147483"},
};

}  // namespace

bool parse_number(const std::string& word, std::int32_t low, std::int32_t high,
                  std::int32_t& value) {
    // Ten digits give at most 9999999999, which fits the 64-bit sum, so nothing can overflow
    // before the range check. Leading zeros count towards the length.
    if (word.empty() || word.size() > 10) return false;
    std::int64_t n = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    // value is written only on success; "256" for a preset ends here and leaves it untouched.
    if (n < low || n > high) return false;
    value = static_cast<std::int32_t>(n);
    return true;
}

const char* const action_summary =
    "up down left right up-left up-right down-left down-right stop speed N\n"
    "         zoom-in zoom-out focus-near focus-far iris-open iris-close lens-stop\n"
    "         preset-set N preset-go N menu on|off autoscan wait MS info";

volatile std::sig_atomic_t stop_signal = 0;

namespace {

// A signal that lands just before a wait begins would not cut it short, so
// once a stop is asked for, a ticking timer cuts every later wait too.
void on_stop_signal(int number) {
    stop_signal = number;
    // First tick after 50 ms, then one every 50 ms.
    const itimerval tick{{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &tick, nullptr);
}
// Does nothing, but has to be installed: the default action of SIGALRM would end the process,
// while a handler merely interrupts the wait.
void on_tick(int) {}

}  // namespace

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;  // no SA_RESTART: a wait ends at once
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = on_tick;
    sigaction(SIGALRM, &action, nullptr);
}

// On failure the actions read before the bad word are still in the vector, so a caller must go by
// the result and not by the contents.
bool parse_actions(const std::vector<std::string>& words, std::vector<Action>& actions,
                   std::string& error) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        bool known = false;
        for (const Plain& p : plain_actions) {
            if (word == p.name) {
                actions.push_back({word, p.kind, static_cast<std::int32_t>(p.value)});
                known = true;
            }
        }
        for (const Numbered& n : numbered_actions) {
            if (word != n.name) continue;
            std::int32_t value = 0;
            // For "speed 50 up" the number is taken from the word after speed, and the increment
            // below moves past it so that the loop goes on with up. If the number is missing, the
            // message leaves out the "not ..." part.
            if (i + 1 >= words.size() || !parse_number(words[i + 1], n.low, n.high, value)) {
                error = "'" + word + "' needs " + n.what +
                        (i + 1 < words.size() ? ", not '" + words[i + 1] + "'" : "");
                return false;
            }
            // word refers to the element itself, so advancing i in the same expression does not
            // change it.
            actions.push_back({word + " " + words[++i], n.kind, value});
            known = true;
        }
        if (word == "menu") {
            // A missing word and an empty one both become "", and the message then names no wrong
            // value.
            const std::string arg = i + 1 < words.size() ? words[i + 1] : "";
            if (arg != "on" && arg != "off") {
                error = "'menu' needs 'on' or 'off'" + (arg.empty() ? "" : ", not '" + arg + "'");
                return false;
            }
            actions.push_back({"menu " + arg, Kind::menu, arg == "on" ? 1 : 0});
            ++i;
            known = true;
        }
        if (!known) {
            error = "unknown action '" + word + "'";
            return false;
        }
    }
    return true;
}

void Session::show(bool expect_frames) {
    // Without a virtual camera there is no far end to read from.
    if (line_.camera_fd() < 0) return;
    // The module has written before its call returned; the pseudo-terminal
    // may still be handing the bytes over, so wait for them when some are
    // due, and only glance otherwise.
    const auto bytes =
        read_burst(line_.camera_fd(), expect_frames ? 1000 : 0, burst_gap_ms(settings_));
    for (const std::string& text : describe_burst(bytes, camera_)) {
        if (sink_) {
            sink_(text);
        } else {
            std::printf("%s\n", text.c_str());
        }
    }
    std::fflush(stdout);
}

bool Session::call(const Action& action, const char* export_name, std::int32_t result,
                   bool expect_frames) {
    // The export has already run, as an argument of this call, so errno still holds its reason.
    // Reading and printing in show() may overwrite it.
    const int cause = errno;
    show(expect_frames);
    // Only -1 counts as a failure. If errno is still 0, as run() set it, the export gave no system
    // reason and the message says "(refused)".
    if (result != -1) return true;
    std::fprintf(stderr, "ptzctl: %s: %s answered -1%s%s\n", action.text.c_str(), export_name,
                 cause != 0 ? ": " : " (refused)", cause != 0 ? std::strerror(cause) : "");
    return false;
}

bool Session::run(const Action& action, int stop_after_ms) {
    errno = 0;
    switch (action.kind) {
        case Kind::move:
        case Kind::lens: {
            const bool move = action.kind == Kind::move;
            const auto send = move ? m_.set_move : m_.set_control;
            const char* name = move ? "ptz_set_move" : "ptz_set_control";
            if (!call(action, name, send(action.value))) return false;
            // An action that is itself a stop needs no second one.
            if (stop_after_ms > 0 && action.value != 0) {
                // After a signal the wait is skipped but the stop below is still sent, so the
                // camera does not keep moving. The product has to fit an int, so stop_after_ms
                // must not exceed longest_wait_ms.
                if (stop_signal == 0) m_.delay_usec(stop_after_ms * 1000);
                // An interrupted wait may leave errno set, which would be reported as the stop's
                // reason.
                errno = 0;
                // Goes through the same export with 0, under the stop's own name so that a failure
                // message points to the right step.
                return call({move ? "stop" : "lens-stop", action.kind, 0}, name, send(0));
            }
            return true;
        }
        // No frames are expected from a speed change, so show() only glances instead of waiting up
        // to a second.
        case Kind::speed: return call(action, "ptz_set_speed", m_.set_speed(action.value), false);
        case Kind::preset_set:
            return call(action, "ptz_preset_input", m_.preset_input(action.value));
        case Kind::preset_go: return call(action, "ptz_preset_move", m_.preset_move(action.value));
        case Kind::menu: return call(action, "ptz_menu", m_.menu(action.value));
        case Kind::autoscan: return call(action, "ptz_autoscan", m_.autoscan());
        case Kind::wait:
            if (stop_signal == 0) m_.delay_usec(action.value * 1000);
            // Prints whatever reached the virtual camera during the wait.
            show(false);
            return true;
        case Kind::info: {
            ptz_module_info info{};
            m_.get_module_info(&info);
            // Bounded by the array size, so a field that fills its array without a terminating
            // zero is still read correctly.
            const auto field = [](const char* text, std::size_t size) {
                return std::string(text, strnlen(text, size));
            };
            std::printf("module:   %s %s (%s)\nprotocol: %s\nline:     %s on %s\n",
                        field(info.name, sizeof info.name).c_str(),
                        field(info.version, sizeof info.version).c_str(), m_.path.c_str(),
                        field(info.protocol, sizeof info.protocol).c_str(),
                        describe(settings_).c_str(), line_.name().c_str());
            std::printf("camera:   %d%s\n", camera_,
                        line_.camera_fd() >= 0 ? " (virtual camera)" : "");
            std::fflush(stdout);
            return true;
        }
    }
    return true;
}

// Ignores both results, so the lens is stopped even if stopping the movement fails, and shows the
// frames of both calls together.
void Session::stop_everything() {
    m_.set_move(0);
    m_.set_control(0);
    show(true);
}

}  // namespace ptzctl
