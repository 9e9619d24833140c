// The listener over civetweb. Every request passes here in this order: the
// route, the Origin of a state-changing request, who is calling, the body
// within its limit and the request's time, then the route's handler. The
// answer goes out whole in one write, with its length, so connections stay
// open between requests.
#include "server.hpp"

#include <civetweb.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "digest.hpp"

namespace ptzd::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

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
    case 429: return "Too Many Requests";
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

// The address to bind, by the rules: IPv4 (this civetweb has no IPv6),
// loopback only while no user is configured.
struct Listen {
    std::string host;
    int port = 0;
};
std::optional<Listen> parse_listen(const std::string& text, bool users, std::string& error) {
    const auto colon = text.rfind(':');
    if (text.empty() || text.front() == '[') {
        error = "listen = \"" + text + "\": this build serves IPv4 only; give an address such as 127.0.0.1:8080";
        return std::nullopt;
    }
    if (colon == std::string::npos || colon + 1 == text.size()) {
        error = "listen = \"" + text + "\": give address:port, such as 127.0.0.1:8080";
        return std::nullopt;
    }
    Listen listen;
    listen.host = text.substr(0, colon);
    if (listen.host == "localhost") listen.host = "127.0.0.1";
    const std::string port = text.substr(colon + 1);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        error = "listen = \"" + text + "\": the port must be 0 to 65535";
        return std::nullopt;
    }
    listen.port = std::stoi(port);
    in_addr address{};
    if (inet_pton(AF_INET, listen.host.c_str(), &address) != 1) {
        error = "listen = \"" + text + "\": \"" + listen.host + "\" is not an IPv4 address";
        return std::nullopt;
    }
    const bool loopback = (ntohl(address.s_addr) >> 24) == 127;
    if (!users && !loopback) {
        error = "listen = \"" + text + "\": with no [[user]] configured ptzd serves this machine only; "
                "listen on 127.0.0.1, or configure a user to serve other addresses";
        return std::nullopt;
    }
    return listen;
}

// A WebSocket's messages wait in a bounded queue and one thread of its own
// writes them, so a sender never waits for the network. A client that falls
// a whole queue behind is dropped.
class WebSocket final : public Socket, public std::enable_shared_from_this<WebSocket> {
public:
    // allowed: asked before each message is written; when it says no (the
    // session that opened the socket has ended) the socket closes.
    WebSocket(mg_connection* connection, std::string remote, std::function<bool()> allowed)
        : connection_(connection), remote_(std::move(remote)), allowed_(std::move(allowed)) {}
    ~WebSocket() override { finish(); }

    void begin() {
        writer_ = std::thread([this] { run(); });
    }

    bool send(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return false;
        if (queue_.size() >= socket_queue) {
            // Too slow: nothing more is sent but the close.
            std::fprintf(stderr, "ptzd: the event stream of %s is dropped: %zu messages behind\n", remote_.c_str(),
                         queue_.size());
            queue_.clear();
            closing_ = true;
            close_code_ = 1008;
            close_reason_ = "too slow: events were dropped";
            changed_.notify_one();
            return false;
        }
        queue_.push_back(text);
        changed_.notify_one();
        return true;
    }

    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        closing_ = true;
        changed_.notify_one();
    }

    // The connection has gone: the writer stops before civetweb reuses it.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            gone_ = true;
            changed_.notify_one();
        }
        if (writer_.joinable()) writer_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
            if (gone_) return;
            if (!queue_.empty()) {
                std::string text = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                if (allowed_ && !allowed_()) {
                    lock.lock();
                    queue_.clear();
                    closing_ = true;
                    close_code_ = 1008;
                    close_reason_ = "the session has ended";
                    continue;
                }
                const int written = mg_websocket_write(connection_, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
                lock.lock();
                if (written <= 0) {
                    closing_ = true;
                    queue_.clear();
                    return;
                }
                continue;
            }
            // Closing, nothing left to send: say goodbye once.
            std::string payload(2, '\0');
            payload[0] = static_cast<char>(close_code_ >> 8);
            payload[1] = static_cast<char>(close_code_ & 0xff);
            payload += close_reason_;
            lock.unlock();
            mg_websocket_write(connection_, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload.data(), payload.size());
            lock.lock();
            return;
        }
    }

    mg_connection* connection_;
    std::string remote_;
    std::function<bool()> allowed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool closing_ = false;
    bool gone_ = false;
    int close_code_ = 1000;
    std::string close_reason_;
    std::thread writer_;
};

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

