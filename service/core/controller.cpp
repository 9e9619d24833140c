#include "controller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "decoder.hpp"
#include "events.hpp"
#include "guardian.hpp"
#include "instances.hpp"
#include "keeper.hpp"
#include "leases.hpp"
#include "line.hpp"
#include "line_port.hpp"
#include "store.hpp"
#include "words.hpp"
#include "turns.hpp"

namespace ptzd {

namespace {

using Clock = std::chrono::steady_clock;

// How long a frame may wait for room on a line that takes nothing, before
// the line counts as down.
constexpr auto longest_write = std::chrono::milliseconds(500);
// How long ptzd's exit waits for the stops to go out.
constexpr auto longest_exit = std::chrono::milliseconds(500);

Outcome refused(Status status, std::string message) { return {status, std::move(message)}; }

bool printable(const std::string& text, std::size_t longest) {
    if (text.empty() || text.size() > longest) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

struct Camera {
    CameraConfig config;
    host::Module module;
    CameraState state;                    // guarded by Impl::state_mutex
    std::map<int, std::string> presets;   // likewise
    bool writable = true;                 // the state file may be written
    int module_speed = 50;                // what the instance holds
};

}  // namespace

const char* name_of(Direction direction) { return host::direction_words[static_cast<int>(direction)].name; }
const char* name_of(Lens lens) { return host::lens_words[static_cast<int>(lens)].name; }

std::optional<Direction> direction_named(std::string_view name) {
    for (int i = 0; i < 8; ++i) {
        if (name == host::direction_words[i].name) return static_cast<Direction>(i);
    }
    return std::nullopt;
}

std::optional<Lens> lens_named(std::string_view name) {
    for (int i = 0; i < 6; ++i) {
        if (name == host::lens_words[i].name) return static_cast<Lens>(i);
    }
    return std::nullopt;
}

struct Controller::Impl {
    Config config;
    ModuleInfo module_info;
    ModuleCopies copies;
    host::LineSettings settings{};
    std::map<int, Camera> cameras;
    Store store;
    bool keeping = false;  // a state directory is configured
    std::unique_ptr<Keeper> keeper;  // once the state directory is known
    // The module writes into this pipe; the controller forwards each byte to
    // the line. So the controller alone touches the line, sees every frame,
    // and a line that comes and goes never needs the instances bound again.
    int pipe_read = -1;
    int pipe_write = -1;

    std::unique_ptr<LinePort> port;  // controller thread only, once started
    Guardian* guardian = nullptr;     // told of the cameras' stops, if any
    // At exit: when the stops stop waiting for a line that takes nothing.
    std::optional<Clock::time_point> exit_deadline;

    mutable std::mutex state_mutex;  // guards line_state and each camera's state
    LineState line_state;

    Turns turns;
    Leases leases;  // controller thread only
    std::thread thread;

    std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();

    ~Impl() {
        if (pipe_read >= 0) close(pipe_read);
        if (pipe_write >= 0) close(pipe_write);
    }

    void emit(const Event& event) const { listeners->emit(event); }

    Camera* find(int address) {
        const auto it = cameras.find(address);
        return it == cameras.end() ? nullptr : &it->second;
    }

    void set_state(Camera& camera, const CameraState& state) {
        std::lock_guard lock(state_mutex);
        camera.state = state;
    }

    void changed(const Camera& camera, const char* why) const {
        CameraState state;
        {
            std::lock_guard lock(state_mutex);
            state = camera.state;
        }
        emit(CameraChanged{state, why});
    }

    // ---- the line ----

    void line_up(bool up, const std::string& reason) {
        std::lock_guard lock(state_mutex);
        line_state.up = up;
        line_state.reason = reason;
    }

    // The port went down (or stopped taking bytes): said once, and every
    // command fails at once until it is back.
    void line_lost(const std::string& reason) {
        line_up(false, reason);
        const LineState state = line();
        std::fprintf(stderr, "ptzd: line %s down: %s\n", state.port.c_str(), reason.c_str());
        emit(LineChanged{state});
    }

    void line_down(const std::string& reason) {
        port->lose(reason);
        line_lost(reason);
    }

