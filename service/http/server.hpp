// ptzd's HTTP listener (civetweb): one place for what every face shares,
// that is the listen address and TLS, bounded requests and timeouts,
// who is calling (users, sessions, HTTP Digest), failed logins slowed per
// source address, and the Origin of browser requests. The faces (REST and
// events, the web console, ONVIF) register routes and know nothing of
// civetweb.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"

namespace ptzd::http {

struct Request {
    std::string method;       // "GET", "POST", ...
    std::string path;         // "/api/cameras/3/move", without the query
    std::string query;        // after '?', undecoded
    std::string body;         // at most the route's body limit
    std::string remote;       // "127.0.0.1"
    bool tls = false;
    std::string user;         // who was let in; empty for an open route
    std::function<std::optional<std::string>(std::string_view)> header;  // by name, any case
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra ones
};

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
    std::function<Response(const Request&)> handle;
};

// A WebSocket endpoint. send() may be called from any thread; it never
// blocks the caller for long (a slow client is dropped, not waited for).
class Socket {
public:
    virtual ~Socket() = default;
    virtual bool send(const std::string& text) = 0;
    virtual void close() = 0;
};
struct SocketRoute {
    std::string path;  // "/api/events"
    Access access = Access::user;
    std::function<void(std::shared_ptr<Socket>)> opened;
    std::function<void(const std::shared_ptr<Socket>&, const std::string&)> message;
    std::function<void(const std::shared_ptr<Socket>&)> closed;
};

// Credentials check shared by every face: the configured users, compared in
// constant time, failures slowed per source address.
class Users {
public:
    explicit Users(std::vector<UserConfig> users);
    bool any() const;
    // The password of a user, for digests that need it; empty when unknown.
    std::optional<std::string> password_of(std::string_view name) const;
    // True for a configured user and password. A failure is counted against
    // remote and answered late (see failed); while remote is held off, every
    // attempt from it fails unchecked.
    bool check(std::string_view name, std::string_view password, const std::string& remote);
    // Delay to apply before answering a failure from remote: counts the
    // failure and waits, in the caller's thread only.
    void failed(const std::string& remote);
    // True while remote is held off after a failure.
    bool penalised(const std::string& remote) const;
    std::vector<std::string> names() const;

    // Console sessions: a random token (the cookie's value) for a user who
    // logged in; sessions expire. Only a digest of each token is kept.
    std::string open_session(const std::string& user);
    std::optional<std::string> session_user(std::string_view token) const;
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

// How the listener bounds its connections.
inline constexpr int worker_threads = 96;           // connections served at once
inline constexpr int most_sockets = 32;             // WebSockets open at once
inline constexpr int request_timeout_ms = 10000;    // to receive a whole request
inline constexpr int keep_alive_timeout_ms = 5000;  // idle between requests
inline constexpr std::size_t socket_queue = 1024;   // messages waiting for a slow WebSocket

class Server {
public:
    // Checks the listen address against the rules (loopback only without
    // users), binds, and serves until destroyed. Null with a reason when it
    // cannot.
    static std::unique_ptr<Server> start(const Config& config, std::shared_ptr<Users> users,
                                         std::vector<Route> routes, std::vector<SocketRoute> sockets,
                                         std::string& error);
    ~Server();
    std::string address() const;  // "127.0.0.1:8080", the port really bound
private:
    Server();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ptzd::http
