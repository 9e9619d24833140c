// Who calls the REST interface, as the control of a camera counts them
// (core/control.hpp): a signed-in user by name and priority; without users,
// each console page by the number ptzd gave its session ("console 2"), and
// any other client by its address ("127.0.0.1").
//
// Thread safety: of() may be called from any worker thread; the consoles'
// numbers are guarded by a mutex inside.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/control.hpp"
#include "http/server.hpp"

namespace ptzd::rest {

// The header in which a console page names its session: a random token
// the page makes once, never shown and never logged.
inline constexpr const char* console_header = "X-Ptzd-Console";

class Operators {
public:
    explicit Operators(const Config& config) : config_(config) {}
    Operator of(const http::Request& request);

private:
    static constexpr std::size_t most_consoles = 1024;  // then the numbering starts again
    const Config& config_;
    std::mutex mutex_;
    std::map<std::string, int> consoles_;  // by token
    int last_console_ = 0;
};

}  // namespace ptzd::rest
