#include "controller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "decoder.hpp"
#include "instances.hpp"
#include "line.hpp"
#include "store.hpp"

namespace ptzd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* direction_names[] = {"up",      "down",     "left",      "right",
                                           "up-left", "up-right", "down-left", "down-right"};
constexpr std::int32_t direction_masks[] = {
    PTZ_MOVE_UP,   PTZ_MOVE_DOWN, PTZ_MOVE_LEFT, PTZ_MOVE_RIGHT,
    PTZ_MOVE_UP | PTZ_MOVE_LEFT, PTZ_MOVE_UP | PTZ_MOVE_RIGHT, PTZ_MOVE_DOWN | PTZ_MOVE_LEFT,
    PTZ_MOVE_DOWN | PTZ_MOVE_RIGHT};
constexpr const char* lens_names[] = {"zoom-in",  "zoom-out",   "focus-near",
                                      "focus-far", "iris-open", "iris-close"};
constexpr std::int32_t lens_masks[] = {PTZ_ZOOM_IN,    PTZ_ZOOM_OUT,  PTZ_FOCUS_NEAR,
                                       PTZ_FOCUS_FAR, PTZ_IRIS_OPEN, PTZ_IRIS_CLOSE};

constexpr auto first_retry = std::chrono::milliseconds(100);
constexpr auto last_retry = std::chrono::milliseconds(5000);

Outcome refused(Status status, std::string message) { return {status, std::move(message)}; }

bool printable(const std::string& text, std::size_t longest) {
    if (text.empty() || text.size() > longest) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// The virtual camera's far end: read and dropped, so that the line never
// fills up and blocks a write.
class Drain {
public:
    explicit Drain(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Drain() {
        const std::uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) std::perror("ptzd: drain");
        thread_.join();
        close(wake_);
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

private:
    void run() const {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents != 0) return;
            if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
            char buffer[256];
            if ((p[0].revents & POLLIN) != 0 && read(fd_, buffer, sizeof buffer) < 0 &&
                errno != EINTR && errno != EAGAIN) {
                return;
            }
        }
    }
    int fd_;
    int wake_;
    std::thread thread_;
};

struct Camera {
    CameraConfig config;
    host::Module module;
    CameraState state;                    // guarded by Impl::state_mutex
    std::map<int, std::string> presets;   // likewise
    bool writable = true;                 // the state file may be written
    int module_speed = 50;                // what the instance holds
    std::optional<Clock::time_point> move_until;  // controller thread only
    std::optional<Clock::time_point> lens_until;
    bool renewable_move = true;
    bool renewable_lens = true;
};

struct Job {
    std::function<Outcome()> work;
    Outcome result;
    bool started = false;
    bool done = false;
};

// How long a command may wait for its turn. Anything that moves a camera
// must start promptly or not at all: a movement that starts late is a
// hazard. A stop is never late: it waits for its turn however long.
enum class Turn : std::uint8_t { prompt, whenever };
constexpr auto longest_wait_for_turn = std::chrono::milliseconds(500);

struct Listeners {
    struct Entry {
        Controller::Listener listener;
        bool active = true;
    };
    std::recursive_mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;

    void emit(const Event& event) {
        std::lock_guard lock(mutex);
        const auto snapshot = entries;
        for (const auto& entry : snapshot) {
            if (!entry->active) continue;
            try {
                entry->listener(event);
            } catch (...) {
                // A listener's fault must not stop the cameras' controller.
            }
        }
    }
};

}  // namespace

const char* name_of(Direction direction) { return direction_names[static_cast<int>(direction)]; }
const char* name_of(Lens lens) { return lens_names[static_cast<int>(lens)]; }

std::optional<Direction> direction_named(std::string_view name) {
    for (int i = 0; i < 8; ++i) {
        if (name == direction_names[i]) return static_cast<Direction>(i);
    }
    return std::nullopt;
}

