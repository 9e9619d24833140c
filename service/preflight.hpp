// What would make ptzd's start fail, looked for before anything starts:
// the one list of these checks, which --check-config and the start both
// run, so a file the check calls good starts, and each refusal reads the
// same in both. They run as the user ptzd serves as (after the switch from
// root), since that user's rights are the ones that count.
//
// Runs on the main thread, before the controller or the listener exists.
#pragma once

#include <string>
#include <vector>

#include "core/config.hpp"

namespace ptzd {

struct Finding {
    bool fatal = true;  // false: a warning, the start goes on
    std::string key;    // the configuration's key: "tls.key", "listen"
    std::string text;
};

// Checks, in this order: the listen address (its form, users off
// loopback, a trial bind: ports below 1024, an address of this machine,
// a port in use), the TLS files (there, readable, a pair, the key kept
// from others), state_dir (there or makeable, writable, every camera's
// file readable), the module (no writable directory on its way, loads,
// has its exports) and the serial ports (the same device under two names
// is fatal; missing or not ours: a warning, ptzd waits for it). checking:
// for --check-config, where a port in use now (by the running ptzd, say)
// is a warning. own_listen: the listen addresses this ptzd has bound (a
// reload), not tried again.
std::vector<Finding> preflight(const Config& config, bool checking, const std::vector<std::string>& own_listen = {});

// "FILE: KEY: TEXT" or "FILE: KEY: warning: TEXT".
std::string to_string(const std::string& path, const Finding& finding);

}  // namespace ptzd
