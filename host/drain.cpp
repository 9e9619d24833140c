/*
 * Empties a descriptor on a background thread until the destructor writes to an eventfd, which
 * wakes the waiting poll so that the join can return.
 */
#include "drain.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace host {

Drain::Drain(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
}

Drain::~Drain() {
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) std::perror("drain");
    thread_.join();
    // Closed only after the join, since run polls it until then.
    close(wake_);
}

void Drain::run() const {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents != 0) return;
        if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
        char buffer[256];
        if ((p[0].revents & POLLIN) != 0 && read(fd_, buffer, sizeof buffer) < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

}  // namespace host