std::optional<Lens> lens_named(std::string_view name) {
    for (int i = 0; i < 6; ++i) {
        if (name == lens_names[i]) return static_cast<Lens>(i);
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
    std::mutex store_mutex;

    // The module writes into this pipe; the controller forwards each byte to
    // the line. So the controller alone touches the line, sees every frame,
    // and a line that comes and goes never needs the instances bound again.
    int pipe_read = -1;
    int pipe_write = -1;

    std::unique_ptr<host::Line> line;  // null while the line is down
    std::unique_ptr<Drain> drain;
    Clock::time_point retry_at{};
    std::chrono::milliseconds retry_delay = first_retry;

    mutable std::mutex state_mutex;  // guards line_state and each camera's state
    LineState line_state;

    std::mutex queue_mutex;
    std::condition_variable done;
    std::deque<Job*> queue;
    bool stopping = false;
    int wake = -1;  // eventfd: a job is waiting or ptzd is stopping
    std::thread thread;

    std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();

    ~Impl() {
        if (pipe_read >= 0) close(pipe_read);
        if (pipe_write >= 0) close(pipe_write);
        if (wake >= 0) close(wake);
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

    bool open_line(std::string& error) {
        auto opened = std::make_unique<host::Line>();
        const bool ok = config.port.empty() ? opened->open_virtual(settings, error)
                                            : opened->open_device(config.port, settings, error);
        if (!ok) return false;
        if (opened->camera_fd() >= 0) drain = std::make_unique<Drain>(opened->camera_fd());
        line = std::move(opened);
        {
            std::lock_guard lock(state_mutex);
            line_state.up = true;
            line_state.reason.clear();
        }
        return true;
    }

    void line_down(const std::string& reason) {
        drain.reset();
        line.reset();
        LineState state;
        {
            std::lock_guard lock(state_mutex);
            line_state.up = false;
            line_state.reason = reason;
            state = line_state;
        }
        retry_delay = first_retry;
        retry_at = Clock::now() + retry_delay;
        std::fprintf(stderr, "ptzd: line %s down: %s\n", state.port.c_str(), reason.c_str());
        emit(LineChanged{state});
    }

    Outcome line_outcome() const {
        std::lock_guard lock(state_mutex);
        return refused(Status::line_down, "line down: " + line_state.reason);
    }

    // Reopens a line that is down, when its time has come; the cameras get
    // their stops once it is back.
    void retry_line() {
        if (line || Clock::now() < retry_at) return;
        std::string error;
        if (!open_line(error)) {
            retry_delay = std::min(retry_delay * 2, std::chrono::milliseconds(last_retry));
            retry_at = Clock::now() + retry_delay;
            return;
        }
        LineState state;
        {
            std::lock_guard lock(state_mutex);
            state = line_state;
        }
        std::fprintf(stderr, "ptzd: line %s back\n", state.port.c_str());
        emit(LineChanged{state});
        stop_everything("line back", false);
    }

    // Forwards what the last export wrote, one write per byte, and tells the
    // listeners of each frame that went out. A failed write takes the line
    // down and drops the rest.
    Outcome forward(const Camera& camera) {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[64];
        ssize_t n = 0;
        while ((n = read(pipe_read, buffer, sizeof buffer)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        if (bytes.empty()) return {};
        if (!line) return line_outcome();
        std::size_t sent = 0;
        for (const std::uint8_t byte : bytes) {
            if (write(line->fd(), &byte, 1) != 1) {
                const std::string reason = std::string("write: ") + std::strerror(errno);
                tell_frames(camera, bytes, sent);
                line_down(reason);
                return line_outcome();
            }
            ++sent;
        }
        tell_frames(camera, bytes, sent);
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
        if (!line) return line_outcome();
        const std::int32_t result = export_call(camera.module);
        Outcome sent = forward(camera);
        if (!sent) return sent;
        if (result < 0) return refused(Status::failed, "the module refused the command");
        return {};
    }

    // ---- stops ----

    // The movement stop and the lens stop are the same three bytes, and the
    // camera cannot tell them apart: after either, nothing of it runs, and
    // asking for a movement or a lens control again must send its frame.
    void stopped(Camera& camera) {
        camera.move_until.reset();
        camera.lens_until.reset();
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
    Outcome stop_everything(const char* why, bool only_moving) {
        Outcome first;
        for (auto& [address, camera] : cameras) {
            if (only_moving && !may_be_moving(camera.state)) continue;
            Outcome a = send_stop(camera);
            Outcome b = a ? send_lens_stop(camera) : a;
            if (!b && first) first = b;
            if (b) changed(camera, why);
            if (!line) break;  // the rest would fail the same way
        }
        return first;
    }

    // Stops whatever lease has run out, and says so: a client that never
    // sent its stop is worth a line in the log.
    void lapse_leases() {
        const auto now = Clock::now();
        for (auto& entry : cameras) {
            Camera& camera = entry.second;  // a lambda may not capture a binding
            if (camera.move_until && *camera.move_until <= now) {
                camera.move_until.reset();
                lapsed(camera, "movement", [&] { return send_stop(camera); });
            }
            if (camera.lens_until && *camera.lens_until <= now) {
                camera.lens_until.reset();
                lapsed(camera, "lens", [&] { return send_lens_stop(camera); });
            }
        }
    }

    template <typename Stop>
    void lapsed(Camera& camera, const char* what, Stop stop) {
        const int address = camera.state.address;
        if (!line) {
            std::fprintf(stderr, "ptzd: camera %d: %s lease lapsed while the line is down; "
                         "it gets its stop when the line is back\n", address, what);
            return;
        }
        const Outcome o = stop();
        if (o) {
            std::fprintf(stderr, "ptzd: camera %d: %s lease lapsed, stopped\n", address, what);
            changed(camera, "lease lapsed");
        } else {
            std::fprintf(stderr, "ptzd: camera %d: %s lease lapsed, stop failed: %s\n", address,
                         what, o.message.c_str());
        }
    }

    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> next;
        const auto consider = [&](const std::optional<Clock::time_point>& t) {
            if (t && (!next || *t < *next)) next = t;
        };
        for (const auto& [address, camera] : cameras) {
            consider(camera.move_until);
            consider(camera.lens_until);
        }
        if (!line) consider(retry_at);
        return next;
    }

    // ---- the thread ----

    void run() {
        for (;;) {
            wait_for_work();
            lapse_leases();
            retry_line();
            for (;;) {
                Job* job = nullptr;
                {
                    std::lock_guard lock(queue_mutex);
                    if (queue.empty()) {
                        if (stopping) return;
                        break;
                    }
                    job = queue.front();
                    queue.pop_front();
                    job->started = true;
                }
                Outcome result = job->work();
                {
                    std::lock_guard lock(queue_mutex);
                    job->result = std::move(result);
                    job->done = true;
                }
                done.notify_all();
                lapse_leases();
            }
        }
    }

    // Sleeps until a job comes, a lease or the retry is due, or the line
    // hangs up.
    void wait_for_work() {
        pollfd p[2] = {{wake, POLLIN, 0}, {line ? line->fd() : -1, 0, 0}};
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
        if ((p[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            if (read(wake, &count, sizeof count) < 0) return;
        }
        if (line && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            line_down("the port hung up");
        }
    }

    Outcome run_job(std::function<Outcome()> work, Turn turn) {
        Job job{std::move(work), {}, false, false};
        {
            std::lock_guard lock(queue_mutex);
            if (stopping) return refused(Status::stopping, "ptzd is stopping");
            queue.push_back(&job);
        }
        wake_up();
        std::unique_lock lock(queue_mutex);
        if (turn == Turn::prompt &&
            !done.wait_for(lock, longest_wait_for_turn, [&] { return job.started || job.done; })) {
            queue.erase(std::find(queue.begin(), queue.end(), &job));
            return refused(Status::line_down, "line busy: the command did not get its turn within " +
                                                  std::to_string(longest_wait_for_turn.count()) +
                                                  " ms, and is not sent");
        }
        done.wait(lock, [&] { return job.done; });
        return job.result;
    }

    void wake_up() const {
        const std::uint64_t one = 1;
        if (write(wake, &one, sizeof one) < 0) std::perror("ptzd: wake");
    }

    // A command on one camera, on the controller thread.
    template <typename Work>
    Outcome on_camera(int address, Work&& work, Turn turn = Turn::prompt) {
        return run_job(
            [this, address, work = std::forward<Work>(work)]() mutable -> Outcome {
                Camera* camera = find(address);
                if (camera == nullptr) {
                    return refused(Status::no_such_camera, "camera: no camera " +
                                                               std::to_string(address) + " configured");
                }
                return work(*camera);
            },
            turn);
    }

    Outcome check_lease(const Lease& lease) const {
        const auto longest = config.longest_lease.count();
        if (lease.length.count() < 1 || lease.length.count() > longest) {
            return refused(Status::bad_argument, std::string(lease.renewable ? "lease_ms" : "duration_ms") +
                                                     ": must be 1 to " + std::to_string(longest));
        }
        return {};
    }

    // Writes the camera's record, when a state directory is kept. Runs on
    // the caller's thread: the disk never holds up the controller.
    Outcome persist(int address) {
        if (!keeping) return {};
        std::lock_guard keep(store_mutex);
        CameraRecord record;
        {
            std::lock_guard lock(state_mutex);
            const Camera& camera = cameras.at(address);
            if (!camera.writable) {
                return refused(Status::failed, "state: " + store.path_of(address) +
                                                   " is corrupt and left for a person to look at");
            }
            record.speed = camera.state.speed;
            record.presets = camera.presets;
        }
        std::string error;
        if (!store.save(address, record, error)) return refused(Status::failed, "state: " + error);
        return {};
    }

    void shut_down() {
        {
            std::lock_guard lock(queue_mutex);
            if (stopping) {
                // A second call waits for the first one's thread.
            } else {
                stopping = true;
                for (Job* job : queue) {
                    job->result = refused(Status::stopping, "ptzd is stopping");
                    job->done = true;
                }
                queue.clear();
            }
        }
        done.notify_all();
        if (thread.joinable()) {
            wake_up();
            thread.join();
            // One last try for a line that is down: a camera may be moving.
            if (!line) {
                retry_at = Clock::now();
                retry_line();
            }
            stop_everything("shutdown", true);
        }
    }
};

Controller::Controller() : impl_(std::make_unique<Impl>()) {}

Controller::~Controller() { impl_->shut_down(); }

void Controller::shut_down() { impl_->shut_down(); }

std::unique_ptr<Controller> Controller::start(const Config& config, std::string& error) {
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
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    if (!config.state_dir.empty()) {
        if (!d.store.open(config.state_dir, error)) return nullptr;
        d.keeping = true;
    }
    for (const CameraConfig& c : config.cameras) {
        Camera camera;
        camera.config = c;
        if (!d.copies.instance(camera.module, error)) return nullptr;
        if (camera.module.set_address(d.pipe_write, c.address) != 0) {
            error = "the module refused camera " + std::to_string(c.address);
            return nullptr;
        }
        camera.state.address = c.address;
        camera.state.name = c.name;
        if (d.keeping) {
            std::string note;
            const CameraRecord record = d.store.load(c.address, note, camera.writable);
            if (!note.empty()) std::fprintf(stderr, "ptzd: %s\n", note.c_str());
            camera.state.speed = record.speed;
            camera.presets = record.presets;
        }
        camera.module.set_speed(camera.state.speed);
        camera.module_speed = camera.state.speed;
        d.cameras.emplace(c.address, std::move(camera));
    }

    d.line_state.port = config.port.empty() ? "virtual camera" : config.port;
    std::string why;
    if (!d.open_line(why)) {
        std::fprintf(stderr, "ptzd: %s; retrying\n", why.c_str());
        d.line_state.reason = why;
        d.retry_at = Clock::now() + d.retry_delay;
    } else {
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
        if (!d.line) return d.line_outcome();
        // A lease runs from its frame on the line (or from its renewal): it
        // never ends before the time asked for.
        if (c.state.moving == direction && chosen == c.state.speed && c.move_until) {
            c.move_until = Clock::now() + lease.length;  // the same command again: a renewal
            c.renewable_move = lease.renewable;
            return {};
        }
        if (chosen != c.module_speed) {
            if (c.module.set_speed(chosen) != 0) {
                return refused(Status::failed, "the module refused speed " + std::to_string(chosen));
            }
            c.module_speed = chosen;
        }
        const std::int32_t mask = direction_masks[static_cast<int>(direction)];
        Outcome sent = d.call(c, [mask](host::Module& m) { return m.set_move(mask); });
        if (!sent) return sent;
        CameraState s = c.state;
        new_speed = s.speed != chosen;
        s.moving = direction;
        s.speed = chosen;
        s.autoscan = false;
        d.set_state(c, s);
        c.move_until = Clock::now() + lease.length;
        c.renewable_move = lease.renewable;
        d.changed(c, "move");
        return {};
    });
    if (o && new_speed) {
        if (Outcome kept = d.persist(camera); !kept) {
            std::fprintf(stderr, "ptzd: camera %d: speed not kept: %s\n", camera, kept.message.c_str());
        }
    }
    return o;
}

Outcome Controller::stop(int camera) {
    Impl& d = *impl_;
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        Outcome o = d.send_stop(c);
        if (o) d.changed(c, "stop");
        return o;
    }, Turn::whenever);
}

Outcome Controller::lens(int camera, Lens control, Lease lease) {
    Impl& d = *impl_;
    if (Outcome o = d.check_lease(lease); !o) return o;
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        if (!d.line) return d.line_outcome();
        // A lease runs from its frame on the line (or from its renewal): it
        // never ends before the time asked for.
        if (c.state.lens == control && c.lens_until) {
            c.lens_until = Clock::now() + lease.length;
            c.renewable_lens = lease.renewable;
            return {};
        }
        const std::int32_t mask = lens_masks[static_cast<int>(control)];
        Outcome sent = d.call(c, [mask](host::Module& m) { return m.set_control(mask); });
        if (!sent) return sent;
        CameraState s = c.state;
        s.lens = control;
        d.set_state(c, s);
        c.lens_until = Clock::now() + lease.length;
        c.renewable_lens = lease.renewable;
        d.changed(c, "lens");
        return {};
    });
}

Outcome Controller::lens_stop(int camera) {
    Impl& d = *impl_;
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        Outcome o = d.send_lens_stop(c);
        if (o) d.changed(c, "lens stop");
        return o;
    }, Turn::whenever);
}

