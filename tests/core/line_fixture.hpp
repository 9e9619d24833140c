// The far end of ptzd's line in the controller's tests: a pseudo-terminal
// whose master side the test reads byte by byte, and a configuration that
// points the controller at its terminal side.
#pragma once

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

class FarEnd {
public:
    FarEnd();  // a fresh pseudo-terminal pair
    ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    const std::string& port() const { return port_; }
    // Up to count bytes, each read on its own, waiting at most timeout for
    // each one.
    Bytes read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // Whatever arrives until the line has been quiet for quiet.
    Bytes read_all(std::chrono::milliseconds quiet = std::chrono::milliseconds(80));
    // The meanings of the frames that arrive until quiet, one per frame,
    // each read for the first of cameras it is meant for.
    std::vector<std::string> frames(const std::vector<int>& cameras,
                                    std::chrono::milliseconds quiet = std::chrono::milliseconds(80));

private:
    int master_ = -1;
    std::string port_;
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
