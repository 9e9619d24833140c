#include "guardian.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ptzd {

namespace {

constexpr char line_kind = 'L';
constexpr char release_kind = 'R';
constexpr char stops_kind = 'S';
constexpr char goodbye_kind = 'B';
// Every camera's two stops: 100 cameras, two frames of three bytes.
constexpr std::size_t longest_message = 1 + 100 * 2 * 3;

// Writes the stops to the line, a frame at a time, giving a line that takes
// nothing half a second.
bool send_stops(int fd, const std::vector<std::uint8_t>& stops) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::size_t at = 0;
    while (at < stops.size()) {
        const ssize_t n = write(fd, stops.data() + at, stops.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    return true;
}

[[noreturn]] void guard(int socket) {
    // A terminal's Ctrl-C or Ctrl-Z goes to the whole process group, and
    // systemd signals every process of the unit: ptzd answers those, the
    // guardian waits for ptzd's end.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTOU, SIGPIPE}) signal(s, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_NAME, "ptzd-guardian");
    int line = -1;
    std::vector<std::uint8_t> stops;
    bool goodbye = false;
    for (;;) {
        char data[longest_message];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // ptzd's end closed: it has ended
        int passed = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
        }
        switch (data[0]) {
            case line_kind:
                if (line >= 0) close(line);
                line = passed;
                passed = -1;
                break;
            case release_kind:
                if (line >= 0) close(line);
                line = -1;
                break;
            case stops_kind: stops.assign(data + 1, data + n); break;
            case goodbye_kind: goodbye = true; break;
            default: break;
        }
        if (passed >= 0) close(passed);
    }
    if (!goodbye && line >= 0 && !stops.empty()) {
        const bool sent = send_stops(line, stops);
        std::fprintf(stderr, "ptzd-guardian: ptzd ended without stopping the cameras: %s\n",
                     sent ? "every camera's stops sent" : "the line took nothing; a camera may still be moving");
    }
    _exit(0);
}

}  // namespace

std::unique_ptr<Guardian> Guardian::start(std::string& error) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("guardian: socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("guardian: fork: ") + std::strerror(errno);
        close(pair[0]);
        close(pair[1]);
        return nullptr;
    }
    if (pid == 0) {
        close(pair[0]);
        guard(pair[1]);
    }
    close(pair[1]);
    return std::unique_ptr<Guardian>(new Guardian(pair[0], pid));
}

Guardian::~Guardian() {
    goodbye();
    close(socket_);
    waitpid(pid_, nullptr, 0);
}

void Guardian::send(char kind, const void* data, std::size_t size, int fd) const {
    char buffer[longest_message];
    buffer[0] = kind;
    size = std::min(size, sizeof buffer - 1);
    if (size > 0) std::memcpy(buffer + 1, data, size);
    iovec io{buffer, size + 1};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (sendmsg(socket_, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void Guardian::hold(int line_fd) { send(line_kind, nullptr, 0, line_fd); }
void Guardian::release() { send(release_kind, nullptr, 0); }
void Guardian::stops(const std::vector<std::uint8_t>& frames) { send(stops_kind, frames.data(), frames.size()); }
void Guardian::goodbye() { send(goodbye_kind, nullptr, 0); }

}  // namespace ptzd
