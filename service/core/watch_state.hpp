// What the watch says and hears: a camera's tour state, the clock its
// runner reads, the hand behind a camera event, and the forms of its
// answers. Shared by the watch's public face (watch.hpp) and its inside
// (watch_impl.hpp), so that neither includes the other both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "outcome.hpp"
#include "schedule.hpp"
#include "state.hpp"

namespace ptzd {

// What a camera's tour is doing, as the event stream and REST show it.
enum class TourRun : std::uint8_t { none, running, paused };
const char* name_of(TourRun run);  // "none", "running", "paused"
struct TourState {
    CameraId camera;
    TourRun run = TourRun::none;
    std::string tour;                 // empty with none
    std::optional<std::size_t> step;  // index into the tour's steps
    std::optional<int> preset;        // that step's preset
    int round = 0;
    // Why it paused or ended: "operator: move", "stop by bob", "stop all",
    // "line down", "paused", "rounds done", "stopped", "no stored preset",
    // "camera 3 is controlled by alice (...)", ...
    std::string why;
    // A tour paused for an operator, with park on: when it resumes unless
    // an operator takes the camera again before (seconds since the epoch).
    std::optional<UnixTime> resumes_at;
    // Whose it is: the operator it runs for, or "ptzd" for park and schedules.
    std::string by;
};

// The clock the runner reads: steady time for dwells and idle times, wall
// time for schedules. Tests hand a clock of their own that they move on.
class WatchClock {
public:
    virtual ~WatchClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual UnixTime wall() const = 0;
    // The longest the runner waits for at once, in real time; a clock a
    // test moves needs it short.
    virtual std::chrono::milliseconds longest_wait() const { return std::chrono::seconds(30); }
};

// A command's answer; where the rest of a command runs (Watch::attach);
// who hears each change of a TourState.
using WatchDone = std::function<void(Outcome)>;
using WatchPost = std::function<void(std::function<void()>)>;
using WatchListener = std::function<void(const TourState&)>;

// What the controller's camera event says of who acted. The one place that
// tells an operator's command from the watch's own recall: today by the
// event's why and whether the watch has a recall of that camera under way.
enum class Hand : std::uint8_t {
    watch,     // the watch's own recall
    control,   // an operator's move, lens, preset recall, menu or auto scan
    stop,      // a stop: the camera stands, and its running tour pauses
    stop_all,  // "Stop all": every tour pauses
    ended,     // a movement ended by itself (its lease or its time)
    other,     // start-up, line back, shutdown: no one's hand
};
Hand operator_hand(const CameraChanged& event, bool watch_recalling);

}  // namespace ptzd
