// Leases: when each camera's movement and lens control must end. Deadlines
// only; the controller sends the stops.
//
// Thread safety: none. Runs in the controller thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace ptzd {

enum class Held : int { movement, lens };

class Leases {
public:
    using Clock = std::chrono::steady_clock;

    // A lease from now. A renewable one is a held control, renewed by the
    // same command again; one that is not is a timed control.
    void start(int camera, Held what, Clock::duration length, bool renewable);
    bool running(int camera, Held what) const;
    void end(int camera, Held what);
    void end_all(int camera);

    std::optional<Clock::time_point> next() const;
    // The leases that have run out by now, taken off.
    struct Lapse {
        int camera;
        Held what;
        bool renewable;  // false: a timed control that ran its length
    };
    std::vector<Lapse> lapsed(Clock::time_point now);

private:
    struct Deadline {
        Clock::time_point until;
        bool renewable;
    };
    std::map<std::pair<int, Held>, Deadline> deadlines_;
};

}  // namespace ptzd
