// make bench-service: ptzd as a process on loopback, its line a
// pseudo-terminal read here. Reports figures; asserts nothing.
//
//   bench_service PTZD MODULE [LAUNCHER...]
//
// With a launcher (an emulator) only the idle resident size is measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// The far end of the line: a pty master.
struct Line {
    int master = -1;
    std::string port;
    Line() {
        int terminal = -1;
        char name[128];
        if (openpty(&master, &terminal, name, nullptr, nullptr) != 0) std::abort();
        termios t{};
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        port = name;
        close(terminal);
    }
    ~Line() { close(master); }
    // One byte and when it came, or nothing within timeout.
    bool byte(std::uint8_t& b, Clock::time_point& when, int timeout_ms) const {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        when = Clock::now();
        return read(master, &b, 1) == 1;
    }
    // One frame; first and last tell when its first and last byte came.
    std::vector<std::uint8_t> frame(Clock::time_point& first, int timeout_ms = 2000,
                                    Clock::time_point* last = nullptr) const {
        std::vector<std::uint8_t> f;
        Clock::time_point t;
        std::uint8_t b = 0;
        while (f.size() < 3 && byte(b, t, timeout_ms)) {
            if (f.empty()) first = t;
            if (last != nullptr) *last = t;
            f.push_back(b);
        }
        return f;
    }
    void drain(int quiet_ms) const {
        std::uint8_t b = 0;
        Clock::time_point t;
        while (byte(b, t, quiet_ms)) {
        }
    }
};

// Set: each Ptzd below is the epoll floor (epoll_floor.c) instead, on the
// same port and line, for the figures side by side.
std::string floor_program;

struct Ptzd {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    Ptzd(const std::vector<std::string>& launcher, const std::string& ptzd, const std::string& module,
         const std::string& line, int cameras) {
        char pattern[] = "/tmp/ptzd-bench-XXXXXX";
        dir = mkdtemp(pattern);
        port = free_port();
        const std::string config = dir + "/ptzd.toml";
        {
            std::ofstream out(config);
            out << "listen = \"127.0.0.1:" << port << "\"\n[line]\nport = \"" << line
                << "\"\nmodule = \"" << module << "\"\n";
            for (int c = 1; c <= cameras; ++c) out << "[[camera]]\naddress = " << c << "\n";
        }
        pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<std::string> words = launcher;
            if (floor_program.empty()) words.insert(words.end(), {ptzd, "--config", config});
            else words = {floor_program, std::to_string(port), line};
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 1000 && !answers(); ++i) std::this_thread::sleep_for(10ms);
    }
    bool answers() const {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }
    // A field of /proc/PID/smaps_rollup in KiB: "Rss:", "Pss:", "Anonymous:".
    long memory_kib(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string word;
        while (status >> word) {
            if (word == field) {
                long kib = 0;
                status >> kib;
                return kib;
            }
        }
        return 0;
    }
    // A line of /proc/PID/status: "Threads:".
    long status_of(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string word;
        while (status >> word) {
            if (word == field) {
                long value = 0;
                status >> value;
                return value;
            }
        }
        return 0;
    }
    int stop(int signal = SIGTERM) {
        if (pid > 0) kill(pid, signal);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        pid = -1;
        std::system(("rm -rf " + dir).c_str());
        return status;
    }
    ~Ptzd() {
        if (pid > 0) stop();
    }
};

// One keep-alive HTTP/1.1 connection.
class Client {
public:
    explicit Client(int port, std::string source = {}) : port_(port), source_(std::move(source)) { connect_(); }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The status of POST path with body; 0 when the connection failed.
    int post(const std::string& path, const std::string& body) {
        const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                const int status = response();
                if (status != 0) return status;
            }
            close(fd_);
            connect_();
        }
        return 0;
    }

private:
    void connect_() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!source_.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        buffer_.clear();
    }
    int response() {
        for (;;) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                int status = 0;
                std::sscanf(buffer_.c_str(), "HTTP/1.1 %d", &status);
                std::size_t length = 0;
                std::string head = buffer_.substr(0, end);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto at = head.find("content-length:");
                if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
                while (buffer_.size() < end + 4 + length && fill()) {
                }
                if (buffer_.size() < end + 4 + length) return 0;
                const bool closing = head.find("connection: close") != std::string::npos;
                buffer_.erase(0, end + 4 + length);
                if (closing) {
                    close(fd_);
                    connect_();
                }
                return status;
            }
            if (!fill()) return 0;
        }
    }
    bool fill() {
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int port_;
    std::string source_;  // 127.0.0.x to connect from; empty: any
    int fd_ = -1;
    std::string buffer_;
};

void report(const char* what, const std::vector<double>& v) {
    if (!floor_program.empty()) std::printf("  epoll floor: ");
    std::printf("%-44s n=%-6zu p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", what, v.size(),
                percentile(v, 50), percentile(v, 99), percentile(v, 100));
    std::fflush(stdout);
}

