// The listener over Boost.Beast. Every request passes here in this order:
// its line and headers (within header_limit and the request's time), the
// route, the Origin of a state-changing request, who is calling, the body
// within its limit and the request's time, the Host it names, then the
// route's handler on the I/O thread (or, for one that must block, on a
// thread of its own). The answer goes out whole in one write, with its
// length, so connections stay open between requests.
#include "server.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <condition_variable>
#include <thread>

#include "core/asked.hpp"
#include "core/text.hpp"
#include "digest.hpp"

namespace ptzd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

using text::lower;

// The delay asked for by answer_late in this thread, taken by the listener
// once the answer is made.
thread_local std::chrono::milliseconds late_by{0};

std::chrono::milliseconds take_late() {
    const auto delay = late_by;
    late_by = std::chrono::milliseconds{0};
    return delay;
}

}  // namespace

void answer_late(std::chrono::milliseconds delay) { late_by = std::max(late_by, delay); }

namespace {

// The I/O context of the listener whose thread this is; null elsewhere.
thread_local boost::asio::io_context* own_io = nullptr;

}  // namespace

void after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (own_io == nullptr) {
        std::thread([delay, task = std::move(task)] {
            std::this_thread::sleep_for(delay);
            task();
        }).detach();
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(*own_io, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
        if (!ec) task();
    });
}

namespace {

const char* reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : "Error";
    }
}

// JSON string content, for the few answers this room writes itself.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

Response error(int status, std::string_view message) {
    Response response;
    response.status = status;
    response.body = "{\"error\":" + quoted(message) + "}";
    return response;
}

// A refusal of the listener's own, in the route's format when it has one.
Response refusal(const Route* route, int status, const std::string& message) {
    return route && route->refusal ? route->refusal(status, message) : error(status, message);
}

// "prefix" matches path on whole segments: "/api" matches "/api" and
// "/api/x", not "/apix"; "/api/" matches "/api/x" and "/api".
bool matches(const std::string& prefix, const std::string& path) {
    if (prefix.empty() || prefix == "/") return true;
    const std::string bare = prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
    return path == bare || (path.size() > bare.size() && path.compare(0, bare.size(), bare) == 0 &&
                            path[bare.size()] == '/');
}

bool changes_state(const std::string& method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// An address the way it is logged and compared: IPv4 as IPv4, also when it
// came to a dual-stack socket as ::ffff:a.b.c.d.
asio::ip::address plain(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// "127.0.0.1:8080", "[::1]:8080".
std::string host_port(const asio::ip::address& address, unsigned short port) {
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(port);
}

// The address to bind, by the rules: "a.b.c.d:port", "[v6]:port" or
// "localhost:port"; loopback only while no user is configured.
std::optional<tcp::endpoint> parse_listen(const std::string& text, bool users, std::string& error) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
            host = text.substr(1, close - 1);
            port = text.substr(close + 2);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty()) {
        error = "listen = \"" + text + "\": give address:port, such as 127.0.0.1:8080 or [::1]:8080";
        return std::nullopt;
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        error = "listen = \"" + text + "\": the port must be 0 to 65535";
        return std::nullopt;
    }
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(host, bad);
    if (bad) {
        error = "listen = \"" + text + "\": \"" + host + "\" is not an IPv4 or IPv6 address";
        return std::nullopt;
    }
    if (!users && !address.is_loopback()) {
        error = "listen = \"" + text + "\": with no [[user]] configured ptzd serves this machine only; "
                "listen on 127.0.0.1 or [::1], or configure a user to serve other addresses";
        return std::nullopt;
    }
    return tcp::endpoint(address, static_cast<unsigned short>(std::stoi(port)));
}

// Removes "." and ".." segments from a decoded path that starts with '/',
// as a URI is resolved: "/a/b/../c" is "/a/c".
std::string without_dots(const std::string& path) {
    std::vector<std::string> kept;
    std::size_t at = 1;
    bool trailing = false;
    for (;;) {
        const auto end = std::min(path.find('/', at), path.size());
        const std::string segment = path.substr(at, end - at);
        const bool last = end == path.size();
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            trailing = last;
        } else if (segment == ".") {
            trailing = last;
        } else {
            kept.push_back(segment);
            trailing = false;
        }
        if (last) break;
        at = end + 1;
    }
    std::string out;
    for (const auto& segment : kept) out += "/" + segment;
    if (out.empty() || trailing) out += "/";
    return out;
}

// The request target's path, percent-decoded and without dot segments,
// and its query as sent. Null for a target that names no path here.
std::optional<std::pair<std::string, std::string>> split_target(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && lower(target.substr(0, scheme.size())) == scheme) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    if (target.empty() || target.front() != '/') return std::nullopt;
    const auto mark = target.find('?');
    const std::string_view raw = target.substr(0, mark);
    const std::string path = text::percent_decoded(raw);
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return std::make_pair(without_dots(path),
                          std::string(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1)));
}