Outcome Controller::store_preset(int camera, int number, const std::string& name) {
    Impl& d = *impl_;
    if (number < 1 || number > 255) return refused(Status::bad_argument, "preset: must be 1 to 255");
    if (!printable(name, 64)) {
        return refused(Status::bad_argument, "name: must be 1 to 64 printable characters");
    }
    Outcome o = d.on_camera(camera, [&](Camera& c) -> Outcome {
        Outcome sent = d.call(c, [number](host::Module& m) { return m.preset_input(number); });
        if (!sent) return sent;
        std::lock_guard lock(d.state_mutex);
        c.presets[number] = name;
        return {};
    });
    return o ? d.persist(camera) : o;
}

Outcome Controller::go_to_preset(int camera, int number) {
    Impl& d = *impl_;
    if (number < 1 || number > 255) return refused(Status::bad_argument, "preset: must be 1 to 255");
    return d.on_camera(camera, [&](Camera& c) -> Outcome {
        Outcome sent = d.call(c, [number](host::Module& m) { return m.preset_move(number); });
        if (!sent) return sent;
        // The camera leaves a movement for the preset's position, which it
        // stops at by itself: the movement's lease has nothing left to stop.
        c.move_until.reset();
        CameraState s = c.state;
        s.moving.reset();
        s.autoscan = false;
        d.set_state(c, s);
        d.changed(c, "preset");
        return {};
    });
}

