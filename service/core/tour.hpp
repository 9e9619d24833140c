// A tour: a named list of presets the camera is sent to in turn, each held
// for its dwell time. Only presets are recalled: the camera stops by itself
// at each one, so a tour never leaves a movement running and needs no lease.
// Pure data and pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ptzd {

// The limits of a tour, named once here; every face checks against these.
inline constexpr int shortest_dwell_s = 1;
inline constexpr int longest_dwell_s = 3600;
inline constexpr std::size_t most_tour_steps = 64;
inline constexpr int most_tour_rounds = 100000;  // 0: forever
inline constexpr std::size_t most_tours = 32;    // per camera
inline constexpr std::size_t longest_tour_name = 32;

enum class TourOrder : std::uint8_t { forward, backward, random };
const char* name_of(TourOrder order);  // "forward", "backward", "random"
std::optional<TourOrder> tour_order_named(std::string_view name);

struct TourStep {
    int preset = 1;   // 1..255
    int dwell_s = 5;  // shortest_dwell_s..longest_dwell_s
};

struct Tour {
    std::vector<TourStep> steps;
    TourOrder order = TourOrder::forward;
    int rounds = 0;  // 0: forever
};

// What is wrong with a tour, naming the field ("steps[2].dwell_s: must be
// 1 to 3600"), or empty when nothing is.
std::string tour_problem(const Tour& tour);
// A name: 1 to 32 letters, digits, '-', '_' or '.' (it is a path segment).
std::string tour_name_problem(std::string_view name);

// Where a running tour is: which step comes next, in which round. Forward
// and backward go through the steps in their order; random visits every
// step once a round in a shuffled order, never the same step twice in a row
// across rounds when there are two or more.
class TourPass {
public:
    TourPass(const Tour& tour, std::uint32_t seed);
    // The index of the step to go to now, or nothing once the rounds are
    // done. Each call moves on by one step.
    std::optional<std::size_t> next();
    int round() const { return round_; }  // 1 for the first round
    // The index of the step last given by next(), for the event stream.
    std::optional<std::size_t> current() const { return current_; }

private:
    void shuffle();

    Tour tour_;
    std::mt19937 random_;
    std::vector<std::size_t> order_;  // this round's steps
    std::size_t position_ = 0;        // in order_
    int round_ = 1;
    std::optional<std::size_t> current_;
};

}  // namespace ptzd
