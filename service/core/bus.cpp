#include "bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "audit.hpp"
#include "decoder.hpp"
#include "events.hpp"
#include "guardian.hpp"

namespace ptzd {

namespace {

bool may_be_moving(const CameraState& s) { return s.moving.has_value() || s.lens.has_value() || s.autoscan; }

// A command begun before ptzd stopped running, its cameras stopped by the
// guardian meanwhile: as a movement that did not get its turn.
Outcome held_off() {
    return {Status::line_down, "line busy: ptzd did not run for a while and its guardian stopped the cameras; not sent"};
}

}  // namespace

Bus::~Bus() {
    shut_down();
    if (pipe_read_ >= 0) close(pipe_read_);
    if (pipe_write_ >= 0) close(pipe_write_);
    if (timer_ >= 0) close(timer_);
}

// ---- what the faces see ----

Bus::Camera* Bus::find(int address) {
    const auto it = cameras_.find(address);
    return it == cameras_.end() ? nullptr : &it->second;
}

void Bus::set_state(Camera& camera, const CameraState& state) {
    {
        std::lock_guard lock(state_mutex_);
        camera.state = state;
    }
    guard_moves();
}

void Bus::changed(const Camera& camera, const char* why) const {
    CameraState state;
    {
        std::lock_guard lock(state_mutex_);
        state = camera.state;
    }
    listeners_->emit(CameraChanged{state, why});
}

LineState Bus::line() const {
    std::lock_guard lock(state_mutex_);
    return line_state_;
}

std::vector<CameraState> Bus::cameras() const {
    std::lock_guard lock(state_mutex_);
    std::vector<CameraState> states;
    for (const auto& [address, c] : cameras_) states.push_back(c.state);
    return states;
}

std::optional<CameraState> Bus::camera(int address) const {
    std::lock_guard lock(state_mutex_);
    const auto it = cameras_.find(address);
    if (it == cameras_.end()) return std::nullopt;
    return it->second.state;
}

std::vector<Preset> Bus::presets(int camera) const {
    std::lock_guard lock(state_mutex_);
    std::vector<Preset> list;
    const auto it = cameras_.find(camera);
    if (it == cameras_.end()) return list;
    for (const auto& [number, name] : it->second.presets) list.push_back({number, name});
    return list;
}

// ---- the line ----

void Bus::line_up(bool up, const std::string& reason) {
    std::lock_guard lock(state_mutex_);
    line_state_.up = up;
    line_state_.reason = reason;
}

// The port went down (or stopped taking bytes): said once, and every
// command fails at once until it is back.
// "north (/dev/ttyUSB0)" with several lines, else the port: as the log names a line.
std::string Bus::logged_name() const {
    const LineState state = line();
    return config_.lines.size() > 1 ? state.name + " (" + state.port + ")" : state.port;
}

void Bus::line_lost(const std::string& reason) {
    line_up(false, reason);
    const LineState state = line();
    std::fprintf(stderr, "ptzd: line %s down: %s\n", logged_name().c_str(), reason.c_str());
    listeners_->emit(LineChanged{state});
}

Outcome Bus::line_outcome() const { return {Status::line_down, "line down: " + line().reason}; }

// The line is back: every camera gets its stops before anything else.
void Bus::line_back() {
    line_up(true, "");
    const LineState state = line();
    std::fprintf(stderr, "ptzd: line %s back\n", logged_name().c_str());
    listeners_->emit(LineChanged{state});
    stop_everything("line back", false);
}

void Bus::retry_line() {
    if (port_->retry()) {
        line_back();
    } else if (!port_->up()) {
        line_up(false, port_->reason());  // why it is still down: a refusal, say
    }
}

// Forwards what the last export wrote, at the line's pace, and tells the
// listeners of each frame that went out. A line that fails or takes
// nothing is down, and the rest is dropped.
Outcome Bus::forward(const Camera& camera, Clock::time_point deadline) {
    beat();
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64];
    ssize_t n = 0;
    while ((n = read(pipe_read_, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.empty()) return {};
    if (!port_->up()) return line_outcome();
    std::string lost;
    const std::size_t sent = port_->write(bytes, deadline, lost);
    tell_frames(camera, bytes, sent);
    if (!lost.empty()) {
        line_lost(lost);
        return line_outcome();
    }
    if (sent < bytes.size()) return held_off();
    return {};
}

void Bus::tell_frames(const Camera& camera, const std::vector<std::uint8_t>& bytes, std::size_t sent) const {
    const std::size_t cut = sent % family_->frame_size;
    const std::vector<std::uint8_t> whole(bytes.begin(), bytes.begin() + static_cast<long>(sent - cut));
    for (host::DecodedFrame& frame : family_->decode(whole, camera.config.address)) {
        listeners_->emit(FrameSent{camera.config.address, std::move(frame.hex), std::move(frame.meaning.text), line_index_,
                                   frame.meaning.recalled});
    }
}

// ---- control between operators (control.hpp) ----

// The camera's state with who controls it now.
void Bus::show_control(CameraState& s) const {
    const auto now = Clock::now();
    const auto held = control_.holder(s.address, now);
    s.controlled_by = held ? held->name : std::string();
    s.controlled_until =
        held ? std::optional(wall_time(held->until, now, std::chrono::system_clock::now())) : std::nullopt;
    s.locked = held && held->locked;
    s.controlled_priority = held ? held->priority : 0;
}

// What a claim, lock or unlock came to: refused with the holder named, or
// allowed, the state showing who controls the camera now. Taking a camera
// from another operator is logged and told (why + who).
Outcome Bus::controlled(Camera& camera, const Control::Verdict& verdict, const Operator& who, const char* why) {
    const std::string id = config_.id_of({line_index_, camera.config.address});
    if (!verdict) {
        return {Status::controlled,
                controlled_message(id, *verdict.refused, Clock::now(), std::chrono::system_clock::now())};
    }
    CameraState s = camera.state;
    show_control(s);
    set_state(camera, s);
    if (verdict.taken_from) {
        audit_event(id, who.name + " (priority " + std::to_string(who.priority) + ") took control from " +
                            verdict.taken_from->name + " (priority " + std::to_string(verdict.taken_from->priority) + ")",
                    who);
        if (verdict.taken_from->locked) audit_event(id, "the lock of " + verdict.taken_from->name + " ended", who);
        changed(camera, ("control taken by " + who.name).c_str());
    } else if (why != nullptr) {
        changed(camera, (why + (" by " + (who.is_ptzd() ? std::string("ptzd") : who.name))).c_str());
    }
    return {};
}

// "stop by bob": an operator's stop says whose it was, so that one who
// holds a control there lets go of it rather than start it again.
std::string Bus::stopped_by(const char* what, const Operator& who) {
    return who.is_ptzd() ? std::string(what) : std::string(what) + " by " + who.name;
}

// May who drive camera now? Takes control for them when so.
Outcome Bus::claim(Camera& camera, const Operator& who, Clock::duration busy) {
    return controlled(camera, control_.claim(camera.config.address, who, busy, Clock::now()), who, nullptr);
}

// A change of what the camera has stored: refused as a claim is, and
// nobody's control changes.
Outcome Bus::check(Camera& camera, const Operator& who) {
    const Control::Verdict verdict = control_.check(camera.config.address, who, Clock::now());
    if (verdict) return {};
    return controlled(camera, verdict, who, nullptr);
}

// Control that has run out: said to everyone, a lock also in the log.
void Bus::end_control() {
    for (const Control::Ended& gone : control_.ended(Clock::now())) {
        Camera* camera = find(gone.camera);
        if (camera == nullptr) continue;
        if (gone.holder.locked) {
            audit_event(config_.id_of({line_index_, gone.camera}), "the lock of " + gone.holder.name + " ended", {});
        }
        CameraState s = camera->state;
        show_control(s);
        set_state(*camera, s);
        changed(*camera, gone.holder.locked ? "lock ended" : "control ended");
    }
}

// ---- stops ----

// What a stop ended (what: the movement's or the lens's; none: both went
// out). Where the protocol has one stop for both (its row says), the camera
// cannot tell them apart: after either, nothing of it runs, and asking for
// a movement or a lens control again must send its frame.
void Bus::stopped(Camera& camera, std::optional<Held> what) {
    const bool movement = !what || family_->one_stop || *what == Held::movement;
    const bool lens = !what || family_->one_stop || *what == Held::lens;
    CameraState s = camera.state;
    if (movement) {
        leases_.end(camera.config.address, Held::movement);
        s.moving.reset();
        s.autoscan = false;
    }
    if (lens) {
        leases_.end(camera.config.address, Held::lens);
        s.lens.reset();
    }
    control_.stopped(camera.config.address, Clock::now());
    show_control(s);
    set_state(camera, s);
}

Outcome Bus::send_stop(Camera& camera) {
    Outcome o = call(camera, [](host::Module& m) { return m.set_move(PTZ_MOVE_STOP); }, false);
    if (o) stopped(camera, Held::movement);
    return o;
}

Outcome Bus::send_lens_stop(Camera& camera) {
    Outcome o = call(camera, [](host::Module& m) { return m.set_control(0); }, false);
    if (o) stopped(camera, Held::lens);
    return o;
}

// Both stops to every camera (or only to those that may be moving).
// Returns the cameras whose stops did not go out.
std::vector<int> Bus::stop_everything(const char* why, bool only_moving) {
    std::vector<int> missed;
    for (auto& [address, camera] : cameras_) {
        if (only_moving && !may_be_moving(camera.state)) continue;
        // Once the line is down the rest would fail the same way.
        const Outcome a = port_->up() ? send_stop(camera) : line_outcome();
        const Outcome b = a ? send_lens_stop(camera) : a;
        if (b) {
            changed(camera, why);
        } else {
            missed.push_back(address);
        }
    }
    return missed;
}

Outcome Bus::stop_all_now(const std::string& why) {
    Outcome first;
    for (auto& [address, c] : cameras_) {
        Outcome o = send_stop(c);
        if (o && !family_->one_stop) o = send_lens_stop(c);  // the lens has a stop of its own
        if (o) changed(c, why.c_str());
        if (!o && first) first = o;
    }
    return first;
}

// Stops whatever lease has run out, and says so: a client that never
// sent its stop is worth a line in the log.
void Bus::lapse_leases() {
    // Where one stop ends both, the camera hears the same bytes for either.
    std::set<std::pair<int, Held>> stopped_now;
    for (const Leases::Lapse& lapse : leases_.lapsed(Clock::now())) {
        Camera* camera = find(lapse.camera);
        const Held stop = family_->one_stop ? Held::movement : lapse.what;
        if (camera == nullptr || !stopped_now.insert({lapse.camera, stop}).second) continue;
        const bool movement = lapse.what == Held::movement;
        lapsed(*camera, !lapse.renewable ? nullptr : movement ? "movement" : "lens", movement);
    }
}

// what: "movement" or "lens" for a renewable lease a client stopped
// renewing; null for a timed move or lens control that ran its length,
// its normal end.
void Bus::lapsed(Camera& camera, const char* what, bool movement) {
    const std::string id = config_.id_of({line_index_, camera.state.address});
    const std::string ended = what ? std::string(what) + " lease lapsed" : "timed control ended";
    if (!port_->up()) {
        std::fprintf(stderr, "ptzd: camera %s: %s while the line is down; it gets its stop when the line is back\n",
                     id.c_str(), ended.c_str());
        return;
    }
    const Outcome o = movement ? send_stop(camera) : send_lens_stop(camera);
    if (o) {
        std::fprintf(stderr, "ptzd: camera %s: %s, stopped\n", id.c_str(), ended.c_str());
        changed(camera, what ? "lease lapsed" : "timed control ended");
    } else {
        std::fprintf(stderr, "ptzd: camera %s: %s, stop failed: %s\n", id.c_str(), ended.c_str(), o.message.c_str());
    }
}

std::optional<Bus::Clock::time_point> Bus::next_deadline() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](const std::optional<Clock::time_point>& t) {
        if (t && (!next || *t < *next)) next = t;
    };
    consider(leases_.next());
    consider(port_->retry_at());
    consider(control_.next());
    consider(turns_.next_late());
    if (!guarded_.empty()) consider(next_beat_);
    return next;
}

