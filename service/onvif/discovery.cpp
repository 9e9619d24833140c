// WS-Discovery (the 2005/04 draft ONVIF uses): Hello, Probe/ProbeMatches
// and Bye on UDP 3702.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <openssl/rand.h>

#include "onvif.hpp"
#include "service.hpp"

namespace ptzd::onvif {

namespace {

constexpr const char* group = "239.255.255.250";
constexpr int port = 3702;
constexpr const char* multicast_to = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr const char* anonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr const char* action_base = "http://schemas.xmlsoap.org/ws/2005/04/discovery/";
// More than the largest UDP payload over IPv4, 65507 bytes, so a whole datagram fits.
constexpr std::size_t datagram_limit = 65536;
// Answers, per second: to one source and in all. A Probe is small and its
// answer is not, so a flood of them (with a forged source) must not turn
// the box into a reflector.
constexpr unsigned answers_per_source = 10;
constexpr unsigned answers_in_all = 50;
constexpr std::size_t sources_tracked = 1024;

std::string random_uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) std::memset(b, 0, sizeof b);
    return uuid_urn(b, 4);
}

// Counts answers in windows of one second, per source and in all.
class AnswerBudget {
public:
    // The window is fixed, not sliding: it opens with the first call at least a second after the
    // last one opened, and clears the counts. Refused calls are not counted. A source asking 12
    // times in one window gets 10 answers, and five such sources use up all 50. There is no lock,
    // as only the discovery thread calls this.
    bool take(in_addr source, std::chrono::steady_clock::time_point now) {
        if (now - window_ >= std::chrono::seconds(1)) {
            window_ = now;
            total_ = 0;
            per_source_.clear();
        }
        if (total_ >= answers_in_all) return false;
        auto it = per_source_.find(source.s_addr);
        if (it == per_source_.end()) {
            if (per_source_.size() >= sources_tracked) return false;
            it = per_source_.emplace(source.s_addr, 0).first;
        }
        if (it->second >= answers_per_source) return false;
        ++it->second;
        ++total_;
        return true;
    }

private:
    std::chrono::steady_clock::time_point window_{};
    unsigned total_ = 0;
    std::unordered_map<in_addr_t, unsigned> per_source_;
};

