/*
 * Reads and checks consumer URLs, decides which addresses may be notified, and runs POSTs and
 * timed waits on one thread that comes and goes. read_consumer reduces a URL to an address
 * literal, consumer_allowed tests such an address, and Exchange::start parses the same text again
 * to connect. send and after count themselves in with begin, post their work to the io_context,
 * and count themselves out with end once the callback has returned. The mutex in Impl guards that
 * count and the thread's state; Exchange objects need no lock, as they are built and driven on the
 * notifier's thread.
 */
#include "notifier.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "interfaces.hpp"
#include "text.hpp"

namespace ptzd::onvif {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// "host", "host:port", "[v6]" or "[v6]:port": the host and, when one is
// given, the port (1 to 65535). False with why when it is none of these.
bool split_authority(std::string_view authority, std::string_view& host, unsigned short& port_number,
                     std::string& why) {
    host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            why = "the consumer's address has an unclosed '['";
            return false;
        }
        // The port is cut first, because close counts from the '[' that the next line strips:
        // "[::1]:8080" gives ":8080", then "::1".
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port.front() != ':') {
            why = "the consumer's address has something after ']' that is not a port";
            return false;
        }
        if (!port.empty()) port.remove_prefix(1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (port.empty()) return true;
    // At most five digits reach stoi, so it sees 99999 at the largest and cannot overflow. "00080"
    // reads as 80; "0" and "65536" are refused.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
        why = "the consumer's port must be 1 to 65535";
        return false;
    }
    port_number = static_cast<unsigned short>(std::stoi(std::string(port)));
    return true;
}

}  // namespace

std::optional<Consumer> read_consumer(std::string_view url, std::string& why) {
    constexpr std::string_view scheme = "http://";
    if (url.size() > 1024) {
        why = "the consumer's address is longer than 1024 characters";
        return std::nullopt;
    }
    if (!text::iequal(url.substr(0, std::min(url.size(), scheme.size())), scheme)) {
        why = "the consumer's address must be an http:// URL";
        return std::nullopt;
    }
    Consumer out;
    out.url = std::string(url);
    std::string_view rest = url.substr(scheme.size());
    // The authority ends at the first of these. With none of them, npos makes the authority all
    // that is left and the target becomes "/".
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    // A space or line break in the target would end it early and spill the remainder into the
    // request head.
    for (unsigned char c : out.target)
        if (c <= 0x20 || c >= 0x7f) {
            why = "the consumer's address holds characters a request line cannot carry";
            return std::nullopt;
        }
    if (authority.find('@') != std::string_view::npos) {
        why = "the consumer's address may not carry credentials";
        return std::nullopt;
    }
    out.host = std::string(authority);
    std::string_view host;
    if (!split_authority(authority, host, out.port, why)) return std::nullopt;
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(std::string(host), bad);
    // make_address accepts an IPv6 zone, as in "fe80::1%eth0", so '%' needs a test of its own.
    if (bad || host.find('%') != std::string_view::npos) {
        why = "the consumer's host must be an IP address (ptzd looks no names up)";
        return std::nullopt;
    }
    out.address = address.to_string();
    return out;
}

namespace {

// address within network/prefix.
bool within(const asio::ip::address& address, const asio::ip::address& network, unsigned prefix) {
    // Addresses of different families never match. prefix may not exceed the family's width (32 or
    // 128), which both callers' values keep to; 0 matches every address of the family.
    if (address.is_v4() != network.is_v4()) return false;
    auto bytes_of = [](const asio::ip::address& a) {
        std::array<unsigned char, 16> out{};
        if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), out.begin());
        } else {
            out = a.to_v6().to_bytes();
        }
        return out;
    };
    const auto a = bytes_of(address), n = bytes_of(network);
    for (unsigned bit = 0; bit < prefix; ++bit) {
        // Bits count from the top of each byte: bit 9 is mask 0x40 in byte 1. A /20 so compares
        // two whole bytes and the upper half of the third.
        const unsigned mask = 0x80u >> (bit % 8);
        if ((a[bit / 8] & mask) != (n[bit / 8] & mask)) return false;
    }
    return true;
}

