// The actions of the command line, one export call each.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "line.hpp"
#include "module.hpp"

namespace ptzctl {

using host::burst_gap_ms;
using host::describe;
using host::describe_burst;
using host::Line;
using host::LineSettings;
using host::load_module;
using host::Module;
using host::read_burst;
using host::settings_from_config;

enum class Kind { move, lens, speed, preset_set, preset_go, menu, autoscan, wait, info };

struct Action {
    std::string text;  // as typed, for messages: "speed 50"
    Kind kind;
    std::int32_t value;
};

// Reads the words into actions; false with a one-line reason on the first
// unknown action or missing or out-of-range number. Nothing is sent then.
bool parse_actions(const std::vector<std::string>& words, std::vector<Action>& actions,
                   std::string& error);

// A whole number written in decimal digits alone, within low..high.
bool parse_number(const std::string& word, std::int32_t low, std::int32_t high,
                  std::int32_t& value);

// The longest wait, in milliseconds, that delay_usec can take.
inline constexpr std::int32_t longest_wait_ms = 2147483;

// The names the interactive keys and the manual use.
extern const char* const action_summary;

// SIGINT or SIGTERM, once caught: the number of the signal, else 0.
extern volatile std::sig_atomic_t stop_signal;
void catch_stop_signals();

// Drives one bound camera. Prints what the virtual camera receives.
class Session {
public:
    Session(const Module& module, const Line& line, int camera, const LineSettings& settings)
        : m_(module), line_(line), camera_(camera), settings_(settings) {}

    // Runs the action (and, with stop_after_ms, the matching stop after that
    // wait). false when an export answered -1; the reason is on stderr.
    bool run(const Action& action, int stop_after_ms);
    // Stops movement and lens, as before any exit that a signal asked for.
    void stop_everything();
    // Where the virtual camera's lines go; standard output by default.
    void on_frame(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }

private:
    // Shows the camera's side and reports a -1 with errno's reason.
    bool call(const Action& action, const char* export_name, std::int32_t result,
              bool expect_frames = true);
    void show(bool expect_frames);
    const Module& m_;
    const Line& line_;
    int camera_;
    LineSettings settings_;
    std::function<void(const std::string&)> sink_;
};

}  // namespace ptzctl
