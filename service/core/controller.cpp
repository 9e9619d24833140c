/*
 * Sends each command for a camera to the Bus of its line, picked by the line index in the
 * CameraId, and logs the outcome where the command calls for it. Commands are asynchronous at
 * heart: the done passed in is wrapped for the log, handed to the Bus and called once the outcome
 * is known. The waiting overloads start that same form and block until done has been called.
 * Commands for the whole controller go to every line and come back as one answer. All of them rest
 * on buses_ and config_, which start fills in the same order of lines.
 */
#include "controller.hpp"

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "audit.hpp"
#include "bus.hpp"
#include "events.hpp"

namespace ptzd {

// The list of listeners exists before any line does, since start hands the same one to each Bus;
// one listen therefore covers all lines.
Controller::Controller() : listeners_(std::make_shared<Listeners>()) {}

Controller::~Controller() { shut_down(); }

// Each line stops its own cameras; a line down or blocked costs its own
// wait alone, at the same time as the others'.
void Controller::shut_down() {
    std::vector<std::thread> ending;
    for (auto& bus : buses_) ending.emplace_back([&bus] { bus->shut_down(); });
    for (std::thread& t : ending) t.join();
}

// Returns null on failure. The half-built controller then goes out of scope, and its destructor
// shuts down the lines already started: if the second of three fails, the first is shut down and
// the third never tried.
std::unique_ptr<Controller> Controller::start(const Config& config, std::string& error, Guardian* guardian) {
    std::unique_ptr<Controller> controller(new Controller());
    controller->config_ = config;
    for (std::size_t line = 0; line < config.lines.size(); ++line) {
        auto bus = Bus::start(config, static_cast<int>(line), controller->listeners_, guardian, error);
        if (!bus) {
            if (config.lines.size() > 1) error.insert(0, "line " + config.lines[line].name + ": ");
            return nullptr;
        }
        // Pushed in the order of config.lines, so that a line's index is also its place in buses_,
        // which bus() relies on.
        controller->buses_.push_back(std::move(bus));
    }
    return controller;
}

// Null for a line outside the configuration: with two lines, 0 and 1 give a Bus, -1 and 2 null.
// The Bus stays the controller's own, and callers must test for null before use.
Bus* Controller::bus(CameraId camera) const {
    if (camera.line < 0 || camera.line >= static_cast<int>(buses_.size())) return nullptr;
    return buses_[static_cast<std::size_t>(camera.line)].get();
}

namespace {

Outcome no_line(const Config& config, CameraId camera) {
    return {Status::no_such_camera, "camera: no camera " + config.id_of(camera) + " configured"};
}

// The same movement (lens control) again from its holder is a renewal: it
// starts nothing, and says nothing.
bool renews_move(const std::optional<CameraState>& before, Direction direction, std::optional<int> speed,
                 const Lease& lease, const Operator& who) {
    // With no state known, only the lease can say so. Otherwise direction, holder and speed must
    // all match: for a camera moving at speed 5 under alice, her same direction with speed 5 or
    // none is a renewal, with 6 a new move that gets logged.
    return lease.renewal || (before && before->moving == direction && before->controlled_by == who.name &&
                             (!speed || *speed == before->speed));
}

bool renews_lens(const std::optional<CameraState>& before, Lens control, const Lease& lease, const Operator& who) {
    return lease.renewal || (before && before->lens == control && before->controlled_by == who.name);
}

}  // namespace

// The waiting form of a command: its asynchronous form, and a wait for
// its outcome on the caller's thread.
template <typename Start>
Outcome waited(Start start) {
    struct Waiting {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Outcome> outcome;
    };
    // The state is shared, since the waiter can wake and return while the callback is still
    // letting go of the mutex; on the waiter's stack it could be gone by then.
    auto waiting = std::make_shared<Waiting>();
    start([waiting](const Outcome& o) {
        std::lock_guard lock(waiting->mutex);
        waiting->outcome = o;
        waiting->done.notify_all();
    });
    std::unique_lock lock(waiting->mutex);
    // The test of outcome covers a start that answers before the wait begins, and spurious
    // wake-ups. If done is never called this waits for ever, so a waiting form must not run on the
    // thread that has to deliver the outcome.
    waiting->done.wait(lock, [&] { return waiting->outcome.has_value(); });
    return *waiting->outcome;
}

// Wraps done so that the outcome is logged before the caller hears of it. With skip set a success
// goes unlogged, a failure never does. Id, text and operator are copied, because the wrapper can
// outlive this call; an address of 0 leaves the id empty, as for a command to all cameras.
Controller::Done Controller::audited(CameraId camera, std::string what, const Operator& who, Done done,
                                     bool skip) const {
    return [id = camera.address == 0 ? std::string() : config_.id_of(camera), what = std::move(what), who, skip,
            done = std::move(done)](Outcome o) {
        if (!skip || !o) audit(id, what, who, o);
        done(std::move(o));
    };
}

void Controller::move(CameraId camera, Direction direction, std::optional<int> speed, Lease lease, const Operator& who,
                      Done done) {
    move(camera, direction, speed, lease, who, true, std::move(done));
}

void Controller::move(CameraId camera, Direction direction, std::optional<int> speed, Lease lease, const Operator& who,
                      bool store_speed, Done done) {
    Bus* b = bus(camera);
    if (!b) return done(no_line(config_, camera));
    // Looked up before the move is sent, since the move itself can change the state it is compared
    // with.
    const bool renewal = renews_move(b->camera(camera.address), direction, speed, lease, who);
    b->move(camera.address, direction, speed, lease, who, store_speed,
            audited(camera, std::string("move ") + name_of(direction), who, std::move(done), renewal));
}

void Controller::stop(CameraId camera, const Operator& who, Done done) {
    Bus* b = bus(camera);
    // Wrapped before the test for a line, so a stop for an unknown line is logged too; move and
    // lens answer that case without a log entry.
    done = audited(camera, "stop", who, std::move(done));
    if (!b) return done(no_line(config_, camera));
    b->stop(camera.address, who, std::move(done));
}

void Controller::lens(CameraId camera, Lens control, Lease lease, const Operator& who, Done done) {
    Bus* b = bus(camera);
    if (!b) return done(no_line(config_, camera));
    const bool renewal = renews_lens(b->camera(camera.address), control, lease, who);
    b->lens(camera.address, control, lease, who, audited(camera, name_of(control), who, std::move(done), renewal));
}

void Controller::lens_stop(CameraId camera, const Operator& who, Done done) {
    Bus* b = bus(camera);
    done = audited(camera, "lens stop", who, std::move(done));
    if (!b) return done(no_line(config_, camera));
    b->lens_stop(camera.address, who, std::move(done));
}

// Each step once the one before went well, from the completion of that
// one (on its line's thread), as a face would send them one after another.
void Controller::drive(CameraId camera, const Drive& drive, Lease lease, const Operator& who, Done done) {
    // The steps are built last one first, as each needs the next as its completion. They copy
    // their arguments because they may run after drive has returned, and they use this, so the
    // controller must outlive them.
    Done start = [this, camera, drive, lease, who, done = std::move(done)](const Outcome& stopped) {
        // A failed stop of either kind ends up here and goes straight to done, so nothing is set
        // moving after it. A drive with only stops ends here as well.
        if (!stopped || (!drive.direction && !drive.lens)) return done(stopped);
        move_and_lens(camera, drive, lease, who, done);
    };
    Done then_lens_stop = [this, camera, drive, who, start = std::move(start)](const Outcome& stopped) {
        if (!stopped || !drive.lens_stop) return start(stopped);
        lens_stop(camera, who, start);
    };
    if (drive.stop) return stop(camera, who, std::move(then_lens_stop));
    // No stop asked for: the chain begins with a success, on the caller's thread. A drive with
    // just a direction passes through both steps to move_and_lens at once.
    then_lens_stop({});
}

void Controller::move_and_lens(CameraId camera, const Drive& drive, Lease lease, const Operator& who, Done done) {
    Bus* b = bus(camera);
    if (!b) return done(no_line(config_, camera));
    const auto before = b->camera(camera.address);
    // Each part is logged with its own outcome, which then goes no further; the caller's done goes
    // to the Bus unwrapped. A part that was not asked for leaves its Done empty.
    const auto ignore = [](const Outcome&) {};
    Done moved, lensed;
    if (drive.direction) {
        moved = audited(camera, std::string("move ") + name_of(*drive.direction), who, ignore,
                        renews_move(before, *drive.direction, drive.speed, lease, who));
    }
    if (drive.lens) lensed = audited(camera, name_of(*drive.lens), who, ignore, renews_lens(before, *drive.lens, lease, who));
    b->move_and_lens(camera.address, drive, lease, who, std::move(moved), std::move(lensed), std::move(done));
}

void Controller::store_preset(CameraId camera, int number, const std::string& name, const Operator& who, Done done) {
    Bus* b = bus(camera);
    done = audited(camera, "store preset " + std::to_string(number), who, std::move(done));
    if (!b) return done(no_line(config_, camera));
    b->store_preset(camera.address, number, name, who, std::move(done));
}

void Controller::go_to_preset(CameraId camera, int number, const Operator& who, Done done,
                              std::chrono::steady_clock::duration busy) {
    Bus* b = bus(camera);
    done = audited(camera, "recall preset " + std::to_string(number), who, std::move(done));
    if (!b) return done(no_line(config_, camera));
    b->go_to_preset(camera.address, number, who, busy, std::move(done));
}

void Controller::forget_preset(CameraId camera, int number, const Operator& who, Done done) {
    Bus* b = bus(camera);
    done = audited(camera, "forget preset " + std::to_string(number), who, std::move(done));
    if (!b) return done(no_line(config_, camera));
    b->forget_preset(camera.address, number, who, std::move(done));
}

void Controller::rename_preset(CameraId camera, int number, const std::string& name, const Operator& who, Done done) {
    Bus* b = bus(camera);
    done = audited(camera, "rename preset " + std::to_string(number), who, std::move(done));
    if (!b) return done(no_line(config_, camera));
    // who is used for the log alone: the Bus is not told who renames.
    b->rename_preset(camera.address, number, name, std::move(done));
}

void Controller::menu(CameraId camera, bool on, const Operator& who, Done done) {
    Bus* b = bus(camera);
    done = audited(camera, on ? "menu on" : "menu off", who, std::move(done));
    if (!b) return done(no_line(config_, camera));
    b->menu(camera.address, on, who, std::move(done));
}

void Controller::autoscan(CameraId camera, const Operator& who, Done done) {
    Bus* b = bus(camera);
    done = audited(camera, "auto scan", who, std::move(done));
    if (!b) return done(no_line(config_, camera));
    b->autoscan(camera.address, who, std::move(done));
}

// A lock taken or released is a control event, and says so itself (bus.cpp);
// a refused one is told here.
void Controller::lock(CameraId camera, std::chrono::milliseconds length, const Operator& who, Done done) {
    Bus* b = bus(camera);
    // The id is fixed now, not in the completion, which may run after config_ has been replaced.
    done = [id = config_.id_of(camera), who, done = std::move(done)](Outcome o) {
        if (!o) audit(id, "lock", who, o);
        done(std::move(o));
    };
    if (!b) return done(no_line(config_, camera));
    b->lock(camera.address, length, who, std::move(done));
}

void Controller::unlock(CameraId camera, const Operator& who, Done done) {
    Bus* b = bus(camera);
    done = [id = config_.id_of(camera), who, done = std::move(done)](Outcome o) {
        if (!o) audit(id, "lock release", who, o);
        done(std::move(o));
    };
    if (!b) return done(no_line(config_, camera));
    b->unlock(camera.address, who, std::move(done));
}

// Every line at once, each in its own thread: a line that is slow to take
// its stops never holds up another's. The first failure is the answer,
// once the last line has answered.
void Controller::stop_all(const Operator& who, Done done) {
    done = audited({}, "stop all", who, std::move(done));
    // With no line no callback would ever run, so done is answered here.
    if (buses_.empty()) return done({});
    struct Count {
        std::mutex mutex;
        std::size_t left = 0;
        Outcome first;
        Done done;
    };
    auto count = std::make_shared<Count>();
    // Set in full before the first line is asked, as a line may answer before the next one is
    // asked; counted up along the way, it could reach zero early.
    count->left = buses_.size();
    count->done = std::move(done);
    for (auto& b : buses_) {
        b->stop_all(who, [count](Outcome o) {
            std::unique_lock lock(count->mutex);
            if (!o && count->first) count->first = std::move(o);
            if (--count->left > 0) return;
            // The last answer, 3 to 2 to 1 to 0 for three lines, calls done. The mutex is let go
            // first so that done does not run under it; first no longer changes, as no answer is
            // left to come.
            lock.unlock();
            count->done(count->first);
        });
    }
}

Outcome Controller::move(CameraId camera, Direction direction, std::optional<int> speed, Lease lease,
                         const Operator& who, bool store_speed) {
    // The Done at the end selects the asynchronous overload; without it this would call itself.
    // The lambda can capture by reference because waited runs it before returning.
    return waited([&](Done done) { move(camera, direction, speed, lease, who, store_speed, std::move(done)); });
}

Outcome Controller::stop(CameraId camera, const Operator& who) {
    return waited([&](Done done) { stop(camera, who, std::move(done)); });
}

Outcome Controller::lens(CameraId camera, Lens control, Lease lease, const Operator& who) {
    return waited([&](Done done) { lens(camera, control, lease, who, std::move(done)); });
}

Outcome Controller::lens_stop(CameraId camera, const Operator& who) {
    return waited([&](Done done) { lens_stop(camera, who, std::move(done)); });
}

Outcome Controller::store_preset(CameraId camera, int number, const std::string& name, const Operator& who) {
    return waited([&](Done done) { store_preset(camera, number, name, who, std::move(done)); });
}

Outcome Controller::go_to_preset(CameraId camera, int number, const Operator& who,
                                 std::chrono::steady_clock::duration busy) {
    return waited([&](Done done) { go_to_preset(camera, number, who, std::move(done), busy); });
}

Outcome Controller::forget_preset(CameraId camera, int number, const Operator& who) {
    return waited([&](Done done) { forget_preset(camera, number, who, std::move(done)); });
}

Outcome Controller::rename_preset(CameraId camera, int number, const std::string& name, const Operator& who) {
    return waited([&](Done done) { rename_preset(camera, number, name, who, std::move(done)); });
}

Outcome Controller::menu(CameraId camera, bool on, const Operator& who) {
    return waited([&](Done done) { menu(camera, on, who, std::move(done)); });
}

Outcome Controller::autoscan(CameraId camera, const Operator& who) {
    return waited([&](Done done) { autoscan(camera, who, std::move(done)); });
}

Outcome Controller::lock(CameraId camera, std::chrono::milliseconds length, const Operator& who) {
    return waited([&](Done done) { lock(camera, length, who, std::move(done)); });
}

Outcome Controller::unlock(CameraId camera, const Operator& who) {
    return waited([&](Done done) { unlock(camera, who, std::move(done)); });
}

Outcome Controller::stop_all(const Operator& who) {
    return waited([&](Done done) { stop_all(who, std::move(done)); });
}

Outcome Controller::authorize(CameraId camera, const Operator& who, bool take_control) {
    return waited([&](Done done) { authorize(camera, who, take_control, std::move(done)); });
}

void Controller::let_go(CameraId camera, const Operator& who) {
    waited([&](Done done) { let_go(camera, who, std::move(done)); });
}

void Controller::authorize(CameraId camera, const Operator& who, bool take_control, Done done) {
    Bus* b = bus(camera);
    if (!b) return done(no_line(config_, camera));
    b->authorize(camera.address, who, take_control, std::move(done));
}

void Controller::let_go(CameraId camera, const Operator& who, Done done) {
    Bus* b = bus(camera);
    // An unknown line holds nothing to let go, so that counts as success.
    if (!b) return done({});
    b->let_go(camera.address, who, std::move(done));
}

// As stop_all, for commands that wait on each line: each line on a thread
// of its own for the wait.
template <typename Each>
Outcome every_line(const std::vector<std::unique_ptr<Bus>>& buses, Each each) {
    // Sized up front: each thread writes its own element, so no lock is needed, and they are read
    // only after the joins.
    std::vector<Outcome> outcomes(buses.size());
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < buses.size(); ++i) others.emplace_back([&, i] { outcomes[i] = each(*buses[i]); });
    if (!buses.empty()) outcomes[0] = each(*buses[0]);
    for (std::thread& t : others) t.join();
    // The lowest line that failed gives the answer, whichever failed first; all lines have been
    // called by then.
    for (const Outcome& o : outcomes) {
        if (!o) return o;
    }
    return {};
}

