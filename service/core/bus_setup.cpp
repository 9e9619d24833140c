// A bus's cameras, its start, a new configuration taken in place, and its
// end with the stops.
#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "bus.hpp"
#include "guardian.hpp"

namespace ptzd {

namespace {

// How long ptzd's exit waits for the stops to go out.
constexpr auto longest_exit = std::chrono::milliseconds(500);

}  // namespace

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
    std::vector<std::uint8_t> stops;
    for (auto& [address, camera] : cameras_) {
        camera.module.set_move(PTZ_MOVE_STOP);
        camera.module.set_control(0);
        camera.stops.clear();
        std::uint8_t buffer[256];
        for (ssize_t n; (n = read(pipe_read_, buffer, sizeof buffer)) > 0;) {
            camera.stops.insert(camera.stops.end(), buffer, buffer + n);
        }
        stops.insert(stops.end(), camera.stops.begin(), camera.stops.end());
    }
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
        control_.forget(it->first);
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
    control_.configure(next.control);
    tell_guardian();
    return {};
}

bool Bus::same_line(const Config& next, int line) const {
    if (line != line_index_ || line >= static_cast<int>(next.lines.size())) return false;
    const LineConfig& a = next.lines[static_cast<std::size_t>(line)];
    const LineConfig& b = config_.lines[static_cast<std::size_t>(line_index_)];
    return a.starts_like(b) && next.state_dir == config_.state_dir &&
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

// The line's module: its configuration and description records, and its
// protocol's row (families.hpp). False with a reason when it cannot be
// loaded or speaks a protocol this host does not know.
bool Bus::load_module(const LineConfig& line, std::string& error) {
    if (!copies_.open(line.module, error)) return false;
    ptz_module_config record{};
    copies_.original().get_module_config(&record);
    if (!host::settings_from_config(record, settings_, error)) return false;
    // The description record, read once here like the configuration record:
    // the faces show it without calling the module.
    ptz_module_info info{};
    copies_.original().get_module_info(&info);
    auto field = [](const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); };
    module_info_ = {field(info.name, sizeof info.name), field(info.version, sizeof info.version),
                    field(info.protocol, sizeof info.protocol)};
    // Its protocol's row: how its frames are paced, kept whole and read.
    family_ = host::family_of(info, error);
    if (family_ == nullptr) {
        error = copies_.original().path + ": " + error;
        return false;
    }
    return true;
}

// The wake-ups of the bus's thread: a pipe for commands and a timer for
// leases and pacing.
bool Bus::open_wakeups(std::string& error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    pipe_read_ = fds[0];
    pipe_write_ = fds[1];
    fcntl(pipe_read_, F_SETFL, O_NONBLOCK);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_ < 0) {
        error = std::string("timerfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<Bus> Bus::start(const Config& config, int line, std::shared_ptr<Listeners> listeners,
                                Guardian* guardian, std::string& error) {
    std::unique_ptr<Bus> bus(new Bus());
    Bus& d = *bus;
    const LineConfig& mine = config.lines.at(static_cast<std::size_t>(line));
    d.line_index_ = line;
    d.config_ = config;
    d.control_.configure(config.control);
    d.listeners_ = std::move(listeners);
    if (!d.load_module(mine, error) || !d.open_wakeups(error)) return nullptr;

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
    d.port_ = std::make_unique<LinePort>(mine.port, d.settings_, d.family_->frame_size, guardian, line);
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
