// systemd's notification protocol, as a unit of Type=notify expects it:
// each message ("READY=1", "WATCHDOG=1", "STOPPING=1") is one datagram to
// the AF_UNIX socket named by $NOTIFY_SOCKET (a leading '@' names an
// abstract one). Outside systemd there is no socket and nothing is sent.
//
// Thread safety: from_environment() before any thread; the rest from any.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ptzd {

class Notifier {
public:
    // From $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID, which it then
    // clears, so that no program ptzd starts speaks for it.
    static Notifier from_environment();

    void send(const char* message) const;
    // How often WATCHDOG=1 is due (half the watchdog's interval), when
    // systemd watches ptzd.
    std::optional<std::chrono::milliseconds> keep_alive() const { return keep_alive_; }

private:
    std::string socket_;  // the socket's address, '\0' first for an abstract one
    std::optional<std::chrono::milliseconds> keep_alive_;
};

}  // namespace ptzd
