// The video process's two parts, and the one way each speaks to ptzd.
#pragma once

#include <string_view>

#include "video/messages.hpp"

namespace ptzd::video {

// One message on standard output; false once ptzd has gone (the pipe is
// closed), after which the process ends.
bool send_message(Kind kind, std::string_view bytes);

// Cuts the process's reach into the file system down to what it needs to
// read (confine.cpp); false, said on standard error, where the kernel
// cannot.
bool confine();

// ptzd-video relay: the address on standard input; see relay.cpp.
int run_relay();
// ptzd-video camera: the virtual camera; see camera.cpp.
int run_camera(int argc, char** argv);

}  // namespace ptzd::video