    LineState line() const {
        std::lock_guard lock(state_mutex);
        return line_state;
    }

    Outcome line_outcome() const {
        return refused(Status::line_down, "line down: " + line().reason);
    }

    // The line is back: every camera gets its stops before anything else.
    void line_back() {
        line_up(true, "");
        const LineState state = line();
        std::fprintf(stderr, "ptzd: line %s back\n", state.port.c_str());
        emit(LineChanged{state});
        stop_everything("line back", false);
    }

    void retry_line() {
        if (port->retry()) {
            line_back();
        } else if (!port->up()) {
            line_up(false, port->reason());  // why it is still down: a refusal, say
        }
    }

    // Forwards what the last export wrote, at the line's pace, and tells the
    // listeners of each frame that went out. A line that fails or takes
    // nothing is down, and the rest is dropped.
    Outcome forward(const Camera& camera, Clock::time_point deadline) {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[64];
        ssize_t n = 0;
        while ((n = read(pipe_read, buffer, sizeof buffer)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        if (bytes.empty()) return {};
        if (!port->up()) return line_outcome();
        std::string lost;
        const std::size_t sent = port->write(bytes, deadline, lost);
        tell_frames(camera, bytes, sent);
        if (!lost.empty()) {
            line_lost(lost);
            return line_outcome();
        }
        return {};
    }

    void tell_frames(const Camera& camera, const std::vector<std::uint8_t>& bytes,
                     std::size_t sent) const {
        const std::vector<std::uint8_t> whole(bytes.begin(),
                                              bytes.begin() + static_cast<long>(sent - sent % 3));
        for (const std::string& printed : host::describe_burst(whole, camera.config.address)) {
            // "03 02 92  camera 3: up, speed level 2"
            const auto gap = printed.find("  ");
            emit(FrameSent{camera.config.address, printed.substr(0, gap),
                           gap == std::string::npos ? std::string() : printed.substr(gap + 2)});
        }
    }

    // One export call and its frames: refused at once while the line is
    // down, the module's -1 reported as a failure.
    template <typename Call>
    Outcome call(Camera& camera, Call&& export_call) {
        if (!port->up()) return line_outcome();
        const std::int32_t result = export_call(camera.module);
        Outcome sent = forward(camera, exit_deadline.value_or(Clock::now() + longest_write));
        if (!sent) return sent;
        if (result < 0) return refused(Status::failed, "the module refused the command");
        return {};
    }

    // ---- stops ----

    // The movement stop and the lens stop are the same three bytes, and the
    // camera cannot tell them apart: after either, nothing of it runs, and
    // asking for a movement or a lens control again must send its frame.
    void stopped(Camera& camera) {
        leases.end_all(camera.config.address);
        CameraState s = camera.state;
        s.moving.reset();
        s.lens.reset();
        s.autoscan = false;
        set_state(camera, s);
    }

    Outcome send_stop(Camera& camera) {
        Outcome o = call(camera, [](host::Module& m) { return m.set_move(PTZ_MOVE_STOP); });
        if (o) stopped(camera);
        return o;
    }

    Outcome send_lens_stop(Camera& camera) {
        Outcome o = call(camera, [](host::Module& m) { return m.set_control(0); });
        if (o) stopped(camera);
        return o;
    }

    static bool may_be_moving(const CameraState& s) {
        return s.moving.has_value() || s.lens.has_value() || s.autoscan;
    }

    // Both stops to every camera (or only to those that may be moving).
    // Returns the cameras whose stops did not go out.
    std::vector<int> stop_everything(const char* why, bool only_moving) {
        std::vector<int> missed;
        for (auto& [address, camera] : cameras) {
            if (only_moving && !may_be_moving(camera.state)) continue;
            // Once the line is down the rest would fail the same way.
            const Outcome a = port->up() ? send_stop(camera) : line_outcome();
            const Outcome b = a ? send_lens_stop(camera) : a;
            if (b) {
                changed(camera, why);
            } else {
                missed.push_back(address);
            }
        }
        return missed;
    }

    Outcome stop_all() {
        Outcome first;
        for (auto& [address, c] : cameras) {
            Outcome o = send_stop(c);
            if (o) changed(c, "stop");
            if (!o && first) first = o;
        }
        return first;
    }

    // Stops whatever lease has run out, and says so: a client that never
    // sent its stop is worth a line in the log.
    void lapse_leases() {
        std::set<int> stopped_now;  // one stop ends both: the camera hears the same bytes for either
        for (const Leases::Lapse& lapse : leases.lapsed(Clock::now())) {
            Camera* camera = find(lapse.camera);
            if (camera == nullptr || !stopped_now.insert(lapse.camera).second) continue;
            const bool movement = lapse.what == Held::movement;
            lapsed(*camera, !lapse.renewable ? nullptr : movement ? "movement" : "lens",
                   [&] { return movement ? send_stop(*camera) : send_lens_stop(*camera); });
        }
    }

    // what: "movement" or "lens" for a renewable lease a client stopped
    // renewing; null for a timed move or lens control that ran its length,
    // its normal end.
    template <typename Stop>
    void lapsed(Camera& camera, const char* what, Stop stop) {
        const int address = camera.state.address;
        const std::string ended = what ? std::string(what) + " lease lapsed" : "timed control ended";
        if (!port->up()) {
            std::fprintf(stderr, "ptzd: camera %d: %s while the line is down; "
                         "it gets its stop when the line is back\n", address, ended.c_str());
            return;
        }
        const Outcome o = stop();
        if (o) {
            std::fprintf(stderr, "ptzd: camera %d: %s, stopped\n", address, ended.c_str());
            changed(camera, what ? "lease lapsed" : "timed control ended");
        } else {
            std::fprintf(stderr, "ptzd: camera %d: %s, stop failed: %s\n", address,
                         ended.c_str(), o.message.c_str());
        }
    }

    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> next;
        const auto consider = [&](const std::optional<Clock::time_point>& t) {
            if (t && (!next || *t < *next)) next = t;
        };
        consider(leases.next());
        consider(port->retry_at());
        return next;
    }

    // ---- the thread ----

    void run() {
        for (;;) {
            wait_for_work();
            lapse_leases();
            retry_line();
            while (Job* job = turns.take()) {
                turns.finish(*job, Turns::late(*job) ? Turns::late_outcome() : job->work());
                lapse_leases();
            }
            if (turns.ended()) return;
        }
    }

    // Sleeps until a job comes, a lease or the retry is due, or the line
    // changes: a hang-up, room again on a blocked line, or its port back.
    void wait_for_work() {
        const LinePort::Watch watch = port->watch();
        pollfd p[2] = {{turns.wake_fd(), POLLIN, 0}, {watch.fd, watch.events, 0}};
        timespec timeout{};
        const timespec* limit = nullptr;
        if (const auto next = next_deadline()) {
            const auto left = std::max(Clock::duration::zero(), *next - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            limit = &timeout;
        }
        if (ppoll(p, 2, limit, nullptr) < 0) return;
        if ((p[0].revents & POLLIN) != 0) turns.clear_wake();
        if (p[1].revents == 0) return;
        std::string lost;
        if (port->after_poll(p[1].revents, lost)) {
            line_back();
        } else if (!lost.empty()) {
            line_lost(lost);
        } else if (!port->up()) {
            line_up(false, port->reason());
        }
    }

    // A command on one camera, on the controller thread.
    template <typename Work>
    Outcome on_camera(int address, Work&& work, Turn turn = Turn::prompt, Aim aim = Aim::other) {
        return turns.run(
            [this, address, work = std::forward<Work>(work)]() mutable -> Outcome {
                Camera* camera = find(address);
                if (camera == nullptr) {
                    return refused(Status::no_such_camera, "camera: no camera " +
                                                               std::to_string(address) + " configured");
                }
                return work(*camera);
            },
            turn, address, aim);
    }

    Outcome check_lease(const Lease& lease) const {
        const auto longest = config.longest_lease.count();
        if (lease.length.count() < 1 || lease.length.count() > longest) {
            return refused(Status::bad_argument, std::string(lease.renewable ? "lease_ms" : "duration_ms") +
                                                     ": must be 1 to " + std::to_string(longest));
        }
        return {};
    }

    // What the keeper sees of a camera: its speed and presets in memory.
    std::optional<Keeper::Current> current(int address) const {
        std::lock_guard lock(state_mutex);
        const auto it = cameras.find(address);
        if (it == cameras.end()) return std::nullopt;
        return Keeper::Current{{it->second.state.speed, it->second.presets}, it->second.writable};
    }

    void adopt(int address, Keeper::Presets presets) {
        std::lock_guard lock(state_mutex);
        if (const auto it = cameras.find(address); it != cameras.end()) it->second.presets = std::move(presets);
    }

    // A camera's module instance, bound to the pipe, with what the state
    // directory kept of it. Before the thread starts, or on it.
    bool add_camera(const CameraConfig& c, std::string& error) {
        Camera camera;
        camera.config = c;
        if (!copies.instance(camera.module, error)) return false;
        if (camera.module.set_address(pipe_write, c.address) != 0) {
            error = "the module refused camera " + std::to_string(c.address);
            return false;
        }
        camera.state.address = c.address;
        camera.state.name = c.name;
        if (keeping) {
            std::string note;
            const CameraRecord record = store.load(c.address, note, camera.writable);
            if (!note.empty()) std::fprintf(stderr, "ptzd: %s\n", note.c_str());
            camera.state.speed = record.speed;
            camera.presets = record.presets;
        }
        camera.module.set_speed(camera.state.speed);
        camera.module_speed = camera.state.speed;
        std::lock_guard lock(state_mutex);
        cameras.emplace(c.address, std::move(camera));
        return true;
    }

    // Every camera's two stops, as the module writes them, for the guardian
    // to send should ptzd die. Before the thread starts, or on it.
    void tell_guardian() {
        if (guardian == nullptr) return;
        for (auto& [address, camera] : cameras) {
            camera.module.set_move(PTZ_MOVE_STOP);
            camera.module.set_control(0);
        }
        std::vector<std::uint8_t> stops;
        std::uint8_t buffer[256];
        for (ssize_t n; (n = read(pipe_read, buffer, sizeof buffer)) > 0;) stops.insert(stops.end(), buffer, buffer + n);
        guardian->stops(stops);
    }

    // A new configuration on the same line: cameras that went get their
    // stops and go, new ones get theirs, the rest keep what they do under
    // their new names and settings. On the controller thread.
    Outcome reconfigure(const Config& next) {
        for (auto it = cameras.begin(); it != cameras.end();) {
            if (next.camera(it->first) != nullptr) {
                ++it;
                continue;
            }
            if (port->up()) {
                send_stop(it->second);
                send_lens_stop(it->second);
            }
            leases.end_all(it->first);
            std::fprintf(stderr, "ptzd: camera %d is no longer configured: stopped and let go\n", it->first);
            std::lock_guard lock(state_mutex);
            it = cameras.erase(it);
        }
        for (const CameraConfig& c : next.cameras) {
            if (Camera* camera = find(c.address)) {
                std::lock_guard lock(state_mutex);
                camera->config = c;
                camera->state.name = c.name;
                continue;
            }
            std::string error;
            if (!add_camera(c, error)) return refused(Status::failed, error);
            Camera& added = cameras.at(c.address);
            if (port->up()) {
                send_stop(added);
                send_lens_stop(added);
            }
        }
        config = next;
        tell_guardian();
        return {};
    }

    void shut_down() {
        turns.close();
        if (thread.joinable()) {
            thread.join();
            // The stops wait a moment at most for a line that takes nothing:
            // ptzd's exit is not held up by a far end that does not read.
            exit_deadline = Clock::now() + longest_exit;
            // One last try for a line that is down: a camera may be moving.
            if (!port->up()) port->retry(true);
            const std::vector<int> missed = stop_everything("shutdown", true);
            if (!missed.empty()) {
                std::string list;
                for (const int address : missed) list += (list.empty() ? "" : ", ") + std::to_string(address);
                std::fprintf(stderr, "ptzd: camera %s may still be moving: the stops did not go out (%s)\n",
                             list.c_str(), line_outcome().message.c_str());
            }
            port->close_for_exit();
        }
        if (keeper) keeper->flush();
    }
};

Controller::Controller() : impl_(std::make_unique<Impl>()) {}

Controller::~Controller() { impl_->shut_down(); }

void Controller::shut_down() { impl_->shut_down(); }

std::unique_ptr<Controller> Controller::start(const Config& config, std::string& error,
                                             Guardian* guardian) {
    std::unique_ptr<Controller> controller(new Controller());
    Impl& d = *controller->impl_;
    d.config = config;
    if (!d.copies.open(config.module, error)) return nullptr;
    ptz_module_config record{};
    d.copies.original().get_module_config(&record);
    if (!host::settings_from_config(record, d.settings, error)) return nullptr;
    // The description record, read once here like the configuration record:
    // the faces show it without calling the module.
    ptz_module_info info{};
    d.copies.original().get_module_info(&info);
    auto field = [](const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); };
    d.module_info = {field(info.name, sizeof info.name), field(info.version, sizeof info.version),
                     field(info.protocol, sizeof info.protocol)};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    d.pipe_read = fds[0];
    d.pipe_write = fds[1];
    fcntl(d.pipe_read, F_SETFL, O_NONBLOCK);

    if (!config.state_dir.empty()) {
        if (!d.store.open(config.state_dir, error)) return nullptr;
        d.keeping = true;
    }
    d.keeper = std::make_unique<Keeper>(
        d.keeping ? &d.store : nullptr, [&d](int address) { return d.current(address); },
        [&d](int address, Keeper::Presets presets) { d.adopt(address, std::move(presets)); });
    for (const CameraConfig& c : config.cameras) {
        if (!d.add_camera(c, error)) return nullptr;
    }

    // A USB adapter's ttyUSBn or ttyACMn is given to whichever comes first
    // after a replug or a reboot; udev's by-id name stays with the adapter.
    static const std::regex bare("^/dev/tty(USB|ACM)[0-9]+$");
    if (std::regex_match(config.port, bare)) {
        std::fprintf(stderr, "ptzd: %s may name another adapter after a replug or a reboot: "
                     "name it by its /dev/serial/by-id/ link\n", config.port.c_str());
    }
    d.guardian = guardian;
    d.tell_guardian();
    d.port = std::make_unique<LinePort>(config.port, d.settings, guardian);
    d.line_state.port = d.port->name();
    std::string why;
    if (!d.port->open(why)) {
        if (d.port->in_use()) {
            // Another program owns the line: ptzd sends nothing beside it.
            error = why + "; ptzd does not share its line: stop the other program first";
            return nullptr;
        }
        std::fprintf(stderr, "ptzd: %s; retrying\n", why.c_str());
        d.line_state.reason = why;
    } else {
        d.line_state.up = true;
        // An earlier run that died may have left a camera moving.
        d.stop_everything("start", false);
    }
    d.thread = std::thread([&d] { d.run(); });
    return controller;
}

Outcome Controller::move(int camera, Direction direction, std::optional<int> speed, Lease lease) {
    Impl& d = *impl_;
    if (speed && (*speed < 0 || *speed > 100)) {
        return refused(Status::bad_argument, "speed: must be 0 to 100");
    }
    if (Outcome o = d.check_lease(lease); !o) return o;
    bool new_speed = false;
    Outcome o = d.on_camera(camera, [&](Camera& c) -> Outcome {
        const int chosen = speed.value_or(c.state.speed);
        if (!d.port->up()) return d.line_outcome();
        // A lease runs from its frame on the line (or from its renewal): it
        // never ends before the time asked for.
        if (c.state.moving == direction && chosen == c.state.speed && d.leases.running(camera, Held::movement)) {
            d.leases.start(camera, Held::movement, lease.length, lease.renewable);  // the same command again: a renewal
            return {};
        }
        if (chosen != c.module_speed) {
            if (c.module.set_speed(chosen) != 0) {
                return refused(Status::failed, "the module refused speed " + std::to_string(chosen));
            }
            c.module_speed = chosen;
        }
        const std::int32_t mask = host::direction_words[static_cast<int>(direction)].mask;
        Outcome sent = d.call(c, [mask](host::Module& m) { return m.set_move(mask); });
        if (!sent) return sent;
        CameraState s = c.state;
        new_speed = s.speed != chosen;
        s.moving = direction;
        s.speed = chosen;
        s.autoscan = false;
        d.set_state(c, s);
        d.leases.start(camera, Held::movement, lease.length, lease.renewable);
        d.changed(c, "move");
        return {};
    }, Turn::prompt, Aim::movement);
    if (o && new_speed) d.keeper->later(camera);
    return o;
}

Outcome Controller::stop(int camera) {
    Impl& d = *impl_;
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        Outcome o = d.send_stop(c);
        if (o) d.changed(c, "stop");
        return o;
    }, Turn::stop);
}

Outcome Controller::lens(int camera, Lens control, Lease lease) {
    Impl& d = *impl_;
    if (Outcome o = d.check_lease(lease); !o) return o;
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        if (!d.port->up()) return d.line_outcome();
        // A lease runs from its frame on the line (or from its renewal): it
        // never ends before the time asked for.
        if (c.state.lens == control && d.leases.running(camera, Held::lens)) {
            d.leases.start(camera, Held::lens, lease.length, lease.renewable);
            return {};
        }
        const std::int32_t mask = host::lens_words[static_cast<int>(control)].mask;
        Outcome sent = d.call(c, [mask](host::Module& m) { return m.set_control(mask); });
        if (!sent) return sent;
        CameraState s = c.state;
        s.lens = control;
        d.set_state(c, s);
        d.leases.start(camera, Held::lens, lease.length, lease.renewable);
        d.changed(c, "lens");
        return {};
    }, Turn::prompt, Aim::lens);
}

