// The guardian: a small process forked at start, before any thread, that
// holds the lines and a ready stop for every camera, and sends them when
// ptzd ends without saying goodbye (SIGKILL, the OOM killer, an abort, a
// crash). A lease dies with the process that kept it; the camera must not
// go on moving for that.
//
// It shares the line's open file (passed over a socket pair), so it needs
// nothing of the module, the configuration or the network, and it is told
// of every reopening. ptzd's end of the pair closing without a goodbye is
// the signal: the kernel closes it however ptzd ends.
//
// It also watches ptzd's life. While a camera of a line may be moving,
// that line's controller thread shows a sign of life at least every
// sign_of_life; when none has come for longer than hang_bound (ptzd
// stopped by SIGSTOP, a freeze or a debugger, or the thread stuck), the
// guardian sends the stops of the cameras that may be moving, and keeps
// the line until ptzd, running again, takes it back (taken()): ptzd then
// knows they were stopped and continues nothing of theirs.
//
// Both write whole frames to the same open file, so each frame is written
// under a claim on the line, a word in memory the two processes share: a
// frame of ptzd's and the guardian's stops never interleave. A ptzd stopped
// while it holds the claim (between two instructions around its write) is
// taken over after a moment: the guardian first finishes a frame of ptzd's
// that the line cut short, so that the camera reads its stops as stops.
//
// Should the guardian die, ptzd sees it at once (its end of the pair hangs
// up), says so and forks another (check()), which is told everything the
// first was, before ptzd moves a camera again.
//
// Thread safety: every member may be called from any thread. The claim,
// the signs of life and taken() for a line are its controller thread's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "limits.hpp"

namespace ptzd {

// How often a controller thread shows it runs while a camera may move,
// and how long the guardian waits without a sign before it stops them:
// hang_bound, or PTZD_HANG_BOUND_MS from the environment for a machine too
// slow for it (an emulator, a board that swaps), within the range below.
inline constexpr auto sign_of_life = std::chrono::milliseconds(100);
inline constexpr auto hang_bound = std::chrono::milliseconds(500);
inline constexpr auto shortest_hang_bound = std::chrono::milliseconds(200);
inline constexpr auto longest_hang_bound = std::chrono::milliseconds(5000);

class Guardian {
public:
    // Forks the guardian. Call it before any thread starts. Null with the
    // reason when it cannot, or when PTZD_HANG_BOUND_MS is not a bound.
    static std::unique_ptr<Guardian> start(std::string& error);
    ~Guardian();  // says goodbye
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;

    // Lines are numbered as the configuration's, below limits::most_lines.
    void hold(int line, int fd);  // the line as it is now open
    void release(int line);       // the line is gone: its descriptor is let go
    void stops(int line, const std::vector<std::uint8_t>& frames);  // the line's cameras' stops
    // The stops of the cameras of the line that may be moving now (none:
    // the guardian does not watch the line).
    void moving(int line, const std::vector<std::uint8_t>& frames);
    // ptzd ends cleanly, its own stops sent: the guardian sends nothing.
    void goodbye();

    // The line's controller thread runs.
    void alive(int line);
    // Before a frame (or the rest of one cut short) goes to the line: false
    // when the guardian has the line (it stopped the cameras), and the
    // frame must not go out.
    bool claim(int line);
    // After the write: rest is what the line has not taken of the frame
    // (the claim is kept until it has), empty when it all went out.
    void written(int line, const std::vector<std::uint8_t>& rest);

    // The guardian stopped the line's moving cameras while ptzd did not
    // run: for how long it had not, and whether a frame of ptzd's may have
    // gone out after the stops (ptzd was taken over inside its claim), in
    // which case ptzd sends the stops itself. The line is ptzd's again.
    struct Takeover {
        std::chrono::milliseconds silent{0};
        bool after_stops = false;
    };
    std::optional<Takeover> taken(int line);

    // A guardian that has died is said and replaced, at once. True while
    // one runs.
    bool check();
    // What to watch for its death: readable when it has died.
    int fd() const;
    // True unless a line that may be moving has shown no sign of life for
    // hang_bound: what ptzd's watchdog keep-alive needs.
    bool lines_alive() const;

    int pid() const;
    // How long a line that may be moving may go without a sign of life.
    std::chrono::milliseconds bound() const;

    // What the two processes share, one per line (the words are lock-free).
    struct Shared;

private:
    Guardian(Shared* shared) : shared_(shared) {}
    bool fork_one(std::string& error);  // holds mutex_
    void send(char kind, int line, const void* data, std::size_t size, int fd = -1) const;  // holds mutex_
    void tell_again();                                                                        // holds mutex_

    Shared* shared_;  // mapped before the fork, shared with every guardian
    mutable std::mutex mutex_;  // guards the rest
    int socket_ = -1;
    int pid_ = -1;
    // What the guardian was told, to tell a new one.
    struct Told {
        int fd = -1;
        std::vector<std::uint8_t> stops;
        std::vector<std::uint8_t> moving;
    };
    std::vector<Told> told_ = std::vector<Told>(limits::most_lines);
    // A frame of ptzd's went out while the guardian had the line.
    std::atomic<bool> after_stops_[limits::most_lines] = {};
};

}  // namespace ptzd