// A connection from source (127.0.0.x) that sends text, and then nothing.
int attacker(int port, const char* source, const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (!text.empty()) send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return fd;
}

// The operator's stop while connections that cost an attacker nothing
// hold the listener: 500 trickling headers, 120 silent, 100 idle after a
// request, all from another address. Stop to its frame on the line.
void stop_under_attack(const std::string& ptzd, const std::string& module, int stops) {
    Line line;
    Ptzd p({}, ptzd, module, line.port, 1);
    line.drain(200);
    std::vector<int> trickling;
    std::vector<int> others;
    for (int i = 0; i < 500; ++i) trickling.push_back(attacker(p.port, "127.0.0.3", "GET /api/cameras HTTP/1.1\r\n"));
    for (int i = 0; i < 120; ++i) others.push_back(attacker(p.port, "127.0.0.3", ""));
    for (int i = 0; i < 100; ++i)
        others.push_back(attacker(p.port, "127.0.0.3", "GET /api/cameras HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (int fd : trickling) send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(500ms);
        }
    });
    std::this_thread::sleep_for(1000ms);
    Client client(p.port);
    std::vector<double> latency;
    int lost = 0;
    for (int i = 0; i < stops; ++i) {
        client.post("/api/cameras/1/move", R"({"direction":"up","lease_ms":10000})");
        Clock::time_point first;
        line.frame(first);
        const auto sent = Clock::now();
        const int status = client.post("/api/cameras/1/stop", "{}");
        const auto frame = line.frame(first, 2000);
        if (status != 200 || frame.size() != 3) ++lost;
        else latency.push_back(ms(first - sent));
    }
    done = true;
    trickle.join();
    for (int fd : trickling) close(fd);
    for (int fd : others) close(fd);
    std::printf("stops under 500 trickling, 120 silent, 100 idle connections: %d lost\n", lost);
    report("  stop -> its frame on the line", latency);
}

// REST call to the first byte of its frame on the line.
void call_to_first_byte(const std::string& ptzd, const std::string& module, int calls) {
    Line line;
    Ptzd p({}, ptzd, module, line.port, 1);
    line.drain(200);
    Client client(p.port);
    std::vector<double> latency;
    for (int i = 0; i < calls; ++i) {
        const bool move = i % 2 == 0;
        const auto sent = Clock::now();
        const int status = move ? client.post("/api/cameras/1/move", R"({"direction":"up","lease_ms":10000})")
                                : client.post("/api/cameras/1/stop", "{}");
        Clock::time_point first;
        const auto frame = line.frame(first);
        if (status != 200 || frame.size() != 3) {
            std::printf("call %d: status %d, %zu bytes\n", i, status, frame.size());
            return;
        }
        latency.push_back(ms(first - sent));
    }
    report("REST call -> first byte on the line", latency);
}

// A lease's end to its stop frame: the lease runs from the move frame.
void lease_to_stop(const std::string& ptzd, const std::string& module, int samples) {
    Line line;
    Ptzd p({}, ptzd, module, line.port, 1);
    line.drain(200);
    Client client(p.port);
    constexpr int lease_ms = 50;
    std::vector<double> late;
    for (int i = 0; i < samples; ++i) {
        const std::string body = std::string(R"({"direction":")") + (i % 2 ? "left" : "right") +
                                 R"(","lease_ms":)" + std::to_string(lease_ms) + "}";
        if (client.post("/api/cameras/1/move", body) != 200) return;
        Clock::time_point moved;
        Clock::time_point stopped;
        line.frame(moved);
        if (line.frame(stopped).size() != 3) return;
        late.push_back(ms(stopped - moved) - lease_ms);
    }
    report("lease lapse -> stop frame (after the lease)", late);
}

// Four cameras of p moving on leases of lease_ms, then signal: how long
// after it the last of their 8 stop frames came (negative: they did not),
// and when it was sent.
double four_moving_then(const Ptzd& p, const Line& line, int signal, int lease_ms, Clock::time_point& signalled) {
    Client client(p.port);
    for (int c = 1; c <= 4; ++c) {
        client.post("/api/cameras/" + std::to_string(c) + "/move",
                    R"({"direction":"up","lease_ms":)" + std::to_string(lease_ms) + "}");
    }
    line.drain(100);
    signalled = Clock::now();
    kill(p.pid, signal);
    Clock::time_point last;
    int frames = 0;
    for (Clock::time_point first; frames < 8 && line.frame(first, 2000, &last).size() == 3;) ++frames;
    if (frames != 8) {
        std::printf("%s: %d stop frames of 8\n", strsignal(signal), frames);
        return -1;
    }
    return ms(last - signalled);
}

