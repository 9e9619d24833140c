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
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
            words.insert(words.end(), {ptzd, "--config", config});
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
    explicit Client(int port) : port_(port) { connect_(); }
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
    int fd_ = -1;
    std::string buffer_;
};

void report(const char* what, const std::vector<double>& v) {
    std::printf("%-44s n=%-6zu p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", what, v.size(),
                percentile(v, 50), percentile(v, 99), percentile(v, 100));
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
    std::printf("%-44s RSS %ld KiB, PSS %ld KiB, private anonymous %ld KiB, %ld threads%s\n", what,
                p.memory_kib("Rss:"), p.memory_kib("Pss:"), p.memory_kib("Anonymous:"), p.status_of("Threads:"),
                launcher.empty() ? "" : " (the emulator's process, ptzd in it)");
}

// 50 clients, one camera each, 1,000 commands a second between them: moves
// and stops in turn. Every stop acknowledged must be a stop frame on the
// line, and each camera's last frame a stop.
void load(const std::string& ptzd, const std::string& module, int seconds) {
    constexpr int clients = 50;
    constexpr int per_second = 1000 / clients;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_service PTZD MODULE [LAUNCHER...]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string ptzd = argv[1];
    const std::string module = argv[2];
    const std::vector<std::string> launcher(argv + 3, argv + argc);
    if (!launcher.empty()) {
        idle_rss(launcher, ptzd, module, "idle ptzd, armhf under qemu-arm");
        return 0;
    }
    const int calls = std::getenv("BENCH_CALLS") ? std::atoi(std::getenv("BENCH_CALLS")) : 10000;
    call_to_first_byte(ptzd, module, calls);
    lease_to_stop(ptzd, module, 200);
    signal_to_last_stop(ptzd, module, 10);
    frozen_lease(ptzd, module, 5);
    hang_to_stop(ptzd, module, 10);
    idle_rss({}, ptzd, module, "idle ptzd, native");
    stop_under_attack(ptzd, module, 50);
    load(ptzd, module, 10);
    return 0;
}
