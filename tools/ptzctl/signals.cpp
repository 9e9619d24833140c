#include "signals.hpp"

#include <sys/time.h>

namespace ptzctl {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP};

volatile std::sig_atomic_t alarm_rang = 0;

void arm_timer(long first_us, long every_us) {
    const itimerval timer{{every_us / 1000000, every_us % 1000000},
                          {first_us / 1000000, first_us % 1000000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// A signal that lands just before a wait begins would not cut it short, so
// once a stop is asked for, a ticking timer cuts every later wait too.
void on_stop_signal(int number) {
    if (stop_signal == 0) stop_signal = number;
    arm_timer(50000, 50000);
}
void on_alarm(int) { alarm_rang = 1; }

}  // namespace

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;  // no SA_RESTART: a wait ends at once
    sigemptyset(&action.sa_mask);
    for (const int number : stop_signals) sigaction(number, &action, nullptr);
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
}

Leaving::Leaving(int deadline_ms) : deadline_ms_(deadline_ms) {
    sigset_t held;
    sigemptyset(&held);
    for (const int number : stop_signals) sigaddset(&held, number);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    arm_timer(0, 0);
    alarm_rang = 0;
    arm_timer(deadline_ms * 1000L, 50000);
}

// The stop signals stay held: ptzctl is on its way out.
Leaving::~Leaving() { arm_timer(0, 0); }

bool Leaving::deadline_passed() const { return alarm_rang != 0; }

}  // namespace ptzctl
