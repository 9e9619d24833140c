// The commands of a bus: each one's checks, its export call and what it
// changes, in its camera's turn on the bus's thread.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "audit.hpp"
#include "bus.hpp"
#include "events.hpp"
#include "limits.hpp"
#include "text.hpp"
#include "words.hpp"

namespace ptzd {

namespace {

Outcome refused(Status status, std::string message) { return {status, std::move(message)}; }


}  // namespace

// Both ends are allowed: with a longest lease of 10000 ms, 1 and 10000 pass, 0 and 10001 are
// refused. Whether the lease is renewable changes just the word the refusal begins with.
Outcome Bus::check_lease(const Lease& lease) const {
    const auto longest = config_.longest_lease.count();
    if (lease.length.count() < 1 || lease.length.count() > longest) {
        return {Status::bad_argument,
                std::string(lease.renewable ? "lease" : "duration") + ": must be 1 to " + std::to_string(longest) + " ms"};
    }
    return {};
}

Outcome Bus::start_move(Camera& c, Direction direction, std::optional<int> speed, Lease lease, const Operator& who,
                        bool store_speed) {
    const int camera = c.config.address;
    const int chosen = speed.value_or(c.state.speed);
    if (!port_->up()) return line_outcome();
    if (replaced_by_own_stop(c, who, lease, Held::movement)) return {};
    if (Outcome refusal = halted(c, who, lease); !refusal) return refusal;
    if (Outcome refusal = claim(c, who, lease.length); !refusal) return refusal;
    // A lease runs from its frame on the line (or from its renewal): it
    // never ends before the time asked for.
    if (c.state.moving == direction && chosen == c.module_speed && leases_.running(camera, Held::movement)) {
        leases_.start(camera, Held::movement, lease.length, lease.renewable);  // the same command again: a renewal
        return {};
    }
    if (chosen != c.module_speed) {
        if (c.module.set_speed(chosen) != 0) {
            return refused(Status::failed, "the module refused speed " + std::to_string(chosen));
        }
        c.module_speed = chosen;
    }
    const std::int32_t mask = host::direction_words[static_cast<int>(direction)].mask;
    Outcome sent = call(c, [mask](host::Module& m) { return m.set_move(mask); });
    if (!sent) return sent;
    CameraState s = c.state;
    const bool new_speed = store_speed && s.speed != chosen;
    s.moving = direction;
    if (store_speed) s.speed = chosen;
    s.autoscan = false;
    set_state(c, s);
    leases_.start(camera, Held::movement, lease.length, lease.renewable);
    changed(c, "move");
    if (new_speed) keeper_->later(camera);  // written behind, off this thread
    return {};
}

void Bus::move(int camera, Direction direction, std::optional<int> speed, Lease lease, const Operator& who,
               bool store_speed, Done done) {
    if (speed && !limits::is_speed(*speed)) {
        return done(refused(Status::bad_argument, "speed: must be " + limits::speed_range()));
    }
    if (Outcome o = check_lease(lease); !o) return done(o);
    on_camera(camera, [this, direction, speed, lease, who, store_speed](Camera& c) -> Outcome {
        return start_move(c, direction, speed, lease, who, store_speed);
    }, std::move(done), Turn::prompt, Aim::movement, who);
}

// A stop, and what it does to the control another operator holds there.
Outcome Bus::stop_by(Camera& c, const Operator& who, bool lens_stop) {
    const bool running = c.state.moving || c.state.lens;
    Outcome o = lens_stop ? send_lens_stop(c) : send_stop(c);
    if (!o) return o;
    if (running) hold_back_renewals(c, who, !lens_stop, lens_stop);
    changed(c, stopped_by(lens_stop ? "lens stop" : "stop", who).c_str());
    return o;
}

// A stop of a running camera, by an operator: the renewals still on their
// way (sent before the stop, over another connection) must not start it
// again. Those of the holder, when another operator stopped it; the
// stopper's own of the controls stopped, when they were theirs.
void Bus::hold_back_renewals(Camera& c, const Operator& who, bool movement, bool lens) {
    if (who.is_ptzd()) return;
    const auto holder = control_.holder(c.config.address, Clock::now());
    if (holder && who.name != holder->name) {
        c.halted = Camera::Halt{holder->name, who.name};
        return;
    }
    if (movement) c.own_stop[static_cast<int>(Held::movement)] = who.name;
    if (lens) c.own_stop[static_cast<int>(Held::lens)] = who.name;
}

// A renewal by the holder of a control another operator stopped since
// (sent before the stop was heard): refused, so that it does not start the
// camera again. Any command that is no renewal goes on as ever.
Outcome Bus::halted(Camera& c, const Operator& who, const Lease& lease) {
    // The halt concerns its holder alone: another operator's command passes and leaves it in
    // place.
    if (!c.halted || who.name != c.halted->holder) return {};
    if (!lease.renewal) {
        // Cleared for good by the holder's first new command, so the renewals that follow that
        // command pass as well.
        c.halted.reset();
        return {};
    }
    // An unnamed camera at address 3 gives "Camera 3 was stopped by B".
    const std::string name = c.state.name.empty() ? "Camera " + std::to_string(c.config.address) : c.state.name;
    return refused(Status::controlled, name + " was stopped by " + c.halted->by);
}

// A renewal of the control its sender has stopped since (sent before the
// stop, arriving after it): the stop, their newer command, replaced it, so
// it is done and sends nothing. Their next command that is no renewal goes
// on as ever.
bool Bus::replaced_by_own_stop(Camera& c, const Operator& who, const Lease& lease, Held what) {
    std::string& by = c.own_stop[static_cast<int>(what)];
    if (by.empty() || by != who.name) return false;
    if (lease.renewal) return true;
    by.clear();
    return false;
}

void Bus::stop(int camera, const Operator& who, Done done) {
    on_camera(camera, [this, who](Camera& c) -> Outcome { return stop_by(c, who, false); }, std::move(done),
              Turn::stop, Aim::other, who);
}

Outcome Bus::start_lens(Camera& c, Lens control, Lease lease, const Operator& who) {
    const int camera = c.config.address;
    if (!port_->up()) return line_outcome();
    if (replaced_by_own_stop(c, who, lease, Held::lens)) return {};
    if (Outcome refusal = halted(c, who, lease); !refusal) return refusal;
    if (Outcome refusal = claim(c, who, lease.length); !refusal) return refusal;
    // A lease runs from its frame on the line (or from its renewal): it
    // never ends before the time asked for.
    if (c.state.lens == control && leases_.running(camera, Held::lens)) {
        leases_.start(camera, Held::lens, lease.length, lease.renewable);
        return {};
    }
    const std::int32_t mask = host::lens_words[static_cast<int>(control)].mask;
    Outcome sent = call(c, [mask](host::Module& m) { return m.set_control(mask); });
    if (!sent) return sent;
    CameraState s = c.state;
    s.lens = control;
    set_state(c, s);
    leases_.start(camera, Held::lens, lease.length, lease.renewable);
    changed(c, "lens");
    return {};
}

void Bus::lens(int camera, Lens control, Lease lease, const Operator& who, Done done) {
    if (Outcome o = check_lease(lease); !o) return done(o);
    on_camera(camera, [this, control, lease, who](Camera& c) -> Outcome { return start_lens(c, control, lease, who); },
              std::move(done), Turn::prompt, Aim::lens, who);
}

void Bus::move_and_lens(int camera, const Drive& drive, Lease lease, const Operator& who, Done moved, Done lensed,
                        Done done) {
    // What each part came to; a part that never ran hears the command's.
    struct Parts {
        std::optional<Outcome> move, lens;
    };
    auto parts = std::make_shared<Parts>();
    auto answer = [drive, parts, moved = std::move(moved), lensed = std::move(lensed),
                   done = std::move(done)](const Outcome& o) {
        if (drive.direction && !parts->move) parts->move = o;
        if (drive.lens && !parts->lens && (!parts->move || *parts->move)) parts->lens = o;
        if (parts->move && moved) moved(*parts->move);
        if (parts->lens && lensed) lensed(*parts->lens);
        done(o);
    };
    if (drive.speed && !limits::is_speed(*drive.speed)) {
        return answer(refused(Status::bad_argument, "speed: must be " + limits::speed_range()));
    }
    if (Outcome o = check_lease(lease); !o) return answer(o);
    const Aim aim = drive.direction && drive.lens ? Aim::both : drive.direction ? Aim::movement : Aim::lens;
    on_camera(camera, [this, drive, lease, who, parts](Camera& c) -> Outcome {
        if (drive.direction) {
            parts->move = start_move(c, *drive.direction, drive.speed, lease, who, true);
            if (!*parts->move) return *parts->move;
        }
        if (drive.lens) parts->lens = start_lens(c, *drive.lens, lease, who);
        return parts->lens.value_or(parts->move.value_or(Outcome{}));
    }, std::move(answer), Turn::prompt, aim, who);
}

void Bus::lens_stop(int camera, const Operator& who, Done done) {
    on_camera(camera, [this, who](Camera& c) -> Outcome { return stop_by(c, who, true); }, std::move(done), Turn::stop,
              Aim::other, who);
}

// The presets' change written by the keeper, which may wait for the disk:
// never on this thread. The answer (and the event, once it is kept) comes
// back to it.
void Bus::keep_presets(int camera, std::function<void(Keeper::Presets&)> change, std::optional<PresetChanged> told,
                       Done done) {
    keeper_->write_then(camera, std::move(change), [this, told, done = std::move(done)](Outcome kept) {
        turns_.post([this, told, done, kept = std::move(kept)] {
            if (kept && told) listeners_->emit(*told);
            done(kept);
        });
    });
}

void Bus::store_preset(int camera, int number, const std::string& name, const Operator& who, Done done) {
    if (!limits::is_preset(number)) return done(refused(Status::bad_argument, "preset: must be " + limits::preset_range()));
    if (!text::printable(name, limits::longest_name)) {
        return done(refused(Status::bad_argument, "name: must be 1 to 64 printable characters"));
    }
    on_camera(camera, [this, number, who](Camera& c) -> Outcome {
        // The camera's stored position changes: another's camera is not ours to change.
        if (Outcome refusal = check(c, who); !refusal) return refusal;
        return call(c, [number](host::Module& m) { return m.preset_input(number); });
    }, [this, camera, number, name, done = std::move(done)](const Outcome& o) {
        if (!o) return done(o);
        keep_presets(camera, [number, name](Keeper::Presets& presets) { presets[number] = name; },
                     PresetChanged{camera, number, true, line_index_}, done);
    });
}

void Bus::go_to_preset(int camera, int number, const Operator& who, Clock::duration busy, Done done) {
    if (!limits::is_preset(number)) return done(refused(Status::bad_argument, "preset: must be " + limits::preset_range()));
    on_camera(camera, [this, camera, number, who, busy](Camera& c) -> Outcome {
        if (Outcome refusal = claim(c, who, busy); !refusal) return refusal;
        Outcome sent = call(c, [number](host::Module& m) { return m.preset_move(number); });
        if (!sent) return sent;
        // The camera leaves a movement for the preset's position, which it
        // stops at by itself: the movement's lease has nothing left to stop.
        leases_.end(camera, Held::movement);
        CameraState s = c.state;
        s.moving.reset();
        s.autoscan = false;
        set_state(c, s);
        changed(c, "preset");
        return {};
    }, std::move(done), Turn::prompt, Aim::movement, who);
}

void Bus::forget_preset(int camera, int number, const Operator& who, Done done) {
    if (!limits::is_preset(number)) return done(refused(Status::bad_argument, "preset: must be " + limits::preset_range()));
    on_camera(camera, [this, who](Camera& c) -> Outcome { return check(c, who); },
              [this, camera, number, done = std::move(done)](const Outcome& o) {
        if (!o) return done(o);
        keep_presets(camera, [number](Keeper::Presets& presets) { presets.erase(number); },
                     PresetChanged{camera, number, false, line_index_}, done);
    });
}

// A command the watch carries out: the check of a recall, and with
// take_control (what moves the camera) who controls it from now on.
void Bus::authorize(int camera, const Operator& who, bool take_control, Done done) {
    on_camera(camera, [this, who, take_control](Camera& c) -> Outcome {
        return take_control ? claim(c, who, {}) : check(c, who);
    }, std::move(done), Turn::prompt, Aim::other, who);
}

void Bus::let_go(int camera, const Operator& who, Done done) {
    on_camera(camera, [this, camera, who](Camera& c) -> Outcome {
        const auto held = control_.holder(camera, Clock::now());
        if (who.is_ptzd() || !held || held->name != who.name || c.state.moving || c.state.lens) return {};
        control_.stopped(camera, Clock::now());
        CameraState s = c.state;
        show_control(s);
        set_state(c, s);
        return {};
    }, std::move(done));
}

void Bus::rename_preset(int camera, int number, const std::string& name, Done done) {
    if (!limits::is_preset(number)) return done(refused(Status::bad_argument, "preset: must be " + limits::preset_range()));
    if (!text::printable(name, limits::longest_name)) {
        return done(refused(Status::bad_argument, "name: must be 1 to 64 printable characters"));
    }
    // Nothing goes to the camera: a name is ptzd's alone.
    on_camera(camera, [this, camera, number](Camera& c) -> Outcome {
        std::lock_guard lock(state_mutex_);
        if (c.presets.count(number) == 0) {
            return refused(Status::no_such_camera, "preset: camera " + std::to_string(camera) + " has no preset " +
                                                       std::to_string(number) + " stored");
        }
        return {};
    }, [this, camera, number, name, done = std::move(done)](const Outcome& o) {
        if (!o) return done(o);
        keep_presets(camera, [number, name](Keeper::Presets& presets) {
            if (const auto it = presets.find(number); it != presets.end()) it->second = name;
        }, std::nullopt, done);
    });
}

void Bus::menu(int camera, bool on, const Operator& who, Done done) {
    on_camera(camera, [this, on, who](Camera& c) -> Outcome {
        if (Outcome refusal = claim(c, who, {}); !refusal) return refusal;
        Outcome sent = call(c, [on](host::Module& m) { return m.menu(on ? 1 : 0); });
        if (!sent) {
            // The instance switched all the same; it follows what the camera
            // was told instead, and the frame of putting it back is dropped.
            c.module.menu(c.state.menu ? 1 : 0);
            std::uint8_t dropped[16];
            while (read(pipe_read_, dropped, sizeof dropped) > 0) {
            }
            return sent;
        }
        CameraState s = c.state;
        s.menu = on;
        set_state(c, s);
        changed(c, on ? "menu on" : "menu off");
        return {};
    }, std::move(done), Turn::prompt, Aim::other, who);
}

void Bus::autoscan(int camera, const Operator& who, Done done) {
    on_camera(camera, [this, camera, who](Camera& c) -> Outcome {
        if (Outcome refusal = claim(c, who, {}); !refusal) return refusal;
        Outcome sent = call(c, [](host::Module& m) { return m.autoscan(); });
        if (!sent) return sent;
        leases_.end(camera, Held::movement);
        CameraState s = c.state;
        s.moving.reset();
        s.autoscan = true;
        set_state(c, s);
        changed(c, "autoscan");
        return {};
    }, std::move(done), Turn::prompt, Aim::movement, who);
}

void Bus::lock(int camera, std::chrono::milliseconds length, const Operator& who, Done done) {
    on_camera(camera, [this, camera, length, who](Camera& c) -> Outcome {
        const auto longest = control_.limits().longest_lock;
        if (length.count() < 1 || length > longest) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(longest).count();
            return refused(Status::bad_argument, "lock: must be 1 to " + std::to_string(seconds) + " s");
        }
        Outcome o = controlled(c, control_.lock(camera, who, length, Clock::now()), who, "locked");
        if (o) {
            audit_event(config_.id_of({line_index_, camera}),
                        "locked by " + who.name + " for " +
                            std::to_string(std::chrono::ceil<std::chrono::seconds>(length).count()) + " s",
                        who);
        }
        return o;
    }, std::move(done), Turn::prompt, Aim::other, who);
}