// "a.b.c.d/n", "v6/n" or a bare address (all its bits).
bool read_network(std::string_view text, asio::ip::address& network, unsigned& prefix) {
    const auto slash = text.find('/');
    boost::system::error_code bad;
    network = asio::ip::make_address(std::string(text.substr(0, slash)), bad);
    if (bad) return false;
    const unsigned most = network.is_v4() ? 32 : 128;
    prefix = most;
    if (slash == std::string_view::npos) return true;
    const auto digits = text.substr(slash + 1);
    // Three digits at most keep stoi within 999; the last line then refuses a value too long for
    // the family, such as /33 for IPv4. Host bits need not be zero, since within looks at the
    // prefix alone.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    prefix = static_cast<unsigned>(std::stoi(std::string(digits)));
    return prefix <= most;
}

// An IPv4 client of a dual-stack socket as IPv4.
asio::ip::address plain(asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

bool consumer_allowed(const std::string& text, const std::vector<std::string>& networks) {
    boost::system::error_code bad;
    const auto address = plain(asio::ip::make_address(text, bad));
    if (bad || address.is_unspecified() || address.is_multicast()) return false;
    // A configured list replaces the box's own networks rather than adding to them. An entry that
    // cannot be read is passed over, so a list of nothing else refuses every address.
    if (!networks.empty()) {
        for (const auto& entry : networks) {
            asio::ip::address network;
            unsigned prefix = 0;
            if (read_network(entry, network, prefix) && within(address, network, prefix)) return true;
        }
        return false;
    }
    // The box's own networks: each interface's address and mask.
    std::string error;
    // If the interfaces cannot be read the list is null, the loop does not run and the address is
    // refused.
    const InterfaceList list = read_interfaces(error);
    bool found = false;
    for (auto* a = list.get(); a && !found; a = a->ifa_next) {
        // getifaddrs may leave either pointer null for an interface, and both are read below.
        if (!a->ifa_addr || !a->ifa_netmask) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        asio::ip::address own, mask;
        if (family == AF_INET) {
            // address_v4 takes its number in host byte order, the socket structure holds it in
            // network order. The IPv6 branch copies bytes, which are in the same order on both
            // sides.
            own = asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
            mask = asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
        } else {
            asio::ip::address_v6::bytes_type b{}, m{};
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, b.size());
            std::memcpy(m.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr, m.size());
            own = asio::ip::address_v6(b);
            mask = asio::ip::address_v6(m);
        }
        unsigned prefix = 0;
        if (mask.is_v4()) {
            for (auto byte : mask.to_v4().to_bytes()) prefix += static_cast<unsigned>(__builtin_popcount(byte));
        } else {
            for (auto byte : mask.to_v6().to_bytes()) prefix += static_cast<unsigned>(__builtin_popcount(byte));
        }
        found = within(address, own, prefix);
    }
    return found;
}

// The thread runs while a POST or a wait is under way, and ends when none
// is: an idle ptzd has no thread for its notifications.
struct Notifier::Impl {
    asio::io_context io{1};
    std::mutex mutex;  // guards what follows
    int busy = 0;      // POSTs and waits under way
    // Keeps io.run() from returning while a POST or wait is counted but its handler is not queued
    // yet. Declared after io, so it is destroyed before it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;  // while busy
    bool running = false;
    bool stopped = false;
    std::thread thread;

    // A POST or a wait begins: the thread runs (again) for it.
    void begin() {
        std::lock_guard lock(mutex);
        if (stopped) return;
        if (busy++ == 0) work.emplace(io.get_executor());
        if (running) return;
        // Joining with the mutex held cannot deadlock: running turns false under this mutex as the
        // loop's last act, so the old thread needs the lock no more. A callback that calls send or
        // after finds running true and never joins its own thread.
        if (thread.joinable()) thread.join();  // it has ended, or is about to
        // Once run() has returned for lack of work, it would return at once again without this.
        io.restart();
        running = true;
        thread = std::thread([this] { loop(); });
    }

    // On the notifier's thread, as one ends.
    void end() {
        std::lock_guard lock(mutex);
        // Without the guard, run() returns as soon as no handler is left, and loop can end the
        // thread.
        if (--busy == 0) work.reset();
    }

    void loop() {
        for (;;) {
            try {
                io.run();
            } catch (const std::exception& e) {
                // An exception that left the thread's function would end the whole process; here
                // it is logged and the other POSTs and waits go on.
                std::fprintf(stderr, "ptzd: ONVIF notifications: %s\n", e.what());
            }
            std::lock_guard lock(mutex);
            // Decided under the mutex, since begin may come between run() returning and this line:
            // it raises busy to 1, sees running still true and starts no thread, so this one must
            // go round again. Testing stopped here also keeps the restart below from undoing
            // stop().
            if (busy == 0 || stopped) {
                running = false;
                return;
            }
            io.restart();
        }
    }
};

