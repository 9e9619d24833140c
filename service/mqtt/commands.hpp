// Commands from the broker: each command topic's payload read into a
// command (pure), and the queue that carries them out one at a time on the
// face's worker thread, stops first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/controller.hpp"
#include "rest/commands.hpp"

namespace ptzd::mqtt {

enum class Verb : std::uint8_t { stop, stop_all, move, lens, preset, home, store, tour, park, picture };

struct Command {
    Verb verb = Verb::stop;
    CameraId camera;
    std::string topic;  // the command's topic, named in its reply
    rest::MoveCommand move;
    rest::LensCommand lens;
    int preset = 0;
    std::string name;  // a preset's (store) or a tour's
    bool on = false;   // tour, park
};

// The longest payload a command may have.
inline constexpr std::size_t longest_payload = 4096;

// A command, or why there is none.
struct Reading {
    std::optional<Command> command;
    Status status = Status::bad_argument;
    std::string error;
};

// The command of topic (below P/cmd/: "3/move", "north:3/tour/night",
// "stop_all") and its payload. A stop is read from any payload: it is
// never refused.
Reading read_command(const Config& config, std::string_view below, std::string_view payload,
                     const std::vector<Preset>& presets_of_camera, const rest::Limits& limits);
// The camera a command topic names, if any ("3/move" names "3").
std::optional<CameraId> camera_of(const Config& config, std::string_view below);

// The face's commands, carried out in order by one thread of their own,
// with three exceptions that keep a camera from moving when it should not:
// a stop goes before every command that waits (after the stops before it),
// and takes with it the commands of its camera that would move it and were
// published before it (Stop all: every camera's); a newer move or lens
// control of a camera takes the place of its older one that still waits.
// A command set aside so is answered without being carried out.
//
// Threads: push() from any thread; run is called on the queue's own
// thread, answer there or (for a command set aside) in push().
class Queue {
public:
    using Run = std::function<Outcome(const Command&)>;
    using Answer = std::function<void(const Command&, const Outcome&)>;
    Queue(Run run, Answer answer);
    ~Queue();  // waits for the command under way; those waiting are dropped
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    void push(Command command);

    // Commands that are not stops waiting at most: beyond, they are refused.
    static constexpr std::size_t most_waiting = 256;

private:
    void loop();
    Run run_;
    Answer answer_;
    std::mutex mutex_;  // guards the rest
    std::condition_variable wake_;
    std::deque<Command> waiting_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace ptzd::mqtt
