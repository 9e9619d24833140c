#include "protocol/line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace dorva {

namespace {

bool put(std::uint8_t byte) { return write(port_fd, &byte, 1) >= 0; }

}  // namespace

// Descriptor 0 is a port like any other; only the unbound module (-1)
// stays silent. One byte per write, as the camera's receivers expect; the
// descriptor is read afresh for each.
int send_frame(const Frame& frame) {
    if (port_fd < 0) {
        return 0;
    }
    if (put(frame[0]) && put(frame[1]) && put(frame[2])) {
        return 3;
    }
    const int cause = errno;
    std::perror("write");
    errno = cause;  // the host may report it; perror may change it
    return -1;
}

}  // namespace dorva
