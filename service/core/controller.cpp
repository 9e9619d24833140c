#include "controller.hpp"

#include <thread>

#include "audit.hpp"
#include "bus.hpp"
#include "events.hpp"
#include "words.hpp"

namespace ptzd {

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

Controller::Controller() : listeners_(std::make_shared<Listeners>()) {}

Controller::~Controller() { shut_down(); }

// Each line stops its own cameras; a line down or blocked costs its own
// wait alone, at the same time as the others'.
void Controller::shut_down() {
    std::vector<std::thread> ending;
    for (auto& bus : buses_) ending.emplace_back([&bus] { bus->shut_down(); });
    for (std::thread& t : ending) t.join();
}

std::unique_ptr<Controller> Controller::start(const Config& config, std::string& error, Guardian* guardian) {
    std::unique_ptr<Controller> controller(new Controller());
    controller->config_ = config;
    for (std::size_t line = 0; line < config.lines.size(); ++line) {
        auto bus = Bus::start(config, static_cast<int>(line), controller->listeners_, guardian, error);
        if (!bus) {
            if (config.lines.size() > 1) error.insert(0, "line " + config.lines[line].name + ": ");
            return nullptr;
        }
        controller->buses_.push_back(std::move(bus));
    }
    return controller;
}

Bus* Controller::bus(CameraId camera) const {
    if (camera.line < 0 || camera.line >= static_cast<int>(buses_.size())) return nullptr;
    return buses_[static_cast<std::size_t>(camera.line)].get();
}

namespace {

Outcome no_line(const Config& config, CameraId camera) {
    return {Status::no_such_camera, "camera: no camera " + config.id_of(camera) + " configured"};
}

}  // namespace

Outcome Controller::move(CameraId camera, Direction direction, std::optional<int> speed, Lease lease,
                         const Operator& who, bool store_speed) {
    Bus* b = bus(camera);
    if (b == nullptr) return no_line(config_, camera);
    // The same movement again from its holder is a renewal: it starts nothing, and says nothing.
    const auto before = b->camera(camera.address);
    const bool renewal = lease.renewal || (before && before->moving == direction && before->controlled_by == who.name &&
                                           (!speed || *speed == before->speed));
    Outcome o = b->move(camera.address, direction, speed, lease, who, store_speed);
    if (!renewal || !o) audit(config_.id_of(camera), std::string("move ") + name_of(direction), who, o);
    return o;
}

Outcome Controller::stop(CameraId camera, const Operator& who) {
    Bus* b = bus(camera);
    return audited(camera, "stop", who, b ? b->stop(camera.address, who) : no_line(config_, camera));
}

Outcome Controller::lens(CameraId camera, Lens control, Lease lease, const Operator& who) {
    Bus* b = bus(camera);
    if (b == nullptr) return no_line(config_, camera);
    const auto before = b->camera(camera.address);
    const bool renewal = lease.renewal || (before && before->lens == control && before->controlled_by == who.name);
    Outcome o = b->lens(camera.address, control, lease, who);
    if (!renewal || !o) audit(config_.id_of(camera), name_of(control), who, o);
    return o;
}

Outcome Controller::lens_stop(CameraId camera, const Operator& who) {
    Bus* b = bus(camera);
    return audited(camera, "lens stop", who, b ? b->lens_stop(camera.address, who) : no_line(config_, camera));
}

Outcome Controller::store_preset(CameraId camera, int number, const std::string& name, const Operator& who) {
    Bus* b = bus(camera);
    return audited(camera, "store preset " + std::to_string(number), who,
                   b ? b->store_preset(camera.address, number, name, who) : no_line(config_, camera));
}

Outcome Controller::go_to_preset(CameraId camera, int number, const Operator& who,
                                 std::chrono::steady_clock::duration busy) {
    Bus* b = bus(camera);
    return audited(camera, "recall preset " + std::to_string(number), who,
                   b ? b->go_to_preset(camera.address, number, who, busy) : no_line(config_, camera));
}

Outcome Controller::forget_preset(CameraId camera, int number, const Operator& who) {
    Bus* b = bus(camera);
    return audited(camera, "forget preset " + std::to_string(number), who,
                   b ? b->forget_preset(camera.address, number, who) : no_line(config_, camera));
}

Outcome Controller::rename_preset(CameraId camera, int number, const std::string& name, const Operator& who) {
    Bus* b = bus(camera);
    return audited(camera, "rename preset " + std::to_string(number), who,
                   b ? b->rename_preset(camera.address, number, name) : no_line(config_, camera));
}

Outcome Controller::menu(CameraId camera, bool on, const Operator& who) {
    Bus* b = bus(camera);
    return audited(camera, on ? "menu on" : "menu off", who, b ? b->menu(camera.address, on, who) : no_line(config_, camera));
}

Outcome Controller::autoscan(CameraId camera, const Operator& who) {
    Bus* b = bus(camera);
    return audited(camera, "auto scan", who, b ? b->autoscan(camera.address, who) : no_line(config_, camera));
}

// A lock taken or released is a control event, and says so itself (bus.cpp);
// a refused one is told here.
Outcome Controller::lock(CameraId camera, std::chrono::milliseconds length, const Operator& who) {
    Bus* b = bus(camera);
    Outcome o = b ? b->lock(camera.address, length, who) : no_line(config_, camera);
    if (!o) audit(config_.id_of(camera), "lock", who, o);
    return o;
}

Outcome Controller::unlock(CameraId camera, const Operator& who) {
    Bus* b = bus(camera);
    Outcome o = b ? b->unlock(camera.address, who) : no_line(config_, camera);
    if (!o) audit(config_.id_of(camera), "lock release", who, o);
    return o;
}

Outcome Controller::authorize(CameraId camera, const Operator& who, bool take_control) {
    Bus* b = bus(camera);
    return b ? b->authorize(camera.address, who, take_control) : no_line(config_, camera);
}

void Controller::let_go(CameraId camera, const Operator& who) {
    if (Bus* b = bus(camera)) b->let_go(camera.address, who);
}

Outcome Controller::audited(CameraId camera, const std::string& what, const Operator& who, Outcome outcome) const {
    audit(config_.id_of(camera), what, who, outcome);
    return outcome;
}

// Every line at once: a line that is slow to take its stops never holds
// up another's. The first failure is the answer.
template <typename Each>
Outcome every_line(const std::vector<std::unique_ptr<Bus>>& buses, Each each) {
    std::vector<Outcome> outcomes(buses.size());
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < buses.size(); ++i) others.emplace_back([&, i] { outcomes[i] = each(*buses[i]); });
    if (!buses.empty()) outcomes[0] = each(*buses[0]);
    for (std::thread& t : others) t.join();
    for (const Outcome& o : outcomes) {
        if (!o) return o;
    }
    return {};
}

Outcome Controller::stop_all(const Operator& who) {
    Outcome o = every_line(buses_, [&who](Bus& b) { return b.stop_all(who); });
    audit("", "stop all", who, o);
    return o;
}

bool Controller::same_line(const Config& next) const {
    if (next.lines.size() != buses_.size()) return false;
    for (std::size_t i = 0; i < buses_.size(); ++i) {
        if (!buses_[i]->same_line(next, static_cast<int>(i))) return false;
    }
    return true;
}

Outcome Controller::reconfigure(const Config& next) {
    if (!same_line(next)) return {Status::bad_argument, "other lines: ptzd starts them afresh"};
    for (auto& b : buses_) {
        if (Outcome o = b->reconfigure(next); !o) return o;
    }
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

LineState Controller::line() const { return buses_.front()->line(); }

std::vector<LineState> Controller::lines() const {
    std::vector<LineState> all;
    for (const auto& b : buses_) all.push_back(b->line());
    return all;
}

const Config& Controller::config() const { return config_; }

ModuleInfo Controller::module_info() const { return buses_.front()->module_info(); }

std::shared_ptr<void> Controller::listen(Listener listener) { return Listeners::add(listeners_, std::move(listener)); }

}  // namespace ptzd
