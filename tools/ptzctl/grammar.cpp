/*
 * Turns command-line words into actions and back through two tables: words whose action is
 * complete, and words that need a number after them. Parsing tries the first table, then the
 * second, and checks the number against that row's range. words_of searches the same tables by
 * kind and value, so messages show the words a user types. The menu is parsed apart, because its
 * table names span two words.
 */
#include "grammar.hpp"

#include "ptz_module.h"
#include "words.hpp"

namespace ptzctl {

namespace {

struct Plain {
    const char* name;
    Action action;
};
// The directions and lens controls, from the one table every host uses,
// and the rest.
constexpr auto word_action = [](const host::Word& w, Kind kind) { return Plain{w.name, {kind, w.mask}}; };
constexpr const host::Word* d = host::direction_words;
constexpr const host::Word* l = host::lens_words;
// The shared words are picked by index, so a word added to their tables is unknown here until it
// gets its own entry. Value 0 means stop for both move and lens, so each has a separate word for
// it.
constexpr Plain plain_actions[] = {
    word_action(d[0], Kind::move), word_action(d[1], Kind::move), word_action(d[2], Kind::move),
    word_action(d[3], Kind::move), word_action(d[4], Kind::move), word_action(d[5], Kind::move),
    word_action(d[6], Kind::move), word_action(d[7], Kind::move),
    {"stop", {Kind::move, 0}},
    word_action(l[0], Kind::lens), word_action(l[1], Kind::lens), word_action(l[2], Kind::lens),
    word_action(l[3], Kind::lens), word_action(l[4], Kind::lens), word_action(l[5], Kind::lens),
    {"lens-stop", {Kind::lens, 0}},
    {"menu on", {Kind::menu, 1}},
    {"menu off", {Kind::menu, 0}},
    {"autoscan", {Kind::autoscan, 0}},
    {"info", {Kind::info, 0}},
};

struct Numbered {
    const char* name;
    Kind kind;
    std::int32_t low, high;
    const char* what;
};
// Both limits are inclusive and the text repeats them by hand, so change them together. The wait
// ends at 2147483 because the session multiplies it by 1000: 2147483000 still fits a signed 32-bit
// integer, 2147484000 does not.
constexpr Numbered numbered_actions[] = {
    {"speed", Kind::speed, 0, 100, "a speed from 0 to 100"},
    {"preset-set", Kind::preset_set, 0, 255, "a preset number from 0 to 255"},
    {"preset-go", Kind::preset_go, 0, 255, "a preset number from 0 to 255"},
    {"wait", Kind::wait, 0, longest_wait_ms, "milliseconds from 0 to 2147483"},
};

std::string quoted_after(const std::vector<std::string>& words, std::size_t i) {
    return i < words.size() ? ", not '" + words[i] + "'" : "";
}

}  // namespace

const char* const action_summary =
    "up down left right up-left up-right down-left down-right stop speed N\n"
    "         zoom-in zoom-out focus-near focus-far iris-open iris-close lens-stop\n"
    "         preset-set N preset-go N menu on|off autoscan wait MS info";

std::string words_of(const Action& action) {
    for (const Plain& p : plain_actions) {
        if (p.action.kind == action.kind && p.action.value == action.value) return p.name;
    }
    for (const Numbered& n : numbered_actions) {
        if (n.kind == action.kind) return std::string(n.name) + " " + std::to_string(action.value);
    }
    return "?";
}

bool takes_value(const std::string& word) {
    for (const Numbered& n : numbered_actions) {
        if (word == n.name) return true;
    }
    return word == "menu";
}

bool parse_number(const std::string& word, std::int32_t low, std::int32_t high,
                  std::int32_t& value) {
    // Ten digits at most keep n within 64 bits, and the range test comes before the narrowing. A
    // sign is refused as a non-digit, while leading zeros pass: "007" gives 7.
    if (word.empty() || word.size() > 10) return false;
    std::int64_t n = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high) return false;
    value = static_cast<std::int32_t>(n);
    return true;
}

// On failure the actions read so far stay in the vector, so the caller must not run them.
bool parse_actions(const std::vector<std::string>& words, std::vector<Action>& actions,
                   std::string& error) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "menu") {
            const std::string both = i + 1 < words.size() ? "menu " + words[i + 1] : "";
            if (both != "menu on" && both != "menu off") {
                error = "'menu' needs 'on' or 'off'" + quoted_after(words, i + 1);
                return false;
            }
            actions.push_back({Kind::menu, both == "menu on" ? 1 : 0});
            ++i;
            continue;
        }
        const auto plain = [&]() -> const Plain* {
            for (const Plain& p : plain_actions) {
                // The table holds "menu on" as one name; skipping it here makes a single quoted
                // argument "menu on" an unknown action.
                if (p.action.kind != Kind::menu && word == p.name) return &p;
            }
            return nullptr;
        }();
        if (plain != nullptr) {
            actions.push_back(plain->action);
            continue;
        }
        const auto numbered = [&]() -> const Numbered* {
            for (const Numbered& n : numbered_actions) {
                if (word == n.name) return &n;
            }
            return nullptr;
        }();
        if (numbered == nullptr) {
            error = "unknown action '" + word + "'";
            return false;
        }
        std::int32_t value = 0;
        if (i + 1 >= words.size() ||
            !parse_number(words[i + 1], numbered->low, numbered->high, value)) {
            error = "'" + word + "' needs " + numbered->what + quoted_after(words, i + 1);
            return false;
        }
        actions.push_back({numbered->kind, value});
        ++i;
    }
    return true;
}

}  // namespace ptzctl
