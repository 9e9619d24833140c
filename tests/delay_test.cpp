// delay_usec: one nanosleep per call, never resumed. This suite is its own
// program, because it puts a nanosleep of its own in front of the C
// library's for the module (the program exports it, and the module's
// lookup finds the program first).
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <functional>
#include <vector>

#include "fixture.hpp"

namespace {

// While recording, each request is kept and the call returns at once, as if
// the sleep had run its course; otherwise the real nanosleep runs.
bool recording = false;
std::vector<timespec> requests;

}  // namespace

extern "C" int nanosleep(const timespec* request, timespec* left) {
    using Fn = int (*)(const timespec*, timespec*);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
    if (recording) {
        requests.push_back(*request);
        return 0;
    }
    return real(request, left);
}

namespace dorva::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

struct Request {
    long sec, nsec;
    bool operator==(const Request&) const = default;
};

void PrintTo(const Request& r, std::ostream* os) { *os << "{" << r.sec << " s, " << r.nsec << " ns}"; }

// The nanosleep requests of one call: whole seconds and the rest in
// nanoseconds, exactly one per call, none for a negative time. Silent.
TEST(Delay, OneRequestSplitIntoSecondsAndNanoseconds) {
    struct Row {
        std::int32_t usec;
        std::vector<Request> requests;
    };
    const Row rows[] = {
        {0, {{0, 0}}},
        {1, {{0, 1000}}},
        {999999, {{0, 999999000}}},
        {1000000, {{1, 0}}},
        {1500000, {{1, 500000000}}},
        {INT_MAX, {{2147, 483647000}}},
        {-1, {}},
        {-1000000, {}},
        {INT_MIN, {}},
    };
    Module m;
    for (const Row& row : rows) {
        StderrCapture err;
        requests.clear();
        recording = true;
        m.delay_usec(row.usec);
        recording = false;
        std::vector<Request> seen;
        for (const timespec& t : requests) seen.push_back({static_cast<long>(t.tv_sec), t.tv_nsec});
        EXPECT_EQ(seen, row.requests) << row.usec;
        EXPECT_EQ(err.text(), "") << row.usec;
    }
}

// The sleep call is made for 0 too, and reaches the system: with a seccomp
// filter that fails the sleep system calls with ENOTRECOVERABLE, each call
// with a time of 0 or more prints the one message, a negative time none.
TEST(Delay, EverySleepReachesTheSystemCall) {
#ifdef DORVA_EMULATED
    GTEST_SKIP() << "the emulator keeps seccomp filters to itself";
#endif
    struct Row {
        std::int32_t usec;
        int messages;
    };
    const Row rows[] = {{0, 1}, {1, 1}, {1500000, 1}, {INT_MAX, 1}, {-1, 0}, {INT_MIN, 0}};
    Module m;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "delay_usec(" << row.usec << ")");
        StderrCapture err;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<sock_filter> filter = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
            for (const long nr : {
#ifdef SYS_nanosleep
                     static_cast<long>(SYS_nanosleep),
#endif
#ifdef SYS_clock_nanosleep_time64
                     static_cast<long>(SYS_clock_nanosleep_time64),
#endif
                     static_cast<long>(SYS_clock_nanosleep)}) {
                filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
                filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTRECOVERABLE));
            }
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
            const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
                _exit(2);
            }
            m.delay_usec(row.usec);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the filter could not be installed";
        EXPECT_EQ(err.text(), repeat(perror_line("nanosleep", ENOTRECOVERABLE), row.messages));
    }
}

microseconds timed(const std::function<void()>& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration_cast<microseconds>(Clock::now() - start);
}

// The real sleep lasts at least the time asked.
TEST(Delay, SleepsAtLeastTheTimeAsked) {
    Module m;
    for (const std::int32_t usec : {1, 999, 20000, 999999, 1200000}) {
        StderrCapture err;
        const microseconds took = timed([&] { m.delay_usec(usec); });
        EXPECT_GE(took, microseconds(usec)) << usec;
        EXPECT_LT(took, microseconds(usec) + microseconds(500000)) << usec;
        EXPECT_EQ(err.text(), "") << usec;
    }
}

void on_alarm(int) {}

// A one-shot timer cuts the sleep: one message, no resumed sleep.
TEST(Delay, SignalEndsTheSleepWithOneMessage) {
    Module m;
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    for (const std::int32_t usec : {3000000, INT_MAX}) {
        const itimerval once{{0, 0}, {0, 100000}};
        setitimer(ITIMER_REAL, &once, nullptr);
        StderrCapture err;
        const microseconds took = timed([&] { m.delay_usec(usec); });
        EXPECT_GE(took, microseconds(90000)) << usec;
        EXPECT_LT(took, microseconds(2000000)) << usec;
        EXPECT_EQ(err.text(), perror_line("nanosleep", EINTR)) << usec;
    }
    signal(SIGALRM, SIG_DFL);
}

}  // namespace
}  // namespace dorva::test
