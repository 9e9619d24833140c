#include "protocol/line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace dorva {

// Descriptor 0 is a port like any other; only the unbound module (-1)
// stays silent. One byte per write, as the camera's receivers expect.
int send_frame(const Frame& frame) {
    if (port_fd < 0) {
        return 0;
    }
    for (const std::uint8_t byte : frame) {
        if (write(port_fd, &byte, 1) < 0) {
            const int cause = errno;
            std::perror("write");
            errno = cause;  // the host may report it; perror may change it
            return -1;
        }
    }
    return 3;
}

}  // namespace dorva
