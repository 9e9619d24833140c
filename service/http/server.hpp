// ptzd's HTTP listener (Boost.Beast over Asio): one place for what every
// face shares, that is the listen addresses and TLS, bounded requests and
// timeouts, the Host a request names, who is calling (users, sessions, HTTP
// Digest), failed logins slowed per source address, and the Origin of
// browser requests. The faces (REST and events, the web console, ONVIF)
// register routes and know nothing of Beast.
//
// Threads: one I/O thread runs every listener, connection, WebSocket and
// timer, and the route handlers and socket callbacks: none of them may
// block. A handler that needs the line (or another wait) answers later,
// through its Respond, when the controller's completion comes back; so no
// thread waits for a line on a request's behalf, and a stop reaches its
// line's queue behind no other client's request. A handler that waits on
// another host (a picture fetched from an encoder, a relayed stream) does
// so with asynchronous I/O on the I/O thread too, within most_long_calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/config.hpp"

namespace ptzd::http {

struct Request {
    std::string method;       // "GET", "POST", ...
    std::string path;         // "/api/cameras/3/move", without the query
    std::string query;        // after '?', undecoded
    std::string body;         // at most the route's body limit
    std::string remote;       // "127.0.0.1", "::1" (an IPv4 client of a dual-stack socket as IPv4)
    bool tls = false;
    std::string user;         // who was let in; empty for an open route
    std::function<std::optional<std::string>(std::string_view)> header;  // by name, any case
    std::chrono::steady_clock::time_point arrived{};  // when it had come whole
};

// Where a body that goes on takes its next piece (see Response::pull):
// called once, from any thread, with the piece, or with nothing to end
// the body there.
using Piece = std::function<void(std::optional<std::string>)>;

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra ones
    // A body that goes on (an MJPEG stream), in an answer given through
    // Respond: the headers go without a length, then pull is asked for each piece once the one before is
    // written (each within stream_write_timeout_ms), until it gives
    // nothing, the client goes or the listener stops; the connection ends
    // with it. body is not sent. A HEAD request gets the headers alone,
    // and pull is never asked. The I/O thread asks it.
    std::function<void(Piece)> pull;
};

// The answer to a request, given later: call it once, from any thread; the
// I/O thread writes the answer. Dropped uncalled, the connection ends
// unanswered (a handler's fault).
using Respond = std::function<void(Response)>;

// Who may call a route.
enum class Access {
    open,     // anyone (the page's assets, the login form; ONVIF checks its own)
    user,     // a configured user (session cookie or HTTP Digest), when users exist
};

struct Route {
    std::string method;  // "" for any
    std::string prefix;  // "/api/", matched on whole path segments
    Access access = Access::user;
    bool state_changing = false;  // checks Origin when a browser sends one
    std::size_t body_limit = 16 * 1024;  // 413 beyond
    // Runs on the I/O thread once the request has arrived whole, and
    // answers at once; never blocks. An exception is answered 500.
    std::function<Response(const Request&)> handle;
    // Instead of handle, for a route whose answer may come later (a
    // command for the line, a long poll): runs on the I/O thread, never
    // blocks, and calls respond once, now or later.
    std::function<void(const Request&, Respond)> answer;
    // True for a request that may wait long for its answer (a long poll, a
    // relayed stream, a fetch): it holds one of most_long_calls, and of
    // most_long_calls_per_user for its user (its address without users),
    // until its answer (or its streamed body) has gone. Null: none does.
    std::function<bool(const Request&)> long_wait;
    // Called on the I/O thread as the server goes, to end a long wait at
    // once: its answer is written before the connections close (within
    // drain_timeout_ms). Never blocks.
    std::function<void()> release;
    // How the listener's own refusals on this route's paths are written
    // once the route is known (421 for a Host that does not name the box,
    // 503 past the long waits' places or the caller's share), for clients that read
    // only their own format (SOAP). Null: JSON, as everywhere else.
    std::function<Response(int status, const std::string& message)> refusal;
};

// A WebSocket endpoint. send() may be called from any thread; it never
// blocks the caller for long (a slow client is dropped, not waited for).
class Socket {
public:
    virtual ~Socket() = default;
    virtual bool send(const std::string& text) = 0;
    // A binary message, in the same queue as the text ones.
    virtual bool send_binary(std::string bytes) = 0;
    // The bytes of the messages waiting to be written: how far behind the
    // client is.
    virtual std::size_t queued_bytes() const = 0;
    virtual void close() = 0;
    // The path it was opened on, and who opened it (empty for an open
    // route, or where no users are configured).
    virtual const std::string& path() const = 0;
    virtual const std::string& user() const = 0;
};
// The callbacks run on the I/O thread, in order for each socket; they
// never block.
struct SocketRoute {
    std::string path;  // "/api/events"
    // When set, the paths that are this route's ("/api/cameras/3/video");
    // path then only names the route in messages.
    std::function<bool(std::string_view)> matches;
    Access access = Access::user;
    std::function<void(std::shared_ptr<Socket>)> opened;
    std::function<void(const std::shared_ptr<Socket>&, const std::string&)> message;
    std::function<void(const std::shared_ptr<Socket>&)> closed;
};