// The answer's bytes: status line, the route's headers, then ours.
std::string render(const std::string& method, const Response& response, bool close, bool tls) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
    bool cache_given = false;
    for (const auto& [name, value] : response.headers) {
        if (lower(name) == "cache-control") cache_given = true;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!cache_given) head += "Cache-Control: no-store\r\n";
    if (!response.content_type.empty()) head += "Content-Type: " + response.content_type + "\r\n";
    if (!response.stream) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    if (tls) head += "Strict-Transport-Security: max-age=31536000\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (method != "HEAD" && !response.stream) head += response.body;
    return head;
}

// The page's own origin: the scheme it was served over and the Host it
// asked for. Compared without regard to case.
std::string own_origin(const Request& request) {
    const auto host = request.header("Host");
    if (!host) return {};
    return std::string(request.tls ? "https://" : "http://") + lower(*host);
}

// A browser's request: it carries what browsers add, so a 401 goes without
// a challenge (which would open the browser's own password dialog).
bool from_browser(const Request& request) {
    return request.header("Origin") || request.header("Sec-Fetch-Mode") ||
           request.header("X-Requested-With");
}

// True when the peer has closed its end or the connection broke: what it
// asked for is not done. Looks, never reads.
bool peer_gone(int fd) {
    pollfd p{fd, static_cast<short>(POLLRDHUP), 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace


std::optional<std::string> cookie(const Request& request, std::string_view name) {
    if (!request.header) return std::nullopt;
    const auto header = request.header("Cookie");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto end = std::min(rest.find(';'), rest.size());
        std::string_view item = rest.substr(0, end);
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    }
    return std::nullopt;
}

std::string session_cookie(std::string_view token, bool tls) {
    return std::string(session_cookie_name) + "=" + std::string(token) +
           "; HttpOnly; SameSite=Strict; Path=/" + (tls ? "; Secure" : "");
}

std::string ended_session_cookie(bool tls) {
    return std::string(session_cookie_name) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0" +
           (tls ? "; Secure" : "");
}

namespace {

using error_code = boost::system::error_code;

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

}  // namespace

// The long waits: at most most_long_calls at once, most_long_calls_per_user
// of one user (one address without users). Those that block run on a
// thread of their own; the server waits for them as it goes. Any thread.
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
    void start(std::function<void()> call) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
        std::thread([this, call = std::move(call)]() mutable {
            call();
            call = nullptr;  // what it holds goes before the server may
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            done_.notify_all();
        }).detach();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
    struct Places {
        std::mutex mutex;
        int taken = 0;
        std::map<std::string, int> by_owner;
    };
    std::shared_ptr<Places> places_ = std::make_shared<Places>();
};

// One streamed body's writes, handed from the request's thread to the I/O
// thread one at a time. Protected by mutex.
struct StreamPipe {
    std::mutex mutex;
    std::condition_variable written;
    bool busy = false;    // a write is on its way
    bool failed = false;  // the client went, a write failed or took too long, or the listener stops
};

// Every streamed body being written: the listener fails them all as it
// stops, so that no request's thread waits for a write that will never
// be done. Protected by mutex.
struct Streams {
    std::mutex mutex;
    std::set<std::shared_ptr<StreamPipe>> open;
    bool ended = false;
    void end_all() {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        for (const auto& pipe : open) {
            std::lock_guard<std::mutex> hold(pipe->mutex);
            pipe->failed = true;
            pipe->written.notify_all();
        }
    }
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
    std::optional<asio::ssl::context> tls;
    std::shared_ptr<Seats> seats = std::make_shared<Seats>();
    std::shared_ptr<Loop> loop = std::make_shared<Loop>();

    // Declared in the order they must go: the acceptors first, the I/O
    // context last.
    asio::io_context io{1};
    std::vector<tcp::acceptor> acceptors;  // I/O thread
    std::thread thread;

    // The handlers that may wait long, each on a thread of its own.
    LongCalls long_calls;
    // Streamed bodies being written, ended as the listener goes. Any thread.
    std::shared_ptr<Streams> streams = std::make_shared<Streams>();

    // I/O thread only.
    int open_sockets = 0;
    std::map<int, std::function<void()>> socket_droppers;  // each open WebSocket's end, by a number of its own
    int next_socket = 0;
    // Connections whose answer a handler gives later, kept until it comes
    // (or the listener goes: they go with it, before the I/O context).
    std::map<const void*, std::shared_ptr<void>> awaiting;

    void accept(tcp::acceptor& acceptor);
    void admit(tcp::socket socket);
    bool host_ok(const Request& request, const tcp::endpoint& local) const;
    std::optional<Response> refuse(Request& request, Access access, bool state_changing);
};

namespace {

using Impl = Server::Impl;

// A WebSocket over a connection's stream. Its messages wait in a bounded
// queue that the I/O thread writes from, so a sender never waits for the
// network. A client that falls a whole queue behind is dropped.
template <class Stream>
class WebSocket final : public Socket, public std::enable_shared_from_this<WebSocket<Stream>> {
public:
    WebSocket(Impl& server, websocket::stream<Stream> ws, const SocketRoute& route, std::string remote,
              std::function<bool()> allowed, std::shared_ptr<Seat> seat, std::string path, std::string user)
        : server_(server), loop_(server.loop), ws_(std::in_place, std::move(ws)), route_(route), remote_(std::move(remote)),
          allowed_(std::move(allowed)), seat_(std::move(seat)), path_(std::move(path)), user_(std::move(user)) {}

