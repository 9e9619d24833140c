// The listener over Boost.Beast. Every request passes here in this order:
// its line and headers (within header_limit and the request's time), the
// route, the Origin of a state-changing request, who is calling, the body
// within its limit and the request's time, the Host it names, then the
// route's handler on the I/O thread. The answer goes out whole in one
// write, with its length, so connections stay open between requests; a
// body that goes on (a relayed stream) is written piece by piece, and its
// connection ends with it.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/asked.hpp"
#include "core/text.hpp"
#include "server_impl.hpp"
#include "websocket_session.hpp"

namespace ptzd::http {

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

// One HTTP connection, plain or TLS, on the I/O thread, and its handlers.
// Requests are read one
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
        close = close || server_.draining;
        write(render(method_, response, close, tls()), close);
    }

    // The head could not be read: the client went, or is answered why.
    void head_failed(error_code ec) {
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

    // The request as the handlers see it, from the head read. False for a
    // target that names no path here.
    bool take_head(const bhttp::request<bhttp::string_body>& message) {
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
        if (!target) return false;
        request_.path = target->first;
        request_.query = target->second;
        close_after_ = !message.keep_alive();
        return true;
    }

    // route_: the route of the longest prefix that matches the path and
    // takes the method. Nothing, or the answer when none does (404, or 405
    // with the methods the path takes).
    std::optional<Response> choose_route() {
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
        if (route_) return std::nullopt;
        Response response = path_known ? error(405, method_ + " is not allowed on " + request_.path)
                                       : error(404, "no such resource: " + request_.path);
        if (path_known) response.headers.emplace_back("Allow", allowed);
        return response;
    }

    void headers_read(error_code ec) {
        if (ec) return head_failed(ec);
        auto& message = parser_->get();
        const bool body = message.has_content_length() || message.chunked();
        if (!take_head(message)) return refuse_now(error(400, "malformed request target"), true);

        if (websocket::is_upgrade(message)) {
            for (const auto& route : server_.sockets)
                if (route.matches ? route.matches(request_.path) : route.path == request_.path) return upgrade(route);
        }
        if (auto missing = choose_route()) return refuse_now(*missing, body || close_after_);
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
        std::shared_ptr<void> share;  // the long wait's place, held until its answer
        if (route_->long_wait && route_->long_wait(request_)) {
            std::string why;
            share = server_.long_calls.take(request_.user.empty() ? request_.remote : request_.user, why);
            if (!share) return answer(refusal(route_, 503, why), {}, close_after_);
        }
        seat_->busy(true);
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
            loop->post([weak, share, response = std::move(response)]() mutable {
                if (auto self = weak.lock()) self->answered(std::move(response), std::move(share));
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

    // I/O thread: a later answer, or the head of a body that goes on.
    void answered(Response response, std::shared_ptr<void> share) {
        const auto keep = this->shared_from_this();
        server_.awaiting.erase(this);
        if (response.pull && method_ != "HEAD") return stream_body(std::move(response), std::move(share));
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

    // I/O thread: a body that goes on. Its headers, then each piece pull
    // gives, one written before the next is asked for; the connection ends
    // with it. Kept by the listener meanwhile, which waits for its end as
    // it goes (a release ends it).
    void stream_body(Response response, std::shared_ptr<void> share) {
        disarm();
        std::string head = render(method_, response, true, tls());
        pull_ = std::move(response.pull);
        stream_share_ = std::move(share);
        server_.awaiting[this] = this->shared_from_this();
        write_piece(std::move(head));
    }

    // One piece of a streamed body, within its time.
    void write_piece(std::string bytes) {
        out_ = std::move(bytes);
        arm(std::chrono::milliseconds(stream_write_timeout_ms));
        asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->disarm();
            if (ec || !self->pull_) return self->end_stream();
            auto once = std::make_shared<std::atomic<bool>>(false);
            self->pull_([weak = self->weak_from_this(), loop = self->server_.loop, once](std::optional<std::string> piece) {
                if (once->exchange(true)) return;
                loop->post([weak, piece = std::move(piece)]() mutable {
                    const auto connection = weak.lock();
                    if (!connection) return;
                    if (piece) return connection->write_piece(std::move(*piece));
                    connection->end_stream();
                });
            });
        });
    }

    void end_stream() {
        pull_ = nullptr;
        stream_share_.reset();
        seat_->busy(false);
        close();
    }

    // I/O thread: the answer, at once or when its delay has passed.
    void answer(const Response& response, std::chrono::milliseconds delay, bool close) {
        disarm();
        close = close || server_.draining;
        std::string bytes = render(method_, response, close, tls());
        if (delay.count() <= 0) return write(std::move(bytes), close);
        ++server_.answering;  // held late: on its way all the same
        timer_.expires_after(delay);
        timer_.async_wait([self = this->shared_from_this(), bytes = std::move(bytes), close,
                           use = ++use_](error_code ec) mutable {
            --self->server_.answering;
            if (ec || use != self->use_) return;
            self->write(std::move(bytes), close);
        });
    }

    void write(std::string bytes, bool close) {
        out_ = std::move(bytes);
        ++server_.answering;
        asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this(), close](error_code ec, std::size_t) {
            --self->server_.answering;
            self->seat_->busy(false);
            if (ec || close || self->server_.draining) return self->close();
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
    std::function<void(Piece)> pull_;               // a streamed body's source, while it goes on
    std::shared_ptr<void> stream_share_;            // its long wait's place
};

}  // namespace

void Server::Impl::serve(tcp::socket socket, std::string remote, std::shared_ptr<Seat> seat) {
    auto connection = std::make_shared<Connection<tcp::socket>>(*this, std::move(socket), std::move(remote),
                                                                beast::flat_buffer(), std::move(seat));
    connection->seated();
    connection->next();
}

void Server::Impl::serve_tls(asio::ssl::stream<tcp::socket> stream, std::string remote, beast::flat_buffer buffer,
                             std::shared_ptr<Seat> seat) {
    auto connection = std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(
        *this, std::move(stream), std::move(remote), std::move(buffer), std::move(seat));
    connection->seated();
    connection->handshake();
}

}  // namespace ptzd::http