// A shutdown signal to the last stop frame of the cameras that moved.
void signal_to_last_stop(const std::string& ptzd, const std::string& module, int runs) {
    std::vector<double> took;
    std::vector<double> gone;
    for (int r = 0; r < runs; ++r) {
        Line line;
        Ptzd p({}, ptzd, module, line.port, 4);
        line.drain(200);
        Clock::time_point signalled;
        const double last = four_moving_then(p, line, SIGTERM, 10000, signalled);
        if (last < 0) continue;
        took.push_back(last);
        int status = 0;
        waitpid(p.pid, &status, 0);
        gone.push_back(ms(Clock::now() - signalled));
        p.pid = -1;
        p.stop();
    }
    report("SIGTERM -> last stop frame (4 moving)", took);
    report("SIGTERM -> process gone (a client connected)", gone);
}

// ptzd's guardian: the one process whose parent is ptzd.
pid_t child_of(pid_t parent) {
    for (int i = 0; i < 200; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent && state != 'Z') return std::stoi(name);
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// A 2 s lease, ptzd and its guardian frozen together for 3 s (as a cgroup
// freeze freezes the unit): its stop after the thaw.
void frozen_lease(const std::string& ptzd, const std::string& module, int runs) {
    std::vector<double> after;
    for (int r = 0; r < runs; ++r) {
        Line line;
        Ptzd p({}, ptzd, module, line.port, 1);
        line.drain(200);
        const pid_t guardian = child_of(p.pid);
        Client client(p.port);
        if (client.post("/api/cameras/1/move", R"({"direction":"up","duration_ms":2000})") != 200) return;
        line.drain(100);
        kill(guardian, SIGSTOP);
        kill(p.pid, SIGSTOP);
        std::this_thread::sleep_for(3000ms);
        line.drain(0);
        const auto thawed = Clock::now();
        kill(p.pid, SIGCONT);
        kill(guardian, SIGCONT);
        Clock::time_point stopped;
        if (line.frame(stopped, 5000).size() != 3) {
            std::printf("run %d: no stop after the thaw\n", r);
            continue;
        }
        after.push_back(ms(stopped - thawed));
    }
    report("2 s lease frozen 3 s -> stop after the thaw", after);
}

// ptzd hung (SIGSTOP, its guardian running) for 2 s while 4 cameras move
// on 1 s leases: the last of their stops, which its guardian sends.
void hang_to_stop(const std::string& ptzd, const std::string& module, int runs) {
    std::vector<double> took;
    for (int r = 0; r < runs; ++r) {
        Line line;
        Ptzd p({}, ptzd, module, line.port, 4);
        line.drain(200);
        Clock::time_point hung;
        const double last = four_moving_then(p, line, SIGSTOP, 1000, hung);
        std::this_thread::sleep_until(hung + 2000ms);
        kill(p.pid, SIGCONT);
        if (last >= 0) took.push_back(last);
    }
    report("ptzd hung 2 s, 4 moving -> last stop", took);
}

void idle_rss(const std::vector<std::string>& launcher, const std::string& ptzd,
              const std::string& module, const char* what) {
    Line line;
    Ptzd p(launcher, ptzd, module, line.port, 1);
    line.drain(200);
    {
        Client client(p.port);
        client.post("/api/cameras/1/stop", "{}");  // one request served, then idle
    }
    line.drain(1000);
    // What has nothing to do has ended by now (the watch's runner waits 2 s).
    std::this_thread::sleep_for(2500ms);
    std::printf("%-44s RSS %ld KiB, PSS %ld KiB, private anonymous %ld KiB, %ld threads%s\n", what,
                p.memory_kib("Rss:"), p.memory_kib("Pss:"), p.memory_kib("Anonymous:"), p.status_of("Threads:"),
                launcher.empty() ? "" : " (the emulator's process, ptzd in it)");
}

// 50 clients, one camera each, 250 commands a second between them (below
// the line's 320 frames a second, so that the response time is ptzd's,
// not a queue's): moves and stops in turn. Every stop acknowledged must be a stop frame on the
// line, and each camera's last frame a stop.
void load(const std::string& ptzd, const std::string& module, int seconds) {
    constexpr int clients = 50;
    constexpr int per_second = 250 / clients;
    Line line;
    Ptzd p({}, ptzd, module, line.port, clients);
    line.drain(300);

    std::vector<std::uint8_t> bytes;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::uint8_t chunk[4096];
        for (;;) {
            pollfd pf{line.master, POLLIN, 0};
            if (poll(&pf, 1, 200) <= 0) {
                if (done) return;
                continue;
            }
            const ssize_t n = read(line.master, chunk, sizeof chunk);
            if (n <= 0) return;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
    });

    std::vector<std::vector<double>> latency(clients);
    std::vector<int> stops_acked(clients + 1, 0);
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 1; c <= clients; ++c) {
        threads.emplace_back([&, c] {
            Client client(p.port);
            const std::string camera = "/api/cameras/" + std::to_string(c);
            const auto period = std::chrono::microseconds(1000000 / per_second);
            auto next = start + period * c / clients;  // spread over the period
            for (int i = 0; i < seconds * per_second; ++i) {
                std::this_thread::sleep_until(next);
                next += period;
                const auto sent = Clock::now();
                const bool stop = i % 2 == 1 || i + 1 == seconds * per_second;
                const int status = stop ? client.post(camera + "/stop", "{}")
                                        : client.post(camera + "/move", R"({"direction":"down-right"})");
                latency[c - 1].push_back(ms(Clock::now() - sent));
                if (status != 200) ++failures;
                if (stop && status == 200) ++stops_acked[c];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double elapsed = ms(Clock::now() - start) / 1000.0;
    std::this_thread::sleep_for(1500ms);  // any lease left lapses
    done = true;
    reader.join();

    std::map<int, int> stop_frames;
    std::map<int, std::string> last;
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
        const host::FrameMeaning m = host::describe_frame(&bytes[i]);
        last[m.camera] = m.text;
        if (m.text == "camera " + std::to_string(m.camera) + ": stop") ++stop_frames[m.camera];
    }
    int lost = 0;
    int left_moving = 0;
    for (int c = 1; c <= clients; ++c) {
        lost += std::max(0, stops_acked[c] - stop_frames[c]);
        if (last[c].find(": stop") == std::string::npos) ++left_moving;
    }
    std::vector<double> all;
    for (const auto& l : latency) all.insert(all.end(), l.begin(), l.end());
    std::printf("%d clients, %.0f commands/s for %.1f s: %zu commands, %d failed, %d stops lost, "
                "%d cameras left moving\n",
                clients, static_cast<double>(all.size()) / elapsed, elapsed, all.size(),
                failures.load(), lost, left_moving);
    report("  request -> response under that load", all);
    std::printf("%-44s RSS %ld KiB, %ld threads\n", "  ptzd after that load", p.memory_kib("Rss:"),
                p.status_of("Threads:"));
}


// The far end of the line, read by a thread of its own: each byte stamped
// as it arrives, whatever the bench is doing meanwhile.
class Wire {
public:
    explicit Wire(const Line& line) : line_(line), thread_([this] { run(); }) {}
    ~Wire() {
        done_ = true;
        thread_.join();
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    struct Frame {
        std::uint8_t bytes[3];
        Clock::time_point last;  // its last byte
    };
    std::vector<Frame> since(std::size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        return {frames_.begin() + static_cast<long>(std::min(from, frames_.size())), frames_.end()};
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    // Waits until a frame after `from` matches; its index, or -1 after timeout.
    template <class Match>
    long wait_for(std::size_t from, Match match, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (std::size_t i = from; i < frames_.size(); ++i)
                    if (match(frames_[i])) return static_cast<long>(i);
            }
            std::this_thread::sleep_for(200us);
        }
        return -1;
    }
    Frame at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.at(i);
    }

private:
    void run() {
        std::uint8_t partial[3];
        std::size_t have = 0;
        while (!done_) {
            pollfd pf{line_.master, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0) continue;
            std::uint8_t chunk[256];
            const ssize_t n = read(line_.master, chunk, sizeof chunk);
            const auto now = Clock::now();
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                partial[have++] = chunk[i];
                if (have == 3) {
                    Frame f{{partial[0], partial[1], partial[2]}, now};
                    frames_.push_back(f);
                    have = 0;
                }
            }
        }
    }
    const Line& line_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<Frame> frames_;
    std::thread thread_;
};

