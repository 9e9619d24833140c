// Outgoing notifications: the HTTP POSTs that carry a push subscription's
// Notify to its consumer, over Boost.Beast's asynchronous client. Nothing
// here blocks a caller: a POST is handed to the notifier's own I/O thread,
// which connects, writes and reads within post_timeout and reports the
// outcome there.
//
// Threads: one I/O thread of its own, while a POST or a wait is under way
// (the subscriptions outlive the listener, whose I/O context a reload makes
// anew): it starts with the first and ends with the last. send, after and
// post may be called from any thread; every callback runs on the
// notifier's thread. The destructor stops the thread at once: a POST under
// way is dropped, its callback never runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ptzd::onvif {

// A consumer's address, read from its http:// URL: the host an address
// literal (IPv4, or IPv6 in brackets), never a name to look up, so what is
// checked is what is connected to.
struct Consumer {
    std::string url;       // as given, for the log
    std::string address;   // "192.0.2.7", "::1"
    unsigned short port = 80;
    std::string host;      // the Host header: as the URL wrote it
    std::string target;    // "/path?query", at least "/"
};
// Nothing when the URL is not http:// to an address literal; why says so.
std::optional<Consumer> read_consumer(std::string_view url, std::string& why);

// Whether address lies in one of networks ("192.0.2.0/24", "10.1.2.3",
// "fd00::/8"); with none given, in one of the box's own networks (every
// interface's subnets, loopback included).
bool consumer_allowed(const std::string& address, const std::vector<std::string>& networks);

class Notifier {
public:
    static constexpr std::chrono::seconds post_timeout{5};  // connect, write and answer
    static constexpr std::size_t answer_limit = 64 * 1024;  // of a consumer's answer

    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // POSTs body (a SOAP envelope) to consumer; done(true) for a 2xx
    // answer, else done(false, why).
    void send(const Consumer& consumer, std::string body, std::function<void(bool, const std::string&)> done);
    // Runs call on the notifier's thread after delay.
    void after(std::chrono::milliseconds delay, std::function<void()> call);
    // Ends the thread at once, with what it was doing: nothing runs after
    // it returns (the destructor does the same). Not on the notifier's thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ptzd::onvif