// ---- the guardian's watch ----

// Before an export's frames go out. The guardian that stopped the cameras
// while ptzd did not run is heard first: a command that began before is
// stale, and is not sent. One that may start a camera needs a guardian
// that runs (a dead one is replaced first) and knows of the camera.
Outcome Bus::ready_to_send(Camera& camera, bool moves) {
    if (guardian_ == nullptr) return {};
    if (after_guardian()) return held_off();
    if (!moves) return {};
    if (!guardian_->check()) {
        return {Status::failed, "no guardian runs to stop the cameras should ptzd die: nothing moves until one does"};
    }
    guard_moves(&camera);
    return {};
}

// Tells the guardian the stops of every camera that may be moving (and of
// one about to start): those it sends should ptzd hang.
void Bus::guard_moves(const Camera* starting) {
    if (guardian_ == nullptr) return;
    std::vector<std::uint8_t> frames;
    std::set<int> cameras;
    for (const auto& [address, camera] : cameras_) {
        if (!may_be_moving(camera.state) && &camera != starting) continue;
        frames.insert(frames.end(), camera.stops.begin(), camera.stops.end());
        cameras.insert(address);
    }
    if (frames == guarded_) return;
    if (guarded_.empty()) beat();
    guarded_ = std::move(frames);
    guarded_cameras_ = std::move(cameras);
    guardian_->moving(line_index_, guarded_);
}