Outcome Controller::forget_preset(int camera, int number) {
    Impl& d = *impl_;
    if (number < 1 || number > 255) return refused(Status::bad_argument, "preset: must be 1 to 255");
    Outcome o = d.on_camera(camera, [&](Camera& c) -> Outcome {
        std::lock_guard lock(d.state_mutex);
        c.presets.erase(number);
        return {};
    });
    return o ? d.persist(camera) : o;
}

Outcome Controller::rename_preset(int camera, int number, const std::string& name) {
    Impl& d = *impl_;
    if (number < 1 || number > 255) return refused(Status::bad_argument, "preset: must be 1 to 255");
    if (!printable(name, 64)) {
        return refused(Status::bad_argument, "name: must be 1 to 64 printable characters");
    }
    Outcome o = d.on_camera(camera, [&](Camera& c) -> Outcome {
        std::lock_guard lock(d.state_mutex);
        const auto it = c.presets.find(number);
        if (it == c.presets.end()) {
            return refused(Status::no_such_camera, "preset: camera " + std::to_string(camera) + " has no preset " +
                                                       std::to_string(number) + " stored");
        }
        it->second = name;
        return {};
    }, Turn::whenever);
    return o ? d.persist(camera) : o;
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
        c.move_until.reset();
        CameraState s = c.state;
        s.moving.reset();
        s.autoscan = true;
        d.set_state(c, s);
        d.changed(c, "autoscan");
        return {};
    });
}

Outcome Controller::stop_all() {
    Impl& d = *impl_;
    return d.run_job([&]() -> Outcome {
        Outcome first;
        for (auto& [address, c] : d.cameras) {
            Outcome o = d.send_stop(c);
            if (o) d.changed(c, "stop");
            if (!o && first) first = o;
        }
        return first;
    }, Turn::whenever);
}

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

std::shared_ptr<void> Controller::listen(Listener listener) {
    auto entry = std::make_shared<Listeners::Entry>();
    entry->listener = std::move(listener);
    {
        std::lock_guard lock(impl_->listeners->mutex);
        impl_->listeners->entries.push_back(entry);
    }
    std::weak_ptr<Listeners> registry = impl_->listeners;
    return std::shared_ptr<void>(entry.get(), [registry, entry](void*) {
        if (auto listeners = registry.lock()) {
            std::lock_guard lock(listeners->mutex);
            entry->active = false;
            auto& list = listeners->entries;
            list.erase(std::remove(list.begin(), list.end(), entry), list.end());
        }
    });
}

}  // namespace ptzd
