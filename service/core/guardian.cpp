#include "guardian.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "families.hpp"

namespace ptzd {

struct Guardian::Shared {
    struct Line {
        std::atomic<std::uint32_t> owner{0};   // who writes a frame now: see Owner
        std::atomic<std::uint32_t> rest{0};    // a frame of ptzd's cut short: its bytes left, their count on top
        std::atomic<std::uint32_t> alive{0};   // ptzd's last sign of life, ms on the monotonic clock
    };
    Line lines[limits::most_lines];
    std::uint32_t bound_ms = 0;  // set before the fork, read-only after
};

namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the claim is shared with another process");

// The claim on a line. ptzd takes it free -> ptzd_writes for one frame; the
// guardian takes it free -> guardian_writes for its stops and leaves it
// guardian_stopped, until ptzd takes the line back.
enum Owner : std::uint32_t { free_line = 0, ptzd_writes = 1, guardian_writes = 2, guardian_stopped = 3 };

constexpr char line_kind = 'L';
constexpr char release_kind = 'R';
constexpr char stops_kind = 'S';
constexpr char moving_kind = 'M';
constexpr char goodbye_kind = 'B';
// A kind, a line, and a line's cameras' two stops: two frames each, of
// the longest frame of any protocol family.
constexpr std::size_t longest_message = 2 + static_cast<std::size_t>(limits::highest_address) * 2 * host::longest_frame;
// The rest of a frame of ptzd's cut short lives in one shared word: its
// bytes, three at most, with their count on top.
constexpr std::size_t longest_rest = host::longest_frame - 1;
static_assert(longest_rest <= 3, "the rest of a frame cut short must fit its shared word");
// How often the guardian looks for a sign of life while it watches.
constexpr int watch_period_ms = 50;
// How long it leaves ptzd to finish a frame it holds the claim for.
constexpr int longest_claim_ms = 50;

std::uint32_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                                      static_cast<std::uint64_t>(t.tv_nsec) / 1000000);
}

// How long ptzd has given no sign of life. The sign is read before the
// clock: read after, a sign ptzd gave in between would be later than
// "now", and the difference, wrapped, some 49 days of silence (a camera
// stopped for a hang that never was, seen on a busy machine).
std::uint32_t silent_since(const std::atomic<std::uint32_t>& alive) {
    const std::uint32_t last = alive.load();
    const auto silent = static_cast<std::int32_t>(now_ms() - last);
    return silent > 0 ? static_cast<std::uint32_t>(silent) : 0;
}

std::uint32_t pack_rest(const std::vector<std::uint8_t>& rest) {
    const std::size_t n = std::min(rest.size(), longest_rest);
    std::uint32_t word = static_cast<std::uint32_t>(n) << 24;
    for (std::size_t i = 0; i < n; ++i) word |= static_cast<std::uint32_t>(rest[i]) << (8 * i);
    return word;
}

std::vector<std::uint8_t> unpack_rest(std::uint32_t word) {
    std::vector<std::uint8_t> rest;
    for (std::uint32_t i = 0; i < (word >> 24) && i < longest_rest; ++i) rest.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    return rest;
}

// The guardian may be forked by a process with threads, one of which may
// hold stdio's lock: it formats on its own stack and writes.
void say(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // va_start above: the analyzer does not follow it through the macro.
    const int n = std::vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (n > 0 && write(2, text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1)) < 0) return;
}

