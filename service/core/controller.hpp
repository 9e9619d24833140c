// The controller: the box's lines and their cameras. Every face (REST, web
// console, ONVIF) hands it commands and hears from it through events; none
// of them touches a module instance or a line. Each line is a bus with its
// own thread (bus.hpp), which alone calls that line's module instances.
//
// Thread safety: every public member may be called from any thread. Each
// command has two forms. The asynchronous one (its last parameter a Done)
// hands the command to its line's thread and returns at once; done hears
// the outcome on that thread once the command ran, was refused or was
// replaced (or at once on the caller's, for one refused before it was
// queued), and must return at once. The other form waits for that outcome:
// for callers that have a thread to spare (tests, the watch), never for a
// face. A command that moves a camera is refused when it cannot start
// within 500 ms of its request's arrival (asked.hpp; of the call
// elsewhere), as a movement that starts late is a hazard; a stop
// overtakes every command that waits, and waits for its turn however long.
// Only a camera's latest movement is worth sending: one that still waits
// is replaced by the same operator's newer one, or by a stop, and sends
// nothing. It answers what its replacement came to when that was its own
// operator's, and that it was stopped (Status::controlled, naming who) when
// another's stop overtook it: a command answers done only when it, or its
// sender's newer command, ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"
#include "control.hpp"
#include "outcome.hpp"
#include "state.hpp"

namespace host {
struct Family;
}

namespace ptzd {

class Bus;
class Guardian;
class Listeners;

class Controller {
public:
    using Done = std::function<void(Outcome)>;

    // Loads one module instance per configured camera, opens every line
    // and sends every camera its stops. Returns null with a reason when a
    // module cannot be loaded, a camera refused or a line's port belongs to
    // another program; a port that cannot be opened is not fatal (the line
    // starts down and is retried). guardian, if any, is kept up to date
    // with the lines and every camera's stops, for ptzd's death.
    static std::unique_ptr<Controller> start(const Config& config, std::string& error,
                                             Guardian* guardian = nullptr);
    ~Controller();  // shut_down(), if it has not been called

    // Refuses every command from now on (Status::stopping), then sends every
    // camera that may be moving its stops and ends the lines' threads.
    // The state can still be read. For a program that must stop the
    // cameras before it takes down what calls the controller.
    void shut_down();

    // who: the operator who asks (control.hpp). A move, lens control,
    // preset recall, menu command or auto scan of a camera another
    // operator controls is refused (Status::controlled); a stop never is,
    // and its event says whose it was ("stop by bob").
    // Left out: ptzd itself, never refused. Each command leaves a line in
    // the log (audit.hpp), but a renewal of a movement under way.
    // store_speed false: speed drives this move alone, the camera's stays.
    Outcome move(CameraId camera, Direction direction, std::optional<int> speed, Lease lease, const Operator& who = {},
                 bool store_speed = true);
    Outcome stop(CameraId camera, const Operator& who = {});
    Outcome lens(CameraId camera, Lens control, Lease lease, const Operator& who = {});
    Outcome lens_stop(CameraId camera, const Operator& who = {});
    // Storing (or overwriting) and forgetting a preset change what the
    // camera has stored: refused as a move is, but they take no control
    // (a higher priority's store leaves the holder their control).
    Outcome store_preset(CameraId camera, int number, const std::string& name, const Operator& who = {});
    // busy: how long the camera counts as driven by who after the recall
    // (a tour's dwell), on top of the hold time.
    Outcome go_to_preset(CameraId camera, int number, const Operator& who = {},
                         std::chrono::steady_clock::duration busy = {});
    Outcome forget_preset(CameraId camera, int number, const Operator& who = {});
    // Gives a stored preset a new name; sends nothing to the camera (its
    // position stays as stored) and needs no control. no_such_camera also
    // when the preset is not stored.
    Outcome rename_preset(CameraId camera, int number, const std::string& name, const Operator& who = {});
    Outcome menu(CameraId camera, bool on, const Operator& who = {});
    Outcome autoscan(CameraId camera, const Operator& who = {});
    // An explicit lock: who keeps camera for length (1 ms to the configured
    // longest lock) against every operator of their priority or lower.
    // unlock: the lock ends, asked by its holder, one of higher priority or
    // ptzd; the camera is free at once.
    Outcome lock(CameraId camera, std::chrono::milliseconds length, const Operator& who);
    Outcome unlock(CameraId camera, const Operator& who);
    Outcome stop_all(const Operator& who = {});  // every camera of every line
    // The check of a recall, for a command the watch carries out on the
    // camera (a tour started, resumed or changed while it runs, park or
    // schedules set): refused (Status::controlled) as a recall is. Allowed
    // with take_control (what will move the camera), who controls it from
    // now on as after a recall; without, nobody's control changes. Sends
    // nothing.
    Outcome authorize(CameraId camera, const Operator& who, bool take_control);
    // A tour of who's that stopped or paused: who's control of the camera
    // lasts the hold time from now, no longer (its recall held it for the
    // step's whole dwell). Nothing when another controls it, or it moves.
    void let_go(CameraId camera, const Operator& who);

