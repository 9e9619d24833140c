// The far end of ptzd's line in the C++ tests (the controller's, the ONVIF
// handler's, and ptzd's as a process): a pseudo-terminal whose master side
// the test reads byte by byte, and a configuration that points the
// controller at its terminal side.
#pragma once

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "controller.hpp"

namespace ptzd::test {

using Bytes = std::vector<std::uint8_t>;

// The far end of a line: a pseudo-terminal whose master side the test
// reads. Made with a link, the port is that name, as a USB adapter's
// by-id link is: the test can pull the adapter out (the name goes and
// whoever has the pty open is hung up; the pty stays), plug it in again
// (the same pty back behind the same name, or a new one after remove()),
// or point the name at it again after another pty took it. A linked far
// end also holds the terminal side open, taken before any owner, to read
// the line's settings.
class FarEnd {
public:
    FarEnd();  // a fresh pseudo-terminal pair, its port the pty's own name
    explicit FarEnd(std::string link);
    ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    const std::string& port() const { return link_.empty() ? name_ : link_; }
    int master() const { return master_; }
    int terminal() const { return terminal_; }

    // Hanging a pty up takes CAP_SYS_ADMIN.
    static bool can_pull_out();
    // The link names this pty (again).
    void point() const;
    // Pulled out: the name goes, its users are hung up; the pty stays.
    // False when the hang-up failed.
    bool pull_out() const;
    // Plugged in: the same pty behind the name again, or after remove() a
    // new one.
    void plug_in();
    // Gone for good: the pty closes, and its name goes with it (a link left
    // behind could name the next pty of that number).
    void remove();
    // The line's settings, by the terminal side.
    termios settings() const;

    // Up to count bytes, each read on its own, waiting at most timeout for
    // each one.
    Bytes read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;
    // Whatever arrives until the line has been quiet for quiet.
    Bytes read_all(std::chrono::milliseconds quiet = std::chrono::milliseconds(80)) const;
    // The meanings of the frames that arrive until quiet, one per frame,
    // each read for the first of cameras it is meant for.
    std::vector<std::string> frames(const std::vector<int>& cameras,
                                    std::chrono::milliseconds quiet = std::chrono::milliseconds(80)) const;

private:
    void open_pty();
    std::string link_;
    std::string name_;
    int master_ = -1;
    int terminal_ = -1;
};

// The meaning of each frame, read for the first of cameras it is meant for:
// "camera 3: up, speed level 2".
std::vector<std::string> meanings(const Bytes& bytes, const std::vector<int>& cameras);

// A pseudo-terminal pair with a raw master side; the master's descriptor,
// and the terminal side's name and descriptor.
int raw_pty(std::string& name, int& terminal);

// Hangs up every user of a terminal (TIOCVHANGUP, which takes root), as the
// kernel does to the users of an adapter pulled out; the terminal itself
// stays. Done by the machine's own python3: an emulator may not pass the
// call on.
bool hang_up(const std::string& terminal);

// A configuration of the built module on port, with the given cameras.
Config line_config(const std::string& port, const std::vector<int>& cameras,
                   const std::string& state_dir = "");

// A directory of its own under the test's temporary directory, removed on
// destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A controller's line thread held inside a listener, as a long queue
// would hold it: from hold() (a move of camera address, which the line
// then keeps) until let_go().
class LineHold {
public:
    LineHold(Controller& controller, int address);
    ~LineHold();  // let_go()
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;
    void hold();  // returns once the line's thread is held
    void let_go();

private:
    Controller& controller_;
    int address_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = true;
    bool holding_ = false;
    std::thread mover_;
    std::shared_ptr<void> listening_;
};

}  // namespace ptzd::test