bool stop_frame(const Wire::Frame& f) { return f.bytes[1] == 0x00 && f.bytes[2] == 0xFF; }

bool answers(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Clients changing direction about every 33 ms on 8 cameras, from three
// addresses (most_per_address allows 64 each), each address the one
// operator of its cameras (1-3, 4-6, 7-8) so that every move goes out;
// "Stop all" (and one camera's stop) from another address: the request to
// the last of its stop frames.
void stop_all_under_a_storm(const std::string& ptzd, const std::string& module, int movers, int rounds) {
    Line line;
    Ptzd p({}, ptzd, module, line.port, 8);
    line.drain(200);
    Wire wire(line);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < movers; ++i) {
        threads.emplace_back([&, i] {
            const int group = i % 3;
            Client client(p.port, "127.0.0." + std::to_string(10 + group));
            const char* directions[] = {"up", "down", "left", "right"};
            for (int n = 0; !done; ++n) {
                const int first = 1 + 3 * group;
                const int size = group == 2 ? 2 : 3;
                const std::string camera = std::to_string(first + (i / 3 + n) % size);
                client.post("/api/cameras/" + camera + "/move",
                            std::string(R"({"direction":")") + directions[(i + n) % 4] + R"(","lease_ms":2000})");
                std::this_thread::sleep_for(std::chrono::milliseconds(30 + (i * 7 + n) % 7));
            }
        });
    }
    std::this_thread::sleep_for(500ms);
    Client operator_(p.port, "127.0.0.200");
    std::vector<double> all, one;
    for (int r = 0; r < rounds; ++r) {
        std::this_thread::sleep_for(100ms);
        std::size_t from = wire.count();
        auto sent = Clock::now();
        if (operator_.post("/api/stop", "{}") != 200) continue;
        // The last camera's stop after the request: every camera has had one by then.
        std::set<int> seen;
        Clock::time_point last = sent;
        for (std::size_t at = from; seen.size() < 8;) {
            const long i = wire.wait_for(at, [](const Wire::Frame& f) { return stop_frame(f); }, 2000ms);
            if (i < 0) break;
            const auto f = wire.at(static_cast<std::size_t>(i));
            if (f.last >= sent && seen.insert(f.bytes[0]).second) last = f.last;
            at = static_cast<std::size_t>(i) + 1;
        }
        if (seen.size() == 8) all.push_back(ms(last - sent));
        std::this_thread::sleep_for(100ms);
        from = wire.count();
        sent = Clock::now();
        if (operator_.post("/api/cameras/5/stop", "{}") != 200) continue;
        const long i = wire.wait_for(from, [](const Wire::Frame& f) { return stop_frame(f) && f.bytes[0] == 5; }, 2000ms);
        if (i >= 0) one.push_back(ms(wire.at(static_cast<std::size_t>(i)).last - sent));
    }
    done = true;
    for (auto& t : threads) t.join();
    char what[96];
    std::snprintf(what, sizeof what, "stop all, 8 cameras, %d movers: last stop frame", movers);
    report(what, all);
    std::snprintf(what, sizeof what, "  one camera's stop, %d movers", movers);
    report(what, one);
}

// Slow connections: a request line, then a header every 2 s, a new one as
// soon as one is cut; from `sources`.
class Slowloris {
public:
    Slowloris(int port, std::vector<std::string> sources, int count) : port_(port) {
        for (int i = 0; i < count; ++i) fds_.push_back({-1, sources[static_cast<std::size_t>(i) % sources.size()]});
        thread_ = std::thread([this] { run(); });
    }
    ~Slowloris() {
        done_ = true;
        thread_.join();
        for (auto& [fd, source] : fds_)
            if (fd >= 0) close(fd);
    }
    int reconnects() const { return reconnects_; }

private:
    void run() {
        auto next_header = Clock::now();
        while (!done_) {
            const bool header_due = Clock::now() >= next_header;
            for (auto& [fd, source] : fds_) {
                if (fd >= 0) {
                    char b[256];
                    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        close(fd);
                        fd = -1;
                    } else if (header_due && send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                               errno != EAGAIN) {
                        close(fd);
                        fd = -1;
                    }
                }
                if (fd < 0) {
                    fd = attacker(port_, source.c_str(), "GET /api/cameras HTTP/1.1\r\n");
                    ++reconnects_;
                }
            }
            if (header_due) next_header = Clock::now() + 2s;
            std::this_thread::sleep_for(5ms);
        }
    }
    int port_;
    std::vector<std::pair<int, std::string>> fds_;
    std::atomic<bool> done_{false};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

// An operator's stop (priority 90 with users; the request is the same
// without) under a flood: the stop's request to its frame on the line.
// The stop is sent 50 ms after the operator's move went out, never right
// behind it.
void operator_stop_under(const std::string& ptzd, const std::string& module, const char* flood, int presses) {
    Line line;
    Ptzd p({}, ptzd, module, line.port, 4);
    line.drain(200);
    Wire wire(line);
    const std::string mine = "127.0.0.200";
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::vector<int> idle;
    std::unique_ptr<Slowloris> slow;
    const std::string what = flood;
    if (what == "240 keep-alive connections storing presets") {
        for (int i = 0; i < 240; ++i) {
            threads.emplace_back([&, i] {
                Client client(p.port, "127.0.0." + std::to_string(10 + i / 60));
                for (int n = 0; !done; ++n)
                    client.post("/api/cameras/" + std::to_string(2 + i % 3) + "/presets/" + std::to_string(1 + (i + n) % 50) + "/store", "{}");
            });
        }
    } else if (what == "320 slow connections from 5 other addresses") {
        slow = std::make_unique<Slowloris>(p.port, std::vector<std::string>{"127.0.0.10", "127.0.0.11", "127.0.0.12",
                                                                            "127.0.0.13", "127.0.0.14"}, 320);
    } else if (what == "320 slow connections from the operator's address") {
        slow = std::make_unique<Slowloris>(p.port, std::vector<std::string>{mine}, 320);
    } else {  // 256 idle connections
        for (int i = 0; i < 256; ++i) idle.push_back(attacker(p.port, ("127.0.0." + std::to_string(10 + i / 64)).c_str(), ""));
    }
    std::this_thread::sleep_for(1500ms);
    std::vector<double> latency;
    int refused = 0;
    int lost = 0;
    int busy = 0;  // moves not done (the line busy, the connection refused): no stop to measure then
    for (int i = 0; i < presses; ++i) {
        Client client(p.port, mine);  // a fresh connection per press, as a browser's may be
        std::size_t from = wire.count();
        const int moved = client.post("/api/cameras/1/move", R"({"direction":"up","lease_ms":10000})");
        if (moved == 0) ++refused;
        if (moved != 200) {
            ++busy;
            const int status = client.post("/api/cameras/1/stop", "{}");
            if (status != 200) ++refused;
            continue;
        }
        wire.wait_for(from, [](const Wire::Frame& f) { return f.bytes[0] == 1 && !stop_frame(f); }, 2000ms);
        std::this_thread::sleep_for(50ms);
        from = wire.count();
        const auto sent = Clock::now();
        const int status = client.post("/api/cameras/1/stop", "{}");
        const long at = wire.wait_for(from, [](const Wire::Frame& f) { return f.bytes[0] == 1 && stop_frame(f); }, 2000ms);
        if (status == 0) ++refused;
        if (at < 0) ++lost;
        else latency.push_back(ms(wire.at(static_cast<std::size_t>(at)).last - sent));
        // Idle ones are closed after 5 s of silence: held again.
        if (what.find("idle") != std::string::npos && i % 10 == 9) {
            for (int& fd : idle) close(fd);
            for (std::size_t k = 0; k < idle.size(); ++k)
                idle[k] = attacker(p.port, ("127.0.0." + std::to_string(10 + k / 64)).c_str(), "");
            std::this_thread::sleep_for(100ms);
        }
    }
    done = true;
    for (auto& t : threads) t.join();
    for (int fd : idle) close(fd);
    std::printf("operator's stop under %s: %d refused, %d lost (%d of %d moves not done)\n", flood,
                refused, lost, busy, presses);
    report("  stop -> its frame on the line", latency);
}

// The processors this process may use, split in two: the first few for
// the service under test, the rest for the bench's own clients, so that a
// flood of clients does not take the service's processors from it. Both
// halves are everything when there are too few to split.
struct Cores {
    cpu_set_t service{};
    cpu_set_t clients{};
    bool split = false;
    explicit Cores(int for_service) {
        cpu_set_t all;
        CPU_ZERO(&all);
        sched_getaffinity(0, sizeof all, &all);
        service = clients = all;
        if (CPU_COUNT(&all) < for_service + 2) return;  // too few to split, or not asked to
        CPU_ZERO(&service);
        CPU_ZERO(&clients);
        int given = 0;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (!CPU_ISSET(c, &all)) continue;
            if (given++ < for_service) CPU_SET(c, &service);
            else CPU_SET(c, &clients);
        }
        split = true;
    }
};

