// The video process as ptzd starts it: ptzd-video with its standard input
// and output on pipes (and, for the virtual camera, its listener as
// descriptor 3), its standard error ptzd's, and nothing else of ptzd's:
// every other descriptor is closed (the line, the state directory's files,
// the listener, the users' file), the environment is empty, the working
// directory is /, no signal is blocked, and it may gain no privilege. It
// dies with ptzd.
//
// Thread safety: any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ptzd::video {

struct Process {
    pid_t pid = -1;
    int input = -1;   // its standard input, ours to write (and close)
    int output = -1;  // its standard output, ours to read
};

// The program ptzd-video: beside ptzd (the build tree), else where the
// package installs it. Empty when there is none (ptzd built without video).
std::string video_program();

std::optional<Process> start_process(const std::string& program, const std::vector<std::string>& arguments,
                                     int descriptor3, std::string& error);
// Ends it (SIGKILL) and reaps it; closes our ends. Its exit status, or -1
// when it was killed.
int end_process(Process& process);

}  // namespace ptzd::video