// A sign of life for the guardian, while it watches.
void Bus::beat() {
    if (guardian_ == nullptr || guarded_.empty()) return;
    guardian_->alive(line_index_);
    next_beat_ = Clock::now() + sign_of_life;
}

// The guardian stopped the moving cameras while ptzd did not run: they are
// stopped here too, their leases and controls ended, their holders'
// renewals refused, and the module told of the stops the camera got; the
// line is ptzd's again. Should a frame of ptzd's have gone out after the
// guardian's stops, ptzd sends every camera's stops itself. True when so.
bool Bus::after_guardian() {
    const std::optional<Guardian::Takeover> took = guardian_->taken(line_index_);
    if (!took) return false;
    const std::set<int> stopped_there = std::move(guarded_cameras_);
    guarded_.clear();  // the guardian holds none now
    guarded_cameras_.clear();
    std::string list;
    for (const int address : stopped_there) {
        Camera* c = find(address);
        if (c == nullptr) continue;
        const auto holder = control_.holder(address, Clock::now());
        if (holder && !holder->name.empty()) c->halted = Camera::Halt{holder->name, "ptzd's guardian"};
        c->module.set_move(PTZ_MOVE_STOP);
        c->module.set_control(0);
        std::uint8_t buffer[64];
        while (read(pipe_read_, buffer, sizeof buffer) > 0) {
        }
        stopped(*c, std::nullopt);
        changed(*c, "stopped by ptzd's guardian");
        list += (list.empty() ? "" : ", ") + config_.id_of({line_index_, address});
    }
    guard_moves();
    std::fprintf(stderr, "ptzd: did not run for %lld ms: its guardian stopped camera %s; nothing of what they did is "
                         "continued%s\n",
                 static_cast<long long>(took->silent.count()), list.empty() ? "none moving" : list.c_str(),
                 took->after_stops ? "; a frame may have gone out after its stops: every camera gets its stops" : "");
    if (took->after_stops) stop_everything("stopped by ptzd's guardian", false);
    return true;
}

