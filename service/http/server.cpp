// The listener over Boost.Beast: it binds the listen addresses, takes
// each connection within the caps (a seat), tells TLS from plain HTTP by
// its first bytes and hands it to a connection (connection.cpp). One I/O
// thread runs it all.
#include "server.hpp"

#include <openssl/ssl.h>

#include <boost/beast/core/detect_ssl.hpp>

#include <cstdio>

#include "core/text.hpp"
#include "server_impl.hpp"

namespace ptzd::http {

using text::lower;

namespace {

// The I/O context of the listener whose thread this is; null elsewhere.
thread_local boost::asio::io_context* own_io = nullptr;

}  // namespace

std::optional<boost::asio::any_io_executor> io_executor() {
    if (own_io == nullptr) return std::nullopt;
    return own_io->get_executor();
}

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

// An address the way it is logged and compared: IPv4 as IPv4, also when it
// came to a dual-stack socket as ::ffff:a.b.c.d.
asio::ip::address plain(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

namespace {

// "127.0.0.1:8080", "[::1]:8080".
std::string host_port(const asio::ip::address& address, unsigned short port) {
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(port);
}

// The address to bind, loopback only while no user is configured.
std::optional<tcp::endpoint> endpoint_of(const ListenerConfig& listener, bool users, std::string& error) {
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(listener.host, bad);
    if (bad) {
        error = "listen = \"" + listener.address + "\": " + listen_form;
        return std::nullopt;
    }
    if (!users && !address.is_loopback()) {
        error = "listen = \"" + listener.address + "\": with no [[user]] configured ptzd serves this machine only; "
                "listen on 127.0.0.1 or [::1], or configure a user to serve other addresses";
        return std::nullopt;
    }
    return tcp::endpoint(address, static_cast<unsigned short>(listener.port));
}

}  // namespace

void Server::Impl::accept(tcp::acceptor& acceptor, asio::ssl::context* tls) {
    acceptor.async_accept([this, &acceptor, tls](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) admit(std::move(socket), tls);
        accept(acceptor, tls);
    });
}

// A new connection: a seat for it, within the caps, then HTTP, or TLS
// once its first bytes say so. Plain HTTP on the TLS port is answered with
// a refusal that says why.
void Server::Impl::admit(tcp::socket socket, asio::ssl::context* tls) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    std::string remote = plain(peer.address()).to_string();
    const auto id = seats->take(remote);
    if (!id) return;  // every connection at the cap has its answer on the way: the socket closes here
    auto seat = std::make_shared<Seat>(seats, *id);
    socket.set_option(tcp::no_delay(true), ec);
    if (!tls) return serve(std::move(socket), std::move(remote), std::move(seat));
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
        [this, tls, detecting, remote = std::move(remote), seat = std::move(seat)](error_code e, bool is_tls) mutable {
            detecting->timer.cancel();
            if (e) return;
            if (is_tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(detecting->socket), *tls);
                return serve_tls(std::move(stream), std::move(remote), std::move(detecting->buffer), std::move(seat));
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

void Server::Impl::drain() noexcept {
    if (own_io == &io) return;  // it would wait for itself
    try {
        auto done = std::make_shared<std::promise<void>>();
        auto drained_now = done->get_future();
        const bool posted = loop->post([this, done] {
            draining = true;
            for (const Route& route : routes) {
                if (route.release) route.release();
            }
            // The answers a release gives come as tasks after this one.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_timeout_ms);
            auto timer = std::make_shared<asio::steady_timer>(io);
            asio::post(io, [this, timer, deadline, done] { drained(timer, deadline, done); });
        });
        // Given, or broken by a throw: either way the wait ends.
        if (posted) drained_now.wait();
    } catch (...) {
        // Nothing could be handed to the I/O thread: the connections are
        // cut as the listener goes.
    }
}

// I/O thread: done once no answer is awaited or on its way, or at the
// deadline; the connections left are cut as the listener goes.
void Server::Impl::drained(const std::shared_ptr<asio::steady_timer>& timer, std::chrono::steady_clock::time_point deadline,
                           const std::shared_ptr<std::promise<void>>& done) {
    if ((awaiting.empty() && answering == 0) || std::chrono::steady_clock::now() >= deadline) return done->set_value();
    timer->expires_after(std::chrono::milliseconds(5));
    timer->async_wait([this, timer, deadline, done](error_code) { drained(timer, deadline, done); });
}

Server::~Server() {
    if (!impl_) return;
    Impl& impl = *impl_;
    impl.drain();
    {
        std::lock_guard<std::mutex> lock(impl.loop->mutex);
        impl.loop->io = nullptr;
    }
    impl.io.stop();
    if (impl.thread.joinable()) impl.thread.join();
    // A long wait is ended. The connections waiting for a later answer,
    // or streaming a body, go now, while the I/O context they use (and
    // what a route does there) is still there.
    for (const Route& route : impl.routes) {
        if (route.release) route.release();
    }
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

std::unique_ptr<asio::ssl::context> tls_context(const ListenerConfig& listener, std::string& error_text) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1) {
        error_text = "TLS cannot be set up: OpenSSL refused the protocol versions or ciphers";
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(native, listener.tls_certificate.c_str()) != 1) {
        error_text = "tls_certificate " + listener.tls_certificate + ": cannot be used";
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(native, listener.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(native) != 1) {
        error_text = "tls_key " + listener.tls_key + ": cannot be used with the certificate";
        return nullptr;
    }
    return std::make_unique<asio::ssl::context>(std::move(context));
}

// An acceptor listening on endpoint (given as address in the
// configuration); nothing, with why, when the address cannot be served.
std::optional<tcp::acceptor> listening(asio::io_context& io, const tcp::endpoint& endpoint, const std::string& address,
                                       std::string& error_text) {
    tcp::acceptor acceptor(io);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // "[::]" serves IPv4 too.
    if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified())
        acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_text = "cannot serve on " + address + ": " + ec.message();
        return std::nullopt;
    }
    return acceptor;
}

}  // namespace

