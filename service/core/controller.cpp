#include "controller.hpp"

#include <initializer_list>
#include <string_view>
#include <thread>
#include <utility>

#include "bus.hpp"
#include "events.hpp"
#include "words.hpp"

namespace ptzd {

namespace {

// The word tables (words.hpp) are indexed by these enums: a word for every
// value, each at its value's place.
template <typename Enum, std::size_t N>
constexpr bool indexed_by(const host::Word (&words)[N], std::initializer_list<std::pair<Enum, std::string_view>> order) {
    std::size_t i = 0;
    for (const auto& [value, name] : order) {
        if (static_cast<std::size_t>(value) != i || i >= N || name != words[i].name) return false;
        ++i;
    }
    return i == N;
}
static_assert(indexed_by<Direction>(host::direction_words,
                                    {{Direction::up, "up"}, {Direction::down, "down"}, {Direction::left, "left"},
                                     {Direction::right, "right"}, {Direction::up_left, "up-left"},
                                     {Direction::up_right, "up-right"}, {Direction::down_left, "down-left"},
                                     {Direction::down_right, "down-right"}}),
              "host::direction_words is in the order of Direction");
static_assert(indexed_by<Lens>(host::lens_words,
                               {{Lens::zoom_in, "zoom-in"}, {Lens::zoom_out, "zoom-out"}, {Lens::focus_near, "focus-near"},
                                {Lens::focus_far, "focus-far"}, {Lens::iris_open, "iris-open"},
                                {Lens::iris_close, "iris-close"}}),
              "host::lens_words is in the order of Lens");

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
                         const Operator& who) {
    Bus* b = bus(camera);
    return b ? b->move(camera.address, direction, speed, lease, who) : no_line(config_, camera);
}

Outcome Controller::stop(CameraId camera, const Operator& who) {
    Bus* b = bus(camera);
    return b ? b->stop(camera.address, who) : no_line(config_, camera);
}

Outcome Controller::lens(CameraId camera, Lens control, Lease lease, const Operator& who) {
    Bus* b = bus(camera);
    return b ? b->lens(camera.address, control, lease, who) : no_line(config_, camera);
}

Outcome Controller::lens_stop(CameraId camera, const Operator& who) {
    Bus* b = bus(camera);
    return b ? b->lens_stop(camera.address, who) : no_line(config_, camera);
}

Outcome Controller::store_preset(CameraId camera, int number, const std::string& name) {
    Bus* b = bus(camera);
    return b ? b->store_preset(camera.address, number, name) : no_line(config_, camera);
}

Outcome Controller::go_to_preset(CameraId camera, int number, const Operator& who) {
    Bus* b = bus(camera);
    return b ? b->go_to_preset(camera.address, number, who) : no_line(config_, camera);
}

Outcome Controller::forget_preset(CameraId camera, int number) {
    Bus* b = bus(camera);
    return b ? b->forget_preset(camera.address, number) : no_line(config_, camera);
}

Outcome Controller::rename_preset(CameraId camera, int number, const std::string& name) {
    Bus* b = bus(camera);
    return b ? b->rename_preset(camera.address, number, name) : no_line(config_, camera);
}

Outcome Controller::menu(CameraId camera, bool on, const Operator& who) {
    Bus* b = bus(camera);
    return b ? b->menu(camera.address, on, who) : no_line(config_, camera);
}

Outcome Controller::autoscan(CameraId camera, const Operator& who) {
    Bus* b = bus(camera);
    return b ? b->autoscan(camera.address, who) : no_line(config_, camera);
}

Outcome Controller::lock(CameraId camera, std::chrono::milliseconds length, const Operator& who) {
    Bus* b = bus(camera);
    return b ? b->lock(camera.address, length, who) : no_line(config_, camera);
}

Outcome Controller::unlock(CameraId camera, const Operator& who) {
    Bus* b = bus(camera);
    return b ? b->unlock(camera.address, who) : no_line(config_, camera);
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
    return every_line(buses_, [&who](Bus& b) { return b.stop_all(who); });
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

const host::Family* Controller::family(CameraId camera) const {
    Bus* b = bus(camera);
    return b ? &b->family() : nullptr;
}

std::shared_ptr<void> Controller::listen(Listener listener) { return Listeners::add(listeners_, std::move(listener)); }

}  // namespace ptzd
