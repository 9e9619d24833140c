#include "line_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "guardian.hpp"

namespace ptzd {

namespace {

constexpr auto first_retry = std::chrono::milliseconds(100);
constexpr auto last_retry = std::chrono::milliseconds(5000);

bool exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

int poll_ms(LinePort::Clock::time_point until) {
    const auto left = until - LinePort::Clock::now();
    if (left <= LinePort::Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace


LinePort::LinePort(std::string port, const host::LineSettings& settings, std::size_t frame_size,
                   Guardian* guardian, int line)
    : port_(std::move(port)),
      name_(port_.empty() ? "virtual camera" : port_),
      guardian_(guardian),
      guarded_(line),
      settings_(settings),
      frame_size_(frame_size),
      // A start bit, the data bits and a stop bit.
      byte_time_(std::chrono::nanoseconds(1000000000LL * (settings.data_bits + 2) / settings.baud)),
      retry_delay_(first_retry) {}

LinePort::~LinePort() {
    drain_.reset();
    unwatch();
}

bool LinePort::open_now(std::string& error) {
    auto opened = std::make_unique<host::Line>();
    const bool ok = port_.empty()
                        ? opened->open_virtual(settings_, error)
                        : opened->open_device(port_, settings_, error, host::Line::Access::exclusive,
                                              identity_ ? &*identity_ : nullptr);
    in_use_ = !ok && opened->in_use();
    if (!ok) return false;
    if (!port_.empty() && !identity_) identity_ = host::identify(opened->fd(), port_);
    // Writes never block the controller: a line that takes nothing is
    // noticed, and its stops can still be given up at exit.
    const int flags = fcntl(opened->fd(), F_GETFL);
    fcntl(opened->fd(), F_SETFL, flags | O_NONBLOCK);
    if (opened->camera_fd() >= 0) drain_ = std::make_unique<host::Drain>(opened->camera_fd());
    if (guardian_ != nullptr) guardian_->hold(guarded_, opened->fd());
    line_ = std::move(opened);
    blocked_ = false;
    pending_.clear();
    reason_.clear();
    refused_.clear();
    free_at_ = Clock::now();
    retry_delay_ = first_retry;
    unwatch();
    return true;
}

bool LinePort::open(std::string& error) {
    // A ptzd that has just died leaves its guardian holding the line for
    // the moment it takes to send the stops: a restart waits that long.
    for (int i = 0; i < 20; ++i) {
        if (open_now(error)) return true;
        if (!in_use_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason_ = error;
    refused_ = error;
    retry_at_ = Clock::now() + retry_delay_;
    watch_directory();
    return false;
}

void LinePort::lose(const std::string& reason) {
    if (guardian_ != nullptr && line_) guardian_->release(guarded_);
    if (line_ && (blocked_ || !pending_.empty())) line_->abandon_output();
    drain_.reset();
    line_.reset();
    blocked_ = false;
    pending_.clear();
    reason_ = reason;
    retry_delay_ = first_retry;
    retry_at_ = Clock::now() + retry_delay_;
    watch_directory();
}

// The port's directory, or the nearest one above it that exists (udev
// removes /dev/serial/by-id with the last adapter): its return shows there
// first.
void LinePort::watch_directory() {
    if (port_.empty()) return;
    unwatch();
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return;  // the retries still find it, later
    std::string dir = port_.substr(0, port_.rfind('/'));
    if (port_.find('/') == std::string::npos) dir = ".";
    while (!dir.empty() && !exists(dir)) dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    if (dir.empty()) dir = "/";
    constexpr std::uint32_t events =
        IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (inotify_add_watch(inotify_, dir.c_str(), events) < 0) unwatch();
}

void LinePort::unwatch() {
    if (inotify_ >= 0) close(inotify_);
    inotify_ = -1;
}

LinePort::Watch LinePort::watch() const {
    if (line_) return {line_->fd(), static_cast<short>(blocked_ ? POLLOUT : 0)};
    return {inotify_, POLLIN};
}

std::optional<LinePort::Clock::time_point> LinePort::retry_at() const {
    if (line_) return std::nullopt;
    return retry_at_;
}

bool LinePort::after_poll(short revents, std::string& lost) {
    if (!line_) {
        if ((revents & POLLIN) == 0) return false;
        // Something changed in the port's directory: look now. A directory
        // that went or came is watched afresh.
        alignas(inotify_event) char buffer[4096];
        bool rewatch = false;
        ssize_t n = 0;
        while ((n = read(inotify_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE)) != 0) {
                    rewatch = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (rewatch) watch_directory();
        retry_at_ = Clock::now();
        return retry();
    }
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        lose("the port hung up");
        lost = reason_;
        return false;
    }
    if (blocked_ && (revents & POLLOUT) != 0) {
        if (!drain_pending(Clock::now(), lost)) return false;
        blocked_ = false;
        reason_.clear();
        return true;
    }
    return false;
}

bool LinePort::retry(bool at_once) {
    if (line_ || (!at_once && Clock::now() < retry_at_)) return false;
    std::string error;
    if (open_now(error)) return true;
    reason_ = error;
    if (error != refused_) {
        // A port that is there and refused (the wrong device, another
        // owner) is worth saying, once for each reason.
        if (exists(port_)) std::fprintf(stderr, "ptzd: %s; waiting for it\n", error.c_str());
        refused_ = error;
    }
    // Only a port that exists and fails is retried on a clock; one that is
    // gone shows its return in the watched directory (the clock then only
    // stands in for a watch that could not be set).
    retry_delay_ = exists(port_) || inotify_ < 0 ? std::min(retry_delay_ * 2, last_retry) : last_retry;
    retry_at_ = Clock::now() + retry_delay_;
    return false;
}

void LinePort::note_written(std::size_t n) {
    free_at_ = std::max(free_at_, Clock::now()) + byte_time_ * static_cast<long>(n);
}

// Waits until at most one frame is still queued for the line: by the bytes'
// own time on the wire, and by what the driver says is queued where it can
// tell (a pseudo-terminal says 0).
bool LinePort::pace(Clock::time_point deadline) {
    const auto frame_time = byte_time_ * static_cast<long>(frame_size_);
    for (;;) {
        const auto now = Clock::now();
        auto ready = free_at_ - frame_time;
        int queued = 0;
        if (ioctl(line_->fd(), TIOCOUTQ, &queued) == 0 && queued > static_cast<int>(frame_size_)) {
            ready = std::max(ready, now + byte_time_ * (queued - static_cast<int>(frame_size_)));
        }
        if (ready <= now) return true;
        if (ready > deadline) return false;
        if (guardian_ != nullptr) guardian_->alive(guarded_);
        std::this_thread::sleep_for(std::min<Clock::duration>(ready - now, sign_of_life));
    }
}

std::size_t LinePort::write(const std::vector<std::uint8_t>& bytes, Clock::time_point deadline,
                            std::string& lost) {
    if (!line_ || blocked_) {
        lost = reason_;
        return 0;
    }
    held_off_ = false;
    if (!drain_pending(deadline, lost) || held_off_) return 0;
    std::size_t sent = 0;
    for (std::size_t at = 0; at < bytes.size(); at += frame_size_) {
        const std::size_t size = std::min(frame_size_, bytes.size() - at);
        pending_.assign(bytes.begin() + static_cast<long>(at),
                        bytes.begin() + static_cast<long>(at + size));
        if (!pace(deadline)) {
            pending_.clear();  // nothing of it went out: the bus is still aligned
            blocked_ = true;
            reason_ = "the port takes nothing (its queue does not go out)";
            lost = reason_;
            return sent;
        }
        if (!drain_pending(deadline, lost) || held_off_) return sent;  // held off: nothing more goes out
        sent += size;
    }
    return sent;
}

// Writes pending_ until it is gone, under the claim on the line that the
// guardian respects. A frame cut short keeps its rest here (and the claim);
// it goes out before any other byte, so that the camera never reads the
// next frame's bytes as this one's. While the guardian has the line
// (ptzd did not run, and it stopped the cameras) nothing is written: the
// frame is dropped, held_off_ says so.
bool LinePort::drain_pending(Clock::time_point deadline, std::string& lost) {
    if (pending_.empty()) return true;
    if (guardian_ != nullptr && !guardian_->claim(guarded_)) {
        // Not this frame; and a rest of one the guardian took over is its
        // to finish.
        pending_.clear();
        held_off_ = true;
        return true;
    }
    const bool done = write_pending(deadline, lost);
    if (guardian_ != nullptr && line_) guardian_->written(guarded_, pending_);
    return done;
}

bool LinePort::write_pending(Clock::time_point deadline, std::string& lost) {
    while (!pending_.empty()) {
        if (guardian_ != nullptr) guardian_->alive(guarded_);  // a slow line is no hung ptzd
        const ssize_t n = ::write(line_->fd(), pending_.data(), pending_.size());
        if (n > 0) {
            note_written(static_cast<std::size_t>(n));
            pending_.erase(pending_.begin(), pending_.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{line_->fd(), POLLOUT, 0};
            const int ms = std::min(poll_ms(deadline), static_cast<int>(sign_of_life.count()));
            if (ms > 0 && poll(&p, 1, ms) > 0 && (p.revents & POLLOUT) != 0) continue;
            if ((p.revents & (POLLHUP | POLLERR)) != 0) continue;  // the write says why
            if (ms > 0 && Clock::now() < deadline) continue;        // a signal cut the poll, or a sign is due
            blocked_ = true;
            reason_ = "the port takes nothing (its far end does not read)";
            lost = reason_;
            return false;
        }
        lose(std::string("write: ") + std::strerror(n < 0 ? errno : EIO));
        lost = reason_;
        return false;
    }
    return true;
}

void LinePort::close_for_exit() {
    if (!line_) return;
    // What is still queued goes out, a moment at most; the rest is dropped.
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    int queued = 0;
    while (ioctl(line_->fd(), TIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(byte_time_);
    }
    if (blocked_ || !pending_.empty() || queued > 0) line_->abandon_output();
    if (guardian_ != nullptr) guardian_->release(guarded_);
    drain_.reset();
    line_.reset();
}

}  // namespace ptzd