struct Server::Impl {
    Config config;
    std::shared_ptr<Users> users;
    std::vector<Route> routes;
    std::vector<SocketRoute> sockets;
    Listen listen;
    bool tls = false;
    Digest digest;
    mg_context* context = nullptr;
    std::atomic<int> open_sockets{0};

    struct Open {
        const SocketRoute* route;
        std::shared_ptr<WebSocket> socket;
    };
    std::mutex open_mutex;
    std::map<const mg_connection*, Open> open;
    // The session an upgrade was let in by, until the socket is ready.
    std::map<const mg_connection*, std::string> upgraded_by;

    static int on_request(mg_connection* connection);
    static int on_log(const mg_connection* connection, const char* message);
    static int on_tls(void* ssl_context, void* user_data);
    static int on_socket_connect(const mg_connection* connection, void* data);
    static void on_socket_ready(mg_connection* connection, void* data);
    static int on_socket_data(mg_connection* connection, int flags, char* data, size_t length, void* data_of_route);
    static void on_socket_close(const mg_connection* connection, void* data);

    int serve(mg_connection* connection);
    std::optional<Response> refuse(Request& request, Access access, bool state_changing);
    void send(mg_connection* connection, const Request& request, const Response& response, bool close);
};

namespace {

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

}  // namespace

// Why a request may not pass: a foreign Origin on a state-changing request
// (403), or no valid session or Digest credentials where users exist (401).
// Fills in who is calling when it passes.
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
        for (auto& challenge : digest.challenges(stale)) response.headers.emplace_back("WWW-Authenticate", challenge);
    return response;
}

void Server::Impl::send(mg_connection* connection, const Request& request, const Response& response, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
    bool cache_given = false;
    for (const auto& [name, value] : response.headers) {
        if (lower(name) == "cache-control") cache_given = true;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!cache_given) head += "Cache-Control: no-store\r\n";
    if (!response.content_type.empty()) head += "Content-Type: " + response.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    if (close) {
        head += "Connection: close\r\n";
        mg_disable_connection_keep_alive(connection);
    }
    head += "\r\n";
    if (request.method != "HEAD") head += response.body;
    mg_write(connection, head.data(), head.size());
}

