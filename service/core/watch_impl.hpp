// The watch's inside, shared by its two files: watch.cpp (what it keeps and
// says, and its public calls) and watch_runner.cpp (the runner: tours,
// park, schedules, and the controller's events). For those two alone.
//
// Threads as watch.hpp says: cams and listeners are guarded by mutex, the
// notes by notes_mutex; recalling is the runner's, read on the
// controller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.hpp"
#include "store.hpp"
#include "controller.hpp"
#include "watch_record.hpp"
#include "watch_state.hpp"
#include "zone.hpp"

namespace ptzd {

struct WatchImpl {
    using Done = WatchDone;
    using Post = WatchPost;
    using Listener = WatchListener;
    using Steady = std::chrono::steady_clock;
    static Outcome refused(Status status, std::string message) { return {status, std::move(message)}; }
    static std::string quoted(const std::string& name) { return "'" + name + "'"; }

    WatchImpl(Controller& c, std::string d, Zone z, const WatchClock& k)
        : controller(c), dir(std::move(d)), zone(std::move(z)), clock(k) {}

    // What the controller's thread hands the runner.
    struct Note {
        CameraId camera;
        std::optional<int> line_down;  // the line that went down, for a line's note
        Hand hand = Hand::other;
        std::string why;
        bool busy = false;  // the camera moves by an operator's command
        std::string holder;  // who controls the camera now
    };

    struct Running {
        std::string name;
        Operator by;  // whose tour it is: its recalls are theirs
        Tour tour;
        TourPass pass;
        Steady::time_point due;
        bool paused = false;
        bool again = false;             // the next step is the one it was at
        bool resume_when_idle = false;  // an operator paused it
        bool line_paused = false;
        std::string why;
        std::optional<std::size_t> schedule;  // the window that started it
    };

    struct Cam {
        WatchRecord record;
        bool writable = true;
        std::optional<Running> run;
        std::string ended;  // why the last tour ended
        Steady::time_point last_control;
        bool busy = false;
        bool parked = false;
        std::vector<UnixTime> checked;  // per schedule: the wall time looked at last
        std::vector<bool> in_window;
        std::set<std::string> told;  // skips already logged
        TourState said;
    };

    struct Recall {
        CameraId camera;
        int preset;
        std::string what;  // "tour 'night' step 2", "park", "schedule 1"
        Operator who;      // whose recall it is, named for the log by what
        Steady::duration busy{};  // a tour's dwell: its starter holds the camera meanwhile
    };

    Controller& controller;
    const std::string dir;
    const Zone zone;
    const WatchClock& clock;

    mutable std::mutex mutex;  // guards cams and listeners
    std::map<CameraId, Cam> cams;
    std::vector<std::pair<int, Listener>> listeners;
    int next_listener = 0;
    std::mt19937 random{std::random_device{}()};

    std::mutex notes_mutex;  // guards notes, kicked, quit, running, runner
    std::condition_variable wake;
    std::vector<Note> notes;
    bool kicked = false;
    bool quit = false;
    bool running = false;  // the runner runs (set as it starts, cleared as it ends)
    // How long a runner with nothing due waits for a note before it ends.
    static constexpr std::chrono::seconds runner_linger{2};

    // The camera the runner recalls a preset of, as key_of() makes it; 0:
    // none.
    std::atomic<int> recalling{0};
    static int key_of(CameraId camera) { return camera.line * 1000 + camera.address; }
    // "3", or "north:3" with several lines.
    std::string id(CameraId camera) const { return controller.config().id_of(camera); }
    std::shared_ptr<void> listening;
    std::thread runner;

    // "watch-3.toml", or with several lines "watch-north-3.toml".
    std::string path_of(CameraId camera) const {
        const Config& config = controller.config();
        const bool one = config.lines.size() == 1;
        return dir + "/watch-" + (one ? "" : config.lines.at(static_cast<std::size_t>(camera.line)).name + "-") +
               std::to_string(camera.address) + ".toml";
    }

    void kick() {
        std::lock_guard lock(notes_mutex);
        kicked = true;
        wake_runner();
    }

    // With notes_mutex held: the runner looks again, started anew if it
    // had ended (it runs only while something is due, or a while after).
    void wake_runner() {
        if (quit) return;
        if (running) return wake.notify_one();
        if (runner.joinable()) runner.join();  // it has ended, or is about to
        running = true;
        runner = std::thread([this] { run(); });
    }

    // ---- kept ----

    void load(CameraId camera, Cam& cam);

    // Writes the camera's record as change makes it, then takes it: on a
    // failed write nothing changes.
    template <typename Change>
    Outcome keep(CameraId camera, Change change) {
        const auto it = cams.find(camera);
        if (it == cams.end()) return refused(Status::no_such_camera, "no such camera: " + id(camera));
        WatchRecord next = it->second.record;
        if (Outcome o = change(next); !o) return o;
        if (!dir.empty()) {
            if (!it->second.writable)
                return refused(Status::not_kept, "state: " + path_of(camera) + " cannot be read and is left for a person to look at");
            std::string error;
            if (!write_atomically(dir, path_of(camera), format_watch(camera.address, next), error))
                return refused(Status::not_kept, "state: " + error);
        }
        it->second.record = std::move(next);
        return {};
    }

