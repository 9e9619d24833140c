#include "bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>

#include "decoder.hpp"
#include "events.hpp"
#include "guardian.hpp"

namespace ptzd {

namespace {

// How long ptzd's exit waits for the stops to go out.
constexpr auto longest_exit = std::chrono::milliseconds(500);

bool may_be_moving(const CameraState& s) { return s.moving.has_value() || s.lens.has_value() || s.autoscan; }

}  // namespace

Bus::~Bus() {
    shut_down();
    if (pipe_read_ >= 0) close(pipe_read_);
    if (pipe_write_ >= 0) close(pipe_write_);
}

// ---- what the faces see ----

Bus::Camera* Bus::find(int address) {
    const auto it = cameras_.find(address);
    return it == cameras_.end() ? nullptr : &it->second;
}

void Bus::set_state(Camera& camera, const CameraState& state) {
    std::lock_guard lock(state_mutex_);
    camera.state = state;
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
void Bus::line_lost(const std::string& reason) {
    line_up(false, reason);
    const LineState state = line();
    std::fprintf(stderr, "ptzd: line %s down: %s\n", state.port.c_str(), reason.c_str());
    listeners_->emit(LineChanged{state});
}

Outcome Bus::line_outcome() const { return {Status::line_down, "line down: " + line().reason}; }

// The line is back: every camera gets its stops before anything else.
void Bus::line_back() {
    line_up(true, "");
    const LineState state = line();
    std::fprintf(stderr, "ptzd: line %s back\n", state.port.c_str());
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
    return {};
}

void Bus::tell_frames(const Camera& camera, const std::vector<std::uint8_t>& bytes, std::size_t sent) const {
    const std::vector<std::uint8_t> whole(bytes.begin(), bytes.begin() + static_cast<long>(sent - sent % 3));
    for (const std::string& printed : host::describe_burst(whole, camera.config.address)) {
        // "03 02 92  camera 3: up, speed level 2"
        const auto gap = printed.find("  ");
        listeners_->emit(FrameSent{camera.config.address, printed.substr(0, gap),
                                   gap == std::string::npos ? std::string() : printed.substr(gap + 2), line_index_});
    }
}

// ---- stops ----

// The movement stop and the lens stop are the same three bytes, and the
// camera cannot tell them apart: after either, nothing of it runs, and
// asking for a movement or a lens control again must send its frame.
void Bus::stopped(Camera& camera) {
    leases_.end_all(camera.config.address);
    CameraState s = camera.state;
    s.moving.reset();
    s.lens.reset();
    s.autoscan = false;
    set_state(camera, s);
}

Outcome Bus::send_stop(Camera& camera) {
    Outcome o = call(camera, [](host::Module& m) { return m.set_move(PTZ_MOVE_STOP); });
    if (o) stopped(camera);
    return o;
}

Outcome Bus::send_lens_stop(Camera& camera) {
    Outcome o = call(camera, [](host::Module& m) { return m.set_control(0); });
    if (o) stopped(camera);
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

Outcome Bus::stop_all_now() {
    Outcome first;
    for (auto& [address, c] : cameras_) {
        Outcome o = send_stop(c);
        if (o) changed(c, "stop");
        if (!o && first) first = o;
    }
    return first;
}

// Stops whatever lease has run out, and says so: a client that never
// sent its stop is worth a line in the log.
void Bus::lapse_leases() {
    std::set<int> stopped_now;  // one stop ends both: the camera hears the same bytes for either
    for (const Leases::Lapse& lapse : leases_.lapsed(Clock::now())) {
        Camera* camera = find(lapse.camera);
        if (camera == nullptr || !stopped_now.insert(lapse.camera).second) continue;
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
    return next;
}

// ---- the thread ----

void Bus::run() {
    for (;;) {
        wait_for_work();
        lapse_leases();
        retry_line();
        while (Job* job = turns_.take()) {
            turns_.finish(*job, Turns::late(*job) ? Turns::late_outcome() : job->work());
            lapse_leases();
        }
        if (turns_.ended()) return;
    }
}

// Sleeps until a job comes, a lease or the retry is due, or the line
// changes: a hang-up, room again on a blocked line, or its port back.
void Bus::wait_for_work() {
    const LinePort::Watch watch = port_->watch();
    pollfd p[2] = {{turns_.wake_fd(), POLLIN, 0}, {watch.fd, watch.events, 0}};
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

// ---- cameras, start and end ----

// What the keeper sees of a camera: its speed and presets in memory.
std::optional<Keeper::Current> Bus::current(int address) const {
    std::lock_guard lock(state_mutex_);
    const auto it = cameras_.find(address);
    if (it == cameras_.end()) return std::nullopt;
    return Keeper::Current{{it->second.state.speed, it->second.presets}, it->second.writable};
}

void Bus::adopt(int address, Keeper::Presets presets) {
    std::lock_guard lock(state_mutex_);
    if (const auto it = cameras_.find(address); it != cameras_.end()) it->second.presets = std::move(presets);
}

// A camera's module instance, bound to the pipe, with what the state
// directory kept of it. Before the thread starts, or on it.
bool Bus::add_camera(const CameraConfig& c, std::string& error) {
    Camera camera;
    camera.config = c;
    if (!copies_.instance(camera.module, error)) return false;
    if (camera.module.set_address(pipe_write_, c.address) != 0) {
        error = "the module refused camera " + config_.id_of({line_index_, c.address});
        return false;
    }
    camera.state.address = c.address;
    camera.state.line = line_index_;
    camera.state.name = c.name;
    if (keeping_) {
        std::string note;
        const CameraRecord record = store_.load(c.address, note, camera.writable);
        if (!note.empty()) std::fprintf(stderr, "ptzd: %s\n", note.c_str());
        camera.state.speed = record.speed;
        camera.presets = record.presets;
    }
    camera.module.set_speed(camera.state.speed);
    camera.module_speed = camera.state.speed;
    std::lock_guard lock(state_mutex_);
    cameras_.emplace(c.address, std::move(camera));
    return true;
}

// Every camera's two stops, as the module writes them, for the guardian
// to send should ptzd die. Before the thread starts, or on it.
void Bus::tell_guardian() {
    if (guardian_ == nullptr) return;
    for (auto& [address, camera] : cameras_) {
        camera.module.set_move(PTZ_MOVE_STOP);
        camera.module.set_control(0);
    }
    std::vector<std::uint8_t> stops;
    std::uint8_t buffer[256];
    for (ssize_t n; (n = read(pipe_read_, buffer, sizeof buffer)) > 0;) stops.insert(stops.end(), buffer, buffer + n);
    guardian_->stops(line_index_, stops);
}

// A new configuration on the same line: cameras that went get their
// stops and go, new ones get theirs, the rest keep what they do under
// their new names and settings. On the thread.
Outcome Bus::reconfigure_now(const Config& next) {
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        if (next.camera({line_index_, it->first}) != nullptr) {
            ++it;
            continue;
        }
        if (port_->up()) {
            send_stop(it->second);
            send_lens_stop(it->second);
        }
        leases_.end_all(it->first);
        std::fprintf(stderr, "ptzd: camera %s is no longer configured: stopped and let go\n",
                     config_.id_of({line_index_, it->first}).c_str());
        std::lock_guard lock(state_mutex_);
        it = cameras_.erase(it);
    }
    config_ = next;
    for (const CameraConfig& c : next.cameras) {
        if (c.line != line_index_) continue;
        if (Camera* camera = find(c.address)) {
            std::lock_guard lock(state_mutex_);
            camera->config = c;
            camera->state.name = c.name;
            continue;
        }
        std::string error;
        if (!add_camera(c, error)) return {Status::failed, error};
        Camera& added = cameras_.at(c.address);
        if (port_->up()) {
            send_stop(added);
            send_lens_stop(added);
        }
    }
    tell_guardian();
    return {};
}

bool Bus::same_line(const Config& next, int line) const {
    if (line != line_index_ || line >= static_cast<int>(next.lines.size())) return false;
    const LineConfig& a = next.lines[static_cast<std::size_t>(line)];
    const LineConfig& b = config_.lines[static_cast<std::size_t>(line_index_)];
    return a.name == b.name && a.port == b.port && a.module == b.module && next.state_dir == config_.state_dir &&
           next.lines.size() == config_.lines.size();
}

Outcome Bus::reconfigure(const Config& next) {
    return turns_.run([this, &next] { return reconfigure_now(next); }, Turn::stop);
}

void Bus::shut_down() {
    turns_.close();
    if (thread_.joinable()) {
        thread_.join();
        // The stops wait a moment at most for a line that takes nothing:
        // ptzd's exit is not held up by a far end that does not read.
        exit_deadline_ = Clock::now() + longest_exit;
        // One last try for a line that is down: a camera may be moving.
        if (!port_->up()) port_->retry(true);
        const std::vector<int> missed = stop_everything("shutdown", true);
        if (!missed.empty()) {
            std::string list;
            for (const int address : missed) list += (list.empty() ? "" : ", ") + config_.id_of({line_index_, address});
            std::fprintf(stderr, "ptzd: camera %s may still be moving: the stops did not go out (%s)\n", list.c_str(),
                         line_outcome().message.c_str());
        }
        port_->close_for_exit();
    }
    if (keeper_) keeper_->flush();
}

std::unique_ptr<Bus> Bus::start(const Config& config, int line, std::shared_ptr<Listeners> listeners,
                                Guardian* guardian, std::string& error) {
    std::unique_ptr<Bus> bus(new Bus());
    Bus& d = *bus;
    const LineConfig& mine = config.lines.at(static_cast<std::size_t>(line));
    d.line_index_ = line;
    d.config_ = config;
    d.listeners_ = std::move(listeners);
    if (!d.copies_.open(mine.module, error)) return nullptr;
    ptz_module_config record{};
    d.copies_.original().get_module_config(&record);
    if (!host::settings_from_config(record, d.settings_, error)) return nullptr;
    // The description record, read once here like the configuration record:
    // the faces show it without calling the module.
    ptz_module_info info{};
    d.copies_.original().get_module_info(&info);
    auto field = [](const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); };
    d.module_info_ = {field(info.name, sizeof info.name), field(info.version, sizeof info.version),
                      field(info.protocol, sizeof info.protocol)};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    d.pipe_read_ = fds[0];
    d.pipe_write_ = fds[1];
    fcntl(d.pipe_read_, F_SETFL, O_NONBLOCK);

    if (!config.state_dir.empty()) {
        const bool several = config.lines.size() > 1;
        if (!d.store_.open(config.state_dir, several ? mine.name : "", line == 0, error)) return nullptr;
        d.keeping_ = true;
    }
    d.keeper_ = std::make_unique<Keeper>(
        d.keeping_ ? &d.store_ : nullptr, [&d](int address) { return d.current(address); },
        [&d](int address, Keeper::Presets presets) { d.adopt(address, std::move(presets)); });
    for (const CameraConfig& c : config.cameras) {
        if (c.line == line && !d.add_camera(c, error)) return nullptr;
    }

    // A USB adapter's ttyUSBn or ttyACMn is given to whichever comes first
    // after a replug or a reboot; udev's by-id name stays with the adapter.
    static const std::regex bare("^/dev/tty(USB|ACM)[0-9]+$");
    if (std::regex_match(mine.port, bare)) {
        std::fprintf(stderr, "ptzd: %s may name another adapter after a replug or a reboot: "
                     "name it by its /dev/serial/by-id/ link\n", mine.port.c_str());
    }
    d.guardian_ = guardian;
    d.tell_guardian();
    d.port_ = std::make_unique<LinePort>(mine.port, d.settings_, guardian, line);
    d.line_state_.port = d.port_->name();
    d.line_state_.line = line;
    d.line_state_.name = mine.name;
    std::string why;
    if (!d.port_->open(why)) {
        if (d.port_->in_use()) {
            // Another program owns the line: ptzd sends nothing beside it.
            error = why + "; ptzd does not share its line: stop the other program first";
            return nullptr;
        }
        std::fprintf(stderr, "ptzd: %s; retrying\n", why.c_str());
        d.line_state_.reason = why;
    } else {
        d.line_state_.up = true;
        // An earlier run that died may have left a camera moving.
        d.stop_everything("start", false);
    }
    d.thread_ = std::thread([&d] { d.run(); });
    return bus;
}

}  // namespace ptzd
