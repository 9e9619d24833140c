// The guardian: a small process forked at start, before any thread, that
// holds the lines and a ready stop for every camera, and sends them when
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

#include "limits.hpp"

namespace ptzd {

class Guardian {
public:
    // Forks the guardian. Call it before any thread starts. Null with the
    // reason when it cannot.
    static std::unique_ptr<Guardian> start(std::string& error);
    ~Guardian();  // says goodbye
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;

    // Lines are numbered as the configuration's, below limits::most_lines.
    void hold(int line, int fd);  // the line as it is now open
    void release(int line);       // the line is gone: its descriptor is let go
    void stops(int line, const std::vector<std::uint8_t>& frames);  // the line's cameras' stops
    // ptzd ends cleanly, its own stops sent: the guardian sends nothing.
    void goodbye();

    int pid() const { return pid_; }

private:
    Guardian(int socket, int pid) : socket_(socket), pid_(pid) {}
    void send(char kind, int line, const void* data, std::size_t size, int fd = -1) const;
    int socket_;
    int pid_;
};

}  // namespace ptzd