bool Controller::same_line(const Config& next) const {
    if (next.lines.size() != buses_.size()) return false;
    for (std::size_t i = 0; i < buses_.size(); ++i) {
        if (!buses_[i]->same_line(next, static_cast<int>(i))) return false;
    }
    return true;
}

Outcome Controller::reconfigure(const Config& next) {
    // Checked for all lines first, so a configuration with other lines reaches no Bus.
    if (!same_line(next)) return {Status::bad_argument, "other lines: ptzd starts them afresh"};
    for (auto& b : buses_) {
        if (Outcome o = b->reconfigure(next); !o) return o;
    }
    // Replaced last, once every line has taken next; until then ids and config() come from the old
    // one.
    config_ = next;
    return {};
}

Outcome Controller::suspend() {
    return every_line(buses_, [](Bus& b) { return b.suspend(); });
}

void Controller::resume() {
    for (auto& b : buses_) b->resume();
}

std::vector<CameraState> Controller::cameras() const {
    std::vector<CameraState> all;
    for (const auto& b : buses_) {
        for (CameraState& c : b->cameras()) all.push_back(std::move(c));
    }
    return all;
}

std::optional<CameraState> Controller::camera(CameraId id) const {
    Bus* b = bus(id);
    return b ? b->camera(id.address) : std::nullopt;
}

std::vector<Preset> Controller::presets(CameraId camera) const {
    Bus* b = bus(camera);
    return b ? b->presets(camera.address) : std::vector<Preset>{};
}

// The first line alone; lines() gives them all. Needs at least one line, as front() on an empty
// vector is undefined.
LineState Controller::line() const { return buses_.front()->line(); }

std::vector<LineState> Controller::lines() const {
    std::vector<LineState> all;
    for (const auto& b : buses_) all.push_back(b->line());
    return all;
}

const Config& Controller::config() const { return config_; }

ModuleInfo Controller::module_info() const { return buses_.front()->module_info(); }

const host::Family* Controller::family(CameraId camera) const {
    Bus* b = bus(camera);
    return b ? &b->family() : nullptr;
}

std::shared_ptr<void> Controller::listen(Listener listener) { return Listeners::add(listeners_, std::move(listener)); }

}  // namespace ptzd
