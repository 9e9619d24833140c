// Who calls the REST interface, as the control of a camera counts them
// (core/control.hpp): a signed-in user by name and priority; without users,
// each console page by the number ptzd gave its session ("console 2"), and
// any other client by its address ("127.0.0.1").
//
// Thread safety: of() may be called from any worker thread; the consoles'
// numbers are guarded by a mutex inside.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/control.hpp"
#include "http/server.hpp"

namespace ptzd::rest {

// The header in which a console page names its session: a random token
// the page makes once, never shown and never logged.
inline constexpr const char* console_header = "X-Ptzd-Console";

class Operators {
public:
    // holders: the names that control a camera now; their pages' tokens
    // are never pushed out (a page would lose its own control or lock).
    using Holders = std::function<std::set<std::string>()>;
    explicit Operators(const Config& config, Holders holders = {}) : config_(config), holders_(std::move(holders)) {}
    // Who, with the face ("REST", "REST Digest", "console") and the peer's
    // address filled in for the log.
    Operator of(const http::Request& request);

private:
    Operator named(const http::Request& request);
    // The table of pages is bounded, and each client address has a share of
    // it: a page's token makes room by pushing out the least recently seen
    // token of its own address once that address has its share, else of
    // the address that holds the most. So tokens from one address never push
    // out another address's pages, and no token is pushed out while its
    // page controls a camera (there are as many of those as cameras, at most).
    static constexpr std::size_t most_consoles = 1024;
    static constexpr std::size_t most_consoles_per_address = 64;
    struct Console {
        int number = 0;
        std::string address;
        std::uint64_t seen = 0;  // when it was last used, by uses_
    };
    void make_room(const std::string& address);

    const Config& config_;
    const Holders holders_;
    std::mutex mutex_;  // guards what follows
    std::map<std::string, Console> consoles_;  // by token
    std::map<std::string, std::size_t> per_address_;
    std::uint64_t uses_ = 0;
    int last_console_ = 0;
};

}  // namespace ptzd::rest