    // Any thread.
    bool send(const std::string& text) override { return queue(text, false); }
    bool send_binary(std::string bytes) override { return queue(std::move(bytes), true); }
    std::size_t queued_bytes() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return queued_bytes_;
    }
    const std::string& path() const override { return path_; }
    const std::string& user() const override { return user_; }

private:
    bool queue(std::string message, bool binary) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return false;
        if (queue_.size() >= socket_queue) {
            std::fprintf(stderr, "ptzd: the event stream of %s is dropped: %zu messages behind\n", remote_.c_str(),
                         queue_.size());
            clear();
            closing_ = true;
            close_code_ = websocket::close_code::policy_error;
            close_reason_ = "too slow: events were dropped";
            kick();
            return false;
        }
        queued_bytes_ += message.size();
        queue_.push_back({std::move(message), binary});
        kick();
        return true;
    }

    // Under mutex_.
    void clear() {
        queue_.clear();
        queued_bytes_ = 0;
    }

public:
    // Any thread.
    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        closing_ = true;
        kick();
    }

    // I/O thread: answers the upgrade; then the socket is the route's.
    void accept(bhttp::request<bhttp::string_body> request) {
        upgrade_ = std::move(request);
        ++server_.open_sockets;  // its place among most_sockets, from now on
        ws_->async_accept(upgrade_, [self = this->shared_from_this()](error_code ec) {
            if (ec) {
                --self->server_.open_sockets;
                return self->drop();
            }
            self->begin();
        });
    }

    // The listener's end, once the I/O thread has stopped: the connection
    // goes now, with everything it holds of the I/O context.
    void tear_down() { ws_.reset(); }

private:
    void begin() {
        auto self = this->shared_from_this();
        id_ = server_.next_socket++;
        server_.socket_droppers[id_] = [self] { self->tear_down(); };
        asio::post(server_.io, [self] {
            self->guarded("opened", [&] {
                if (self->route_.opened) self->route_.opened(self);
            });
        });
        read();
    }

    // I/O thread: the connection goes now.
    void drop() {
        error_code ignored;
        beast::get_lowest_layer(*ws_).close(ignored);
    }

    // I/O thread: a route's callback; what it throws closes this socket,
    // never the listener.
    template <class F>
    void guarded(const char* what, F&& callback) {
        try {
            callback();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ptzd: %s %s of %s failed: %s\n", route_.path.c_str(), what, remote_.c_str(), e.what());
            close();
        } catch (...) {
            std::fprintf(stderr, "ptzd: %s %s of %s failed\n", route_.path.c_str(), what, remote_.c_str());
            close();
        }
    }

    // Under mutex_: have the I/O thread write what waits.
    void kick() {
        if (pumping_) return;
        pumping_ = loop_->post([self = this->shared_from_this()] { self->pump(); });
    }

    void read() {
        ws_->async_read(in_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->ended();
            if (self->ws_->got_text()) {
                std::string text = beast::buffers_to_string(self->in_.data());
                asio::post(self->server_.io, [self, text = std::move(text)] {
                    self->guarded("message", [&] {
                        if (self->route_.message) self->route_.message(self, text);
                    });
                });
            }
            self->in_.consume(self->in_.size());
            self->read();
        });
    }

    // I/O thread: the next message, or the close once nothing is left.
    void pump() {
        std::unique_lock<std::mutex> lock(mutex_);
        pumping_ = false;
        if (writing_ || ended_) return;
        if (!queue_.empty()) {
            out_ = std::move(queue_.front().bytes);
            const bool binary = queue_.front().binary;
            queue_.pop_front();
            queued_bytes_ -= out_.size();
            lock.unlock();
            if (allowed_ && !allowed_()) {
                lock.lock();
                clear();
                closing_ = true;
                close_code_ = websocket::close_code::policy_error;
                close_reason_ = "the session has ended";
                lock.unlock();
                return pump();
            }
            writing_ = true;
            ws_->binary(binary);
            ws_->async_write(asio::buffer(out_), [self = this->shared_from_this()](error_code ec, std::size_t) {
                self->writing_ = false;
                if (ec) return self->drop();
                self->pump();
            });
            return;
        }
        if (closing_ && !close_sent_) {
            close_sent_ = true;
            writing_ = true;
            const websocket::close_reason reason(close_code_, close_reason_);
            lock.unlock();
            ws_->async_close(reason, [self = this->shared_from_this()](error_code) {
                self->writing_ = false;
                self->drop();
            });
        }
    }

    // I/O thread: the connection has ended; the route hears of it once.
    void ended() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ended_) return;
            ended_ = true;
            closing_ = true;
            clear();
        }
        drop();
        server_.socket_droppers.erase(id_);
        --server_.open_sockets;
        asio::post(server_.io, [self = this->shared_from_this()] {
            self->guarded("closed", [&] {
                if (self->route_.closed) self->route_.closed(self);
            });
        });
    }

    Impl& server_;
    std::shared_ptr<Loop> loop_;
    std::optional<websocket::stream<Stream>> ws_;  // I/O thread
    bhttp::request<bhttp::string_body> upgrade_;    // I/O thread
    const SocketRoute& route_;
    const std::string remote_;
    const std::function<bool()> allowed_;  // asked before each message: false once the session has ended
    std::shared_ptr<Seat> seat_;
    beast::flat_buffer in_;  // I/O thread
    std::string out_;        // I/O thread: the message being written
    bool writing_ = false;   // I/O thread
    bool close_sent_ = false;  // I/O thread
    int id_ = 0;               // I/O thread

    const std::string path_;
    const std::string user_;

    mutable std::mutex mutex_;  // protects what follows
    struct Message {
        std::string bytes;
        bool binary;
    };
    std::deque<Message> queue_;
    std::size_t queued_bytes_ = 0;
    bool closing_ = false;
    bool ended_ = false;
    bool pumping_ = false;  // a pump() is posted
    websocket::close_code close_code_ = websocket::close_code::normal;
    std::string close_reason_;
};

