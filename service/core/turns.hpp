// Turns: the commands waiting for the controller thread, and the order in
// which they get it. Stops first; only a camera's latest movement is worth
// sending; a movement that cannot start promptly does not start at all.
//
// Thread safety: run(), close(), suspend() and resume() may be called from
// any thread; take(), finish() and clear_wake() from the controller thread
// only. Everything queued is guarded by one mutex inside.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "outcome.hpp"

namespace ptzd {

// How long a command may wait for its turn. Anything that moves a camera
// must start promptly or not at all: a movement that starts late is a
// hazard. A stop is never late: it overtakes every command that waits, and
// waits for its turn however long.
enum class Turn : std::uint8_t { prompt, stop };
inline constexpr auto longest_wait_for_turn = std::chrono::milliseconds(500);

// What a queued command does to a camera, so that only its latest one is
// sent: a newer movement replaces a movement that still waits, a newer lens
// control a lens control, and a stop replaces both.
enum class Aim : std::uint8_t { other, movement, lens };
inline constexpr int every_camera = -1;

struct Job {
    std::function<Outcome()> work;
    Turn turn = Turn::prompt;
    int camera = every_camera;
    Aim aim = Aim::other;
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
    Outcome result;
    bool started = false;
    bool done = false;
};

class Turns {
public:
    Turns();
    ~Turns();
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // Any thread: queues work and waits for its outcome. A prompt command
    // that has not started 500 ms after this call is refused (late_outcome);
    // one replaced by a newer command answers as done, its camera doing
    // what came after it.
    Outcome run(std::function<Outcome()> work, Turn turn, int camera = every_camera, Aim aim = Aim::other);

    // Any thread: from now on every command is refused (ptzd is stopping),
    // and those waiting are failed.
    void close();
    // Any thread: while suspended only stops are taken.
    void suspend();
    void resume();

    // Controller thread: readable while a command waits (or at close).
    int wake_fd() const { return wake_; }
    void clear_wake() const;
    // Controller thread: the next command to carry out, marked started;
    // null when none may go now. ended() tells when the thread may end.
    Job* take();
    bool ended();
    void finish(Job& job, Outcome result);

    // A command that would move a camera and has waited past its turn (ptzd
    // was suspended, say) is not carried out.
    static bool late(const Job& job);
    static Outcome late_outcome();

private:
    void wake() const;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Job*> queue_;
    bool stopping_ = false;
    bool suspended_ = false;
    int wake_ = -1;  // eventfd
};

}  // namespace ptzd
