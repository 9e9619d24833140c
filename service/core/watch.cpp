/*
 * Keeps each camera's tours, park and schedules and answers the commands that change them, while
 * the runner thread does the recalls. A command exists in three forms: the waiting and the
 * asynchronous one both end in the form that takes a Post, which checks its arguments, asks the
 * camera's control where it must, then edits under the watch's mutex. An edit goes through keep(),
 * so the record in memory changes only once its file is written. Changes are told to the listeners
 * by tell() and to the runner by kick(). Control is asked and let go without the mutex held,
 * because the controller's events take it.
 */
#include "watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audit.hpp"
#include "store.hpp"
#include "watch_impl.hpp"
#include "watch_record.hpp"

namespace ptzd {

namespace {

using Steady = std::chrono::steady_clock;

// The two times are kept apart: now() is steady, so a change of the box's clock does not stretch
// or cut a dwell or an idle time, while wall() is the time of day that a state shows.
class SystemClock final : public WatchClock {
public:
    Steady::time_point now() const override { return Steady::now(); }
    UnixTime wall() const override { return static_cast<UnixTime>(std::time(nullptr)); }
};
// WatchImpl keeps a reference to its clock, so this one has static lifetime. A clock passed in by
// a caller must likewise outlive the WatchImpl, which callbacks still under way can hold a little
// longer than the Watch.
const SystemClock system_clock;

Outcome refused(Status status, std::string message) { return {status, std::move(message)}; }

std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

const char* name_of(TourRun run) {
    switch (run) {
    case TourRun::none: return "none";
    case TourRun::running: return "running";
    case TourRun::paused: return "paused";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new TourRun lacks its case.
    return "none";
}

// Sorts a controller event by the words of its reason, so these strings must match what the
// controller says; a reason that is not known here falls through to Hand::other.
Hand operator_hand(const CameraChanged& event, bool watch_recalling) {
    const std::string& why = event.why;
    // The watch's own recalls come back as "preset" events too. Without watch_recalling each tour
    // step would look like an operator's hand and make the tour give way to itself.
    if (why == "preset") return watch_recalling ? Hand::watch : Hand::control;
    if (why == "move" || why == "lens" || why == "menu on" || why == "menu off" || why == "autoscan")
        return Hand::control;
    // An operator's stop says whose it was ("stop by bob", "stop all by bob").
    const auto by = [&why](const char* what) { return why == what || why.rfind(std::string(what) + " by ", 0) == 0; };
    // The " by " in the prefix keeps the stops apart: "stop by bob" starts with "stop by ", but
    // "stop all by bob" does not, so it falls through to the stop_all test below.
    if (by("stop") || by("lens stop")) return Hand::stop;
    if (by("stop all")) return Hand::stop_all;
    // Control taken or a camera locked: an operator has it.
    if (why.rfind("control taken by ", 0) == 0 || why.rfind("locked by ", 0) == 0) return Hand::control;
    if (why == "lease lapsed" || why == "timed control ended") return Hand::ended;
    return Hand::other;
}

// Fills cam.record from the camera's file. Whatever goes wrong, the camera still works from the
// record it came with; writable turns false only where a file stays in place that must not be
// overwritten.
void WatchImpl::load(CameraId camera, Cam& cam) {
    // No state directory: nothing is read, and keep() writes nothing either.
    if (dir.empty()) return;
    const std::string path = path_of(camera);
    // The box had one line: its cameras are the first line's now.
    const std::string before = dir + "/watch-" + std::to_string(camera.address) + ".toml";
    // The rename happens only if the first line's camera now has another file name, the new file
    // is surely absent and the old one is there, so a newer record is never replaced. errno is
    // tested right after the access() that set it; another call in between could change it.
    if (camera.line == 0 && path != before && access(path.c_str(), F_OK) != 0 && errno == ENOENT &&
        access(before.c_str(), F_OK) == 0 && rename(before.c_str(), path.c_str()) == 0) {
        std::fprintf(stderr, "ptzd: camera %s takes over camera %d's tours, park and schedules from the time of one line: "
                     "renamed %s to %s\n", id(camera).c_str(), camera.address, before.c_str(), path.c_str());
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is the usual case of a camera never edited: it stays writable, and the
        // first edit creates the file.
        if (errno != ENOENT) {
            std::fprintf(stderr, "ptzd: cannot read %s: %s; camera %s has no tours, park or schedules, and the file is not written\n",
                         path.c_str(), std::strerror(errno), id(camera).c_str());
            // From here on keep() refuses edits for this camera with not_kept, so a record that
            // could not be read is not replaced by an almost empty one.
            cam.writable = false;
        }
        return;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // The size is tested after the read, so n tells how the loop ended: 0 at the end of the file,
    // below 0 on an error, above 0 when there was still more after 1 MiB. A file of exactly
    // 1048576 bytes passes, as the read after it gives 0; one more byte makes it too large.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < std::size_t{1024} * 1024)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::string why = n < 0 ? std::strerror(errno) : n > 0 ? "larger than 1 MiB" : "";
    WatchRecord record;
    if (why.empty() && parse_watch(text, path, record, why)) {
        // The whole record is replaced, including the configured park the constructor put there.
        cam.record = std::move(record);
        return;
    }
    // Once the bad file is moved away the camera stays writable, and its next edit writes a new
    // file under the usual name. If it cannot be moved, writing is barred instead.
    const std::string aside = set_aside(path);
    if (aside.empty()) {
        std::fprintf(stderr, "ptzd: %s is corrupt (%s) and cannot be set aside (%s); it is left as it is and not written\n",
                     path.c_str(), why.c_str(), std::strerror(errno));
        cam.writable = false;
    } else {
        std::fprintf(stderr, "ptzd: %s is corrupt (%s): set aside as %s; camera %s starts with no tours, park or schedules\n",
                     path.c_str(), why.c_str(), aside.c_str(), id(camera).c_str());
    }
}

// Builds what listeners and callers see from the run and the record. It takes no lock itself;
// state() calls it with the mutex held.
TourState WatchImpl::state_of(CameraId camera, const Cam& cam) const {
    TourState s;
    s.camera = camera;
    if (!cam.run) {
        s.why = cam.ended;
        return s;
    }
    const Running& r = *cam.run;
    s.run = r.paused ? TourRun::paused : TourRun::running;
    s.tour = r.name;
    s.step = r.pass.current();
    // A pass may have no current step; then step and preset both stay unset.
    if (s.step) s.preset = r.tour.steps[*s.step].preset;
    s.round = r.pass.round();
    s.why = r.paused ? r.why : "";
    if (r.paused) {
        if (const auto due = park_time(cam)) {
            // park_time() gives a steady time, which means nothing to a reader, so the time left
            // is added to the wall clock. It is rounded up to not promise too early: 1.2 s left
            // becomes 2 s. A time already past counts as zero, giving resumes_at the present
            // second.
            const auto left = std::chrono::ceil<std::chrono::seconds>(std::max(*due - clock.now(), Steady::duration::zero()));
            s.resumes_at = clock.wall() + static_cast<UnixTime>(left.count());
        }
    }
    s.by = r.by.is_ptzd() ? "ptzd" : r.by.name;
    return s;
}

// Tells the listeners only when something they can see differs from what was said last, so it may
// be called after any edit, changed or not. The edits here call it with the mutex held, and the
// listeners run under that lock.
void WatchImpl::tell(CameraId camera, Cam& cam) {
    const TourState now = state_of(camera, cam);
    const TourState& was = cam.said;
    if (now.run == was.run && now.tour == was.tour && now.step == was.step && now.round == was.round &&
        now.why == was.why && now.resumes_at == was.resumes_at && now.by == was.by)
        return;
    // Kept before the listeners run, so the next call compares with what they were just given.
    cam.said = now;
    for (const auto& [id, listener] : listeners) listener(now);
}


Watch::Watch(Controller& controller, const std::string& state_dir, Zone zone, const WatchClock* clock)
    : impl_(std::make_shared<WatchImpl>(controller, state_dir, std::move(zone), clock ? *clock : system_clock)) {
    // The mutex is not taken while the cameras are set up: no event is heard and no runner started
    // until the end of this constructor.
    WatchImpl& d = *impl_;
    const auto now = d.clock.now();
    for (const CameraState& camera : controller.cameras()) {
        const CameraId id(camera.line, camera.address);
        WatchImpl::Cam& cam = d.cams[id];
        // Counting idle time from now means park waits its full after_s after a start instead of
        // moving the camera at once.
        cam.last_control = now;  // idle from start-up on
        // The configured park, until a kept record says otherwise.
        if (const CameraConfig* configured = controller.config().camera(id)) {
            // Must come before load(), which replaces the whole record when a file is read; the
            // other way round the configuration would undo an operator's kept park.
            cam.record.park.preset = configured->park_preset;
            cam.record.park.after_s = configured->park_after_s;
        }
        d.load(id, cam);
        cam.said.camera = id;
        // Only a warning in the log: a missing preset does not remove the step, since it may be
        // stored later. Steps are counted from 1 there, so index 0 reads "step 1".
        for (const auto& [name, tour] : cam.record.tours)
            for (std::size_t i = 0; i < tour.steps.size(); ++i)
                if (!d.stored(id, tour.steps[i].preset))
                    std::fprintf(stderr, "ptzd: camera %s: tour %s step %zu: preset %d is not stored; kept, and skipped while it is not\n",
                                 d.id(id).c_str(), quoted(name).c_str(), i + 1, tour.steps[i].preset);
    }
    // The controller's callback holds the inside weakly, so a subscription does not keep it alive,
    // and an event that arrives after it is gone does nothing.
    std::weak_ptr<WatchImpl> weak = impl_;
    d.listening = controller.listen([weak](const Event& event) {
        if (auto impl = weak.lock()) impl->heard(event);
    });
    d.kick();  // the first look: what is due from the start
}

// Order matters: quit first, so no kick can start another runner, then the join, and the
// subscription last. An event heard in between finds quit set and starts nothing.
Watch::~Watch() {
    std::thread runner;
    {
        std::lock_guard lock(impl_->notes_mutex);
        impl_->quit = true;
        // Moved out under the lock, so that wake_runner() cannot touch the same thread object, and
        // joined after the lock is released.
        runner = std::move(impl_->runner);
    }
    impl_->wake.notify_one();
    if (runner.joinable()) runner.join();
    impl_->listening.reset();
}

// Each command of the watch in the log, with its outcome.
Watch::Done Watch::audited(CameraId camera, std::string what, const Operator& who, Done done) const {
    // Copies everything it needs and shares the inside, as the answer may come on another thread
    // after the call has returned. Each command wraps done in this first, so early refusals are
    // logged too, and the log line is written before the caller hears the outcome.
    return [impl = impl_, camera, what = std::move(what), who, done = std::move(done)](Outcome o) {
        audit(impl->id(camera), what, who, o);
        done(std::move(o));
    };
}

// later() calls post with post_mutex held. So once attach({}) returns, no thread is still inside
// the old post, but a post that calls attach() itself would deadlock.
void Watch::attach(Post post) {
    std::lock_guard lock(impl_->post_mutex);
    // Tells an emptied post from one never set: later() drops jobs in the first case and runs them
    // on the calling thread in the second.
    impl_->detached = !post;
    impl_->post = std::move(post);
}

Watch::Post Watch::later() const {
    // Asks for the post when the job comes, not when the command was given, so an attach() or
    // detach in between counts.
    return [impl = impl_](std::function<void()> job) { impl->later(std::move(job)); };
}

namespace {

// The waiting form of a command: its asynchronous form, with its second
// half run here, on the caller's thread, once the line has answered.
template <typename Start>
Outcome waited_here(Start start) {
    struct Box {
        std::mutex mutex;
        std::condition_variable wake;
        std::vector<std::function<void()>> jobs;
        std::optional<Outcome> outcome;
    };
    // Shared with both callbacks, because the thread that delivers the outcome may still be in
    // notify_all() when the waiting caller has already returned.
    auto box = std::make_shared<Box>();
    start([box](std::function<void()> job) {
        std::lock_guard lock(box->mutex);
        box->jobs.push_back(std::move(job));
        box->wake.notify_all();
    }, [box](const Outcome& o) {
        std::lock_guard lock(box->mutex);
        box->outcome = o;
        box->wake.notify_all();
    });
    for (;;) {
        std::unique_lock lock(box->mutex);
        box->wake.wait(lock, [&] { return box->outcome || !box->jobs.empty(); });
        // Jobs go first: the outcome is returned only when none is waiting. A command refused at
        // once has set the outcome within start(), so the loop returns without sleeping.
        if (box->jobs.empty()) return *box->outcome;
        std::vector<std::function<void()>> jobs;
        jobs.swap(box->jobs);
        // A job usually ends by calling done, which locks this same mutex; running it under the
        // lock would deadlock.
        lock.unlock();
        for (auto& job : jobs) job();
    }
}

}  // namespace

Outcome Watch::put_tour(CameraId camera, const std::string& name, const Tour& tour, const Operator& who) {
    // Capturing by reference is enough, since start runs before waited_here() returns and the
    // command copies what its second half needs.
    return waited_here([&](const Post& post, Done done) { put_tour(camera, name, tour, who, post, std::move(done)); });
}
Outcome Watch::remove_tour(CameraId camera, const std::string& name, const Operator& who) {
    return waited_here([&](const Post& post, Done done) { remove_tour(camera, name, who, post, std::move(done)); });
}
Outcome Watch::start_tour(CameraId camera, const std::string& name, const Operator& who) {
    return waited_here([&](const Post& post, Done done) { start_tour(camera, name, who, post, std::move(done)); });
}
Outcome Watch::pause_tour(CameraId camera, const std::string& name, const Operator& who) {
    return waited_here([&](const Post& post, Done done) { pause_tour(camera, name, who, post, std::move(done)); });
}
Outcome Watch::resume_tour(CameraId camera, const std::string& name, const Operator& who) {
    return waited_here([&](const Post& post, Done done) { resume_tour(camera, name, who, post, std::move(done)); });
}
Outcome Watch::stop_tour(CameraId camera, const std::string& name, const Operator& who) {
    return waited_here([&](const Post& post, Done done) { stop_tour(camera, name, who, post, std::move(done)); });
}
Outcome Watch::set_park(CameraId camera, const Park& park, const Operator& who) {
    return waited_here([&](const Post& post, Done done) { set_park(camera, park, who, post, std::move(done)); });
}
Outcome Watch::set_schedules(CameraId camera, const std::vector<Schedule>& schedules, const Operator& who) {
    return waited_here([&](const Post& post, Done done) { set_schedules(camera, schedules, who, post, std::move(done)); });
}

void Watch::put_tour(CameraId camera, const std::string& name, const Tour& tour, const Operator& who, Done done) {
    put_tour(camera, name, tour, who, later(), std::move(done));
}
void Watch::remove_tour(CameraId camera, const std::string& name, const Operator& who, Done done) {
    remove_tour(camera, name, who, later(), std::move(done));
}
void Watch::start_tour(CameraId camera, const std::string& name, const Operator& who, Done done) {
    start_tour(camera, name, who, later(), std::move(done));
}
void Watch::pause_tour(CameraId camera, const std::string& name, const Operator& who, Done done) {
    pause_tour(camera, name, who, later(), std::move(done));
}
void Watch::resume_tour(CameraId camera, const std::string& name, const Operator& who, Done done) {
    resume_tour(camera, name, who, later(), std::move(done));
}
void Watch::stop_tour(CameraId camera, const std::string& name, const Operator& who, Done done) {
    stop_tour(camera, name, who, later(), std::move(done));
}
void Watch::set_park(CameraId camera, const Park& park, const Operator& who, Done done) {
    set_park(camera, park, who, later(), std::move(done));
}
void Watch::set_schedules(CameraId camera, const std::vector<Schedule>& schedules, const Operator& who, Done done) {
    set_schedules(camera, schedules, who, later(), std::move(done));
}

void Watch::put_tour(CameraId camera, const std::string& name, const Tour& tour, const Operator& who, const Post& post,
                     Done done) {
    // An argument refused below is answered at once on the caller's thread, before any control is
    // asked.
    done = audited(camera, "change tour " + quoted(name), who, std::move(done));
    if (std::string p = tour_name_problem(name); !p.empty()) return done(refused(Status::bad_argument, p));
    if (std::string p = tour_problem(tour); !p.empty()) return done(refused(Status::bad_argument, p));
    auto impl = impl_;
    WatchImpl& d = *impl;
    // The tour the camera has is changed under the camera's control;
    // any other is ptzd's data alone, and moves nothing. Whether it
    // was paused is read before: taking the camera over pauses it.
    const bool was_paused = d.paused(camera, name);
    auto edit = [impl, camera, name, tour, who, was_paused, done = std::move(done)](Outcome allowed) {
        if (!allowed) return done(std::move(allowed));
        WatchImpl& d = *impl;
        Outcome o = [&]() -> Outcome {
            std::lock_guard lock(d.mutex);
            // The file is written with the mutex held, so two edits cannot both start from the
            // same old record and lose one of them.
            Outcome o = d.keep(camera, [&](WatchRecord& r) -> Outcome {
                // The limit counts only for a new name: a camera that is full can still have its
                // existing tours changed.
                if (r.tours.count(name) == 0 && r.tours.size() >= most_tours)
                    return refused(Status::bad_argument, "name: camera " + d.id(camera) + " has " +
                                                             std::to_string(most_tours) + " tours already");
                r.tours[name] = tour;
                return {};
            });
            if (!o) return o;
            // keep() has succeeded, so the camera is known and this does not create an entry.
            WatchImpl::Cam& cam = d.cams[camera];
            // Forgets which skipped steps were logged, so the changed tour's missing presets are
            // said again.
            cam.told.clear();
            // A tour changed while it runs starts again from its beginning, for who changed it.
            if (cam.run && cam.run->name == name) {
                // The window and the owner are copied out first, as begin() restarts the very run
                // they are read from. Keeping the window leaves a tour that a schedule started
                // tied to that schedule.
                const auto schedule = cam.run->schedule;
                // A change by ptzd itself leaves the tour with its owner; an operator's change
                // makes it theirs.
                const Operator by = who.is_ptzd() ? cam.run->by : who;
                d.begin(camera, cam, name, schedule, by);
                // A tour that was paused stays paused after the change. The false means it does
                // not go on by itself once the camera is idle, but waits for resume_tour().
                if (was_paused) WatchImpl::pause(*cam.run, "changed", false);
            }
            d.tell(camera, cam);
            d.kick();
            return {};
        }();
        done(std::move(o));
    };
    // Not the camera's tour: the edit runs right here on the caller's thread, with no control
    // asked and post unused.
    if (!d.current(camera, name)) return edit({});
    d.allowed(camera, who, true, post, std::move(edit));
}

void Watch::remove_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done) {
    done = audited(camera, "remove tour " + quoted(name), who, std::move(done));
    auto impl = impl_;
    auto edit = [impl, camera, name, post, done = std::move(done)](Outcome allowed) {
        if (!allowed) return done(std::move(allowed));
        WatchImpl& d = *impl;
        // Filled only if this removal ends the camera's run, and carried out of the locked block
        // for let_go().
        Operator owner;
        {
            std::lock_guard lock(d.mutex);
            Outcome o = d.keep(camera, [&](WatchRecord& r) -> Outcome {
                // The erase is on keep()'s copy of the record, so a refusal or a failed write
                // leaves the tour in place and the run untouched.
                if (r.tours.erase(name) == 0)
                    return refused(Status::no_such_camera, "camera " + d.id(camera) + " has no tour " + quoted(name));
                return {};
            });
            if (!o) return done(std::move(o));
            WatchImpl::Cam& cam = d.cams[camera];
            if (cam.run && cam.run->name == name) {
                owner = cam.run->by;
                d.end(cam, "removed");
            }
            d.tell(camera, cam);
        }
        // After the block, with the mutex released. The command answers only when the owner's
        // control has been dealt with.
        d.let_go(camera, owner, post, [done] { done({}); });
    };
    if (!impl->current(camera, name)) return edit({});
    // Asked with moving false: control may refuse the removal, but the one who removes does not
    // take the camera.
    impl->allowed(camera, who, false, post, std::move(edit));
}

void Watch::start_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done) {
    done = audited(camera, "start tour " + quoted(name), who, std::move(done));
    auto impl = impl_;
    // For an unknown camera or tour, on_tour() with an empty action gives the fitting refusal, and
    // control is not taken for a tour that could not start.
    if (!impl->record_has(camera, name))
        return done(impl->on_tour(camera, name, [](WatchImpl::Cam&) -> Outcome { return {}; }));
    impl->allowed(camera, who, true, post, [impl, camera, name, who, done = std::move(done)](Outcome allowed) {
        if (!allowed) return done(std::move(allowed));
        WatchImpl& d = *impl;
        // on_tour() looks the tour up again, since it may have been removed while the line was
        // answering.
        done(d.on_tour(camera, name, [&](WatchImpl::Cam& cam) -> Outcome {
            d.begin(camera, cam, name, std::nullopt, who);
            return {};
        }));
    });
}

void Watch::pause_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done) {
    done = audited(camera, "pause tour " + quoted(name), who, std::move(done));
    WatchImpl& d = *impl_;
    Operator owner;
    // Control is not asked here, so another's hold cannot refuse the pause. on_tour() holds the
    // mutex for the action; the owner is copied out and let go after it.
    Outcome o = d.on_tour(camera, name, [&](WatchImpl::Cam& cam) -> Outcome {
        if (!cam.run || cam.run->name != name)
            return refused(Status::bad_argument, "tour " + quoted(name) + " is not running on camera " + d.id(camera));
        WatchImpl::pause(*cam.run, "paused", false);
        owner = cam.run->by;
        return {};
    });
    if (!o) return done(std::move(o));
    d.let_go(camera, owner, post, [done = std::move(done)] { done({}); });
}

void Watch::resume_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done) {
    done = audited(camera, "resume tour " + quoted(name), who, std::move(done));
    auto impl = impl_;
    WatchImpl& d = *impl;
    // Also true when the camera has no run or runs another tour, so both checks below share one
    // rule and one refusal.
    const auto not_paused = [name](const WatchImpl::Cam& cam) {
        return !cam.run || cam.run->name != name || !cam.run->paused;
    };
    const auto refusal = [impl, camera, name] {
        return refused(Status::bad_argument, "tour " + quoted(name) + " is not paused on camera " + impl->id(camera));
    };
    // What is not paused is refused as such, whoever holds the camera.
    if (Outcome o = d.on_tour(camera, name, [&](WatchImpl::Cam& cam) { return not_paused(cam) ? refusal() : Outcome{}; }); !o)
        return done(std::move(o));
    d.allowed(camera, who, true, post, [impl, camera, name, who, not_paused, refusal, done = std::move(done)](Outcome allowed) {
        if (!allowed) return done(std::move(allowed));
        WatchImpl& d = *impl;
        done(d.on_tour(camera, name, [&](WatchImpl::Cam& cam) -> Outcome {
            // Checked again, because the tour may have been stopped, replaced or resumed between
            // the first check and the answer of control.
            if (not_paused(cam)) return refusal();
            d.go_on(*cam.run);
            if (!who.is_ptzd()) cam.run->by = who;  // it goes on under the control of who resumed it
            return {};
        }));
    });
}