// One HTTP connection, plain or TLS, on the I/O thread, and its handlers
// (but one that must block, on a thread of its own). Requests are read one
// at a time: the next only once the answer to this one is written.
template <class Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(Impl& server, Stream stream, std::string remote, beast::flat_buffer buffer, std::shared_ptr<Seat> seat)
        : server_(server), stream_(std::move(stream)), remote_(std::move(remote)), buffer_(std::move(buffer)),
          timer_(server.io), seat_(std::move(seat)) {}

    // I/O thread: once it is held by a shared_ptr, how a newcomer at a cap
    // closes it.
    void seated() {
        seat_->closer([weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->close();
        });
    }

    // A TLS connection: the handshake (with what detection read already)
    // within the request time.
    void handshake() {
        arm(std::chrono::milliseconds(request_timeout_ms));
        stream_.async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                                [self = this->shared_from_this()](error_code ec, std::size_t used) {
                                    self->disarm();
                                    if (ec) return self->close();
                                    self->buffer_.consume(used);
                                    self->next();
                                });
    }

    // Waits (keep_alive_timeout_ms at most) for the next request to begin.
    void next() {
        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(boost::none);
        late_ = false;
        if (buffer_.size() > 0) return begin_request();
        arm(std::chrono::milliseconds(keep_alive_timeout_ms));
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
            self->disarm();
            if (ec || n == 0) return self->close();
            self->buffer_.commit(n);
            self->begin_request();
        });
    }

