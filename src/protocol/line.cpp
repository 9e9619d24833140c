#include "protocol/line.hpp"

#include <cerrno>
#include <cstdio>

namespace dorva {

int write_failed() {
    const int cause = errno;
    std::perror("write");
    errno = cause;  // the host may report it; perror may change it
    return -1;
}

}  // namespace dorva
