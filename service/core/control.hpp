// Control of a camera between operators: who controls each camera, with
// what priority, until when, and whether they hold it locked. One operator
// at a time: the one whose move started the camera, while its lease lives
// and for a hold time after; one of higher priority takes control at once;
// a lock keeps a camera for a chosen time. A stop is never refused and
// never asks this room.
//
// No I/O and no clock of its own: every call is given the time, so a test
// drives it with a made-up one.
//
// Thread safety: none. Runs in the controller thread, in the turn of the
// command it decides on, so two operators never race for a camera.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"

namespace ptzd {

// Who calls a command. An empty name is ptzd itself (its own stops, the
// guardian, a reload): never refused, and it takes control from no one.
// face and from say where the command came from, for the log alone
// (audit.hpp): "REST", "REST Digest", "console", "ONVIF Digest", "ONVIF
// UsernameToken", "tour 'night' step 2", "park", and the peer's address.
struct Operator {
    Operator() = default;
    Operator(std::string name_, int priority_ = default_priority) : name(std::move(name_)), priority(priority_) {}
    std::string name;
    int priority = default_priority;
    std::string face;
    std::string from;
    // ptzd acting for the box (park, schedules and the tours they start):
    // it takes control from no one and gives way to every operator, so it
    // is refused a camera anyone holds or has locked.
    bool gives_way = false;
    bool is_ptzd() const { return name.empty(); }
};

// ptzd acting for the box; what names it in the log ("park", "schedule 2").
Operator the_box(std::string what);

// An operator as the configuration knows them: a [[user]]'s priority, or
// the default for a name no user has (a console session, a client address).
Operator operator_named(const Config& config, const std::string& name);

class Control {
public:
    using Clock = std::chrono::steady_clock;

    struct Holder {
        std::string name;
        int priority = default_priority;
        Clock::time_point until;  // control ends here unless renewed
        bool locked = false;      // an explicit lock, until `until`
    };

    // What a claim or a lock comes to. refused: the holder who keeps the
    // camera. taken_from: the holder who lost it to this caller.
    struct Verdict {
        std::optional<Holder> refused;
        std::optional<Holder> taken_from;
        explicit operator bool() const { return !refused; }
    };

    explicit Control(const ControlConfig& limits = {}) : limits_(limits) {}
    void configure(const ControlConfig& limits) { limits_ = limits; }
    const ControlConfig& limits() const { return limits_; }

    // who wants to drive camera: a move or lens control whose lease runs
    // for busy (zero for a preset recall, a menu command or an auto scan,
    // which the camera carries out by itself). Allowed, who controls it
    // until busy and the hold time have passed, or refused.
    Verdict claim(int camera, const Operator& who, Clock::duration busy, Clock::time_point now);
    // May who change what the camera has stored (a preset, its park) now?
    // Refused as a claim would be; allowed, it changes no one's control:
    // nothing moves.
    Verdict check(int camera, const Operator& who, Clock::time_point now) const {
        Verdict verdict = decide(camera, who, now);
        verdict.taken_from.reset();
        return verdict;
    }
    // The camera stopped, whoever stopped it: its holder keeps it for the
    // hold time from now (a lock keeps its own end).
    void stopped(int camera, Clock::time_point now);

    // who locks camera for length (1 ms to the longest lock), by the rules
    // of a claim. A lock renewed by its holder gets the new length.
    Verdict lock(int camera, const Operator& who, Clock::duration length, Clock::time_point now);
    // The lock ends, asked by its holder, one of higher priority, or ptzd;
    // others are refused. Without a lock there is nothing to do. Released,
    // the camera is free at once.
    Verdict unlock(int camera, const Operator& who, Clock::time_point now);

    // Who controls camera now, if anyone.
    std::optional<Holder> holder(int camera, Clock::time_point now) const;
    // When the next control ends, to wake for it.
    std::optional<Clock::time_point> next() const;
    // The cameras whose control has ended by now, taken off, with who held them.
    struct Ended {
        int camera;
        Holder holder;
    };
    std::vector<Ended> ended(Clock::time_point now);
    void forget(int camera) { holders_.erase(camera); }

private:
    // May who act on camera now? Sets refused or taken_from.
    Verdict decide(int camera, const Operator& who, Clock::time_point now) const;

    ControlConfig limits_;
    std::map<int, Holder> holders_;
};

// "camera 5 is controlled by alice (until 10:42:13)": camera as its id
// ("north:5" with several lines), until in the box's local wall-clock
// time, wall_now being the wall clock at now.
std::string controlled_message(const std::string& camera, const Control::Holder& holder, Control::Clock::time_point now,
                               std::chrono::system_clock::time_point wall_now);
// The wall-clock time of a steady time point.
std::chrono::system_clock::time_point wall_time(Control::Clock::time_point at, Control::Clock::time_point now,
                                                std::chrono::system_clock::time_point wall_now);

}  // namespace ptzd
