// The controller: the one thread that calls the module. Every face (REST,
// web console, ONVIF) hands it commands and hears from it through events;
// none of them touches a module instance or the line.
//
// Thread safety: every public member may be called from any thread. A
// command waits for the controller to carry it out (or to refuse it) and
// returns its outcome; nothing is queued to run later. A command that moves
// a camera is refused when it cannot start within 500 ms (a movement that
// starts late is a hazard); a stop waits for its turn however long.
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
    std::chrono::milliseconds length{1000};
    bool renewable = true;
};

enum class Status : std::uint8_t {
    ok,
    no_such_camera,  // 404
    bad_argument,    // 400: message names the field
    line_down,       // 503: message gives the line's reason; also "line busy: ..."
                     // for a movement that did not get its turn within 500 ms
    failed,          // 500: the module refused or a write failed
    stopping,        // 503: ptzd is shutting down
};

struct Outcome {
    Status status = Status::ok;
    std::string message;  // empty when ok
    explicit operator bool() const { return status == Status::ok; }
};

struct LineState {
    bool up = false;
    std::string port;    // device path, or "virtual camera"
    std::string reason;  // why it is down: "write: Input/output error"
};

struct CameraState {
    int address = 0;
    std::string name;
    std::optional<Direction> moving;  // set while a movement runs
    std::optional<Lens> lens;         // set while a lens control runs
    int speed = 50;                   // 0..100, the last one chosen
    bool menu = false;
    bool autoscan = false;            // since the last auto scan, until a move or stop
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
    int camera = 0;
    std::string hex;      // "03 02 92"
    std::string meaning;  // "camera 3: up, speed level 2"
};
struct CameraChanged {
    CameraState state;
    std::string why;  // "lease lapsed", "stop", "shutdown", "line back", ...
};
struct LineChanged {
    LineState state;
};
using Event = std::variant<FrameSent, CameraChanged, LineChanged>;

class Controller {
public:
    // Loads one module instance per configured camera, opens the line and
    // sends every camera its stops. Returns null with a reason when the
    // module cannot be loaded or a camera refused; a port that cannot be
    // opened is not fatal (the line starts down and is retried).
    static std::unique_ptr<Controller> start(const Config& config, std::string& error);
    ~Controller();  // shut_down(), if it has not been called

    // Refuses every command from now on (Status::stopping), then sends every
    // camera that may be moving its stops and ends the controller thread.
    // The state can still be read. For a program that must stop the
    // cameras before it takes down what calls the controller.
    void shut_down();

    Outcome move(int camera, Direction direction, std::optional<int> speed, Lease lease);
    Outcome stop(int camera);
    Outcome lens(int camera, Lens control, Lease lease);
    Outcome lens_stop(int camera);
    Outcome store_preset(int camera, int number, const std::string& name);
    Outcome go_to_preset(int camera, int number);
    Outcome forget_preset(int camera, int number);
    // Gives a stored preset a new name; sends nothing to the camera (its
    // position stays as stored). no_such_camera also when the preset is
    // not stored.
    Outcome rename_preset(int camera, int number, const std::string& name);
    Outcome menu(int camera, bool on);
    Outcome autoscan(int camera);
    Outcome stop_all();

    std::vector<CameraState> cameras() const;
    std::optional<CameraState> camera(int address) const;
    std::vector<Preset> presets(int camera) const;
    LineState line() const;
    const Config& config() const;
    ModuleInfo module_info() const;

    // Listeners hear every event from now on until the returned handle is
    // dropped.
    using Listener = std::function<void(const Event&)>;
    std::shared_ptr<void> listen(Listener listener);

private:
    Controller();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ptzd