// ---- the thread ----

void Bus::run() {
    for (;;) {
        wait_for_work();
        if (guardian_ != nullptr) after_guardian();
        beat();
        lapse_leases();
        end_control();
        retry_line();
        for (;;) {
            for (auto& task : turns_.due()) task();
            const std::unique_ptr<Job> job = turns_.take();
            if (!job) break;
            Outcome outcome = job->work();
            if (guardian_ != nullptr) after_guardian();
            guard_moves();  // a camera announced for a command that did not start it
            beat();
            if (job->done) job->done(std::move(outcome));
            lapse_leases();
        }
        if (turns_.ended()) return;
    }
}

// Sleeps until a job comes, a lease or the retry is due, or the line
// changes: a hang-up, room again on a blocked line, or its port back.
void Bus::wait_for_work() {
    const LinePort::Watch watch = port_->watch();
    pollfd p[3] = {{turns_.wake_fd(), POLLIN, 0}, {watch.fd, watch.events, 0}, {timer_, POLLIN, 0}};
    itimerspec at{};  // all zero: no deadline, the timer disarmed
    if (const auto next = next_deadline()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count();
        at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr);
    if (ppoll(p, 3, nullptr, nullptr) < 0) return;
    if ((p[2].revents & POLLIN) != 0) {
        std::uint64_t expired = 0;
        if (read(timer_, &expired, sizeof expired) < 0) expired = 0;  // the timer is re-armed on every wait
    }
    if ((p[0].revents & POLLIN) != 0) turns_.clear_wake();
    if (p[1].revents == 0) return;
    std::string lost;
    if (port_->after_poll(p[1].revents, lost)) {
        line_back();
    } else if (!lost.empty()) {
        line_lost(lost);
    } else if (!port_->up()) {
        line_up(false, port_->reason());
    }
}

}  // namespace ptzd