// True when at least one of our scopes satisfies wanted. If ours is a/bc/d, then a/bc and a/bc/
// match by the default rule but a/b does not. Any rule other than strcmp0 is treated as the
// default.
bool scope_matches(std::string_view wanted, const std::vector<std::string>& ours, std::string_view rule) {
    for (auto& scope : ours) {
        if (rule == "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0") {
            if (scope == wanted) return true;
            continue;
        }
        // The default rule: wanted is ours or a prefix of it ending at a
        // path segment.
        while (wanted.size() > 1 && wanted.back() == '/') wanted.remove_suffix(1);
        // compare clips to the length of scope, so a shorter scope is simply unequal and
        // scope[wanted.size()] is not read beyond its end.
        if (scope.compare(0, wanted.size(), wanted) == 0 &&
            (scope.size() == wanted.size() || scope[wanted.size()] == '/'))
            return true;
    }
    return false;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

// Runs in its own thread (run); start and the destructor set it up and
// take it down around that thread. Nothing is shared with other threads
// but the wake pipe.
struct Discovery::Impl {
    int socket = -1;  // receives on UDP 3702, the group joined on the interface
    int sender = -1;  // sends from the interface's address, and receives what is sent to it
    // The thread polls the read end, wake[0]; the destructor writes to wake[1] to end it.
    int wake[2] = {-1, -1};
    Interface interface;
    AnswerBudget budget;
    std::string xaddr;
    std::vector<std::string> scopes;
    std::string endpoint = device_uuid();
    // The start time in seconds: a restart normally gives a higher InstanceId, which tells
    // receivers that MessageNumber has begun again at 1.
    long long instance = static_cast<long long>(std::time(nullptr));
    std::atomic<unsigned> message_number{0};
    std::thread thread;

    // Descriptors still at -1 were never opened, so this also cleans up after a start that failed
    // halfway. The thread must have been joined before.
    ~Impl() {
        if (socket >= 0) close(socket);
        if (sender >= 0) close(sender);
        for (int fd : wake)
            if (fd >= 0) close(fd);
    }

    bool open_sockets(std::string& error);  // start()'s step; error says which call failed

    // Builds any of the three kinds of message. An empty relates_to leaves out RelatesTo, and full
    // adds Types, Scopes and XAddrs, which Bye goes without. Each call uses up a MessageNumber and
    // makes a new MessageID.
    std::string message(const char* action, std::string_view to, std::string_view relates_to,
                        const char* body_name, bool full) {
        pugi::xml_document document;
        auto envelope = document.append_child("env:Envelope");
        for (auto [name, uri] : {std::pair{"xmlns:env", ns::soap}, {"xmlns:wsa", ns::addressing},
                                 {"xmlns:d", ns::discovery}, {"xmlns:dn", ns::network}, {"xmlns:tds", ns::device}})
            envelope.append_attribute(name).set_value(uri);
        auto header = add(envelope, "env:Header");
        add(header, "wsa:MessageID", random_uuid());
        if (!relates_to.empty()) add(header, "wsa:RelatesTo", relates_to);
        add(header, "wsa:To", to);
        add(header, "wsa:Action", std::string(action_base) + action);
        auto sequence = add(header, "d:AppSequence");
        add_attribute(sequence, "InstanceId", std::to_string(instance));
        add_attribute(sequence, "MessageNumber", std::to_string(++message_number));
        auto body = add(add(envelope, "env:Body"), body_name);
        // A match goes one level deeper than Hello and Bye: the fields belong to a ProbeMatch
        // inside ProbeMatches.
        if (std::string_view(body_name) == "d:ProbeMatches") body = add(body, "d:ProbeMatch");
        add(add(body, "wsa:EndpointReference"), "wsa:Address", endpoint);
        if (full) {
            // These are QNames in text, so they depend on the dn and tds prefixes declared on the
            // envelope above.
            add(body, "d:Types", "dn:NetworkVideoTransmitter tds:Device");
            std::string all;
            for (auto& s : scopes) all += (all.empty() ? "" : " ") + s;
            add(body, "d:Scopes", all);
            add(body, "d:XAddrs", xaddr);
        }
        add(body, "d:MetadataVersion", "1");
        std::ostringstream out;
        document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
        return out.str();
    }

    void send_to(const std::string& text, const sockaddr_in& to) {
        sendto(sender, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    sockaddr_in group_address() const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, group, &to.sin_addr);
        return to;
    }

    // The ProbeMatches for a Probe we match, or nothing.
    std::optional<std::string> answer(std::string_view datagram) {
        Envelope probe;
        if (read_envelope(datagram, probe)) return std::nullopt;
        if (!is(probe.operation, ns::discovery, "Probe")) return std::nullopt;
        auto id = text_of(child(probe.header, ns::addressing, "MessageID"));
        // Without Types any device is meant. With them every type listed must be one of our two,
        // compared by namespace and not by prefix, so a single foreign one means no answer.
        if (auto types = child(probe.operation, ns::discovery, "Types")) {
            for (auto& type : words(types.child_value())) {
                auto name = resolve_qname(types, type);
                bool ours = name && ((name->ns == ns::network && name->local == "NetworkVideoTransmitter") ||
                                     (name->ns == ns::device && name->local == "Device"));
                if (!ours) return std::nullopt;
            }
        }
        // Every scope listed has to match one of ours. A missing MatchBy gives an empty rule,
        // which scope_matches treats as the default.
        if (auto wanted = child(probe.operation, ns::discovery, "Scopes")) {
            std::string_view rule = attribute(wanted, "MatchBy").value();
            for (auto& scope : words(wanted.child_value()))
                if (!scope_matches(scope, scopes, rule)) return std::nullopt;
        }
        return message("ProbeMatches", anonymous, id, "d:ProbeMatches", true);
    }

    // Only a source on one of the interface's own subnets is answered: an
    // answer to any other would go through a router, to whoever the
    // source address names.
    bool on_link(in_addr source) const {
        for (auto& [address, mask] : interface.subnets)
            if ((source.s_addr & mask.s_addr) == (address.s_addr & mask.s_addr)) return true;
        return false;
    }

    // Reads one datagram from fd and answers it when it is a Probe we
    // match from a neighbour within the budget.
    void serve(int fd, std::string& buffer) {
        sockaddr_in from{};
        char control[CMSG_SPACE(sizeof(in_pktinfo))];
        iovec data{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // poll may report a datagram that is then dropped, for a bad checksum say; a blocking read
        // would hold the thread where the wake pipe cannot reach it.
        auto n = recvmsg(fd, &header, MSG_DONTWAIT);
        if (n <= 0 || (header.msg_flags & MSG_TRUNC)) return;
        // Only what arrived on our interface.
        unsigned arrived = 0;
        for (auto* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                arrived = static_cast<unsigned>(reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
        // Needed because the first socket is bound to any address. Without packet information
        // arrived stays 0, which is no interface's index.
        if (arrived != interface.index || !on_link(from.sin_addr)) return;
        auto reply = answer(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        // The budget is asked last, so Probes we would not answer do not use it up.
        if (reply && budget.take(from.sin_addr, std::chrono::steady_clock::now())) send_to(*reply, from);
    }

    void run() {
        std::string buffer(datagram_limit, '\0');
        for (;;) {
            pollfd fds[3] = {{socket, POLLIN, 0}, {sender, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the sockets, so a stream of datagrams cannot delay the end.
            if (fds[2].revents) return;
            // Multicast Probes arrive on the first, unicast ones on the second.
            for (int i = 0; i < 2; ++i)
                if (fds[i].revents & POLLIN) serve(fds[i].fd, buffer);
        }
    }
};

Discovery::Discovery() : impl_(std::make_unique<Impl>()) {}

// The receiving socket, in the group on the interface, the sending one
// bound to the interface's address, and the pipe that wakes the thread.
bool Discovery::Impl::open_sockets(std::string& error) {
    auto fail = [&](const char* what) {
        error = std::string("discovery: ") + what + ": " + std::strerror(errno);
        return false;
    };
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return fail("socket");
    int on = 1, ttl = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return fail("IP_PKTINFO");
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) return fail("bind UDP 3702");
    ip_mreqn membership{};
    inet_pton(AF_INET, group, &membership.imr_multiaddr);
    membership.imr_address = interface.address;
    membership.imr_ifindex = static_cast<int>(interface.index);
    if (setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return fail("joining 239.255.255.250");
    // Multicast from a socket bound to an interface's address leaves by that
    // interface (IP_MULTICAST_IF says the same where it is understood; the
    // armhf emulator does not know it).
    sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0) return fail("socket");
    setsockopt(sender, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (setsockopt(sender, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return fail("IP_PKTINFO");
    sockaddr_in source = bound;
    source.sin_addr = interface.address;
    if (::bind(sender, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        return fail("bind UDP 3702 on the interface's address");
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &interface.address, sizeof interface.address);
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (pipe2(wake, O_CLOEXEC) != 0) return fail("pipe");
    return true;
}

std::unique_ptr<Discovery> Discovery::start(const Config& config, const std::string& listening, std::string& error) {
    std::unique_ptr<Discovery> discovery(new Discovery());
    auto& d = *discovery->impl_;
    auto colon = listening.rfind(':');
    in_addr listen{};
    if (colon == std::string::npos || inet_pton(AF_INET, listening.substr(0, colon).c_str(), &listen) != 1) {
        error = "discovery: IPv4 listen addresses only, not " + listening;
        return nullptr;
    }
    if (!discovery_enabled(config)) {
        error = "discovery: off without users (ptzd then listens on loopback only)";
        return nullptr;
    }
    auto interface = find_interface(config.onvif.discovery_interface, listen, error);
    if (!interface) {
        error = "discovery: " + error;
        return nullptr;
    }
    d.interface = *interface;
    d.xaddr = base_address(config, listening) + device_path;
    d.scopes = scopes(config);

    if (!d.open_sockets(error)) return nullptr;

    d.send_to(d.message("Hello", multicast_to, {}, "d:Hello", true), d.group_address());
    d.thread = std::thread([&d] { d.run(); });
    return discovery;
}

// The order matters: wake the thread, join it, then say Bye, so that no answer can follow the Bye.
// ~Impl closes the sockets afterwards. Without a thread start did not finish, and no Bye is sent.
Discovery::~Discovery() {
    auto& d = *impl_;
    if (d.thread.joinable()) {
        char byte = 0;
        [[maybe_unused]] auto n = write(d.wake[1], &byte, 1);
        d.thread.join();
        d.send_to(d.message("Bye", multicast_to, {}, "d:Bye", false), d.group_address());
    }
}

// The address is set in start before the thread exists and not changed afterwards, so it is read
// without a lock.
std::string Discovery::device_address() const {
    return impl_->xaddr;
}

}  // namespace ptzd::onvif
