// The guardian: a small process forked at start, before any thread, that
// holds the line and a ready stop for every camera, and sends them when
// ptzd ends without saying goodbye (SIGKILL, the OOM killer, an abort, a
// crash). A lease dies with the process that kept it; the camera must not
// go on moving for that.
//
// It shares the line's open file (passed over a socket pair), so it needs
// nothing of the module, the configuration or the network, and it is told
// of every reopening. ptzd's end of the pair closing without a goodbye is
// the signal: the kernel closes it however ptzd ends.
//
// Thread safety: every member may be called from any thread (one message a
// call on a datagram socket).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ptzd {

class Guardian {
public:
    // Forks the guardian. Call it before any thread starts. Null with the
    // reason when it cannot.
    static std::unique_ptr<Guardian> start(std::string& error);
    ~Guardian();  // says goodbye
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;

    void hold(int line_fd);  // the line as it is now open
    void release();          // the line is gone: its descriptor is let go
    void stops(const std::vector<std::uint8_t>& frames);  // every camera's stops
    // ptzd ends cleanly, its own stops sent: the guardian sends nothing.
    void goodbye();

    int pid() const { return pid_; }

private:
    Guardian(int socket, int pid) : socket_(socket), pid_(pid) {}
    void send(char kind, const void* data, std::size_t size, int fd = -1) const;
    int socket_;
    int pid_;
};

}  // namespace ptzd