int Server::Impl::serve(mg_connection* connection) {
    const auto started = Clock::now();
    const mg_request_info& info = *mg_get_request_info(connection);
    Request request;
    request.method = info.request_method ? info.request_method : "";
    request.path = info.local_uri ? info.local_uri : "/";
    request.query = info.query_string ? info.query_string : "";
    request.remote = info.remote_addr;
    request.tls = info.is_ssl != 0;
    request.header = [connection](std::string_view name) -> std::optional<std::string> {
        const char* value = mg_get_header(connection, std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };

    // A WebSocket upgrade to a socket route: checked here, then civetweb
    // carries on with the handshake.
    const auto upgrade = request.header("Upgrade");
    if (upgrade && lower(*upgrade) == "websocket") {
        for (const auto& route : sockets) {
            if (route.path != request.path) continue;
            // Every upgrade carries the page's Origin when a browser makes it.
            if (auto refused = refuse(request, route.access, true)) {
                send(connection, request, *refused, true);
                return refused->status;
            }
            if (open_sockets.load() >= most_sockets) {
                send(connection, request, error(503, "too many event streams open"), true);
                return 503;
            }
            const auto token = cookie(request, session_cookie_name);
            std::lock_guard<std::mutex> lock(open_mutex);
            if (route.access == Access::user && users->any() && token && users->session_user(*token))
                upgraded_by[connection] = *token;
            else
                upgraded_by.erase(connection);  // civetweb reuses its connections
            return 0;
        }
    }

    const Route* found = nullptr;
    std::size_t longest = 0;
    bool path_known = false;
    std::string allowed;
    for (const auto& route : routes) {
        if (!matches(route.prefix, request.path)) continue;
        if (route.prefix.size() < longest) continue;
        if (route.prefix.size() > longest) {
            longest = route.prefix.size();
            found = nullptr;
            allowed.clear();
        }
        path_known = true;
        const std::string method = request.method == "HEAD" ? "GET" : request.method;
        if (route.method.empty() || route.method == method) found = &route;
        else allowed += (allowed.empty() ? "" : ", ") + route.method;
    }
    if (!found) {
        Response response = path_known ? error(405, request.method + " is not allowed on " + request.path)
                                       : error(404, "no such resource: " + request.path);
        if (path_known) response.headers.emplace_back("Allow", allowed);
        send(connection, request, response, info.content_length != 0);
        return response.status;
    }

    if (auto refused = refuse(request, found->access, found->state_changing || changes_state(request.method))) {
        send(connection, request, *refused, info.content_length != 0);
        return refused->status;
    }

    // The body: within the route's limit, and within the request's time.
    if (info.content_length > static_cast<long long>(found->body_limit)) {
        send(connection, request, error(413, "body larger than " + std::to_string(found->body_limit) + " bytes"), true);
        return 413;
    }
    if (info.content_length != 0) {
        // One byte per read: civetweb waits for the whole length asked for,
        // restarting its timeout at every byte that comes, so only short
        // reads let the deadline hold against a client that trickles.
        const auto deadline = started + std::chrono::milliseconds(request_timeout_ms);
        char buffer[1];
        while (true) {
            const int got = mg_read(connection, buffer, sizeof buffer);
            if (got <= 0) {
                if (info.content_length > 0 && request.body.size() < static_cast<std::size_t>(info.content_length)) {
                    send(connection, request, error(408, "the request's body did not arrive in time"), true);
                    return 408;
                }
                break;
            }
            request.body.append(buffer, static_cast<std::size_t>(got));
            if (request.body.size() > found->body_limit) {
                send(connection, request,
                     error(413, "body larger than " + std::to_string(found->body_limit) + " bytes"), true);
                return 413;
            }
            if (Clock::now() > deadline) {
                send(connection, request, error(408, "the request's body did not arrive in time"), true);
                return 408;
            }
        }
    }

    Response response;
    try {
        response = found->handle(request);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ptzd: %s %s failed: %s\n", request.method.c_str(), request.path.c_str(), e.what());
        response = error(500, "internal error");
    }
    send(connection, request, response, false);
    return response.status;
}

int Server::Impl::on_request(mg_connection* connection) {
    auto* self = static_cast<Impl*>(mg_get_request_info(connection)->user_data);
    return self->serve(connection);
}

int Server::Impl::on_log(const mg_connection*, const char* message) {
    std::fprintf(stderr, "ptzd: http: %s\n", message);
    return 1;
}

int Server::Impl::on_tls(void* ssl_context, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    // civetweb has set its options by now, through the OpenSSL 1.1 calling
    // convention (unsigned long); OpenSSL 3 takes 64 bits, so on 32-bit ARM
    // the high half is whatever was in the register and can turn off every
    // protocol. Set them again here, through the right declaration.
    SSL_CTX_clear_options(context, SSL_CTX_get_options(context));
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return -1;
    if (SSL_CTX_use_certificate_chain_file(context, self->config.tls_certificate.c_str()) != 1) {
        std::fprintf(stderr, "ptzd: tls_certificate %s: cannot be used\n", self->config.tls_certificate.c_str());
        return -1;
    }
    if (SSL_CTX_use_PrivateKey_file(context, self->config.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        std::fprintf(stderr, "ptzd: tls_key %s: cannot be used with the certificate\n", self->config.tls_key.c_str());
        return -1;
    }
    return 1;
}

int Server::Impl::on_socket_connect(const mg_connection* connection, void* data) {
    auto* self = static_cast<Impl*>(mg_get_user_data(mg_get_context(connection)));
    (void)data;
    if (self->open_sockets.fetch_add(1) >= most_sockets) {
        self->open_sockets.fetch_sub(1);
        return 1;
    }
    return 0;
}

void Server::Impl::on_socket_ready(mg_connection* connection, void* data) {
    auto* self = static_cast<Impl*>(mg_get_user_data(mg_get_context(connection)));
    const auto* route = static_cast<const SocketRoute*>(data);
    std::function<bool()> allowed;
    {
        std::lock_guard<std::mutex> lock(self->open_mutex);
        auto it = self->upgraded_by.find(connection);
        if (it != self->upgraded_by.end()) {
            allowed = [users = self->users, token = it->second] { return users->session_user(token).has_value(); };
            self->upgraded_by.erase(it);
        }
    }
    auto socket = std::make_shared<WebSocket>(connection, mg_get_request_info(connection)->remote_addr, allowed);
    socket->begin();
    {
        std::lock_guard<std::mutex> lock(self->open_mutex);
        self->open[connection] = Open{route, socket};
    }
    if (route->opened) route->opened(socket);
}

int Server::Impl::on_socket_data(mg_connection* connection, int flags, char* data, size_t length, void*) {
    auto* self = static_cast<Impl*>(mg_get_user_data(mg_get_context(connection)));
    const int opcode = flags & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT) return 1;
    Open open;
    {
        std::lock_guard<std::mutex> lock(self->open_mutex);
        auto it = self->open.find(connection);
        if (it == self->open.end()) return 0;
        open = it->second;
    }
    if (open.route->message) open.route->message(open.socket, std::string(data, length));
    return 1;
}

void Server::Impl::on_socket_close(const mg_connection* connection, void*) {
    auto* self = static_cast<Impl*>(mg_get_user_data(mg_get_context(connection)));
    Open open{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(self->open_mutex);
        auto it = self->open.find(connection);
        if (it != self->open.end()) {
            open = it->second;
            self->open.erase(it);
        }
    }
    if (open.socket) {
        open.socket->finish();
        if (open.route->closed) open.route->closed(open.socket);
        self->open_sockets.fetch_sub(1);
    } else {
        // Refused in on_socket_connect after counting, or closed before ready.
    }
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
    if (impl_ && impl_->context) mg_stop(impl_->context);
}

std::unique_ptr<Server> Server::start(const Config& config, std::shared_ptr<Users> users, std::vector<Route> routes,
                                      std::vector<SocketRoute> sockets, std::string& error_text) {
    if (!users) users = std::make_shared<Users>(std::vector<UserConfig>{});
    const auto listen = parse_listen(config.listen, users->any(), error_text);
    if (!listen) return nullptr;
    if (config.tls_certificate.empty() != config.tls_key.empty()) {
        error_text = "TLS needs both tls_certificate and tls_key";
        return nullptr;
    }
    std::unique_ptr<Server> server(new Server());
    Impl& impl = *server->impl_;
    impl.config = config;
    impl.users = std::move(users);
    impl.routes = std::move(routes);
    impl.sockets = std::move(sockets);
    impl.listen = *listen;
    impl.tls = !config.tls_certificate.empty();

    // Once per process. What it returns is not a reliable account of what
    // it set up; a TLS listener that cannot be had fails in mg_start2 below
    // with civetweb's reason.
    static const unsigned features = mg_init_library(MG_FEATURES_TLS | MG_FEATURES_WEBSOCKET);
    (void)features;

    const std::string ports = listen->host + ":" + std::to_string(listen->port) + (impl.tls ? "s" : "");
    const std::string threads = std::to_string(worker_threads);
    const std::string request_timeout = std::to_string(request_timeout_ms);
    const std::string keep_alive_timeout = std::to_string(keep_alive_timeout_ms);
    const char* options[] = {
        "listening_ports", ports.c_str(),
        "num_threads", threads.c_str(),
        "request_timeout_ms", request_timeout.c_str(),
        "keep_alive_timeout_ms", keep_alive_timeout.c_str(),
        "enable_keep_alive", "yes",
        "tcp_nodelay", "1",
        "websocket_timeout_ms", request_timeout.c_str(),
        "enable_websocket_ping_pong", "yes",
        "enable_directory_listing", "no",
        "decode_url", "yes",
        "ssl_protocol_version", "4",  // TLS 1.2 and later
        nullptr,
    };
    mg_callbacks callbacks{};
    callbacks.begin_request = &Impl::on_request;
    callbacks.log_message = &Impl::on_log;
    if (impl.tls) callbacks.init_ssl = &Impl::on_tls;
    char text[256] = "";
    unsigned code = 0;
    mg_error_data problem{&code, text, sizeof text};
    mg_init_data init{&callbacks, &impl, options};
    impl.context = mg_start2(&init, &problem);
    if (!impl.context) {
        error_text = "cannot serve on " + config.listen + ": " + (text[0] ? text : "civetweb did not start");
        return nullptr;
    }
    for (const auto& route : impl.sockets) {
        mg_set_websocket_handler(impl.context, route.path.c_str(), &Impl::on_socket_connect, &Impl::on_socket_ready,
                                 &Impl::on_socket_data, &Impl::on_socket_close,
                                 const_cast<SocketRoute*>(&route));  // NOLINT: civetweb's callback data
    }
    return server;
}

std::string Server::address() const {
    mg_server_port ports[4]{};
    const int count = mg_get_server_ports(impl_->context, 4, ports);
    const int port = count > 0 ? ports[0].port : impl_->listen.port;
    return impl_->listen.host + ":" + std::to_string(port);
}

}  // namespace ptzd::http
