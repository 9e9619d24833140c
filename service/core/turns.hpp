// Turns: the commands waiting for the controller thread, and the order in
// which they get it. Stops first; then turn about between those who wait,
// each sender's commands in the order they came; only a camera's latest
// movement is worth sending; a movement that cannot start promptly does
// not start at all.
// Nobody waits here: a command is queued with the completion that hears
// its outcome, on the controller thread.
//
// Thread safety: submit(), run(), post(), close(), suspend() and resume()
// may be called from any thread; take(), due(), next_late() and
// clear_wake() from the controller thread only. Everything queued is
// guarded by one mutex inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outcome.hpp"

namespace ptzd {

// How long a command may wait for its turn. Anything that moves a camera
// must start promptly or not at all: a movement that starts late is a
// hazard. A stop is never late: it overtakes every command that waits, and
// waits for its turn however long.
enum class Turn : std::uint8_t { prompt, stop };
inline constexpr auto longest_wait_for_turn = std::chrono::milliseconds(500);

// What a queued command does to a camera, so that only its latest one is
// sent: a newer movement of the same operator replaces their movement that
// still waits, a newer lens control a lens control, a newer movement with
// a lens control (both) the same, and a stop replaces them all (anyone's).
enum class Aim : std::uint8_t { other, movement, lens, both };
inline constexpr int every_camera = -1;

// Hears a command's outcome: once, on the controller thread (or at once on
// the caller's, for a command refused before it was queued).
using Completion = std::function<void(Outcome)>;

struct Job {
    std::function<Outcome()> work;
    Completion done;
    Turn turn = Turn::prompt;
    int camera = every_camera;
    Aim aim = Aim::other;
    // Whose command it is (an operator's name, empty for ptzd's own), and
    // whose stop overtook it, for the answer of one that never ran.
    std::string by;
    // When the request that carries it arrived: the 500 ms count from here.
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

class Turns {
public:
    using Clock = std::chrono::steady_clock;
    Turns();
    ~Turns();
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // Any thread: queues the job; its completion hears how it went. A
    // prompt command that has not started 500 ms after it arrived is
    // refused (late_outcome). One replaced by the same operator's newer
    // command (or stop) answers what that one comes to, its camera doing
    // what came after it; one overtaken by another operator's stop answers
    // that it was stopped, and sent nothing.
    void submit(Job job);
    // Any thread but the controller's: as submit, and waits for the outcome.
    Outcome run(std::function<Outcome()> work, Turn turn, int camera = every_camera, Aim aim = Aim::other);
    // Any thread: task runs on the controller thread at its next wake,
    // outside every camera's turn (the completion of a command whose last
    // step ran elsewhere). Dropped once the thread has ended.
    void post(std::function<void()> task);

    // Any thread: from now on every command is refused (ptzd is stopping),
    // and those waiting are failed.
    void close();
    // Any thread: while suspended only stops are taken.
    void suspend();
    void resume();

    // Controller thread: readable while a command waits (or at close).
    int wake_fd() const { return wake_; }
    void clear_wake() const;
    // Controller thread: the next command to carry out; null when none may
    // go now. ended() tells when the thread may end.
    std::unique_ptr<Job> take();
    bool ended();
    // Controller thread: what is due to run now, outside any turn: the
    // answers of commands replaced, late or refused, and posted tasks.
    std::vector<std::function<void()>> due();
    // Controller thread: when the oldest prompt command that waits passes
    // its turn.
    std::optional<Clock::time_point> next_late() const;

    // A command that would move a camera and has waited past its turn (ptzd
    // was suspended, say) is not carried out.
    static bool late(const Job& job, Clock::time_point now = Clock::now());
    static Outcome late_outcome();

private:
    void wake() const;
    void answer(Job& job, Outcome outcome);  // under mutex_
    void expire(Clock::time_point now);      // under mutex_
    std::deque<std::unique_ptr<Job>>::iterator fairest();  // under mutex_; the queue holds a prompt command
    void served(const Job& job);                           // under mutex_
    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<Job>> queue_;
    std::vector<std::function<void()>> due_;
    bool stopping_ = false;
    bool ended_ = false;  // the thread has gone: nothing runs there any more
    bool suspended_ = false;
    int wake_ = -1;  // eventfd
    // Prompt turns taken, and the last each sender (Job::by) took.
    std::uint64_t turns_taken_ = 0;
    std::map<std::string, std::uint64_t> last_turn_;
};

}  // namespace ptzd
