/*
 * Carries out actions as calls to the module's exports and reports what came of them. Each action
 * that sends something passes its result through call(), which first shows the frames a virtual
 * camera received and then turns an answer of -1 into a message. Frames go to the callback if one
 * is set, otherwise to standard output. stop_everything() is the last step on the way out and
 * relies on the menu state that run() records.
 */
#include "session.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decoder.hpp"
#include "info.hpp"
#include "signals.hpp"

namespace ptzctl {

void Session::show(bool expect_frames) {
    if (line_.camera_fd() < 0) return;
    // The module has written before its call returned; the pseudo-terminal
    // may still be handing the bytes over, so wait for them when some are
    // due, and only glance otherwise.
    const auto bytes = host::read_burst(line_.camera_fd(), expect_frames ? 1000 : 0,
                                        host::burst_gap_ms(settings_));
    for (const std::string& text : host::describe_burst(bytes, camera_)) {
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
    // Saved first, because reading and printing the frames can change errno. It tells a system
    // error from a plain refusal, which leaves the 0 that run() set before the call.
    const int cause = errno;
    show(expect_frames);
    if (result != -1) return true;
    std::fprintf(stderr, "ptzctl: %s: %s answered -1%s%s\n", words_of(action).c_str(),
                 export_name, cause != 0 ? ": " : " (refused)",
                 cause != 0 ? std::strerror(cause) : "");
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
            // Value 0 is itself a stop, so no timed stop follows it.
            if (stop_after_ms == no_stop_after || action.value == 0) return true;
            // Milliseconds become microseconds, 500 giving 500000; the parser's limit of 2147483
            // keeps the product within 32 bits.
            if (stop_signal == 0) m_.delay_usec(stop_after_ms * 1000);
            if (stop_signal != 0) return true;  // the way out stops everything
            // Cleared again, so a leftover from the first call or the delay is not reported as the
            // cause of a failed stop.
            errno = 0;
            return call({action.kind, 0}, name, send(0));
        }
        // No frame is due for a speed, so the virtual camera is not waited for.
        case Kind::speed: return call(action, "ptz_set_speed", m_.set_speed(action.value), false);
        case Kind::preset_set:
            return call(action, "ptz_preset_input", m_.preset_input(action.value));
        case Kind::preset_go: return call(action, "ptz_preset_move", m_.preset_move(action.value));
        case Kind::menu:
            menu_on_ = action.value != 0;  // as the module's, whether or not its frame went out
            return call(action, "ptz_menu", m_.menu(action.value));
        case Kind::autoscan: return call(action, "ptz_autoscan", m_.autoscan());
        case Kind::wait:
            if (stop_signal == 0) m_.delay_usec(action.value * 1000);
            // Shows what reached the virtual camera during the wait.
            show(false);
            return true;
        case Kind::info: print_info(m_, line_, settings_, camera_); return true;
    }
    return true;
}

bool Session::stop_everything(std::string& why) {
    struct Stop {
        const char* name;
        std::int32_t (*send)(std::int32_t);
        std::int32_t value;
    };
    // The menu is switched off only if the last menu action turned it on and the session was told
    // to leave it off; otherwise the null entry below is skipped.
    const bool menu_off = menu_on_ && leave_menu_off_;
    const Stop stops[] = {{"ptz_set_move(0)", m_.set_move, 0},
                          {"ptz_set_control(0)", m_.set_control, 0},
                          {"ptz_menu(0)", menu_off ? m_.menu : nullptr, 0}};
    why.clear();
    for (const Stop& stop : stops) {
        if (stop.send == nullptr) continue;
        errno = 0;
        // Each stop is tried, whatever became of the one before.
        if (stop.send(stop.value) == -1 && why.empty()) {
            why = std::string(stop.name) + " answered -1" +
                  (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
        }
    }
    // Shown once after all the stops, so that displaying frames does not delay the next stop.
    show(true);
    return why.empty();
}

}  // namespace ptzctl