// Credentials check shared by every face: the configured users, compared in
// constant time, failures slowed per source address.
class Users {
public:
    // state_dir: where the sessions are kept across a reload and a restart
    // (empty: in memory only).
    explicit Users(std::vector<UserConfig> users, const std::string& state_dir = {});
    bool any() const;
    // The password of a user, for digests that need it; empty when unknown.
    std::optional<std::string> password_of(std::string_view name) const;
    // True for a configured user and password. A failure is counted against
    // remote and the user name and answered late (see failed). Logged, with
    // remote, either way.
    bool check(std::string_view name, std::string_view password, const std::string& remote);
    // Counts a failed attempt from remote (and against the user name, when
    // it is a configured one) and asks the listener to answer it late
    // (answer_late): the delay doubles with each failure, and each failure
    // from one address is answered after the one before it. Nothing waits
    // in a thread. Any thread.
    void failed(const std::string& remote, std::string_view user = {});
    // True while a failure from remote is waiting for its answer. Valid
    // Digest credentials and sessions pass regardless; a login form may
    // refuse meanwhile.
    bool penalised(const std::string& remote) const;
    std::vector<std::string> names() const;

    // Console sessions: a random token (the cookie's value) for a user who
    // logged in; sessions expire, at most most_sessions_per_user per user
    // (the oldest of that user goes) and most_sessions in all. Only a digest
    // of each token is kept. Opening and ending are logged.
    std::string open_session(const std::string& user);
    std::optional<std::string> session_user(std::string_view token) const;
    // Why the session of token ended, when ptzd ended it (a logout, the
    // user removed or their password changed by a reload); else none.
    std::optional<std::string> session_ended(std::string_view token) const;
    void close_session(std::string_view token);
private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The console's session cookie.
inline constexpr const char* session_cookie_name = "ptzd_session";
// A cookie's value from the request's Cookie header.
std::optional<std::string> cookie(const Request& request, std::string_view name);
// Set-Cookie values that start and end a session: HttpOnly, SameSite=Strict,
// Path=/, and Secure under TLS.
std::string session_cookie(std::string_view token, bool tls);
std::string ended_session_cookie(bool tls);

// Asks the listener to hold the answer being made in this thread (the I/O
// thread's own checks, or a handler) until delay from now; the longest
// asked for wins. The answer waits on a timer, never a thread.
void answer_late(std::chrono::milliseconds delay);

// From a handler on the I/O thread: the listener's executor, for the
// handler's own asynchronous I/O there. Elsewhere none.
std::optional<boost::asio::any_io_executor> io_executor();

// From a handler on the I/O thread: task runs there once delay has passed,
// or never once the listener has stopped. Elsewhere (a handler called
// without a listener, as tests do) on a thread of its own, after delay.
void after(std::chrono::milliseconds delay, std::function<void()> task);

// How the listener bounds its connections. At most_connections (or
// most_per_address) a newcomer is let in by closing the connection that
// has gone longest without completing a request, one that never completed
// one (or none with a user) before one that did: a full listener never
// refuses an operator's stop. Connections whose answer is on its way, and
// WebSockets, are not closed for it.
inline constexpr int most_long_calls = 32;          // long waits at once
inline constexpr int most_long_calls_per_user = 16;  // ... of one user, or one address without users
inline constexpr int most_connections = 256;        // TCP connections open at once
inline constexpr int most_per_address = 64;         // ... from one address
inline constexpr int most_sockets = 32;             // WebSockets open at once
inline constexpr int head_timeout_ms = 3000;        // a request's line and headers, from its first byte
inline constexpr int request_timeout_ms = 10000;    // to receive a whole request
inline constexpr int stream_write_timeout_ms = 10000;  // a piece of a streamed body to be written
inline constexpr int keep_alive_timeout_ms = 5000;  // idle between requests
inline constexpr int drain_timeout_ms = 2000;       // for the answers on their way as the listener goes
inline constexpr int socket_idle_timeout_ms = 10000;  // a WebSocket without a word (pinged at half)
inline constexpr std::size_t header_limit = 16 * 1024;     // a request's line and headers
inline constexpr std::size_t socket_message_limit = 4096;  // a message from a WebSocket client
inline constexpr std::size_t socket_queue = 1024;   // messages waiting for a slow WebSocket
inline constexpr int socket_send_buffer = 64 * 1024;  // the kernel's part of a WebSocket's queue
inline constexpr std::size_t most_sessions = 1024;
inline constexpr std::size_t most_sessions_per_user = 16;

class Server {
public:
    // Checks the listen addresses against the rules (loopback only without
    // users), binds them all, and serves until destroyed. Null with a reason
    // when it cannot. before_serving runs once all are bound and before the
    // first request is handled (the faces attach there); false from it
    // (with error said) is null too. The destructor ends the long waits
    // (Route::release), writes the answers on their way, within
    // drain_timeout_ms, then closes every connection.
    static std::unique_ptr<Server> start(const Config& config, std::shared_ptr<Users> users,
                                         std::vector<Route> routes, std::vector<SocketRoute> sockets,
                                         std::string& error, const std::function<bool(Server&)>& before_serving = {});
    ~Server();
    // The first listen address: "127.0.0.1:8080", "[::1]:8080", with the
    // port really bound.
    std::string address() const;
    // Every address served, the first first, as a URL: "https://[::1]:8443".
    std::vector<std::string> urls() const;
    // The I/O thread's executor: for a face that does its own asynchronous
    // I/O there. Valid until the server is destroyed.
    boost::asio::any_io_executor executor();
    // Runs job on the I/O thread, after what waits there already.
    void post(std::function<void()> job);

    struct Impl;  // the listener's insides, in server_impl.hpp
private:
    Server();
    std::unique_ptr<Impl> impl_;
};

}  // namespace ptzd::http
