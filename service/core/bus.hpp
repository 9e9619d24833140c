// A bus: one serial line and its cameras, with a controller thread of its
// own. It alone calls its cameras' module instances and writes its line, so
// a slow or pulled line never holds up another line's stops.
//
// Threads: the commands (move ... resume) and the readers (cameras ...
// module_info) may be called from any thread. A command is queued for the
// bus's thread (turns.hpp) and returns at once; its completion hears the
// outcome on that thread. reconfigure() and suspend() wait for theirs.
// Everything under "the thread's own" below is touched by that thread
// alone once it runs (and before, by start()). What the readers see is
// guarded by state_mutex.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asked.hpp"
#include "config.hpp"
#include "control.hpp"
#include "families.hpp"
#include "keeper.hpp"
#include "leases.hpp"
#include "line.hpp"
#include "module_copies.hpp"
#include "line_port.hpp"
#include "outcome.hpp"
#include "state.hpp"
#include "store.hpp"
#include "turns.hpp"

namespace ptzd {

class Guardian;
class Listeners;

class Bus {
public:
    using Clock = std::chrono::steady_clock;

    // Loads one module instance per camera of line `line` of config, opens
    // its port and sends every camera its stops. Null with a reason when
    // the module cannot be loaded, a camera is refused, or another program
    // owns the port; a port that cannot be opened is retried.
    static std::unique_ptr<Bus> start(const Config& config, int line, std::shared_ptr<Listeners> listeners,
                                      Guardian* guardian, std::string& error);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // As Controller's, for a camera of this line.
    void shut_down();
    using Done = Completion;
    void move(int camera, Direction direction, std::optional<int> speed, Lease lease, const Operator& who,
              bool store_speed, Done done);
    void stop(int camera, const Operator& who, Done done);
    void lens(int camera, Lens control, Lease lease, const Operator& who, Done done);
    void lens_stop(int camera, const Operator& who, Done done);
    // A movement and a lens control as one command (either may be left
    // out): the movement's frames go first, and the lens is not sent when
    // the movement is refused. moved and lensed (either may be null) hear
    // each part's outcome, the lens's none when it was not tried; then
    // done hears the command's.
    void move_and_lens(int camera, const Drive& drive, Lease lease, const Operator& who, Done moved, Done lensed,
                       Done done);
    void store_preset(int camera, int number, const std::string& name, const Operator& who, Done done);
    void go_to_preset(int camera, int number, const Operator& who, Clock::duration busy, Done done);
    void forget_preset(int camera, int number, const Operator& who, Done done);
    void authorize(int camera, const Operator& who, bool take_control, Done done);
    void let_go(int camera, const Operator& who, Done done);
    void rename_preset(int camera, int number, const std::string& name, Done done);
    void menu(int camera, bool on, const Operator& who, Done done);
    void autoscan(int camera, const Operator& who, Done done);
    void lock(int camera, std::chrono::milliseconds length, const Operator& who, Done done);
    void unlock(int camera, const Operator& who, Done done);
    void stop_all(const Operator& who, Done done);
    bool same_line(const Config& next, int line) const;
    Outcome reconfigure(const Config& next);
    Outcome suspend();
    void resume();

    std::vector<CameraState> cameras() const;
    std::optional<CameraState> camera(int address) const;
    std::vector<Preset> presets(int camera) const;
    LineState line() const;
    ModuleInfo module_info() const { return module_info_; }
    const host::Family& family() const { return *family_; }  // its module's protocol

private:
    struct Camera {
        CameraConfig config;
        host::Module module;
        CameraState state;                    // guarded by state_mutex_
        std::map<int, std::string> presets;   // likewise
        bool writable = true;                 // the state file may be written
        int module_speed = 50;                // what the instance holds: the running move's speed
        // A held control another operator stopped: the holder's renewals
        // of it still on their way must not start the camera again.
        struct Halt {
            std::string holder;
            std::string by;
        };
        std::optional<Halt> halted;
        // Who stopped their own movement (lens control), by Held: their
        // renewals of it still on their way must not start it again.
        std::array<std::string, 2> own_stop;
        std::vector<std::uint8_t> stops;      // its two stops as the module writes them
    };

    Outcome stop_by(Camera& camera, const Operator& who, bool lens_stop);
    // The work of a move and of a lens control, in the camera's turn.
    Outcome start_move(Camera& c, Direction direction, std::optional<int> speed, Lease lease, const Operator& who,
                       bool store_speed);
    Outcome start_lens(Camera& c, Lens control, Lease lease, const Operator& who);
    Outcome halted(Camera& camera, const Operator& who, const Lease& lease);
    bool replaced_by_own_stop(Camera& camera, const Operator& who, const Lease& lease, Held what);
    void hold_back_renewals(Camera& camera, const Operator& who, bool movement, bool lens);

    Bus() = default;