void Watch::stop_tour(CameraId camera, const std::string& name, const Operator& who, const Post& post, Done done) {
    done = audited(camera, "stop tour " + quoted(name), who, std::move(done));
    WatchImpl& d = *impl_;
    Operator owner;
    Outcome o = d.on_tour(camera, name, [&](WatchImpl::Cam& cam) -> Outcome {
        if (!cam.run || cam.run->name != name)
            return refused(Status::bad_argument, "tour " + quoted(name) + " is not running on camera " + d.id(camera));
        // Read before end(), which closes the run that holds it.
        owner = cam.run->by;
        d.end(cam, "stopped");
        return {};
    });
    if (!o) return done(std::move(o));
    d.let_go(camera, owner, post, [done = std::move(done)] { done({}); });
}

namespace {

// "preset 2 after 60 s", "tour 'night' after 60 s", "nothing after 60 s", "off".
std::string park_words(const Park& park) {
    // Off wins over what is set, and a preset over a tour: with preset 2 and a tour both given,
    // the words are "preset 2 after 60 s".
    if (!park.on) return "off";
    const std::string what = park.preset ? "preset " + std::to_string(*park.preset)
                             : park.tour.empty() ? std::string("nothing") : "tour " + quoted(park.tour);
    return what + " after " + std::to_string(park.after_s) + " s";
}

}  // namespace