private:
    // The timer cancels what the socket is doing when it fires. Each use of
    // the timer has a number, so a wait that ended just as it was disarmed
    // does nothing.
    void arm(std::chrono::milliseconds limit) {
        late_ = false;
        timer_.expires_after(limit);
        timer_.async_wait([self = this->shared_from_this(), use = ++use_](error_code ec) {
            if (ec || use != self->use_) return;
            self->late_ = true;
            error_code ignored;
            beast::get_lowest_layer(self->stream_).cancel(ignored);
        });
    }

    void disarm() {
        ++use_;
        timer_.cancel();
    }

    // The line and headers within head_timeout_ms of the first byte,
    // however slowly they trickle; the body within the rest of the
    // request's time.
    void begin_request() {
        began_ = std::chrono::steady_clock::now();
        arm(std::chrono::milliseconds(head_timeout_ms));
        bhttp::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->headers_read(ec);
        });
    }

    // A refusal before the handler: written, then the connection ends when
    // a body is left unread.
    void refuse_now(const Response& response, bool close) {
        disarm();
        write(render(method_, response, close, tls()), close);
    }

    void headers_read(error_code ec) {
        if (ec) {
            disarm();
            if (ec == bhttp::error::end_of_stream || (!late_ && buffer_.size() == 0 && !parser_->got_some()))
                return close();
            if (late_) return write(render("", error(408, "the request did not arrive in time"), true, tls()), true);
            if (ec == bhttp::error::header_limit)
                return write(render("", error(431, "request headers larger than " + std::to_string(header_limit) +
                                                       " bytes"), true, tls()), true);
            if (ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset)
                return close();
            return write(render("", error(400, "malformed request: " + ec.message()), true, tls()), true);
        }
        auto& message = parser_->get();
        method_ = std::string(message.method_string());
        request_ = Request{};
        request_.method = method_;
        request_.remote = remote_;
        request_.tls = tls();
        auto fields = std::make_shared<bhttp::fields>(message.base());
        request_.header = [fields](std::string_view name) -> std::optional<std::string> {
            const auto it = fields->find(beast::string_view(name.data(), name.size()));
            if (it == fields->end()) return std::nullopt;
            return std::string(it->value());
        };
        const auto target = split_target(std::string_view(message.target().data(), message.target().size()));
        const bool body = message.has_content_length() || message.chunked();
        if (!target) return refuse_now(error(400, "malformed request target"), true);
        request_.path = target->first;
        request_.query = target->second;
        close_after_ = !message.keep_alive();

        if (websocket::is_upgrade(message)) {
            for (const auto& route : server_.sockets)
                if (route.matches ? route.matches(request_.path) : route.path == request_.path) return upgrade(route);
        }

        route_ = nullptr;
        std::size_t longest = 0;
        bool path_known = false;
        std::string allowed;
        for (const auto& route : server_.routes) {
            if (!matches(route.prefix, request_.path)) continue;
            if (route.prefix.size() < longest) continue;
            if (route.prefix.size() > longest) {
                longest = route.prefix.size();
                route_ = nullptr;
                allowed.clear();
            }
            path_known = true;
            const std::string method = method_ == "HEAD" ? "GET" : method_;
            if (route.method.empty() || route.method == method) route_ = &route;
            else allowed += (allowed.empty() ? "" : ", ") + route.method;
        }
        if (!route_) {
            Response response = path_known ? error(405, method_ + " is not allowed on " + request_.path)
                                           : error(404, "no such resource: " + request_.path);
            if (path_known) response.headers.emplace_back("Allow", allowed);
            return refuse_now(response, body || close_after_);
        }
        if (auto refused = server_.refuse(request_, route_->access,
                                          route_->state_changing || changes_state(method_))) {
            return answer(*refused, take_late(), body || close_after_);
        }
        if (message.has_content_length() && *parser_->content_length() > route_->body_limit) {
            return refuse_now(error(413, "body larger than " + std::to_string(route_->body_limit) + " bytes"), true);
        }
        parser_->body_limit(route_->body_limit);
        if (parser_->is_done()) return arrived();
        disarm();
        arm(std::chrono::duration_cast<std::chrono::milliseconds>(
            began_ + std::chrono::milliseconds(request_timeout_ms) - std::chrono::steady_clock::now()));
        if (const auto expect = request_.header("Expect"); expect && lower(*expect) == "100-continue") {
            continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(continue_), [self = this->shared_from_this()](error_code e, std::size_t) {
                if (e) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (!ec) return self->arrived();
            self->disarm();
            if (self->late_) return self->refuse_now(error(408, "the request's body did not arrive in time"), true);
            if (ec == bhttp::error::body_limit)
                return self->refuse_now(
                    error(413, "body larger than " + std::to_string(self->route_->body_limit) + " bytes"), true);
            if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == asio::error::connection_reset ||
                ec == asio::error::operation_aborted)
                return self->close();
            self->refuse_now(error(400, "malformed request body: " + ec.message()), true);
        });
    }

    // The request is whole: its Host checked, then to its handler.
    void arrived() {
        disarm();
        if (!server_.host_ok(request_, local())) return refuse_now(misdirected(route_), true);
        request_.body = std::move(parser_->get().body());
        request_.arrived = std::chrono::steady_clock::now();
        const bool long_call = route_->long_running && route_->long_running(request_);
        std::shared_ptr<void> share;  // the long wait's place, held until its answer
        if (long_call || (route_->long_wait && route_->long_wait(request_))) {
            std::string why;
            share = server_.long_calls.take(request_.user.empty() ? request_.remote : request_.user, why);
            if (!share) return answer(refusal(route_, 503, why), {}, close_after_);
        }
        seat_->busy(true);
        if (long_call) return call_blocking(std::move(share));
        take_late();
        const Asked asked(request_.arrived);
        if (!route_->answer) {
            Response response = guarded([&] { return route_->handle(request_); });
            return answer(response, take_late(), close_after_);
        }
        // Kept by the listener until the answer comes, as nothing else
        // holds a connection that waits for its handler.
        server_.awaiting[this] = this->shared_from_this();
        auto once = std::make_shared<std::atomic<bool>>(false);
        Respond respond = [weak = this->weak_from_this(), loop = server_.loop, once,
                           share = std::move(share)](Response response) mutable {
            if (once->exchange(true)) return;
            loop->post([weak, share, response = std::move(response)]() {
                if (auto self = weak.lock()) self->answered(response);
            });
            share.reset();
        };
        bool thrown = false;
        try {
            route_->answer(request_, respond);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ptzd: %s %s failed: %s\n", request_.method.c_str(), request_.path.c_str(), e.what());
            thrown = true;
        } catch (...) {
            std::fprintf(stderr, "ptzd: %s %s failed\n", request_.method.c_str(), request_.path.c_str());
            thrown = true;
        }
        late_by_ = take_late();
        if (thrown) respond(error(500, "internal error"));
    }

    // I/O thread: a later answer.
    void answered(const Response& response) {
        const auto keep = this->shared_from_this();
        server_.awaiting.erase(this);
        answer(response, late_by_, close_after_);
    }

    template <class Handle>
    Response guarded(Handle&& handle) {
        try {
            return handle();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ptzd: %s %s failed: %s\n", request_.method.c_str(), request_.path.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "ptzd: %s %s failed\n", request_.method.c_str(), request_.path.c_str());
        }
        return error(500, "internal error");
    }

    // A handler that must block (a fetch from another host): on a thread
    // of its own, its answer (or its streamed body) back on the I/O thread.
    void call_blocking(std::shared_ptr<void> share) {
        const int fd = beast::get_lowest_layer(stream_).native_handle();
        server_.long_calls.start([self = this->shared_from_this(), request = request_, route = route_, fd,
                                  share = std::move(share)]() mutable {
            const Asked asked(request.arrived);
            take_late();
            Response response = self->guarded([&] { return route->handle(request); });
            const auto delay = take_late();
            if (response.stream && request.method != "HEAD") return self->stream_body(response, fd);
            self->server_.loop->post([self, response = std::move(response), delay]() {
                self->answer(response, delay, self->close_after_);
            });
        });
    }

    // On the request's own thread: the headers, then the body as the
    // route's stream writes it, each piece written before the next is
    // taken; then the connection ends.
    void stream_body(const Response& response, int fd) {
        class Writer final : public BodyWriter {
        public:
            Writer(std::shared_ptr<Connection> connection, std::shared_ptr<StreamPipe> pipe, int fd)
                : connection_(std::move(connection)), pipe_(std::move(pipe)), fd_(fd) {}
            bool write(std::string bytes) override {
                std::unique_lock<std::mutex> lock(pipe_->mutex);
                if (pipe_->failed || peer_gone(fd_)) return false;
                pipe_->busy = true;
                lock.unlock();
                const bool posted = connection_->server_.loop->post(
                    [connection = connection_, pipe = pipe_, bytes = std::move(bytes)]() mutable {
                        connection->write_piece(std::move(bytes), pipe);
                    });
                lock.lock();
                if (!posted) pipe_->failed = true;
                pipe_->written.wait(lock, [this] { return !pipe_->busy || pipe_->failed; });
                return !pipe_->failed;
            }
        private:
            std::shared_ptr<Connection> connection_;
            std::shared_ptr<StreamPipe> pipe_;
            int fd_;
        };
        auto pipe = std::make_shared<StreamPipe>();
        const auto streams = server_.streams;
        {
            std::lock_guard<std::mutex> lock(streams->mutex);
            if (streams->ended) pipe->failed = true;
            streams->open.insert(pipe);
        }
        Writer writer(this->shared_from_this(), pipe, fd);
        if (writer.write(render(method_, response, true, tls()))) response.stream(writer);
        {
            std::lock_guard<std::mutex> lock(streams->mutex);
            streams->open.erase(pipe);
        }
        server_.loop->post([self = this->shared_from_this()] { self->close(); });
    }

    // I/O thread: one piece of a streamed body, within its time.
    void write_piece(std::string bytes, const std::shared_ptr<StreamPipe>& pipe) {
        out_ = std::move(bytes);
        arm(std::chrono::milliseconds(stream_write_timeout_ms));
        asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this(), pipe](error_code ec, std::size_t) {
            self->disarm();
            std::lock_guard<std::mutex> lock(pipe->mutex);
            pipe->busy = false;
            if (ec) pipe->failed = true;
            pipe->written.notify_all();
        });
    }

    // I/O thread: the answer, at once or when its delay has passed.
    void answer(const Response& response, std::chrono::milliseconds delay, bool close) {
        disarm();
        std::string bytes = render(method_, response, close, tls());
        if (delay.count() <= 0) return write(std::move(bytes), close);
        timer_.expires_after(delay);
        timer_.async_wait([self = this->shared_from_this(), bytes = std::move(bytes), close,
                           use = ++use_](error_code ec) mutable {
            if (ec || use != self->use_) return;
            self->write(std::move(bytes), close);
        });
    }

    void write(std::string bytes, bool close) {
        out_ = std::move(bytes);
        asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this(), close](error_code ec, std::size_t) {
            self->seat_->busy(false);
            if (ec || close) return self->close();
            self->seat_->completed(!self->request_.user.empty());
            self->next();
        });
    }

    void upgrade(const SocketRoute& route) {
        disarm();
        // Every upgrade carries the page's Origin when a browser makes it.
        if (!server_.host_ok(request_, local())) return refuse_now(misdirected(), true);
        if (auto refused = server_.refuse(request_, route.access, true)) return answer(*refused, take_late(), true);
        if (server_.open_sockets >= most_sockets) return refuse_now(error(503, "too many event streams open"), true);
        std::function<bool()> allowed;
        const auto token = cookie(request_, session_cookie_name);
        if (route.access == Access::user && server_.users->any() && token && server_.users->session_user(*token))
            allowed = [users = server_.users, token = *token] { return users->session_user(token).has_value(); };
        // What the kernel holds for a client that reads slowly is bounded
        // too: past it, messages wait in the stream's own queue, and a
        // client that falls too far behind is dropped.
        error_code ignored;
        beast::get_lowest_layer(stream_).set_option(asio::socket_base::send_buffer_size(socket_send_buffer),
                                                             ignored);
        websocket::stream<Stream> ws(std::move(stream_));
        ws.read_message_max(socket_message_limit);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::milliseconds(request_timeout_ms);
        timeouts.idle_timeout = std::chrono::milliseconds(socket_idle_timeout_ms);
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        const bool tls_on = tls();
        ws.set_option(websocket::stream_base::decorator([tls_on](websocket::response_type& response) {
            response.set(bhttp::field::cache_control, "no-store");
            if (tls_on) response.set(bhttp::field::strict_transport_security, "max-age=31536000");
        }));
        seat_->closer(nullptr);  // an event stream is never closed for a newcomer
        auto socket = std::make_shared<WebSocket<Stream>>(server_, std::move(ws), route, remote_, std::move(allowed), seat_,
                                                          request_.path, request_.user);
        socket->accept(parser_->release());
    }

    Response misdirected(const Route* route = nullptr) const {
        const auto host = request_.header("Host");
        return refusal(route, 421, "Host " + (host ? "\"" + *host + "\"" : std::string("(none)")) +
                              " does not name this server; add it to server_names to use it");
    }

    tcp::endpoint local() const {
        error_code ignored;
        return beast::get_lowest_layer(stream_).local_endpoint(ignored);
    }

    bool tls() const { return !std::is_same_v<Stream, tcp::socket>; }

    void close() {
        disarm();
        server_.awaiting.erase(this);
        error_code ignored;
        auto& socket = beast::get_lowest_layer(stream_);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    Impl& server_;
    Stream stream_;
    const std::string remote_;
    beast::flat_buffer buffer_;
    asio::steady_timer timer_;
    std::shared_ptr<Seat> seat_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Request request_;
    std::string method_;
    const Route* route_ = nullptr;
    std::string out_;
    std::string continue_;
    unsigned use_ = 0;          // the timer's current use
    bool late_ = false;         // the timer fired
    bool close_after_ = false;  // the client asked for it
    std::chrono::steady_clock::time_point began_;  // the request's first byte
    std::chrono::milliseconds late_by_{0};          // the delay a handler asked for its later answer
};

}  // namespace

