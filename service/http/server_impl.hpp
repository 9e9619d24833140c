// The listener's inside, for the files of this room alone: the listener
// (server.cpp), a connection (connection.cpp), a WebSocket session
// (websocket_session.hpp), the access policy (access.cpp) and what the
// listener writes itself (messages.cpp).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "digest.hpp"
#include "server.hpp"

namespace ptzd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// messages.cpp
Response error(int status, std::string_view message);
Response refusal(const Route* route, int status, const std::string& message);
bool matches(const std::string& prefix, const std::string& path);
std::optional<std::pair<std::string, std::string>> split_target(std::string_view target);
std::string render(const std::string& method, const Response& response, bool close, bool tls);
// access.cpp
bool changes_state(const std::string& method);
// server.cpp
asio::ip::address plain(const asio::ip::address& address);

// What other threads may hand to the I/O thread, for as long as there is
// one: a WebSocket's send() comes from the controller's thread and may come
// after the listener has gone.
struct Loop {
    std::mutex mutex;
    asio::io_context* io = nullptr;  // null once the listener stops; protected by mutex

    template <class F>
    bool post(F&& task) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!io) return false;
        asio::post(*io, std::forward<F>(task));
        return true;
    }
};

// Connections open, in all and per source address, and what each has
// done: at a cap, the one that has gone longest without completing a
// request is closed for the newcomer, one that never completed one (or
// none with a user) first. Protected by mutex: a connection's seat may end
// in another thread (a WebSocket the event hub lets go of last).
struct Seats {
    using Clock = std::chrono::steady_clock;
    struct Held {
        std::string remote;
        int rank = 0;  // 0: no request completed, 1: some, 2: some with a user
        Clock::time_point since = Clock::now();  // of its start, or its last completed request
        bool busy = false;  // its answer is on its way: not closed for another
        std::function<void()> close;  // I/O thread; null: never closed for another (a WebSocket)
    };
    std::mutex mutex;
    int total = 0;
    std::map<std::string, int> by_address;
    std::map<std::uint64_t, Held> held;  // the seats not yet given back nor taken for another
    std::uint64_t next = 0;

    // I/O thread: a seat for remote, closing another connection at a cap;
    // none when every one at the cap is busy.
    std::optional<std::uint64_t> take(const std::string& remote) {
        std::function<void()> evicted;
        std::optional<std::uint64_t> id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const bool full = total >= most_connections;
            const bool full_here = by_address[remote] >= most_per_address;
            if (full || full_here) {
                auto victim = held.end();
                for (auto it = held.begin(); it != held.end(); ++it) {
                    const Held& h = it->second;
                    if (h.busy || !h.close || (!full && h.remote != remote)) continue;
                    if (victim == held.end() || h.rank < victim->second.rank ||
                        (h.rank == victim->second.rank && h.since < victim->second.since))
                        victim = it;
                }
                if (victim == held.end()) {
                    if (by_address[remote] == 0) by_address.erase(remote);
                    return std::nullopt;
                }
                evicted = std::move(victim->second.close);
                leave(victim->second.remote);
                held.erase(victim);
            }
            ++total;
            ++by_address[remote];
            id = next++;
            held[*id].remote = remote;
        }
        if (evicted) evicted();
        return id;
    }
    void leave(const std::string& remote) {
        --total;
        if (--by_address[remote] <= 0) by_address.erase(remote);
    }
    void give_back(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = held.find(id);
        if (it == held.end()) return;  // taken for another already
        leave(it->second.remote);
        held.erase(it);
    }
    template <class Change>
    void update(std::uint64_t id, Change&& change) {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = held.find(id); it != held.end()) change(it->second);
    }
};

// One connection's seat, given back when the last holder lets it go.
class Seat {
public:
    Seat(std::shared_ptr<Seats> seats, std::uint64_t id) : seats_(std::move(seats)), id_(id) {}
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { seats_->give_back(id_); }
    // I/O thread: how the connection is closed for a newcomer (null: never).
    void closer(std::function<void()> close) {
        seats_->update(id_, [&](Seats::Held& h) { h.close = std::move(close); });
    }
    void busy(bool now) {
        seats_->update(id_, [&](Seats::Held& h) { h.busy = now; });
    }
    void completed(bool with_user) {
        seats_->update(id_, [&](Seats::Held& h) {
            h.rank = std::max(h.rank, with_user ? 2 : 1);
            h.since = Seats::Clock::now();
        });
    }
private:
    std::shared_ptr<Seats> seats_;
    std::uint64_t id_;
};