void Watch::set_park(CameraId camera, const Park& park, const Operator& who, const Post& post, Done done) {
    done = audited(camera, "set park (" + park_words(park) + ")", who, std::move(done));
    if (std::string p = park_problem(park); !p.empty()) return done(refused(Status::bad_argument, p));
    auto impl = impl_;
    impl->allowed(camera, who, false, post, [impl, camera, park, done = std::move(done)](Outcome allowed) {
        if (!allowed) return done(std::move(allowed));
        WatchImpl& d = *impl;
        Outcome o = [&] {
            std::lock_guard lock(d.mutex);
            Outcome o = d.keep(camera, [&](WatchRecord& r) -> Outcome {
                r.park = park;
                return {};
            });
            // The runner may be asleep until a time worked out from the old park, or have ended;
            // the kick makes it look again. A failed write changes nothing, so there is none.
            if (o) d.kick();
            return o;
        }();
        done(std::move(o));
    });
}

void Watch::set_schedules(CameraId camera, const std::vector<Schedule>& schedules, const Operator& who,
                          const Post& post, Done done) {
    done = audited(camera, "set schedules (" + std::to_string(schedules.size()) + ")", who, std::move(done));
    if (schedules.size() > most_schedules)
        return done(refused(Status::bad_argument, "schedules: at most " + std::to_string(most_schedules)));
    // The whole list is checked before control is asked, so one bad entry refuses all and nothing
    // is half set. The index in the message counts from 0, as in "schedules[0].".
    for (std::size_t i = 0; i < schedules.size(); ++i) {
        if (std::string p = schedule_problem(schedules[i]); !p.empty())
            return done(refused(Status::bad_argument, "schedules[" + std::to_string(i) + "]." + p));
        // A schedule without a tour is allowed here; only a name that is given is checked.
        if (!schedules[i].tour.empty()) {
            if (std::string p = tour_name_problem(schedules[i].tour); !p.empty())
                return done(refused(Status::bad_argument,
                                    "schedules[" + std::to_string(i) + "].tour: " + p.substr(p.find(':') + 2)));
        }
    }
    auto impl = impl_;
    impl->allowed(camera, who, false, post, [impl, camera, schedules, done = std::move(done)](Outcome allowed) {
        if (!allowed) return done(std::move(allowed));
        WatchImpl& d = *impl;
        Outcome o = [&]() -> Outcome {
            std::lock_guard lock(d.mutex);
            Outcome o = d.keep(camera, [&](WatchRecord& r) -> Outcome {
                r.schedules = schedules;
                return {};
            });
            if (!o) return o;
            WatchImpl::Cam& cam = d.cams[camera];
            // Both lists run parallel to the schedules and must be sized with them. Starting from
            // the present wall time keeps the new schedules from being judged on time before the
            // edit, and with in_window false a window counts as not yet entered.
            cam.checked.assign(schedules.size(), d.clock.wall());
            cam.in_window.assign(schedules.size(), false);
            d.kick();
            return {};
        }();
        done(std::move(o));
    });
}

