// The controller: the box's lines and their cameras. Every face (REST, web
// console, ONVIF) hands it commands and hears from it through events; none
// of them touches a module instance or a line. Each line is a bus with its
// own thread (bus.hpp), which alone calls that line's module instances.
//
// Thread safety: every public member may be called from any thread. A
// command waits for its line's thread to carry it out (or to refuse it) and
// returns its outcome; nothing is queued to run later. A command that moves
// a camera is refused when it cannot start within 500 ms of its call (a
// movement that starts late is a hazard); a stop overtakes every command
// that waits, and waits for its turn however long. Only a camera's latest
// movement is worth sending: one that still waits is replaced by a newer
// one, or by a stop, and answers as done.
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

namespace host {
struct Family;
}

namespace ptzd {

class Bus;
class Guardian;
class Listeners;

enum class Direction : std::uint8_t { up, down, left, right, up_left, up_right, down_left, down_right };
enum class Lens : std::uint8_t { zoom_in, zoom_out, focus_near, focus_far, iris_open, iris_close };

// "up", "up-left", ... and "zoom-in", "focus-near", "iris-close", ...
const char* name_of(Direction direction);
const char* name_of(Lens lens);
std::optional<Direction> direction_named(std::string_view name);
std::optional<Lens> lens_named(std::string_view name);

// How long a movement may run. A renewable lease is a held control: the
// client renews it by sending the same command again before it lapses. A
// timed move (renewable false) runs for its length and then stops.
struct Lease {
    std::chrono::milliseconds length{1000};
    bool renewable = true;
    // The client renews a control it holds, and starts nothing: refused
    // when another operator has stopped that control since.
    bool renewal = false;
};

struct LineState {
    int line = 0;        // index into Config::lines
    std::string name;    // the line's name: "north"
    bool up = false;
    std::string port;    // device path, or "virtual camera"
    std::string reason;  // why it is down: "write: Input/output error"
};

struct CameraState {
    int line = 0;  // index into Config::lines
    int address = 0;
    std::string name;
    std::optional<Direction> moving;  // set while a movement runs
    std::optional<Lens> lens;         // set while a lens control runs
    int speed = 50;                   // 0..100, the last one chosen
    bool menu = false;
    bool autoscan = false;            // since the last auto scan, until a move or stop
    // Who controls the camera (control.hpp), if anyone: the operator's
    // name, until when by the wall clock, and whether it is their lock.
    std::string controlled_by;
    std::optional<std::chrono::system_clock::time_point> controlled_until;
    bool locked = false;
};

// The module's description record, as the loaded module filled it.
struct ModuleInfo {
    std::string name;      // "P/T/Z Module"
    std::string version;   // "1.00"
    std::string protocol;  // "DORVA"
};

struct Preset {
    int number = 0;  // 1..255, the camera's preset number
    std::string name;
};

// What the controller tells its listeners, on its own thread. A listener
// must return at once (copy the event into a queue of its own).
struct FrameSent {
    int camera = 0;       // the address
    std::string hex;      // "03 02 92"
    std::string meaning;  // "camera 3: up, speed level 2"
    int line = 0;
    std::optional<int> recalled;  // the preset a recall frame asks for
};
struct CameraChanged {
    CameraState state;
    std::string why;  // "lease lapsed", "stop", "shutdown", "line back",
                      // "control taken by carol", "locked by alice", ...
};
struct LineChanged {
    LineState state;
};
// A preset stored (its position sent to the camera and its name kept) or
// forgotten, told on the thread of the command, after it went well.
struct PresetChanged {
    int camera = 0;  // the address
    int number = 0;
    bool stored = true;  // false: forgotten
    int line = 0;
};
using Event = std::variant<FrameSent, CameraChanged, LineChanged, PresetChanged>;

class Controller {
public:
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
    // Left out: ptzd itself, never refused.
    Outcome move(CameraId camera, Direction direction, std::optional<int> speed, Lease lease, const Operator& who = {});
    Outcome stop(CameraId camera, const Operator& who = {});
    Outcome lens(CameraId camera, Lens control, Lease lease, const Operator& who = {});
    Outcome lens_stop(CameraId camera, const Operator& who = {});
    Outcome store_preset(CameraId camera, int number, const std::string& name);
    Outcome go_to_preset(CameraId camera, int number, const Operator& who = {});
    Outcome forget_preset(CameraId camera, int number);
    // Gives a stored preset a new name; sends nothing to the camera (its
    // position stays as stored). no_such_camera also when the preset is
    // not stored.
    Outcome rename_preset(CameraId camera, int number, const std::string& name);
    Outcome menu(CameraId camera, bool on, const Operator& who = {});
    Outcome autoscan(CameraId camera, const Operator& who = {});
    // An explicit lock: who keeps camera for length (1 ms to the configured
    // longest lock) against every operator of their priority or lower.
    // unlock: the lock ends, asked by its holder, one of higher priority or
    // ptzd; the camera is free at once.
    Outcome lock(CameraId camera, std::chrono::milliseconds length, const Operator& who);
    Outcome unlock(CameraId camera, const Operator& who);
    Outcome stop_all(const Operator& who = {});  // every camera of every line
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
    using Listener = std::function<void(const Event&)>;
    std::shared_ptr<void> listen(Listener listener);

private:
    Controller();
    Bus* bus(CameraId camera) const;  // null: no such line
    Config config_;
    std::shared_ptr<Listeners> listeners_;
    std::vector<std::unique_ptr<Bus>> buses_;  // one per line, in the configuration's order
};

}  // namespace ptzd