// Why a request may not pass: a foreign Origin on a state-changing request
// (403), or no valid session or Digest credentials where users exist (401).
// Fills in who is calling when it passes. I/O thread.
std::optional<Response> Server::Impl::refuse(Request& request, Access access, bool state_changing) {
    if (state_changing) {
        const auto origin = request.header("Origin");
        if (origin && lower(*origin) != own_origin(request))
            return error(403, "Origin " + *origin + " is not this page's own (" + own_origin(request) + ")");
    }
    if (access == Access::open || !users->any()) return std::nullopt;
    if (const auto token = cookie(request, session_cookie_name)) {
        if (auto user = users->session_user(*token)) {
            request.user = std::move(*user);
            return std::nullopt;
        }
    }
    Response response = error(401, "authentication required");
    bool stale = false;
    if (const auto authorization = request.header("Authorization")) {
        const auto result = digest.check(*authorization, request.method, request.path, request.query, *users,
                                         request.remote);
        if (result.kind == Digest::Result::ok) {
            request.user = result.user;
            return std::nullopt;
        }
        stale = result.kind == Digest::Result::stale;
        if (result.kind == Digest::Result::bad) {
            response = error(401, "wrong credentials");
            std::fprintf(stderr, "ptzd: refused %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                         result.reason.c_str());
        }
    }
    if (!from_browser(request))
        for (auto& challenge : digest.challenges(stale, request.remote))
            response.headers.emplace_back("WWW-Authenticate", challenge);
    return response;
}

// The Host names this box: the address the client reached (or one ptzd
// listens on), localhost or a name of server_names, with the port the
// client reached or none. A request without Host comes from no browser.
bool Server::Impl::host_ok(const Request& request, const tcp::endpoint& local) const {
    const auto given = request.header("Host");
    if (!given) return true;
    const std::string host = lower(*given);
    std::string name = host;
    std::string port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(0, close + 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (const auto colon = host.find(':'); colon != std::string::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (!port.empty() && port != std::to_string(local.port())) return false;
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    auto text_of = [](const asio::ip::address& address) {
        const auto own = plain(address);
        return own.is_v6() ? "[" + own.to_string() + "]" : own.to_string();
    };
    if (name == text_of(local.address())) return true;
    for (const auto& endpoint : bound)
        if (!endpoint.address().is_unspecified() && name == text_of(endpoint.address())) return true;
    return false;
}

void Server::Impl::accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) admit(std::move(socket));
        accept(acceptor);
    });
}

