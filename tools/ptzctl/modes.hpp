// The two modes besides running actions.
#pragma once

#include "line.hpp"
#include "session.hpp"

namespace ptzctl {

enum class Mode { actions, monitor, interactive };

// Prints the frames arriving on the line until a stop signal (128 + its
// number) or a hang-up (1). camera 0 shows every camera's frames.
int run_monitor(const host::Line& line, int camera, const host::LineSettings& settings,
                bool timestamps);

// Keyboard control on the terminal of standard input, until q (0), the
// terminal going away (1) or a stop signal. The caller stops the camera.
int run_interactive(Session& session, const host::Line& line, int camera);

}  // namespace ptzctl
