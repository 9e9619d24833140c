// The actions of the command line: their words, and the value each one
// stands for. One action is one export call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ptzctl {

enum class Kind { move, lens, speed, preset_set, preset_go, menu, autoscan, wait, info };

// What to do: the kind and its one value (a mask, a speed, a preset
// number, milliseconds, 1 or 0 for the menu).
struct Action {
    Kind kind;
    std::int32_t value;
};

// The words of an action as typed, for messages: "speed 50", "menu on".
std::string words_of(const Action& action);

// Reads the words into actions; false with a one-line reason on the first
// unknown action or missing or out-of-range value. Nothing is sent then.
bool parse_actions(const std::vector<std::string>& words, std::vector<Action>& actions,
                   std::string& error);

// Whether the action word takes the next word as its value ("speed 50"),
// so that a value such as "-1" is read as the value, not as an option.
bool takes_value(const std::string& word);

// A whole number written in decimal digits alone, within low..high.
bool parse_number(const std::string& word, std::int32_t low, std::int32_t high,
                  std::int32_t& value);

// The longest wait, in milliseconds, that delay_usec can take.
inline constexpr std::int32_t longest_wait_ms = 2147483;

// Every action word, for --help.
extern const char* const action_summary;

}  // namespace ptzctl