struct Held {
    int fd = -1;
    std::vector<std::uint8_t> stops;
    std::size_t sent = 0;
    std::vector<std::uint8_t> moving;  // the stops of its cameras that may be moving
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

// ptzd has shown no sign of life on the line for silent ms while a camera
// may be moving: the guardian takes the claim (from a ptzd stopped inside
// its own, after a moment), finishes a frame of ptzd's cut short, and sends
// the moving cameras' stops. The line stays the guardian's until ptzd
// takes it back.
void take_over(Held& line, Guardian::Shared::Line& shared, std::uint32_t silent) {
    bool forced = false;
    for (int waited = 0;; ++waited) {
        std::uint32_t expected = free_line;
        if (shared.owner.compare_exchange_strong(expected, guardian_writes)) break;
        if (expected != ptzd_writes) {  // stopped already, ptzd has not run since
            line.moving.clear();
            return;
        }
        if (waited >= longest_claim_ms && shared.owner.compare_exchange_strong(expected, guardian_writes)) {
            forced = true;
            break;
        }
        usleep(1000);
    }
    std::vector<Held> one(1);
    one[0].fd = line.fd;
    if (forced) one[0].stops = unpack_rest(shared.rest.load());
    one[0].stops.insert(one[0].stops.end(), line.moving.begin(), line.moving.end());
    const int missed = send_stops(one);
    shared.rest.store(0);
    shared.owner.store(guardian_stopped);
    line.moving.clear();
    say("ptzd-guardian: ptzd did not run for %u ms while a camera may be moving: %s\n", silent,
        missed == 0 ? "their stops sent" : "the line took nothing; a camera may still be moving");
}

void watch_life(std::vector<Held>& lines, Guardian::Shared& shared) {
    const std::uint32_t bound = shared.bound_ms;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].fd < 0 || lines[i].moving.empty()) continue;
        const std::uint32_t silent = silent_since(shared.lines[i].alive);
        if (silent > bound) take_over(lines[i], shared.lines[i], silent);
    }
}

// One message from ptzd. False when ptzd's end has closed.
bool receive(int socket, std::vector<Held>& lines, bool& goodbye) {
    char data[longest_message];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec io{data, sizeof data};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;  // ptzd's end closed: it has ended
    int passed = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
    }
    const auto number = n >= 2 ? static_cast<unsigned char>(data[1]) : limits::most_lines;
    if (number < limits::most_lines || data[0] == goodbye_kind) {
        Held& line = lines[std::min<std::size_t>(number, limits::most_lines - 1)];
        switch (data[0]) {
            case line_kind:
                if (line.fd >= 0) close(line.fd);
                line.fd = passed;
                passed = -1;
                break;
            case release_kind:
                if (line.fd >= 0) close(line.fd);
                line.fd = -1;
                break;
            case stops_kind: line.stops.assign(data + 2, data + n); break;
            case moving_kind: line.moving.assign(data + 2, data + n); break;
            case goodbye_kind: goodbye = true; break;
            default: break;
        }
    }
    if (passed >= 0) close(passed);
    return true;
}

[[noreturn]] void guard(int socket, Guardian::Shared& shared) {
    // A terminal's Ctrl-C or Ctrl-Z goes to the whole process group, and
    // systemd signals every process of the unit: ptzd answers those, the
    // guardian waits for ptzd's end.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTOU, SIGPIPE}) signal(s, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_NAME, "ptzd-guardian");
    std::vector<Held> lines(limits::most_lines);
    bool goodbye = false;
    for (bool running = true; running;) {
        const bool watching =
            std::any_of(lines.begin(), lines.end(), [](const Held& line) { return line.fd >= 0 && !line.moving.empty(); });
        pollfd p{socket, POLLIN, 0};
        const int ready = poll(&p, 1, watching ? watch_period_ms : -1);
        if (ready < 0 && errno != EINTR) break;
        // Every message that waits, then the signs of life: a sign sent
        // before a freeze of both counts from when it was given.
        if (ready > 0 && p.revents != 0) {
            for (int i = 0; i < 64 && running; ++i) {
                pollfd more{socket, POLLIN, 0};
                running = receive(socket, lines, goodbye);
                if (poll(&more, 1, 0) <= 0) break;
            }
        }
        if (running) watch_life(lines, shared);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // ptzd died holding the claim, a frame of its cut short: finished
        // first, so that the camera reads the stops as stops.
        if (shared.lines[i].owner.load() == ptzd_writes && lines[i].fd >= 0 && !lines[i].stops.empty()) {
            const std::vector<std::uint8_t> rest = unpack_rest(shared.lines[i].rest.load());
            lines[i].stops.insert(lines[i].stops.begin(), rest.begin(), rest.end());
        }
    }
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const Held& line) { return line.fd < 0 || line.stops.empty(); }),
                lines.end());
    if (!goodbye && !lines.empty()) {
        const int missed = send_stops(lines);
        say("ptzd-guardian: ptzd ended without stopping the cameras: %s\n",
            missed == 0 ? "every camera's stops sent" : "a line took nothing; a camera may still be moving");
    }
    _exit(0);
}

