// The web console: one page at "/" and its assets under "/assets/", built
// into the binary. They are open routes (a browser must be able to load the
// page to show its login form); everything the page shows or does goes
// through the REST API and the event stream, which need the session.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "http/server.hpp"

namespace ptzd::web {

struct Asset {
    std::string_view name;  // "/console.js"
    std::string_view type;  // "text/javascript; charset=utf-8"
    std::string_view etag;  // "\"<16 hex digits of its SHA-256>\""
    std::string_view body;
};

// Every embedded file, from service/web/assets/ at build time.
std::span<const Asset> assets();

// The lease the page asks for while a control is held, and how often it
// renews it: 1000 ms and every 300 ms, or less when the configuration's
// longest lease is shorter.
struct HoldTiming {
    long lease_ms;
    long renew_ms;
};
HoldTiming hold_timing(const Config& config);

// GET / (the page, also its login form), GET /assets/NAME, and
// GET /assets/settings.json, for the page's script: the hold timing, the
// longest lock, and the bounds of what its inputs offer (preset numbers,
// speeds, names, park's idle time, a tour's name, rounds and dwell), each
// as ptzd checks it.
std::vector<http::Route> web_routes(const Config& config);

}  // namespace ptzd::web