    // The same commands, answered through done (see above), each audited
    // as it is answered. (A lambda that captures nothing is given as
    // Done(...): it would convert to the waiting move's store_speed too.)
    void move(CameraId camera, Direction direction, std::optional<int> speed, Lease lease, const Operator& who,
              Done done);
    void move(CameraId camera, Direction direction, std::optional<int> speed, Lease lease, const Operator& who,
              bool store_speed, Done done);
    void stop(CameraId camera, const Operator& who, Done done);
    void lens(CameraId camera, Lens control, Lease lease, const Operator& who, Done done);
    void lens_stop(CameraId camera, const Operator& who, Done done);
    // One request's stops, movement and lens control (state.hpp's Drive):
    // the stops asked for go first, each as the stop command above; once
    // they went out, the movement and the lens control as one command, the
    // movement's frames before the lens's. Each part is audited as its own
    // command is; done hears the first failure, or success.
    void drive(CameraId camera, const Drive& drive, Lease lease, const Operator& who, Done done);
    void store_preset(CameraId camera, int number, const std::string& name, const Operator& who, Done done);
    void go_to_preset(CameraId camera, int number, const Operator& who, Done done,
                      std::chrono::steady_clock::duration busy = {});
    void forget_preset(CameraId camera, int number, const Operator& who, Done done);
    void rename_preset(CameraId camera, int number, const std::string& name, const Operator& who, Done done);
    void menu(CameraId camera, bool on, const Operator& who, Done done);
    void autoscan(CameraId camera, const Operator& who, Done done);
    void lock(CameraId camera, std::chrono::milliseconds length, const Operator& who, Done done);
    void unlock(CameraId camera, const Operator& who, Done done);
    // Done once every line has taken its stops: the first failure, if any.
    void stop_all(const Operator& who, Done done);
    // done hears the check's outcome; let_go's done, that it is over.
    void authorize(CameraId camera, const Operator& who, bool take_control, Done done);
    void let_go(CameraId camera, const Operator& who, Done done);
    // Whether next drives the same lines as now (the same names, ports and
    // modules, and the same state directory): then reconfigure() takes it
    // in place; otherwise the controller is shut down and a new one started.
    bool same_line(const Config& next) const;
    // Takes next in place: names and settings, leases, cameras added (each
    // gets its stops) and removed (stopped first). Call it while no face
    // calls the controller (config() changes).
    Outcome reconfigure(const Config& next);

    // Stop all, and from then on nothing but stops goes out until resume():
    // for a process about to be suspended.
    Outcome suspend();
    void resume();

    std::vector<CameraState> cameras() const;
    std::optional<CameraState> camera(CameraId id) const;
    std::vector<Preset> presets(CameraId camera) const;
    LineState line() const;  // the first line's
    std::vector<LineState> lines() const;
    const Config& config() const;
    ModuleInfo module_info() const;  // the first line's module
    // The protocol family of the camera's line (families.hpp); null: no such line.
    const host::Family* family(CameraId camera) const;

    // Listeners hear every event from now on until the returned handle is
    // dropped.
    using Listener = EventListener;
    std::shared_ptr<void> listen(Listener listener);

private:
    Controller();
    Bus* bus(CameraId camera) const;  // null: no such line
    // done, once the command's line is in the log (audit.hpp). skip: a
    // renewal that went well, which says nothing.
    Done audited(CameraId camera, std::string what, const Operator& who, Done done, bool skip = false) const;
    // drive()'s second step: the movement and lens control as one command.
    void move_and_lens(CameraId camera, const Drive& drive, Lease lease, const Operator& who, Done done);
    Config config_;
    std::shared_ptr<Listeners> listeners_;
    std::vector<std::unique_ptr<Bus>> buses_;  // one per line, in the configuration's order
};

}  // namespace ptzd
