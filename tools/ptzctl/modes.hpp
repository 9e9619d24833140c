// The two modes besides running actions.
#pragma once

#include "actions.hpp"

namespace ptzctl {

// Prints the frames arriving on the line until SIGINT or SIGTERM.
int run_monitor(const Line& line, int camera, const LineSettings& settings);

// Keyboard control on the terminal of standard input.
int run_interactive(Session& session, const Line& line, int camera);

}  // namespace ptzctl
