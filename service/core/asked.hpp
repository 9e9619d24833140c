// When the request being served on this thread arrived: a command that
// moves a camera must start within 500 ms of it (turns.hpp), however long
// the request took to reach the controller. The listener marks each
// request while its handler runs; a command from anywhere else counts from
// its call.
#pragma once

#include <chrono>
#include <optional>

namespace ptzd {

class Asked {
public:
    using Clock = std::chrono::steady_clock;
    // Marks this thread's requests as having arrived at `at` while it lives.
    explicit Asked(Clock::time_point at) : before_(current()) { current() = at; }
    ~Asked() { current() = before_; }
    Asked(const Asked&) = delete;
    Asked& operator=(const Asked&) = delete;
    // The arrival of the request being served here, or now.
    static Clock::time_point at() { return current().value_or(Clock::now()); }

private:
    static std::optional<Clock::time_point>& current() {
        thread_local std::optional<Clock::time_point> marked;
        return marked;
    }
    std::optional<Clock::time_point> before_;
};

}  // namespace ptzd