std::unique_ptr<Server> Server::start(const Config& config, std::shared_ptr<Users> users, std::vector<Route> routes,
                                      std::vector<SocketRoute> sockets, std::string& error_text,
                                      const std::function<bool(Server&)>& before_serving) {
    if (!users) users = std::make_shared<Users>(std::vector<UserConfig>{});
    std::vector<tcp::endpoint> endpoints;
    for (const ListenerConfig& listener : config.http.listeners) {
        const auto endpoint = endpoint_of(listener, users->any(), error_text);
        if (!endpoint) return nullptr;
        if (listener.tls_certificate.empty() != listener.tls_key.empty()) {
            error_text = "TLS needs both tls_certificate and tls_key";
            return nullptr;
        }
        endpoints.push_back(*endpoint);
    }
    std::unique_ptr<Server> server(new Server());
    Impl& impl = *server->impl_;
    impl.config = config;
    impl.users = std::move(users);
    impl.routes = std::move(routes);
    impl.sockets = std::move(sockets);
    impl.names.emplace_back("localhost");
    for (const auto& name : config.http.server_names) impl.names.push_back(lower(name));
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const ListenerConfig& listener = config.http.listeners[i];
        impl.tls.emplace_back(listener.tls() ? tls_context(listener, error_text) : nullptr);
        if (listener.tls() && !impl.tls.back()) return nullptr;
        auto acceptor = listening(impl.io, endpoints[i], listener.address, error_text);
        if (!acceptor) return nullptr;
        error_code ec;
        impl.bound.push_back(acceptor->local_endpoint(ec));
        impl.acceptors.push_back(std::move(*acceptor));
    }
    for (std::size_t i = 0; i < impl.acceptors.size(); ++i) impl.accept(impl.acceptors[i], impl.tls[i].get());
    impl.loop->io = &impl.io;
    // Bound, but nothing is handled until the I/O thread runs: a client
    // that connects now waits in the backlog until the faces are attached.
    if (before_serving && !before_serving(*server)) return nullptr;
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

std::vector<std::string> Server::urls() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < impl_->bound.size(); ++i)
        out.push_back((impl_->tls[i] ? "https://" : "http://") + host_port(impl_->bound[i].address(), impl_->bound[i].port()));
    return out;
}

boost::asio::any_io_executor Server::executor() { return impl_->io.get_executor(); }

void Server::post(std::function<void()> job) { asio::post(impl_->io, std::move(job)); }

}  // namespace ptzd::http
