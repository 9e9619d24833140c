// The audit trail: one log line per command that moves a camera or changes
// what is stored of it, and per control event, saying who (the user,
// "console 2", the client's address, or ptzd), over which face and from
// where, the camera, what, and what came of it. To stderr, which journald
// keeps. ptzd(8) lists the lines.
//
//   ptzd: camera 3: move right by alice (REST from 127.0.0.1): done
//   ptzd: camera 3: store preset 2 by bob (ONVIF Digest from ::1): refused: camera 3 is controlled by alice (...)
//   ptzd: camera 3: recall preset 1 by alice (tour 'night' step 1): done
//   ptzd: camera 5: locked by alice for 600 s (console from 10.0.0.7)
//
// Any thread: each line is one write.
#pragma once

#include <string>

#include "control.hpp"
#include "outcome.hpp"

namespace ptzd {

// "alice (REST from 127.0.0.1)", "ptzd (park)", "ptzd".
std::string who_and_where(const Operator& who);

// A command and its outcome: "camera 3: <what> by <who>: done" (or
// "refused: <why>", "failed: <why>"); camera empty: a command of every
// camera ("stop all by bob (...): done").
void audit(const std::string& camera, const std::string& what, const Operator& who, const Outcome& outcome);

// A control event: "camera 5: <event> (<face> from <address>)".
void audit_event(const std::string& camera, const std::string& event, const Operator& who);

}  // namespace ptzd