Outcome Controller::lens_stop(int camera) {
    Impl& d = *impl_;
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        Outcome o = d.send_lens_stop(c);
        if (o) d.changed(c, "lens stop");
        return o;
    }, Turn::stop);
}

Outcome Controller::store_preset(int camera, int number, const std::string& name) {
    Impl& d = *impl_;
    if (number < 1 || number > 255) return refused(Status::bad_argument, "preset: must be 1 to 255");
    if (!printable(name, 64)) {
        return refused(Status::bad_argument, "name: must be 1 to 64 printable characters");
    }
    Outcome o = d.on_camera(camera, [&](Camera& c) -> Outcome {
        return d.call(c, [number](host::Module& m) { return m.preset_input(number); });
    });
    if (o) o = d.keeper->write(camera, [&](Keeper::Presets& presets) { presets[number] = name; });
    if (o) d.emit(PresetChanged{camera, number, true});
    return o;
}

Outcome Controller::go_to_preset(int camera, int number) {
    Impl& d = *impl_;
    if (number < 1 || number > 255) return refused(Status::bad_argument, "preset: must be 1 to 255");
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        Outcome sent = d.call(c, [number](host::Module& m) { return m.preset_move(number); });
        if (!sent) return sent;
        // The camera leaves a movement for the preset's position, which it
        // stops at by itself: the movement's lease has nothing left to stop.
        d.leases.end(camera, Held::movement);
        CameraState s = c.state;
        s.moving.reset();
        s.autoscan = false;
        d.set_state(c, s);
        d.changed(c, "preset");
        return {};
    }, Turn::prompt, Aim::movement);
}

