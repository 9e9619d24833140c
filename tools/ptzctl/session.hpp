// One bound camera, driven action by action.
#pragma once

#include <functional>
#include <string>

#include "grammar.hpp"
#include "line.hpp"
#include "module.hpp"

namespace ptzctl {

class Session {
public:
    Session(const host::Module& module, const host::Line& line, int camera,
            const host::LineSettings& settings)
        : m_(module), line_(line), camera_(camera), settings_(settings) {}

    // Runs the action; with stop_after_ms >= 0 a movement or lens action
    // is followed, after that wait, by its stop. false when an export
    // answered -1; the reason is on stderr.
    bool run(const Action& action, int stop_after_ms = no_stop_after);
    // Stops movement and lens, and switches the menu off if this session
    // switched it on and should not leave it so. false, with the reason,
    // when a stop did not go out.
    bool stop_everything(std::string& why);
    void leave_menu_off(bool yes) { leave_menu_off_ = yes; }
    // Where the virtual camera's lines go; standard output by default.
    void on_frame(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }

    static constexpr int no_stop_after = -1;

private:
    // Shows the camera's side and reports a -1 with errno's reason.
    bool call(const Action& action, const char* export_name, std::int32_t result,
              bool expect_frames = true);
    void show(bool expect_frames);
    const host::Module& m_;
    const host::Line& line_;
    int camera_;
    host::LineSettings settings_;
    bool menu_on_ = false;
    bool leave_menu_off_ = false;
    std::function<void(const std::string&)> sink_;
};

}  // namespace ptzctl
