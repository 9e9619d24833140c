/*
 * Runs a second process that outlives ptzd and writes the cameras' stops to the lines if ptzd ends
 * without a goodbye. Guardian::start() forks it, and the child stays in guard(). Through send(),
 * ptzd passes it each line's descriptor and current stop frames, one message at a time, and
 * guard() keeps the latest of both by line number. The signal to act is the closing of ptzd's
 * socket end, which the kernel sees to however ptzd dies.
 */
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
// A kind, a line, and a line's cameras' two stops: 100 cameras, two
// frames of three bytes.
constexpr std::size_t longest_message = 2 + 100 * 2 * 3;

// What the guardian knows of one line. sent counts the bytes already written, so a partial write
// resumes where it ended: with 7 of 18 bytes gone, the next write starts at byte 7.
struct Held {
    int fd = -1;
    std::vector<std::uint8_t> stops;
    std::size_t sent = 0;
};

// Writes every line's stops at once, giving the lines that take nothing
// half a second together: one slow line never holds up another's stops.
// The number of lines whose stops did not all go out.
int send_stops(std::vector<Held>& lines) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        std::vector<pollfd> waiting;
        for (Held& line : lines) {
            while (line.fd >= 0 && line.sent < line.stops.size()) {
                // The descriptors must be non-blocking: a full line then answers EAGAIN and is
                // polled below, where a blocking write would hold up the lines after it.
                const ssize_t n = write(line.fd, line.stops.data() + line.sent, line.stops.size() - line.sent);
                if (n > 0) {
                    line.sent += static_cast<std::size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    if (n < 0 && errno == EAGAIN) waiting.push_back({line.fd, POLLOUT, 0});
                    if (n < 0 && errno != EAGAIN) line.fd = -1;  // failed: nothing more goes there
                    break;
                }
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (waiting.empty() || left.count() <= 0 ||
            poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) {
            break;
        }
    }
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const Held& line) {
        return !line.stops.empty() && line.sent < line.stops.size();
    }));
}

[[noreturn]] void guard(int socket) {
    // A terminal's Ctrl-C or Ctrl-Z goes to the whole process group, and
    // systemd signals every process of the unit: ptzd answers those, the
    // guardian waits for ptzd's end.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTOU, SIGPIPE}) signal(s, SIG_IGN);
    // A signal mask is inherited through fork, so the child clears what ptzd had blocked; the
    // signals ignored above stay ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_NAME, "ptzd-guardian");
    std::vector<Held> lines(limits::most_lines);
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
        // Read as unsigned so that a byte above 127 cannot become a negative index. A message too
        // short to hold a line number gets most_lines, which the test below turns away.
        const auto number = n >= 2 ? static_cast<unsigned char>(data[1]) : limits::most_lines;
        if (number < limits::most_lines || data[0] == goodbye_kind) {
            Held& line = lines[std::min<std::size_t>(number, limits::most_lines - 1)];
            switch (data[0]) {
                case line_kind:
                    if (line.fd >= 0) close(line.fd);
                    line.fd = passed;
                    // The line owns the descriptor now; -1 keeps the close after the switch from
                    // taking it away again. That close is for descriptors no line took.
                    passed = -1;
                    break;
                case release_kind:
                    if (line.fd >= 0) close(line.fd);
                    // Only the descriptor goes; the stops stay, ready for the next one this line
                    // is given.
                    line.fd = -1;
                    break;
                // Replaces the whole set rather than adding to it, so a message without frames
                // leaves the line with no stops to send.
                case stops_kind: line.stops.assign(data + 2, data + n); break;
                // Noted only: the loop runs on until the socket closes.
                case goodbye_kind: goodbye = true; break;
                default: break;
            }
        }
        if (passed >= 0) close(passed);
    }
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const Held& line) { return line.fd < 0 || line.stops.empty(); }),
                lines.end());
    if (!goodbye && !lines.empty()) {
        const int missed = send_stops(lines);
        std::fprintf(stderr, "ptzd-guardian: ptzd ended without stopping the cameras: %s\n",
                     missed == 0 ? "every camera's stops sent"
                                 : "a line took nothing; a camera may still be moving");
    }
    // _exit skips the exit handlers and the stdio buffers copied from ptzd at the fork, which are
    // ptzd's to run and flush.
    _exit(0);
}

}  // namespace

std::unique_ptr<Guardian> Guardian::start(std::string& error) {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one recvmsg yields one whole message, and a
    // closed peer reads as 0. SOCK_CLOEXEC keeps programs ptzd executes from holding its end open.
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
        // Without this the guardian would itself hold ptzd's end open and never see it close.
        close(pair[0]);
        guard(pair[1]);
    }
    close(pair[1]);
    return std::unique_ptr<Guardian>(new Guardian(pair[0], pid));
}

// The order matters: goodbye first, so that no stops are sent, then the close, which ends the
// guardian's loop, and only then the wait, which would otherwise never return.
Guardian::~Guardian() {
    goodbye();
    close(socket_);
    waitpid(pid_, nullptr, 0);
}

void Guardian::send(char kind, int line, const void* data, std::size_t size, int fd) const {
    char buffer[longest_message];
    buffer[0] = kind;
    buffer[1] = static_cast<char>(line);
    // At most 600 bytes of data fit after the kind and the line: 100 cameras times two frames of
    // three bytes.
    size = std::min(size, sizeof buffer - 2);
    if (size > 0) std::memcpy(buffer + 2, data, size);
    iovec io{buffer, size + 2};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // SCM_RIGHTS gives the guardian its own descriptor for the same open file, which stays usable
    // after ptzd's is closed. A negative fd sends none.
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // Only an interrupted call is repeated; any other failure is dropped, and MSG_NOSIGNAL keeps a
    // guardian that has died from raising SIGPIPE in ptzd.
    while (sendmsg(socket_, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void Guardian::hold(int line, int fd) { send(line_kind, line, nullptr, 0, fd); }
void Guardian::release(int line) { send(release_kind, line, nullptr, 0); }
void Guardian::stops(int line, const std::vector<std::uint8_t>& frames) {
    send(stops_kind, line, frames.data(), frames.size());
}
void Guardian::goodbye() { send(goodbye_kind, 0, nullptr, 0); }

}  // namespace ptzd