Outcome Controller::forget_preset(int camera, int number) {
    Impl& d = *impl_;
    if (number < 1 || number > 255) return refused(Status::bad_argument, "preset: must be 1 to 255");
    Outcome o = d.on_camera(camera, [](Camera&) -> Outcome { return {}; });
    if (o) o = d.keeper->write(camera, [number](Keeper::Presets& presets) { presets.erase(number); });
    if (o) d.emit(PresetChanged{camera, number, false});
    return o;
}

Outcome Controller::rename_preset(int camera, int number, const std::string& name) {
    Impl& d = *impl_;
    if (number < 1 || number > 255) return refused(Status::bad_argument, "preset: must be 1 to 255");
    if (!printable(name, 64)) {
        return refused(Status::bad_argument, "name: must be 1 to 64 printable characters");
    }
    // Nothing goes to the camera: a name is ptzd's alone.
    Outcome o = d.on_camera(camera, [&](Camera& c) -> Outcome {
        std::lock_guard lock(d.state_mutex);
        if (c.presets.count(number) == 0) {
            return refused(Status::no_such_camera, "preset: camera " + std::to_string(camera) + " has no preset " +
                                                       std::to_string(number) + " stored");
        }
        return {};
    });
    return o ? d.keeper->write(camera, [&](Keeper::Presets& presets) {
        if (const auto it = presets.find(number); it != presets.end()) it->second = name;
    })
             : o;
}