// Gives a copy made under the lock, which later edits do not change.
std::optional<WatchRecord> Watch::record(CameraId camera) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->cams.find(camera);
    if (it == impl_->cams.end()) return std::nullopt;
    return it->second.record;
}

TourState Watch::state(CameraId camera) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->cams.find(camera);
    if (it == impl_->cams.end()) {
        // An unknown camera is answered with an empty state that carries its number, unlike
        // record(), which returns nothing.
        TourState none;
        none.camera = camera;
        return none;
    }
    return impl_->state_of(camera, it->second);
}

// Needs no lock: the zone is const for the life of the inside.
const Zone& Watch::zone() const { return impl_->zone; }

// A new listener hears the next change, not the present state; a caller that needs that asks
// state().
std::shared_ptr<void> Watch::listen(Listener listener) {
    std::lock_guard lock(impl_->mutex);
    const int id = impl_->next_listener++;
    impl_->listeners.emplace_back(id, std::move(listener));
    std::weak_ptr<WatchImpl> weak = impl_;
    // The pointer is null and only its deleter counts: it runs when the last copy of the handle
    // goes and removes the listener by number. It holds the inside weakly, so the handle may
    // outlive the Watch. It takes the mutex, so a listener must not drop its own handle while
    // being called.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto impl = weak.lock()) {
            std::lock_guard lock(impl->mutex);
            std::erase_if(impl->listeners, [id](const auto& entry) { return entry.first == id; });
        }
    });
}

}  // namespace ptzd
