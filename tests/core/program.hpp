// ptzd (or ptzctl) as a process for the C++ tests: every test that starts
// one of our programs starts it here. Under an emulator (PTZD_LAUNCHER, its
// words split at spaces) the program is started through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ptzd::test {

// A program of ours as a process, its standard output and error read here,
// together. Killed (SIGKILL) at destruction if it has not ended.
class Program {
public:
    explicit Program(std::vector<std::string> args);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until what it said matches, or the time is up.
    bool said(const std::string& pattern, std::chrono::milliseconds timeout);
    // Waits until it has said text (plain, not a pattern) at least times
    // times: a long log is counted, never searched by a regex that recurses.
    bool said_times(const std::string& text, std::size_t times, std::chrono::milliseconds timeout);
    // Its exit status (128+signal when killed), or -1 when it did not end in time.
    int exit_status(std::chrono::milliseconds timeout);
    const std::string& text();

private:
    void read_some();
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

// ptzd with arguments (words split at spaces) run to its end: its exit
// status and what it said. One that would serve after all is interrupted
// (SIGINT) after 20 s, and its status is then 124, as timeout(1) gives.
struct Ran {
    int status;
    std::string out;
};
Ran run_ptzd(const std::string& arguments);

}  // namespace ptzd::test