// A line kept at its 320 frames a second by a flood of moves, and another
// line's isolated calls (request to its frame), quiet and then beside it.
// pace_ms: each of the flood's 40 clients sends a move that often, 40 to
// 100 ms: 400 to 1000 moves a second, more than the line's 320 frames, so
// the line stays full while the listener hears no more than a busy control
// room sends; 0: as fast as each is answered (a move that replaces a
// waiting one is answered at once, so that is many times the line's rate).
// The service runs on processors of its own (Cores), the clients on the rest.
void another_line(const std::string& ptzd, const std::string& module, int calls, int pace_ms) {
    Line north;
    Line south;
    char pattern[] = "/tmp/ptzd-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const int port = free_port();
    {
        std::ofstream out(dir + "/ptzd.toml");
        out << "listen = \"127.0.0.1:" << port << "\"\n";
        for (const auto& [name, line] : {std::pair<const char*, const Line*>{"north", &north}, {"south", &south}}) {
            out << "[[line]]\nname = \"" << name << "\"\nport = \"" << line->port << "\"\nmodule = \"" << module << "\"\n";
            for (int c = 1; c <= 4; ++c) out << "[[line.camera]]\naddress = " << c << "\n";
        }
    }
    // The I/O thread and the two lines'; BENCH_SHARED_CORES=1: every
    // processor for both, the service's threads and the clients'.
    const Cores cores(std::getenv("BENCH_SHARED_CORES") ? CPU_SETSIZE : 3);
    cpu_set_t before_split;
    sched_getaffinity(0, sizeof before_split, &before_split);
    const pid_t pid = fork();
    if (pid == 0) {
        sched_setaffinity(0, sizeof cores.service, &cores.service);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        const std::string config = dir + "/ptzd.toml";
        if (floor_program.empty())
            execl(ptzd.c_str(), ptzd.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
        else
            execl(floor_program.c_str(), floor_program.c_str(), std::to_string(port).c_str(), north.port.c_str(),
                  south.port.c_str(), "south", static_cast<char*>(nullptr));
        _exit(127);
    }
    // This thread and every one it starts from here: the clients' share.
    sched_setaffinity(0, sizeof cores.clients, &cores.clients);
    for (int i = 0; i < 1000 && !answers(port); ++i) std::this_thread::sleep_for(10ms);
    Wire north_wire(north);
    Wire south_wire(south);
    Client client(port);
    const auto isolated = [&](std::vector<double>& out, int n) {
        for (int i = 0; i < n; ++i) {
            const std::size_t from = south_wire.count();
            const auto sent = Clock::now();
            const bool move = i % 2 == 0;
            client.post(move ? "/api/cameras/south:1/move" : "/api/cameras/south:1/stop",
                        move ? R"({"direction":"up","lease_ms":10000})" : "{}");
            const long at = south_wire.wait_for(from, [](const Wire::Frame& f) { return f.bytes[0] == 1; }, 2000ms);
            if (at >= 0) out.push_back(ms(south_wire.at(static_cast<std::size_t>(at)).last - sent));
            std::this_thread::sleep_for(20ms);
        }
    };
    // Quiet and beside the flood by turns, so that both see the machine as
    // loaded as it is by others.
    std::vector<double> quiet, busy;
    std::atomic<bool> done{false};
    std::atomic<bool> flooding{false};
    std::atomic<long> asked{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 40; ++i) {
        flood.emplace_back([&, i] {
            Client client(port, "127.0.0.10");  // one operator: every move goes out
            // Moves by turns on cameras 1-4, each a turn another way than
            // the camera's last: every one needs its frame.
            const char* directions[] = {"up", "left", "down", "right"};
            // Each client's moves on a grid of its own, spread over the pace.
            auto next = Clock::now() + std::chrono::milliseconds(pace_ms * i / 40);
            while (!done) {
                if (!flooding) {
                    std::this_thread::sleep_for(5ms);
                    next = Clock::now() + std::chrono::milliseconds(pace_ms * i / 40);
                    continue;
                }
                if (pace_ms > 0) {
                    std::this_thread::sleep_until(next);
                    next += std::chrono::milliseconds(pace_ms);
                }
                const long turn = asked++;
                client.post("/api/cameras/north:" + std::to_string(1 + turn % 4) + "/move",
                            std::string(R"({"direction":")") + directions[turn / 4 % 4] + R"(","lease_ms":2000})");
            }
        });
    }
    double seconds = 0;
    std::size_t frames = 0;
    long moves = 0;
    for (int round = 0; round < 4; ++round) {
        isolated(quiet, calls / 4);
        flooding = true;
        std::this_thread::sleep_for(500ms);  // the line full
        const std::size_t frames_before = north_wire.count();
        const long asked_before = asked;
        const auto t0 = Clock::now();
        isolated(busy, calls / 4);
        seconds += ms(Clock::now() - t0) / 1000.0;
        frames += north_wire.count() - frames_before;
        moves += asked - asked_before;
        flooding = false;
        std::this_thread::sleep_for(2500ms);  // the flood's leases lapsed, the line quiet again
    }
    const double north_rate = static_cast<double>(frames) / seconds;
    const double asked_rate = static_cast<double>(moves) / seconds;
    done = true;
    for (auto& t : flood) t.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    sched_setaffinity(0, sizeof before_split, &before_split);
    std::system(("rm -rf " + dir).c_str());
    const std::string load = pace_ms > 0 ? "40 clients each moving every " + std::to_string(pace_ms) + " ms"
                                          : std::string("40 clients moving as fast as answered");
    std::printf("%sanother line beside %s\n", floor_program.empty() ? "" : "  epoll floor: ", load.c_str());
    std::fflush(stdout);
    std::printf("  (service on %d processors, clients on %d)\n", CPU_COUNT(&cores.service),
                cores.split ? CPU_COUNT(&cores.clients) : 0);
    report("another line's call -> its frame, quiet", quiet);
    char what[96];
    std::snprintf(what, sizeof what, "  ... beside a line at %.0f frames/s (%.0f moves/s)", north_rate, asked_rate);
    report(what, busy);
    std::printf("  p99 beside / quiet: %.1fx\n", percentile(busy, 99) / std::max(percentile(quiet, 99), 1e-9));
}

// RSS and threads at idle, after load, and once that load has ended.
void memory_after_load(const std::string& ptzd, const std::string& module, int seconds) {
    Line line;
    Ptzd p({}, ptzd, module, line.port, 8);
    Wire wire(line);
    std::this_thread::sleep_for(1000ms);
    {
        Client client(p.port);
        client.post("/api/cameras/1/stop", "{}");
    }
    std::this_thread::sleep_for(1000ms);
    const long idle = p.memory_kib("Rss:");
    const long idle_threads = p.status_of("Threads:");
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 60; ++i) {
        threads.emplace_back([&, i] {
            Client client(p.port, "127.0.0." + std::to_string(10 + i / 30));
            for (int n = 0; !done; ++n) {
                const std::string camera = "/api/cameras/" + std::to_string(1 + (i + n) % 8);
                if (n % 5 == 4) client.post(camera + "/presets/" + std::to_string(1 + n % 20) + "/store", "{}");
                else client.post(camera + "/move", n % 2 ? R"({"direction":"up"})" : R"({"direction":"left"})");
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // A long soak says where the resident size stands each minute.
    for (int left = seconds; left > 0; left -= 60) {
        std::this_thread::sleep_for(std::chrono::seconds(std::min(left, 60)));
        if (seconds > 60) std::printf("  under load, %d s: RSS %ld KiB\n", seconds - left + std::min(left, 60), p.memory_kib("Rss:"));
        std::fflush(stdout);
    }
    const long loaded = p.memory_kib("Rss:");
    const long loaded_threads = p.status_of("Threads:");
    done = true;
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(7s);  // keep-alive connections time out, leases lapse
    const long after = p.memory_kib("Rss:");
    std::printf("%-44s idle %ld KiB (%ld threads), under load %ld KiB (%ld threads), after %ld KiB: %.2fx idle\n",
                "RSS, 60 clients for a while", idle, idle_threads, loaded, loaded_threads, after,
                static_cast<double>(after) / static_cast<double>(idle));
}

// Another line's calls beside a full one: paced (the figure), then with
// the flood as fast as it is answered, each with the floor beside.
void lines_side_by_side(const std::string& ptzd, const std::string& module, const std::string& floor) {
    for (const int pace : {100, 0}) {
        another_line(ptzd, module, 200, pace);
        floor_program = floor;
        another_line(ptzd, module, 200, pace);
        floor_program.clear();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_service PTZD MODULE [LAUNCHER...]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string ptzd = argv[1];
    const std::string module = argv[2];
    // The floor beside ptzd: epoll_floor, built next to this program.
    const std::string self = argv[0];
    const std::string floor = self.substr(0, self.rfind('/') + 1) + "epoll_floor";
    const auto beside = [&floor](auto part) {
        floor_program = floor;
        part();
        floor_program.clear();
    };
    const std::vector<std::string> launcher(argv + 3, argv + argc);
    if (!launcher.empty()) {
        idle_rss(launcher, ptzd, module, "idle ptzd, armhf under qemu-arm");
        return 0;
    }
    const int calls = std::getenv("BENCH_CALLS") ? std::atoi(std::getenv("BENCH_CALLS")) : 10000;
    // BENCH_ONLY=calls, storm, floods, lines, memory or idle: that part alone.
    if (const char* only = std::getenv("BENCH_ONLY")) {
        const std::string part = only;
        if (part == "storm")
            for (const int movers : {30, 60, 150}) {
                stop_all_under_a_storm(ptzd, module, movers, 20);
                beside([&] { stop_all_under_a_storm(ptzd, module, movers, 20); });
            }
        if (part == "floods")
            for (const char* flood : {"240 keep-alive connections storing presets", "320 slow connections from 5 other addresses",
                                      "320 slow connections from the operator's address", "256 idle connections"})
                operator_stop_under(ptzd, module, flood, 40);
        if (part == "lines") lines_side_by_side(ptzd, module, floor);
        if (part == "calls") {
            call_to_first_byte(ptzd, module, calls);
            beside([&] { call_to_first_byte(ptzd, module, calls); });
        }
        if (part == "idle") {
            idle_rss({}, ptzd, module, "idle ptzd, native");
            beside([&] { idle_rss({}, ptzd, module, "idle epoll floor"); });
        }
        if (part == "memory") memory_after_load(ptzd, module, std::getenv("BENCH_SOAK_S") ? std::atoi(std::getenv("BENCH_SOAK_S")) : 20);
        return 0;
    }
    call_to_first_byte(ptzd, module, calls);
    beside([&] { call_to_first_byte(ptzd, module, calls); });
    lease_to_stop(ptzd, module, 200);
    signal_to_last_stop(ptzd, module, 10);
    frozen_lease(ptzd, module, 5);
    hang_to_stop(ptzd, module, 10);
    idle_rss({}, ptzd, module, "idle ptzd, native");
    beside([&] { idle_rss({}, ptzd, module, "idle epoll floor"); });
    stop_under_attack(ptzd, module, 50);
    load(ptzd, module, 10);
    for (const int movers : {30, 60, 150}) {
        stop_all_under_a_storm(ptzd, module, movers, 20);
        beside([&] { stop_all_under_a_storm(ptzd, module, movers, 20); });
    }
    for (const char* flood : {"240 keep-alive connections storing presets", "320 slow connections from 5 other addresses",
                              "320 slow connections from the operator's address", "256 idle connections"})
        operator_stop_under(ptzd, module, flood, 40);
    lines_side_by_side(ptzd, module, floor);
    memory_after_load(ptzd, module, std::getenv("BENCH_SOAK_S") ? std::atoi(std::getenv("BENCH_SOAK_S")) : 20);
    return 0;
}