void Bus::unlock(int camera, const Operator& who, Done done) {
    on_camera(camera, [this, camera, who](Camera& c) -> Outcome {
        const bool was_locked = c.state.locked;
        Outcome o = controlled(c, control_.unlock(camera, who, Clock::now()), who, was_locked ? "lock released" : nullptr);
        if (o && was_locked) {
            audit_event(config_.id_of({line_index_, camera}),
                        "lock released by " + (who.is_ptzd() ? std::string("ptzd") : who.name), who);
        }
        return o;
    }, std::move(done), Turn::prompt, Aim::other, who);
}

void Bus::stop_all(const Operator& who, Done done) {
    // Told apart from one camera's stop: tours pause at it.
    Job job;
    job.work = [this, who, why = stopped_by("stop all", who)] {
        for (auto& [address, c] : cameras_) {
            if (c.state.moving || c.state.lens) hold_back_renewals(c, who, true, true);
        }
        return stop_all_now(why);
    };
    job.done = std::move(done);
    job.turn = Turn::stop;
    job.by = who.name;
    turns_.submit(std::move(job));
}

Outcome Bus::suspend() {
    return turns_.run([this] {
        // The stops and the suspension share one turn, so no move can slip in between them. The
        // bus is suspended even when a stop failed; the caller learns of that from the outcome.
        Outcome o = stop_all_now("stop all");
        // From here until resume() only stops go out; moves that wait are
        // refused when their turn has passed.
        turns_.suspend();
        return o;
    }, Turn::stop);
}

void Bus::resume() { turns_.resume(); }

}  // namespace ptzd
