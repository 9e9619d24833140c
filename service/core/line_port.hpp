// The serial line as the controller holds it: opened with its lock, reopened
// after a loss only when it is the device it was, watched for its return,
// and written at the line's own pace. The one place in ptzd that writes to
// the line.
//
// Thread safety: none. Every member runs in the controller thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drain.hpp"
#include "line.hpp"

namespace ptzd {

class Guardian;

class LinePort {
public:
    using Clock = std::chrono::steady_clock;

    // port: a device path, or empty for the virtual camera. frame_size:
    // the bytes of one frame of the module's protocol (families.hpp), which
    // the line writes whole. guardian, if any, is told of every opening and
    // loss of the line.
    LinePort(std::string port, const host::LineSettings& settings, std::size_t frame_size,
             Guardian* guardian = nullptr, int line = 0);
    ~LinePort();
    LinePort(const LinePort&) = delete;
    LinePort& operator=(const LinePort&) = delete;

    // The first opening, at start. False with the reason when the port
    // cannot be opened; in_use() then tells whether another program holds
    // it (ptzd does not start beside another owner).
    bool open(std::string& error);
    bool in_use() const { return in_use_; }

    // Up: open, and taking bytes. Blocked: open, but the port took nothing
    // for a while (its far end does not read, or flow control holds it);
    // the line counts as down until it takes bytes again.
    bool up() const { return line_ != nullptr && !blocked_; }
    const std::string& reason() const { return reason_; }

    // Takes the line down (closing it) with the reason.
    void lose(const std::string& reason);

    // What the controller's poll watches for the line: the port's
    // descriptor for a hang-up (and, while blocked, for room to write), or
    // while the port is gone, an inotify descriptor on its directory.
    struct Watch {
        int fd = -1;
        short events = 0;
    };
    Watch watch() const;
    // When the next try to reopen is due, while the line is down.
    std::optional<Clock::time_point> retry_at() const;

    // After the poll: reads what it said. Returns true when the line came
    // back (reopened, or unblocked): the cameras then need their stops.
    // Sets lost to the reason when the line went down.
    bool after_poll(short revents, std::string& lost);
    // Tries to reopen a line that is down, if its time has come (or at
    // once). True when it is back.
    bool retry(bool at_once = false);

    // Writes whole frames at the line's pace: at most one frame waits in
    // the kernel's queue, so a stop never waits behind more than that.
    // Waits for room until deadline. Returns the bytes written; a frame cut
    // short is finished before anything else is written. On failure, lost
    // says why and the line is down (or blocked); fewer bytes and no reason:
    // the guardian has the line (guardian.hpp), and nothing goes out.
    std::size_t write(const std::vector<std::uint8_t>& bytes, Clock::time_point deadline,
                      std::string& lost);

    // Ends the line for ptzd's exit: what it could not send is dropped, so
    // that closing does not wait for a line that takes nothing.
    void close_for_exit();

    const std::string& name() const { return name_; }  // the path, or "virtual camera"

private:
    bool open_now(std::string& error);
    void unwatch();
    void watch_directory();
    bool pace(Clock::time_point deadline);
    bool drain_pending(Clock::time_point deadline, std::string& lost);
    bool write_pending(Clock::time_point deadline, std::string& lost);
    void note_written(std::size_t n);

    std::string port_;
    std::string name_;
    Guardian* guardian_;
    int guarded_;  // the line's number for the guardian
    host::LineSettings settings_;
    std::size_t frame_size_;
    std::chrono::nanoseconds byte_time_;
    std::unique_ptr<host::Line> line_;  // null while down
    std::unique_ptr<host::Drain> drain_;      // the virtual camera's far end
    std::optional<host::DeviceIdentity> identity_;  // of the first opening
    bool in_use_ = false;
    bool blocked_ = false;
    std::string reason_;
    std::string refused_;  // the last refusal said, so that it is said once
    std::vector<std::uint8_t> pending_;  // the rest of a frame cut short
    bool held_off_ = false;              // the last write found the line the guardian's
    Clock::time_point free_at_{};        // when the kernel's queue has gone out
    Clock::time_point retry_at_{};
    std::chrono::milliseconds retry_delay_;
    int inotify_ = -1;
};

}  // namespace ptzd