    // ---- what is said ----

    TourState state_of(CameraId camera, const Cam& cam) const;

    void tell(CameraId camera, Cam& cam);

    // ---- tours ----

    void begin(CameraId camera, Cam& cam, const std::string& name, std::optional<std::size_t> schedule,
               const Operator& by);

    // Asks the camera's control for who (Controller::authorize) on its
    // line; moving: what the command starts moves the camera, and who takes
    // control. then hears the outcome through post. Called without the
    // watch's lock, as the controller's events take it.
    void allowed(CameraId camera, const Operator& who, bool moving, const Post& post, Done then) {
        controller.authorize(camera, who, moving, [post, then = std::move(then)](Outcome o) mutable {
            post([then = std::move(then), o = std::move(o)]() mutable { then(std::move(o)); });
        });
    }
    // The end of a tour of owner's: their control lasts the hold time from
    // now (Controller::let_go), then then, through post. Nothing to do for
    // ptzd's own.
    void let_go(CameraId camera, const Operator& owner, const Post& post, std::function<void()> then) {
        if (owner.is_ptzd()) return then();
        controller.let_go(camera, owner, [post, then = std::move(then)](Outcome) mutable { post(std::move(then)); });
    }

    // Where the commands' second halves run (Watch::attach).
    std::mutex post_mutex;  // guards post, detached
    Post post;
    bool detached = false;
    void later(std::function<void()> job) {
        std::unique_lock lock(post_mutex);
        if (post) return post(std::move(job));
        if (detached) return;
        lock.unlock();
        job();
    }

    void end(Cam& cam, const std::string& why);

    // A control event of the tour's owner ("control taken by alice",
    // "locked by alice" while alice's tour runs): the tour is theirs, it
    // goes on.
    static bool owns_control(const Running& run, const Note& note) {
        if (run.by.is_ptzd() || note.holder != run.by.name) return false;
        return note.why == "control taken by " + run.by.name || note.why == "locked by " + run.by.name;
    }

    static void pause(Running& run, const std::string& why, bool resume_when_idle) {
        if (run.paused) return;
        run.paused = true;
        run.again = true;
        run.why = why;
        run.resume_when_idle = resume_when_idle;
    }

    void go_on(Running& run);

    bool stored(CameraId camera, int preset) const;

    // The tour's steps that are due, as recalls; an unknown preset is
    // skipped (said once), a tour with none it can recall pauses.
    void steps(CameraId camera, Cam& cam, Steady::time_point now, std::vector<Recall>& todo);

    // ---- park and schedules ----

    bool operator_holds(const Cam& cam, Steady::time_point now) const;

    // When park has something to do next: a tour an operator paused to
    // resume, or a park preset or tour; nothing while a tour runs, one
    // paused by a person's word waits for theirs, and once parked it waits
    // for the next control.
    std::optional<Steady::time_point> park_time(const Cam& cam) const;

    void park(CameraId camera, Cam& cam, Steady::time_point now, std::vector<Recall>& todo);

    void schedules(CameraId camera, Cam& cam, UnixTime wall, std::vector<Recall>& todo);

    // When the runner must look again (next): the soonest dwell, park or
    // schedule. False: nothing can fall due before a note or an edit.
    bool next_look(Steady::time_point now, UnixTime wall, Steady::time_point& next) const;

    // ---- the controller's events ----

    void heard(const Event& event);

    void take(const Note& note, Steady::time_point now);

    // ---- the runner ----

    void run();

    void recall(const Recall& r);

    template <typename Act>
    Outcome on_tour(CameraId camera, const std::string& name, Act act) {
        std::lock_guard lock(mutex);
        const auto it = cams.find(camera);
        if (it == cams.end()) return refused(Status::no_such_camera, "no such camera: " + id(camera));
        Cam& cam = it->second;
        if (cam.record.tours.count(name) == 0)
            return refused(Status::no_such_camera, "camera " + id(camera) + " has no tour " + quoted(name));
        Outcome o = act(cam);
        tell(camera, cam);
        if (o) kick();
        return o;
    }

    bool record_has(CameraId camera, const std::string& name) const {
        std::lock_guard lock(mutex);
        const auto it = cams.find(camera);
        return it != cams.end() && it->second.record.tours.count(name) != 0;
    }

    bool paused(CameraId camera, const std::string& name) const {
        std::lock_guard lock(mutex);
        const auto it = cams.find(camera);
        return it != cams.end() && it->second.run && it->second.run->name == name && it->second.run->paused;
    }

    // Whether name is the camera's tour now (running or paused).
    bool current(CameraId camera, const std::string& name) const {
        std::lock_guard lock(mutex);
        const auto it = cams.find(camera);
        return it != cams.end() && it->second.run && it->second.run->name == name;
    }
};

}  // namespace ptzd
