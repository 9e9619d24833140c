/*
 * Turns an MQTT topic and payload into a Command, and runs commands one at a time on a thread of
 * their own. read_command() checks everything it can before queueing and returns either a command
 * or a status with a reason. Queue::push() then decides what a new command does to those waiting:
 * a stop overtakes and removes movements, a newer move or lens replaces an older one, and the rest
 * line up to a limit. The waiting list is shared by the pushing threads and the worker under
 * mutex_, while the run and answer callbacks are called without it.
 */
#include "commands.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "core/limits.hpp"
#include "core/text.hpp"
#include "core/tour.hpp"

namespace ptzd::mqtt {
namespace {

// The REST parsers name the request's body; here it is the payload.
Reading refused(std::string error, Status status = Status::bad_argument) {
    // Swaps just the prefix: "body: too long" becomes "payload: too long", the 5 characters of
    // "body:" being cut and the blank after them kept.
    if (error.rfind("body:", 0) == 0) error = "payload:" + error.substr(5);
    return Reading{std::nullopt, status, std::move(error)};
}

Reading ok(Command command) { return Reading{std::move(command), Status::ok, {}}; }

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// A switch's payload: ON or OFF, as Home Assistant sends them.
std::optional<bool> on_off(std::string_view payload) {
    const std::string word = trimmed(payload);
    if (word == "ON") return true;
    if (word == "OFF") return false;
    return std::nullopt;
}

// "2", "2: Door" (the select's option), or a stored preset's exact name.
std::optional<int> preset_named(std::string_view payload, const std::vector<Preset>& presets) {
    const std::string text = trimmed(payload);
    // Names are tried before numbers, so if preset 5 is named "2", the payload "2" selects 5.
    // Unnamed presets are skipped, or an empty payload would match the first of them.
    for (const Preset& p : presets)
        if (!p.name.empty() && p.name == text) return p.number;
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // After the digits there must be the end or a colon: "2: Door" gives 2 whatever follows the
    // colon, while "2nd" gives nothing. At most four digits are taken, so "12345" fails at its
    // fifth and std::stoi cannot overflow.
    if (digits == 0 || (digits < text.size() && text[digits] != ':')) return std::nullopt;
    const int number = std::stoi(text.substr(0, digits));
    if (number < limits::lowest_preset || number > limits::highest_preset) return std::nullopt;
    return number;
}

// What a stop removes from the queue. Switching a tour off is not a movement, so it stays and
// still runs, as do store, park and picture.
bool moves(const Command& c) {
    return c.verb == Verb::move || c.verb == Verb::lens || c.verb == Verb::preset || c.verb == Verb::home ||
           (c.verb == Verb::tour && c.on);
}

bool is_stop(const Command& c) { return c.verb == Verb::stop || c.verb == Verb::stop_all; }

// camera/store: {"preset": n, "name": "..."}, the name "Preset n" unless given.
Reading read_store(Command c, std::string_view payload) {
    std::string error;
    const auto object = rest::object_of(payload, {"preset", "name"}, error);
    if (!object) return refused(error);
    const auto& p = object->find("preset");
    // The range is checked on the long long, before the cast to int could cut a large number down
    // to a valid one. A number written as 2.0 is not an integer here and is refused.
    if (p == object->end() || !p->is_number_integer() || !limits::is_preset(p->get<long long>()))
        return refused("preset: must be an integer from " + limits::preset_range());
    c.verb = Verb::store;
    c.preset = static_cast<int>(p->get<long long>());
    c.name = "Preset " + std::to_string(c.preset);
    // Only a missing name gets the default; one that is present but null, or not text, is refused.
    if (const auto n = object->find("name"); n != object->end()) {
        const bool plain = n->is_string() && text::printable(n->get_ref<const std::string&>(), limits::longest_name);
        if (!plain) return refused("name: must be " + limits::name_range() + " bytes of text without control characters");
        c.name = n->get<std::string>();
    }
    return ok(c);
}

// camera/park and camera/tour/NAME: ON or OFF.
Reading read_switch(Command c, std::string_view verb, std::string_view payload) {
    const auto on = on_off(payload);
    if (!on) return refused("payload: must be ON or OFF");
    c.on = *on;
    if (verb == "park") {
        c.verb = Verb::park;
        return ok(c);
    }
    c.verb = Verb::tour;
    // Skips the 5 characters of "tour/", so "tour/night" gives "night". This relies on
    // read_command() passing nothing but "park" or a verb with that prefix.
    c.name = std::string(verb.substr(5));
    if (std::string problem = tour_name_problem(c.name); !problem.empty()) return refused("tour " + problem);
    return ok(c);
}

}  // namespace

// Needs a slash: "gate/move" looks up "gate", while "stop_all" names no camera and gives nothing.
std::optional<CameraId> camera_of(const Config& config, std::string_view below) {
    const auto slash = below.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return config.find(below.substr(0, slash));
}

Reading read_command(const Config& config, std::string_view below, std::string_view payload,
                     const std::vector<Preset>& presets, const rest::Limits& limits) {
    Command c;
    c.topic = std::string(below);
    if (below == "stop_all") {
        c.verb = Verb::stop_all;
        return ok(c);
    }
    // Splits at the first slash only, so "gate/tour/night" is camera "gate" with the verb
    // "tour/night".
    const auto slash = below.find('/');
    if (slash == std::string_view::npos) return refused("no such command: " + std::string(below), Status::no_such_camera);
    const std::string id(below.substr(0, slash));
    const std::optional<CameraId> camera = config.find(id);
    if (!camera) return refused("no camera " + id, Status::no_such_camera);
    c.camera = *camera;
    const std::string_view verb = below.substr(slash + 1);
    // Handled before the payload is looked at, like stop_all above, so no payload, however long or
    // malformed, can get a stop refused.
    if (verb == "stop") {
        c.verb = Verb::stop;
        return ok(c);
    }
    if (payload.size() > longest_payload)
        return refused("payload: longer than " + std::to_string(longest_payload) + " bytes");
    if (verb == "move") {
        auto parsed = rest::parse_move(payload, limits);
        if (!parsed.value) return refused(parsed.error);
        c.verb = Verb::move;
        c.move = *parsed.value;
        return ok(c);
    }
    if (verb == "lens") {
        auto parsed = rest::parse_lens(payload, limits);
        if (!parsed.value) return refused(parsed.error);
        c.verb = Verb::lens;
        c.lens = *parsed.value;
        return ok(c);
    }
    if (verb == "preset") {
        const auto number = preset_named(payload, presets);
        if (!number) return refused("payload: must be a preset's number (" + limits::preset_range() + "), its option (\"2: Door\") or its name");
        c.verb = Verb::preset;
        c.preset = *number;
        return ok(c);
    }
    // The payload plays no part for these two; any content within the length limit will do.
    if (verb == "home" || verb == "picture") {
        c.verb = verb == "home" ? Verb::home : Verb::picture;
        return ok(c);
    }
    if (verb == "store") return read_store(std::move(c), payload);
    if (verb == "park" || verb.rfind("tour/", 0) == 0) return read_switch(std::move(c), verb, payload);
    return refused("no such command: " + std::string(verb), Status::no_such_camera);
}

Queue::Queue(Run run, Answer answer) : run_(std::move(run)), answer_(std::move(answer)) {
    // Started in the body, when run_, answer_ and the other members that loop() uses have been
    // constructed.
    thread_ = std::thread([this] { loop(); });
}

Queue::~Queue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        // Commands still waiting are dropped without an answer. The one being run is finished and
        // answered first, so join() takes as long as run_ does.
        waiting_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void Queue::push(Command command) {
    std::vector<std::pair<Command, Outcome>> answered;  // set aside, answered outside the lock
    {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        if (is_stop(command)) {
            const bool all = command.verb == Verb::stop_all;
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                // With stop A, move B, store A, move A waiting, a new stop for A removes move A
                // and goes in behind the first stop: stop A, stop A, move B, store A. A stop_all
                // would have removed move B too.
                if (!is_stop(*it) && moves(*it) && (all || it->camera == command.camera)) {
                    answered.push_back({*it, Outcome{Status::ok, "replaced by a later stop"}});
                    it = waiting_.erase(it);
                } else {
                    ++it;
                }
            }
            auto at = waiting_.begin();
            while (at != waiting_.end() && is_stop(*at)) ++at;
            waiting_.insert(at, std::move(command));
        } else {
            bool replaced = false;
            if (command.verb == Verb::move || command.verb == Verb::lens) {
                for (Command& queued : waiting_) {
                    if (queued.verb == command.verb && queued.camera == command.camera) {
                        answered.push_back({queued, Outcome{Status::ok, "replaced by a newer command"}});
                        // The newer command takes the older one's place in the line, not the end.
                        // A move replaces only a move and a lens only a lens, of the same camera,
                        // so a stream of them keeps one entry of each kind.
                        queued = command;
                        replaced = true;
                        break;
                    }
                }
            }
            std::size_t others = 0;
            // Stops are left out of the count and are never turned away themselves; a replacement
            // also gets in when the queue is full, as it adds no entry.
            for (const Command& queued : waiting_) others += is_stop(queued) ? 0 : 1;
            if (!replaced && others >= most_waiting) {
                answered.push_back({command, Outcome{Status::line_down, "busy: " + std::to_string(most_waiting) +
                                                                            " commands wait already"}});
            } else if (!replaced) {
                waiting_.push_back(std::move(command));
            }
        }
    }
    wake_.notify_all();
    // Without the lock, so answer_ may itself push a command. It runs here on the pushing thread
    // and in loop() on the worker, possibly at the same time, and must cope with both.
    for (const auto& [c, o] : answered) answer_(c, o);
}

void Queue::loop() {
    for (;;) {
        Command next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
            // Tested before taking a command, so an ending queue starts nothing more.
            if (ending_) return;
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // The lock is free while run_ works, so push() does not wait for a slow command. A stop
        // pushed meanwhile goes to the front but runs only once this call has returned.
        answer_(next, run_(next));
    }
}

}  // namespace ptzd::mqtt
