// The watch: tours, park and schedules, the cameras that look after
// themselves while nobody drives them, and give way when someone does.
// It drives the cameras through the Controller's go_to_preset alone (a
// preset recall, which the camera ends by itself): it never starts a
// movement, so it can never leave one running.
//
// Threads: one runner thread for every camera does every recall, every
// dwell, park and schedule. It runs while any of them may fall due, and
// ends a while after nothing can (no tour running, no park or schedule to
// wait for); the controller's next event or an edit starts it again. Every public member may be called from any
// thread; the waiting forms of the commands from none of the controller's.
// Edits are written (and fsynced) to the state directory before they
// answer. The controller's events are heard on the
// controller's thread, told apart there (operator_hand) and handed to the
// runner through a queue of their own. All state is guarded by one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller.hpp"
#include "schedule.hpp"
#include "tour.hpp"
#include "watch_record.hpp"
#include "zone.hpp"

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

class Watch {
public:
    // state_dir empty: nothing kept. zone: where schedules read the time.
    // clock null: the system's. Reads every configured camera's record; a
    // record that cannot be read is set aside and said on stderr.
    Watch(Controller& controller, const std::string& state_dir, Zone zone, const WatchClock* clock = nullptr);
    ~Watch();  // ends the runner; starts nothing
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // who: the operator who asks (control.hpp). What moves the camera or
    // changes what it does is asked of the camera's control as a recall
    // is (Controller::authorize), and refused (Status::controlled) while
    // another holds or has locked it: starting or resuming a tour, changing
    // or removing the tour the camera has (running or paused), setting park
    // or schedules. A tour that is not the camera's is ptzd's data, not
    // the camera's: anyone may edit it. Pausing and stopping a tour are
    // stops: never refused. A tour runs under the control of who started
    // (or last resumed or changed) it: its recalls are theirs, each holding
    // the camera for its dwell; park and schedules act for the box and give
    // way to everyone. Each command leaves a line in the log (audit.hpp).
    Outcome put_tour(CameraId camera, const std::string& name, const Tour& tour, const Operator& who = {});
    Outcome remove_tour(CameraId camera, const std::string& name, const Operator& who = {});  // stopped first if it runs
    Outcome start_tour(CameraId camera, const std::string& name, const Operator& who = {});   // in place of one that runs
    Outcome pause_tour(CameraId camera, const std::string& name, const Operator& who = {});
    Outcome resume_tour(CameraId camera, const std::string& name, const Operator& who = {});
    Outcome stop_tour(CameraId camera, const std::string& name, const Operator& who = {});
    Outcome set_park(CameraId camera, const Park& park, const Operator& who = {});
    Outcome set_schedules(CameraId camera, const std::vector<Schedule>& schedules, const Operator& who = {});

    // The same commands, answered through done, for a face on the I/O
    // thread: the camera's control is asked on the camera's line
    // (Controller::authorize, let_go), behind the commands that wait there,
    // and nothing waits for it. The rest of the command (its edit and its
    // file) goes on where attach() says, and done runs there; a command
    // refused before it needs the line runs done at once, on the caller's
    // thread. Not attached yet: the rest runs on the line's thread, where
    // the answer came; attached and then detached (attach({})): the rest is
    // dropped unanswered, as the face that asked is going.
    using Done = std::function<void(Outcome)>;
    using Post = std::function<void(std::function<void()>)>;
    void attach(Post post);
    void put_tour(CameraId camera, const std::string& name, const Tour& tour, const Operator& who, Done done);
    void remove_tour(CameraId camera, const std::string& name, const Operator& who, Done done);
    void start_tour(CameraId camera, const std::string& name, const Operator& who, Done done);
    void pause_tour(CameraId camera, const std::string& name, const Operator& who, Done done);
    void resume_tour(CameraId camera, const std::string& name, const Operator& who, Done done);
    void stop_tour(CameraId camera, const std::string& name, const Operator& who, Done done);
    void set_park(CameraId camera, const Park& park, const Operator& who, Done done);
    void set_schedules(CameraId camera, const std::vector<Schedule>& schedules, const Operator& who, Done done);

    std::optional<WatchRecord> record(CameraId camera) const;  // nothing: no such camera
    TourState state(CameraId camera) const;
    const Zone& zone() const;

    // Hears every change of a TourState, on whichever thread made it, with
    // the watch's lock held: copy it and return; never call the Watch.
    using Listener = std::function<void(const TourState&)>;
    std::shared_ptr<void> listen(Listener listener);

private:
    // Each command in two halves: what needs the line goes there, and the
    // rest through post.
    void put_tour(CameraId camera, const std::string& name, const Tour& tour, const Operator& who, const Post& post,
                  Done done);
    void remove_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done);
    void start_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done);
    void pause_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done);
    void resume_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done);
    void stop_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done);
    void set_park(CameraId camera, const Park& park, const Operator& who, const Post& post, Done done);
    void set_schedules(CameraId camera, const std::vector<Schedule>& schedules, const Operator& who, const Post& post,
                       Done done);
    // done, once the command's line is in the log (audit.hpp).
    Done audited(CameraId camera, std::string what, const Operator& who, Done done) const;
    Post later() const;  // where attach() says
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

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
