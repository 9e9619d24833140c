// delay_usec: one nanosleep, never resumed.
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <functional>

#include "fixture.hpp"

namespace dorva::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

microseconds timed(const std::function<void()>& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration_cast<microseconds>(Clock::now() - start);
}

TEST(Delay, NegativeReturnsAtOnceAndSilently) {
    Module m;
    for (const std::int32_t usec : {-1, -1000000, INT_MIN}) {
        StderrCapture err;
        EXPECT_LT(timed([&] { m.delay_usec(usec); }), microseconds(50000)) << usec;
        EXPECT_EQ(err.text(), "");
    }
}

// Whole seconds and the rest must be split right, or nanosleep refuses the
// request ("Invalid argument") or sleeps the wrong time.
TEST(Delay, SleepsAtLeastTheTimeAsked) {
    Module m;
    for (const std::int32_t usec : {0, 1, 999, 20000, 999999, 1200000}) {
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