// A new connection: a seat for it, within the caps, then HTTP, or TLS
// once its first bytes say so. Plain HTTP on the TLS port is answered with
// a refusal that says why.
void Server::Impl::admit(tcp::socket socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    std::string remote = plain(peer.address()).to_string();
    const auto id = seats->take(remote);
    if (!id) return;  // every connection at the cap has its answer on the way: the socket closes here
    auto seat = std::make_shared<Seat>(seats, *id);
    socket.set_option(tcp::no_delay(true), ec);
    if (!tls) {
        auto connection = std::make_shared<Connection<tcp::socket>>(*this, std::move(socket), std::move(remote),
                                                                    beast::flat_buffer(), std::move(seat));
        connection->seated();
        connection->next();
        return;
    }
    struct Detecting {
        tcp::socket socket;
        beast::flat_buffer buffer;
        asio::steady_timer timer;
        std::string out;
    };
    auto detecting = std::make_shared<Detecting>(Detecting{std::move(socket), {}, asio::steady_timer(io), {}});
    seat->closer([weak = std::weak_ptr<Detecting>(detecting)] {
        if (auto d = weak.lock()) {
            error_code ignored;
            d->socket.close(ignored);
        }
    });
    detecting->timer.expires_after(std::chrono::milliseconds(request_timeout_ms));
    detecting->timer.async_wait([detecting](error_code e) {
        if (!e) detecting->socket.cancel(e);
    });
    beast::async_detect_ssl(
        detecting->socket, detecting->buffer,
        [this, detecting, remote = std::move(remote), seat = std::move(seat)](error_code e, bool is_tls) mutable {
            detecting->timer.cancel();
            if (e) return;
            if (is_tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(detecting->socket), *tls);
                auto connection = std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(
                    *this, std::move(stream), std::move(remote), std::move(detecting->buffer), std::move(seat));
                connection->seated();
                connection->handshake();
                return;
            }
            const std::string text = "This port speaks HTTPS only: ask for https://, not http://.\n";
            detecting->out = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: " + std::to_string(text.size()) +
                             "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + text;
            asio::async_write(detecting->socket, asio::buffer(detecting->out),
                              [detecting, seat](error_code, std::size_t) {
                                  error_code ignored;
                                  detecting->socket.shutdown(tcp::socket::shutdown_both, ignored);
                              });
        });
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
    if (!impl_) return;
    Impl& impl = *impl_;
    {
        std::lock_guard<std::mutex> lock(impl.loop->mutex);
        impl.loop->io = nullptr;
    }
    impl.io.stop();
    if (impl.thread.joinable()) impl.thread.join();
    // A streamed body waits for no write the I/O thread will never do.
    impl.streams->end_all();
    // A long wait is ended; the blocking handlers running finish. The
    // connections waiting for a later answer go now, while the I/O context
    // they use is still there.
    for (const Route& route : impl.routes) {
        if (route.release) route.release();
    }
    impl.long_calls.wait();
    impl.awaiting.clear();
    for (auto& [id, tear_down] : impl.socket_droppers) tear_down();
    impl.socket_droppers.clear();
    error_code ignored;
    for (auto& acceptor : impl.acceptors) acceptor.close(ignored);
}

