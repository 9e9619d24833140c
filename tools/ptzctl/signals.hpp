// The signals that end ptzctl, and the timers that bound its waits.
#pragma once

#include <csignal>

namespace ptzctl {

// The first of SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGTSTP caught,
// else 0. Each of them ends whatever ptzctl waits for, and ptzctl then stops
// the camera and exits with 128 + the number. SIGTSTP (Ctrl-Z) is one of
// them because a suspended ptzctl would leave its camera moving, and the
// rest of its actions mean nothing once their movement was cut.
extern volatile std::sig_atomic_t stop_signal;
void catch_stop_signals();

// The way out. While it lives, the stop signals are held back, so that a
// second Ctrl-C cannot cut a stop frame, and the timer that cuts waits is
// off. Only a deadline still ends a blocking call: after deadline_ms, and
// every 50 ms from then on, so that a line that takes no bytes cannot hold
// ptzctl forever.
class Leaving {
public:
    explicit Leaving(int deadline_ms);
    ~Leaving();
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;
    bool deadline_passed() const;
    int deadline_ms() const { return deadline_ms_; }

private:
    int deadline_ms_;
};

}  // namespace ptzctl