Outcome Controller::menu(int camera, bool on) {
    Impl& d = *impl_;
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        Outcome sent = d.call(c, [on](host::Module& m) { return m.menu(on ? 1 : 0); });
        if (!sent) {
            // The instance switched all the same; it follows what the camera
            // was told instead, and the frame of putting it back is dropped.
            c.module.menu(c.state.menu ? 1 : 0);
            std::uint8_t dropped[16];
            while (read(d.pipe_read, dropped, sizeof dropped) > 0) {
            }
            return sent;
        }
        CameraState s = c.state;
        s.menu = on;
        d.set_state(c, s);
        d.changed(c, on ? "menu on" : "menu off");
        return {};
    });
}

Outcome Controller::autoscan(int camera) {
    Impl& d = *impl_;
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        Outcome sent = d.call(c, [](host::Module& m) { return m.autoscan(); });
        if (!sent) return sent;
        d.leases.end(camera, Held::movement);
        CameraState s = c.state;
        s.moving.reset();
        s.autoscan = true;
        d.set_state(c, s);
        d.changed(c, "autoscan");
        return {};
    }, Turn::prompt, Aim::movement);
}

Outcome Controller::stop_all() {
    Impl& d = *impl_;
    return d.turns.run([&d] { return d.stop_all(); }, Turn::stop);
}