// The long waits: at most most_long_calls at once, most_long_calls_per_user
// of one user (one address without users). Any thread.
class LongCalls {
public:
    // A place for a long wait of owner's, given back when the handle goes;
    // null with why when none is left.
    std::shared_ptr<void> take(const std::string& owner, std::string& why) {
        std::lock_guard<std::mutex> lock(places_->mutex);
        if (places_->taken >= most_long_calls) {
            why = "too many long requests at once";
            return nullptr;
        }
        int& mine = places_->by_owner[owner];
        if (mine >= most_long_calls_per_user) {
            why = "too many long requests at once from " + owner + " (at most " +
                  std::to_string(most_long_calls_per_user) + ")";
            return nullptr;
        }
        ++mine;
        ++places_->taken;
        // A handle may outlive the listener (a route's pending answer).
        return std::shared_ptr<void>(places_.get(), [places = places_, owner](void*) {
            std::lock_guard<std::mutex> lock(places->mutex);
            --places->taken;
            if (--places->by_owner[owner] <= 0) places->by_owner.erase(owner);
        });
    }
private:
    struct Places {
        std::mutex mutex;
        int taken = 0;
        std::map<std::string, int> by_owner;
    };
    std::shared_ptr<Places> places_ = std::make_shared<Places>();
};

struct Server::Impl {
    // Set before the I/O thread starts, read-only after.
    Config config;
    std::shared_ptr<Users> users;
    std::vector<Route> routes;
    std::vector<SocketRoute> sockets;
    std::vector<std::string> names;  // Host names besides addresses: "localhost", server_names (lower case)
    std::vector<tcp::endpoint> bound;
    Digest digest;  // its own mutex
    std::vector<std::unique_ptr<asio::ssl::context>> tls;  // per acceptor; null: plain HTTP
    std::shared_ptr<Seats> seats = std::make_shared<Seats>();
    std::shared_ptr<Loop> loop = std::make_shared<Loop>();

    // Declared in the order they must go: the acceptors first, the I/O
    // context last.
    asio::io_context io{1};
    std::vector<tcp::acceptor> acceptors;  // I/O thread
    std::thread thread;

    // The places of the requests that may wait long.
    LongCalls long_calls;

    // I/O thread only.
    int open_sockets = 0;
    std::map<int, std::function<void()>> socket_droppers;  // each open WebSocket's end, by a number of its own
    int next_socket = 0;
    // Connections whose answer a handler gives later, kept until it comes
    // (or the listener goes: they go with it, before the I/O context).
    std::map<const void*, std::shared_ptr<void>> awaiting;
    // As the listener goes: every answer then ends its connection, and
    // the answers being written (or held late) are counted, so that the
    // listener goes once they are out.
    bool draining = false;
    int answering = 0;

    // Any thread but the I/O thread: the long waits end, and the answers
    // on their way are written, within drain_timeout_ms. The listener
    // still serves meanwhile (an operator's stop is answered), every
    // answer with Connection: close.
    void drain() noexcept;
    void drained(const std::shared_ptr<asio::steady_timer>& timer, std::chrono::steady_clock::time_point deadline,
                 const std::shared_ptr<std::promise<void>>& done);

    // tls: the acceptor's own (null: plain HTTP), which outlives it.
    void accept(tcp::acceptor& acceptor, asio::ssl::context* tls);
    void admit(tcp::socket socket, asio::ssl::context* tls);
    // connection.cpp: a connection's requests, plain or over TLS (the
    // handshake first, with what detection read already).
    void serve(tcp::socket socket, std::string remote, std::shared_ptr<Seat> seat);
    void serve_tls(asio::ssl::stream<tcp::socket> stream, std::string remote, beast::flat_buffer buffer,
                   std::shared_ptr<Seat> seat);
    // access.cpp
    bool host_ok(const Request& request, const tcp::endpoint& local) const;
    std::optional<Response> refuse(Request& request, Access access, bool state_changing);
};

}  // namespace ptzd::http
