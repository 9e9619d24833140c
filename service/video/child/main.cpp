// ptzd-video: the process in which ptzd handles video, apart from the one
// that owns the line, so that a stream that breaks FFmpeg ends this
// process alone. ptzd starts it on demand; it is not meant to be run by
// hand.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "child.hpp"

namespace ptzd::video {

bool send_message(Kind kind, std::string_view bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const char header[header_bytes] = {static_cast<char>(kind), static_cast<char>(size >> 24),
                                       static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                                       static_cast<char>(size)};
    std::string_view parts[2] = {std::string_view(header, header_bytes), bytes};
    for (std::string_view part : parts) {
        while (!part.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, part.data(), part.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            part.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return true;
}

}  // namespace ptzd::video

int main(int argc, char** argv) {
    // Dies with ptzd, and can gain no privilege (no set-user-id program
    // runs as more than it).
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // ptzd gone: the write fails, the process ends.
    signal(SIGPIPE, SIG_IGN);
    ptzd::video::confine();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "relay") return ptzd::video::run_relay();
    if (mode == "camera") return ptzd::video::run_camera(argc - 1, argv + 1);
    std::fprintf(stderr, "usage: ptzd-video relay | camera [--size WxH] [--fps N] ADDRESS...\n"
                         "(started by ptzd; see ptzd(8))\n");
    return ptzd::video::exit_usage;
}