bool Controller::same_line(const Config& next) const {
    const Config& now = impl_->config;
    return next.port == now.port && next.module == now.module && next.state_dir == now.state_dir;
}

Outcome Controller::reconfigure(const Config& next) {
    Impl& d = *impl_;
    if (!same_line(next)) return refused(Status::bad_argument, "another line: ptzd starts it afresh");
    return d.turns.run([&d, &next] { return d.reconfigure(next); }, Turn::stop);
}

Outcome Controller::suspend() {
    Impl& d = *impl_;
    return d.turns.run([&d] {
        Outcome o = d.stop_all();
        // From here until resume() only stops go out; moves that wait are
        // refused when their turn has passed.
        d.turns.suspend();
        return o;
    }, Turn::stop);
}

void Controller::resume() { impl_->turns.resume(); }

std::vector<CameraState> Controller::cameras() const {
    std::lock_guard lock(impl_->state_mutex);
    std::vector<CameraState> states;
    for (const auto& [address, c] : impl_->cameras) states.push_back(c.state);
    return states;
}

std::optional<CameraState> Controller::camera(int address) const {
    std::lock_guard lock(impl_->state_mutex);
    const auto it = impl_->cameras.find(address);
    if (it == impl_->cameras.end()) return std::nullopt;
    return it->second.state;
}

std::vector<Preset> Controller::presets(int camera) const {
    std::lock_guard lock(impl_->state_mutex);
    std::vector<Preset> list;
    const auto it = impl_->cameras.find(camera);
    if (it == impl_->cameras.end()) return list;
    for (const auto& [number, name] : it->second.presets) list.push_back({number, name});
    return list;
}

LineState Controller::line() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->line_state;
}

const Config& Controller::config() const { return impl_->config; }

ModuleInfo Controller::module_info() const { return impl_->module_info; }

std::shared_ptr<void> Controller::listen(Listener listener) { return Listeners::add(impl_->listeners, std::move(listener)); }

}  // namespace ptzd
