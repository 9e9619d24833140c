/*
 * Turns directions and lens controls into their words and back, by position in the tables of
 * words.hpp. An enum's value is the index of its word both ways, so a reordered table would
 * silently name the wrong control; the static_asserts stop the build instead.
 */
#include "state.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "words.hpp"

namespace ptzd {

namespace {

// The word tables (words.hpp) are indexed by these enums: a word for every
// value, each at its value's place.
template <typename Enum, std::size_t N>
constexpr bool indexed_by(const host::Word (&words)[N], std::initializer_list<std::pair<Enum, std::string_view>> order) {
    // i counts the places checked. The test of i against N comes before words[i] is read, and the
    // final comparison fails a table with more words than the list.
    std::size_t i = 0;
    for (const auto& [value, name] : order) {
        if (static_cast<std::size_t>(value) != i || i >= N || name != words[i].name) return false;
        ++i;
    }
    return i == N;
}
static_assert(indexed_by<Direction>(host::direction_words,
                                    {{Direction::up, "up"}, {Direction::down, "down"}, {Direction::left, "left"},
                                     {Direction::right, "right"}, {Direction::up_left, "up-left"},
                                     {Direction::up_right, "up-right"}, {Direction::down_left, "down-left"},
                                     {Direction::down_right, "down-right"}}),
              "host::direction_words is in the order of Direction");
static_assert(indexed_by<Lens>(host::lens_words,
                               {{Lens::zoom_in, "zoom-in"}, {Lens::zoom_out, "zoom-out"}, {Lens::focus_near, "focus-near"},
                                {Lens::focus_far, "focus-far"}, {Lens::iris_open, "iris-open"},
                                {Lens::iris_close, "iris-close"}}),
              "host::lens_words is in the order of Lens");

}  // namespace

// Indexes with no range check, so the value must be one of the enumerators.
const char* name_of(Direction direction) { return host::direction_words[static_cast<int>(direction)].name; }
const char* name_of(Lens lens) { return host::lens_words[static_cast<int>(lens)].name; }

// The match is exact, case included; the bound 8 is the number of directions and must grow with
// the enum.
std::optional<Direction> direction_named(std::string_view name) {
    for (int i = 0; i < 8; ++i) {
        if (name == host::direction_words[i].name) return static_cast<Direction>(i);
    }
    return std::nullopt;
}

std::optional<Lens> lens_named(std::string_view name) {
    for (int i = 0; i < 6; ++i) {
        if (name == host::lens_words[i].name) return static_cast<Lens>(i);
    }
    return std::nullopt;
}

}  // namespace ptzd
