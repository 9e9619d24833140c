/*
 * Reads systemd's variables once into a Notifier, whose send() then opens, uses and closes a
 * socket of its own on each call, so calls share nothing but the address. With no usable address,
 * send() does nothing and no keep-alive is set.
 */
#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace ptzd {

Notifier Notifier::from_environment() {
    Notifier n;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket != nullptr && (socket[0] == '/' || socket[0] == '@') && std::strlen(socket) < sizeof(sockaddr_un::sun_path)) {
        n.socket_ = socket;
        if (n.socket_[0] == '@') n.socket_[0] = '\0';
    }
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    const bool ours = pid == nullptr || std::strtol(pid, nullptr, 10) == static_cast<long>(getpid());
    if (!n.socket_.empty() && usec != nullptr && ours) {
        const long long interval = std::strtoll(usec, nullptr, 10);
        // Microseconds over 2000 is half the interval in milliseconds: 30000000 gives 15000. Below
        // 2000 the division gives 0, raised to 1.
        if (interval > 0) n.keep_alive_ = std::chrono::milliseconds(std::max(1LL, interval / 2000));
    }
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
    return n;
}

void Notifier::send(const char* message) const {
    if (socket_.empty()) return;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    // An abstract name is counted to its exact length, as trailing zero bytes would belong to it;
    // a path also counts its terminator.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                                               (socket_[0] == '\0' ? 0 : 1));
    // Nothing to do when systemd does not take it: the unit's timeouts say so.
    static_cast<void>(
        sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length));
    close(fd);
}

}  // namespace ptzd