namespace {

// SSL_CTX settings: TLS 1.2 and 1.3 only; for 1.2 the ECDHE suites with
// AES-GCM or ChaCha20-Poly1305 alone, in the server's order; no
// renegotiation, no compression.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

std::optional<asio::ssl::context> tls_context(const Config& config, std::string& error_text) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1) {
        error_text = "TLS cannot be set up: OpenSSL refused the protocol versions or ciphers";
        return std::nullopt;
    }
    if (SSL_CTX_use_certificate_chain_file(native, config.http.tls_certificate.c_str()) != 1) {
        error_text = "tls_certificate " + config.http.tls_certificate + ": cannot be used";
        return std::nullopt;
    }
    if (SSL_CTX_use_PrivateKey_file(native, config.http.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(native) != 1) {
        error_text = "tls_key " + config.http.tls_key + ": cannot be used with the certificate";
        return std::nullopt;
    }
    return context;
}

}  // namespace

std::unique_ptr<Server> Server::start(const Config& config, std::shared_ptr<Users> users, std::vector<Route> routes,
                                      std::vector<SocketRoute> sockets, std::string& error_text) {
    if (!users) users = std::make_shared<Users>(std::vector<UserConfig>{});
    std::vector<std::string> addresses{config.http.listen};
    addresses.insert(addresses.end(), config.http.more_listen.begin(), config.http.more_listen.end());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : addresses) {
        const auto endpoint = parse_listen(text, users->any(), error_text);
        if (!endpoint) return nullptr;
        endpoints.push_back(*endpoint);
    }
    if (config.http.tls_certificate.empty() != config.http.tls_key.empty()) {
        error_text = "TLS needs both tls_certificate and tls_key";
        return nullptr;
    }
    std::unique_ptr<Server> server(new Server());
    Impl& impl = *server->impl_;
    impl.config = config;
    impl.users = std::move(users);
    impl.routes = std::move(routes);
    impl.sockets = std::move(sockets);
    impl.names.emplace_back("localhost");
    for (const auto& name : config.http.server_names) impl.names.push_back(lower(name));
    if (!config.http.tls_certificate.empty()) {
        impl.tls = tls_context(config, error_text);
        if (!impl.tls) return nullptr;
    }
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        tcp::acceptor acceptor(impl.io);
        error_code ec;
        acceptor.open(endpoints[i].protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        // "[::]" serves IPv4 too.
        if (!ec && endpoints[i].address().is_v6() && endpoints[i].address().is_unspecified())
            acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor.bind(endpoints[i], ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error_text = "cannot serve on " + addresses[i] + ": " + ec.message();
            return nullptr;
        }
        impl.bound.push_back(acceptor.local_endpoint(ec));
        impl.acceptors.push_back(std::move(acceptor));
    }
    for (auto& acceptor : impl.acceptors) impl.accept(acceptor);
    impl.loop->io = &impl.io;
    impl.thread = std::thread([&impl] {
        own_io = &impl.io;
        // An exception out of a completion handler ends that connection
        // (its last holder goes), never the listener.
        for (;;) {
            try {
                impl.io.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "ptzd: http: %s\n", e.what());
            }
        }
    });
    return server;
}

std::string Server::address() const {
    const auto& first = impl_->bound.front();
    return host_port(first.address(), first.port());
}

boost::asio::any_io_executor Server::executor() { return impl_->io.get_executor(); }

}  // namespace ptzd::http