    // On the thread: the line.
    std::string logged_name() const;
    void line_up(bool up, const std::string& reason);
    void line_lost(const std::string& reason);
    void line_back();
    void retry_line();
    Outcome line_outcome() const;
    Outcome forward(const Camera& camera, Clock::time_point deadline);
    void tell_frames(const Camera& camera, const std::vector<std::uint8_t>& bytes, std::size_t sent) const;
    // One export call and its frames: refused at once while the line is
    // down, the module's -1 reported as a failure.
    // moves: the call may start the camera, so the guardian must run and
    // know of it before its frame goes out.
    template <typename Call>
    Outcome call(Camera& camera, Call&& export_call, bool moves = true) {
        if (!port_->up()) return line_outcome();
        if (Outcome ready = ready_to_send(camera, moves); !ready) return ready;
        const std::int32_t result = export_call(camera.module);
        Outcome sent = forward(camera, exit_deadline_.value_or(Clock::now() + longest_write));
        if (!sent) return sent;
        if (result < 0) return {Status::failed, "the module refused the command"};
        return {};
    }

    // On the thread: stops and leases.
    void stopped(Camera& camera, std::optional<Held> what);
    Outcome send_stop(Camera& camera);
    Outcome send_lens_stop(Camera& camera);
    std::vector<int> stop_everything(const char* why, bool only_moving);
    Outcome stop_all_now(const std::string& why);
    void lapse_leases();
    void lapsed(Camera& camera, const char* what, bool movement);
    std::optional<Clock::time_point> next_deadline() const;

    // On the thread: the guardian's watch (guardian.hpp).
    Outcome ready_to_send(Camera& camera, bool moves);
    void guard_moves(const Camera* starting = nullptr);
    void beat();
    bool after_guardian();

    // On the thread: control between operators (control.hpp).
    void show_control(CameraState& s) const;
    Outcome controlled(Camera& camera, const Control::Verdict& verdict, const Operator& who, const char* why);
    static std::string stopped_by(const char* what, const Operator& who);
    Outcome claim(Camera& camera, const Operator& who, Clock::duration busy);
    Outcome check(Camera& camera, const Operator& who);
    void end_control();

    // The thread itself.
    void run();
    void wait_for_work();
    // A command on one camera, on the thread; done hears its outcome there.
    template <typename Work>
    void on_camera(int address, Work&& work, Done done, Turn turn = Turn::prompt, Aim aim = Aim::other,
                   const Operator& who = {}) {
        Job job;
        job.work = [this, address, work = std::forward<Work>(work)]() mutable -> Outcome {
            Camera* camera = find(address);
            if (camera == nullptr) {
                return {Status::no_such_camera,
                        "camera: no camera " + config_.id_of({line_index_, address}) + " configured"};
            }
            return work(*camera);
        };
        job.done = std::move(done);
        job.turn = turn;
        job.camera = address;
        job.aim = aim;
        job.by = who.name;
        job.arrived = Asked::at();
        turns_.submit(std::move(job));
    }
    // After a command's turn: its change of the presets written (off the
    // thread), then told and answered on it.
    void keep_presets(int camera, std::function<void(Keeper::Presets&)> change, std::optional<PresetChanged> told,
                      Done done);
    Outcome check_lease(const Lease& lease) const;

    Camera* find(int address);
    void set_state(Camera& camera, const CameraState& state);
    void changed(const Camera& camera, const char* why) const;
    std::optional<Keeper::Current> current(int address) const;
    void adopt(int address, Keeper::Presets presets);
    bool add_camera(const CameraConfig& c, std::string& error);
    bool load_module(const LineConfig& line, std::string& error);  // start()'s steps
    bool open_wakeups(std::string& error);
    void tell_guardian();
    Outcome reconfigure_now(const Config& next);

    // How long a frame may wait for room on a line that takes nothing,
    // before the line counts as down.
    static constexpr auto longest_write = std::chrono::milliseconds(500);

    // Set by start(), then read alone.
    int line_index_ = 0;
    ModuleInfo module_info_;
    const host::Family* family_ = nullptr;  // the row of the module's protocol
    host::LineSettings settings_{};
    std::shared_ptr<Listeners> listeners_;
    Guardian* guardian_ = nullptr;  // told of the cameras' stops, if any
    bool keeping_ = false;          // a state directory is configured

    // The thread's own (after start()).
    Config config_;
    host::ModuleCopies copies_;
    std::map<int, Camera> cameras_;  // the map itself changes on the thread alone
    Store store_;
    std::unique_ptr<Keeper> keeper_;  // any thread: it locks what it shares
    // The module writes into this pipe; the thread forwards each byte to
    // the line. So the thread alone touches the line, sees every frame, and
    // a line that comes and goes never needs the instances bound again.
    int pipe_read_ = -1;
    int pipe_write_ = -1;
    // The next deadline as an absolute time on the monotonic clock (the
    // steady clock's): a process stopped and continued finds it passed and
    // acts at once, where a relative wait would start again with what was
    // left of it.
    int timer_ = -1;
    std::unique_ptr<LinePort> port_;
    // At exit: when the stops stop waiting for a line that takes nothing.
    std::optional<Clock::time_point> exit_deadline_;
    Leases leases_;
    Control control_;
    std::vector<std::uint8_t> guarded_;  // the stops the guardian holds ready for a hang
    std::set<int> guarded_cameras_;      // the cameras they are for
    Clock::time_point next_beat_{};      // the next sign of life, while guarded_ holds any

    // Shared.
    mutable std::mutex state_mutex_;  // guards line_state_ and each camera's state and presets
    LineState line_state_;
    Turns turns_;  // locks inside
    std::thread thread_;
};

}  // namespace ptzd
