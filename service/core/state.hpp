// The core's vocabulary: the words the controller, its buses and every
// face share (a direction, a lens control, a lease, a camera's and a
// line's state, and the events they hear). Plain values, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "limits.hpp"

namespace ptzd {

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
    std::chrono::milliseconds length = limits::default_lease;
    bool renewable = true;
    // The client renews a control it holds, and starts nothing: refused
    // when another operator has stopped that control since.
    bool renewal = false;
};

// What one request asks of a camera's movement and lens at once (a
// recorder's ContinuousMove or Stop): the stops first, then the movement
// and the lens control that run from now on. A part left out is left as
// it is.
struct Drive {
    bool stop = false;       // the movement's stop (where one stop serves both, the lens's too)
    bool lens_stop = false;  // the lens's own stop
    std::optional<Direction> direction;
    std::optional<int> speed;  // of the direction; none: the camera's own
    std::optional<Lens> lens;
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
    int controlled_priority = 0;  // the holder's: who outranks it may take it or end its lock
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
// Hears every event (see Event above), on the thread that tells it.
using EventListener = std::function<void(const Event&)>;

}  // namespace ptzd
