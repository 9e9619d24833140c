// A WebSocket session over one of the listener's connections, for
// connection.cpp alone (it upgrades a request to one).
#pragma once

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <deque>

#include "server_impl.hpp"

namespace ptzd::http {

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

}  // namespace ptzd::http
