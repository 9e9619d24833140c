/*
 * Checks tours and their names, and steps through a tour. The checks return the first problem as
 * text, or an empty string. TourPass keeps a list of step indices for the round and a position in
 * it; next() walks that list and starts another round at its end, so only the indices are
 * reordered and the steps stay as given.
 */
#include "tour.hpp"

#include <algorithm>
#include <numeric>

#include "limits.hpp"

namespace ptzd {

namespace {
// Indexed by TourOrder's values, so the names must stand in the enum's order.
constexpr const char* order_names[] = {"forward", "backward", "random"};
}

const char* name_of(TourOrder order) { return order_names[static_cast<int>(order)]; }

std::optional<TourOrder> tour_order_named(std::string_view name) {
    for (int i = 0; i < 3; ++i)
        if (name == order_names[i]) return static_cast<TourOrder>(i);
    return std::nullopt;
}

std::string tour_problem(const Tour& tour) {
    if (tour.steps.empty() || tour.steps.size() > most_tour_steps)
        return "steps: must hold 1 to " + std::to_string(most_tour_steps) + " steps";
    for (std::size_t i = 0; i < tour.steps.size(); ++i) {
        const TourStep& step = tour.steps[i];
        const std::string field = "steps[" + std::to_string(i) + "].";
        if (!limits::is_preset(step.preset)) return field + "preset: must be " + limits::preset_range();
        if (step.dwell_s < shortest_dwell_s || step.dwell_s > longest_dwell_s)
            return field + "dwell_s: must be " + std::to_string(shortest_dwell_s) + " to " +
                   std::to_string(longest_dwell_s);
    }
    if (tour.rounds < 0 || tour.rounds > most_tour_rounds)
        return "rounds: must be 0 (forever) to " + std::to_string(most_tour_rounds);
    return {};
}

std::string tour_name_problem(std::string_view name) {
    const bool fits = !name.empty() && name.size() <= longest_tour_name &&
                      std::all_of(name.begin(), name.end(), [](char c) {
                          // Plain ranges instead of isalnum(), so the locale cannot widen what
                          // counts as a letter.
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_' || c == '.';
                      }) &&
                      name != "." && name != "..";
    if (fits) return {};
    return "name: must be 1 to " + std::to_string(longest_tour_name) + " letters, digits, '-', '_' or '.'";
}

TourPass::TourPass(const Tour& tour, std::uint32_t seed) : tour_(tour), random_(seed) {
    order_.resize(tour_.steps.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    if (tour_.order == TourOrder::backward) std::reverse(order_.begin(), order_.end());
    if (tour_.order == TourOrder::random) shuffle();
}

void TourPass::shuffle() {
    // Empty when the constructor shuffles, so the first round stays as drawn. Later the swap below
    // is enough: the list holds each index once, so the back differs from the front.
    const std::optional<std::size_t> last = current_;
    std::shuffle(order_.begin(), order_.end(), random_);
    // The round's first step is not the one the camera is at already.
    if (last && order_.size() > 1 && order_.front() == *last) std::swap(order_.front(), order_.back());
}

std::optional<std::size_t> TourPass::next() {
    if (order_.empty()) return std::nullopt;
    if (position_ == order_.size()) {
        // With 2 rounds of 3 steps, calls 1 to 6 give a step and call 7 gives nothing. Nothing is
        // changed on that path, so further calls give nothing too and current() keeps the last
        // step.
        if (tour_.rounds != 0 && round_ >= tour_.rounds) return std::nullopt;
        ++round_;
        position_ = 0;
        if (tour_.order == TourOrder::random) shuffle();
    }
    current_ = order_[position_++];
    return current_;
}

}  // namespace ptzd
