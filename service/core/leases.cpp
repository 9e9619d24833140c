/*
 * Keeps one deadline for each pair of camera and control in a map, where next() finds the earliest
 * and lapsed() takes out those that have passed.
 */
#include "leases.hpp"

namespace ptzd {

// Starting again replaces the old deadline and its renewable flag; the lengths do not add up.
void Leases::start(int camera, Held what, Clock::duration length, bool renewable) {
    deadlines_[{camera, what}] = {Clock::now() + length, renewable};
}

bool Leases::running(int camera, Held what) const { return deadlines_.count({camera, what}) != 0; }

void Leases::end(int camera, Held what) { deadlines_.erase({camera, what}); }

void Leases::end_all(int camera) {
    end(camera, Held::movement);
    end(camera, Held::lens);
}

std::optional<Leases::Clock::time_point> Leases::next() const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, deadline] : deadlines_) {
        if (!next || deadline.until < *next) next = deadline.until;
    }
    return next;
}

std::vector<Leases::Lapse> Leases::lapsed(Clock::time_point now) {
    std::vector<Lapse> out;
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
        // A deadline equal to now has lapsed, so a caller waking exactly at next() finds it.
        if (it->second.until > now) {
            ++it;
            continue;
        }
        out.push_back({it->first.first, it->first.second, it->second.renewable});
        it = deadlines_.erase(it);
    }
    return out;
}

}  // namespace ptzd
