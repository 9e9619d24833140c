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
#include "watch_state.hpp"
#include "zone.hpp"

namespace ptzd {

struct WatchImpl;  // its inside (watch_impl.hpp)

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
    using Done = WatchDone;
    using Post = WatchPost;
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
    using Listener = WatchListener;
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
    std::shared_ptr<WatchImpl> impl_;
};

}  // namespace ptzd