// In the child: every descriptor but the socket (as 3) and the standard
// ones let go, so that a guardian forked while ptzd serves holds no
// listener or client of ptzd's open. The lines come again over the socket.
int keep_only(int socket) {
    if (socket != 3) {
        dup2(socket, 3);
        close(socket);
    }
    if (close_range(4, ~0U, 0) != 0) {
        rlimit most{};
        getrlimit(RLIMIT_NOFILE, &most);
        const int last = most.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<int>(std::min<rlim_t>(most.rlim_cur, 65536));
        for (int fd = 4; fd < last; ++fd) close(fd);
    }
    return 3;
}

// hang_bound, or PTZD_HANG_BOUND_MS when set: whole milliseconds within
// the bounds. Anything else is refused, not guessed at.
std::optional<std::chrono::milliseconds> bound_from_environment(std::string& error) {
    const char* text = std::getenv("PTZD_HANG_BOUND_MS");
    if (text == nullptr) return hang_bound;
    const std::string given(text);
    long ms = -1;
    if (!given.empty() && given.size() <= 5 && std::all_of(given.begin(), given.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        ms = std::stol(given);
    }
    if (ms < shortest_hang_bound.count() || ms > longest_hang_bound.count()) {
        error = "PTZD_HANG_BOUND_MS=\"" + given + "\": not a whole number of milliseconds from " +
                std::to_string(shortest_hang_bound.count()) + " to " + std::to_string(longest_hang_bound.count());
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace

std::unique_ptr<Guardian> Guardian::start(std::string& error) {
    const std::optional<std::chrono::milliseconds> bound = bound_from_environment(error);
    if (!bound) return nullptr;
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        error = std::string("guardian: mmap: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<Guardian> guardian(new Guardian(new (memory) Shared()));
    guardian->shared_->bound_ms = static_cast<std::uint32_t>(bound->count());
    std::lock_guard lock(guardian->mutex_);
    if (!guardian->fork_one(error)) return nullptr;
    return guardian;
}

bool Guardian::fork_one(std::string& error) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("guardian: socketpair: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("guardian: fork: ") + std::strerror(errno);
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    if (pid == 0) {
        close(pair[0]);
        guard(keep_only(pair[1]), *shared_);
    }
    close(pair[1]);
    socket_ = pair[0];
    pid_ = pid;
    tell_again();
    return true;
}

Guardian::~Guardian() {
    goodbye();
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) close(socket_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    // The memory stays mapped: a thread may still look at its line's claim.
}

void Guardian::send(char kind, int line, const void* data, std::size_t size, int fd) const {
    if (socket_ < 0) return;
    char buffer[longest_message];
    buffer[0] = kind;
    buffer[1] = static_cast<char>(line);
    size = std::min(size, sizeof buffer - 2);
    if (size > 0) std::memcpy(buffer + 2, data, size);
    iovec io{buffer, size + 2};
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

void Guardian::tell_again() {
    for (std::size_t i = 0; i < told_.size(); ++i) {
        const int line = static_cast<int>(i);
        if (!told_[i].moving.empty()) alive(line);  // a new guardian's watch starts from its birth
        if (told_[i].fd >= 0) send(line_kind, line, nullptr, 0, told_[i].fd);
        if (!told_[i].stops.empty()) send(stops_kind, line, told_[i].stops.data(), told_[i].stops.size());
        if (!told_[i].moving.empty()) send(moving_kind, line, told_[i].moving.data(), told_[i].moving.size());
    }
}

void Guardian::hold(int line, int fd) {
    std::lock_guard lock(mutex_);
    told_.at(static_cast<std::size_t>(line)).fd = fd;
    send(line_kind, line, nullptr, 0, fd);
}

void Guardian::release(int line) {
    std::lock_guard lock(mutex_);
    told_.at(static_cast<std::size_t>(line)).fd = -1;
    send(release_kind, line, nullptr, 0);
    // A frame cut short on a line that is gone is finished by no one.
    Shared::Line& shared = shared_->lines[line];
    std::uint32_t mine = ptzd_writes;
    shared.rest.store(0);
    shared.owner.compare_exchange_strong(mine, free_line);
}

void Guardian::stops(int line, const std::vector<std::uint8_t>& frames) {
    std::lock_guard lock(mutex_);
    told_.at(static_cast<std::size_t>(line)).stops = frames;
    send(stops_kind, line, frames.data(), frames.size());
}

void Guardian::moving(int line, const std::vector<std::uint8_t>& frames) {
    alive(line);  // the watch starts from now
    std::lock_guard lock(mutex_);
    told_.at(static_cast<std::size_t>(line)).moving = frames;
    send(moving_kind, line, frames.data(), frames.size());
}

void Guardian::goodbye() {
    std::lock_guard lock(mutex_);
    send(goodbye_kind, 0, nullptr, 0);
}

void Guardian::alive(int line) { shared_->lines[line].alive.store(now_ms(), std::memory_order_relaxed); }

bool Guardian::claim(int line) {
    std::uint32_t expected = free_line;
    if (shared_->lines[line].owner.compare_exchange_strong(expected, ptzd_writes)) return true;
    return expected == ptzd_writes;  // the rest of its own frame, cut short
}

void Guardian::written(int line, const std::vector<std::uint8_t>& rest) {
    Shared::Line& shared = shared_->lines[line];
    if (!rest.empty()) {
        shared.rest.store(pack_rest(rest));
        return;
    }
    shared.rest.store(0);
    std::uint32_t mine = ptzd_writes;
    if (!shared.owner.compare_exchange_strong(mine, free_line)) after_stops_[line] = true;
}

std::optional<Guardian::Takeover> Guardian::taken(int line) {
    Shared::Line& shared = shared_->lines[line];
    std::uint32_t owner = shared.owner.load();
    if (owner == free_line || owner == ptzd_writes) return std::nullopt;
    // Its stops are going out: they take half a second at most.
    for (int i = 0; i < 1000 && owner == guardian_writes; ++i) {
        usleep(1000);
        owner = shared.owner.load();
    }
    Takeover t;
    t.silent = std::chrono::milliseconds(silent_since(shared.alive));
    {
        std::lock_guard lock(mutex_);
        told_.at(static_cast<std::size_t>(line)).moving.clear();  // the guardian let its own go
    }
    // A guardian that died while writing: its stops may not all be out.
    t.after_stops = after_stops_[line].exchange(false) || owner == guardian_writes;
    shared.owner.store(free_line);
    return t;
}

bool Guardian::check() {
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) {
        pollfd p{socket_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || p.revents == 0) return true;
        // It never writes to ptzd: a readable end is a closed one.
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        close(socket_);
        socket_ = -1;
        char how[64];
        if (WIFSIGNALED(status)) {
            std::snprintf(how, sizeof how, "%s", strsignal(WTERMSIG(status)));
        } else {
            std::snprintf(how, sizeof how, "exit status %d", WEXITSTATUS(status));
        }
        const int dead = pid_;
        pid_ = -1;
        std::string error;
        const std::size_t lines = static_cast<std::size_t>(
            std::count_if(told_.begin(), told_.end(), [](const Told& t) { return t.fd >= 0; }));
        if (fork_one(error)) {
            std::fprintf(stderr, "ptzd: the guardian (pid %d) died (%s); a new one (pid %d) holds the line%s\n", dead, how,
                         pid_, lines == 1 ? "" : "s");
            return true;
        }
        std::fprintf(stderr, "ptzd: the guardian (pid %d) died (%s); %s: nothing moves until one runs\n", dead, how,
                     error.c_str());
        return false;
    }
    std::string error;
    if (!fork_one(error)) return false;
    std::fprintf(stderr, "ptzd: a new guardian (pid %d) holds the lines\n", pid_);
    return true;
}

int Guardian::fd() const {
    std::lock_guard lock(mutex_);
    return socket_;
}

std::chrono::milliseconds Guardian::bound() const { return std::chrono::milliseconds(shared_->bound_ms); }

int Guardian::pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

bool Guardian::lines_alive() const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < told_.size(); ++i) {
        if (told_[i].fd < 0 || told_[i].moving.empty()) continue;
        if (silent_since(shared_->lines[i].alive) > shared_->bound_ms) return false;
    }
    return true;
}

}  // namespace ptzd