namespace {

// One POST and its answer, on the notifier's thread.
struct Exchange : std::enable_shared_from_this<Exchange> {
    // Must be held by a shared_ptr before start is called. Each pending operation's handler holds
    // self, which keeps the stream, request and buffer alive until the last one has run.
    Exchange(asio::io_context& io, std::function<void(bool, const std::string&)> done)
        : stream(io), done(std::move(done)) {}

    void start(const Consumer& consumer, std::string body) {
        request.method(bhttp::verb::post);
        request.target(consumer.target);
        request.version(11);
        request.set(bhttp::field::host, consumer.host);
        request.set(bhttp::field::user_agent, "ptzd");
        request.set(bhttp::field::content_type,
                    "application/soap+xml; charset=utf-8; action=\"http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify\"");
        request.set(bhttp::field::connection, "close");
        request.body() = std::move(body);
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        request.prepare_payload();
        parser.body_limit(Notifier::answer_limit);
        boost::system::error_code ignored;
        const tcp::endpoint endpoint(asio::ip::make_address(consumer.address, ignored), consumer.port);
        // Set once and not renewed between steps, so connect, write and read share one allowance.
        stream.expires_after(Notifier::post_timeout);
        stream.async_connect(endpoint, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->finish(false, "connect: " + ec.message());
            bhttp::async_write(self->stream, self->request, [self](beast::error_code e, std::size_t) {
                if (e) return self->finish(false, "write: " + e.message());
                bhttp::async_read(self->stream, self->buffer, self->parser, [self](beast::error_code r, std::size_t) {
                    if (r) return self->finish(false, "answer: " + r.message());
                    const unsigned status = self->parser.get().result_int();
                    // Redirects are not followed: a 302 is reported as a failure, "answered 302".
                    if (status < 200 || status > 299) return self->finish(false, "answered " + std::to_string(status));
                    self->finish(true, {});
                });
            });
        });
    }

    void finish(bool ok, const std::string& why) {
        beast::error_code ignored;
        // The error is ignored because after a failed connect there may be no connection to shut
        // down.
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
        if (done) done(ok, why);
        done = nullptr;
    }

    beast::tcp_stream stream;
    bhttp::request<bhttp::string_body> request;
    bhttp::response_parser<bhttp::string_body> parser;
    beast::flat_buffer buffer;
    std::function<void(bool, const std::string&)> done;
};

}  // namespace

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {}

Notifier::~Notifier() { stop(); }

void Notifier::stop() {
    std::thread thread;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
        impl_->io.stop();
        // Taken out under the lock but joined outside it, because end and loop need the mutex to
        // finish. A second call finds no thread to join.
        thread = std::move(impl_->thread);
    }
    if (thread.joinable()) thread.join();
}

void Notifier::send(const Consumer& consumer, std::string body, std::function<void(bool, const std::string&)> done) {
    impl_->begin();
    // consumer is copied, as the caller's may be gone when this runs. After stop(), begin counts
    // nothing and the handler is never run, so done is not called.
    asio::post(impl_->io, [this, consumer, payload = std::move(body), callback = std::move(done)]() mutable {
        auto finished = [impl = impl_.get(), callback = std::move(callback)](bool ok, const std::string& why) {
            // The callback goes before end, so busy is still at least 1 while it runs and a new
            // send from within it keeps the same thread and work guard.
            callback(ok, why);
            impl->end();
        };
        const auto exchange = std::make_shared<Exchange>(impl_->io, std::move(finished));
        exchange->start(consumer, std::move(payload));
    });
}

void Notifier::after(std::chrono::milliseconds delay, std::function<void()> call) {
    impl_->begin();
    asio::post(impl_->io, [this, delay, call = std::move(call)]() mutable {
        // The handler holds the timer, whose destruction would cancel the wait. The delay counts
        // from here, on the notifier's thread, not from the call to after.
        auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
        timer->async_wait([timer, impl = impl_.get(), call = std::move(call)](const boost::system::error_code& ec) {
            if (!ec) call();
            impl->end();
        });
    });
}

}  // namespace ptzd::onvif
