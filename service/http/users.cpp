// The configured users, their sessions, and the slow-down of failed
// attempts per source address.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "secret.hpp"
#include "server.hpp"

namespace ptzd::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A failed attempt is answered after a delay that doubles with each further
// failure from the same address (250 ms, 500 ms, ... at most 4 s), and
// every other attempt from that address while the delay runs is refused
// unchecked: one guess per delay, however many connections. Only the
// failing request's own thread waits. An address is forgiven after a quiet
// quarter of an hour.
constexpr milliseconds first_delay{250};
constexpr milliseconds longest_delay{4000};
constexpr auto forgiven_after = std::chrono::minutes(15);
constexpr std::size_t most_addresses = 4096;

// A console session lasts this long after its login, at most; the oldest
// go first beyond the count.
constexpr auto session_life = std::chrono::hours(12);
constexpr std::size_t most_sessions = 1024;

milliseconds delay_after(int failures) {
    milliseconds delay = first_delay;
    for (int i = 1; i < failures && delay < longest_delay; ++i) delay *= 2;
    return std::min(delay, longest_delay);
}

}  // namespace

struct Users::Impl {
    std::vector<UserConfig> users;

    struct Penalty {
        int failures = 0;
        Clock::time_point until;
        Clock::time_point last;
    };
    struct Session {
        std::string user;
        Clock::time_point expires;
    };
    mutable std::mutex mutex;
    std::map<std::string, Penalty> penalties;  // by source address
    std::map<std::string, Session> sessions;   // by the SHA-256 of the token
};

Users::Users(std::vector<UserConfig> users) : impl_(std::make_shared<Impl>()) {
    impl_->users = std::move(users);
}

bool Users::any() const { return !impl_->users.empty(); }

std::optional<std::string> Users::password_of(std::string_view name) const {
    // Every user is compared, so the time taken does not tell which exist.
    const UserConfig* found = nullptr;
    for (const auto& user : impl_->users)
        if (same_secret(user.name, name) && !found) found = &user;
    if (!found) return std::nullopt;
    return found->password;
}

bool Users::check(std::string_view name, std::string_view password, const std::string& remote) {
    if (penalised(remote)) return false;
    bool good = false;
    for (const auto& user : impl_->users) {
        const bool name_matches = same_secret(user.name, name);
        const bool password_matches = same_secret(user.password, password);
        good = good || (name_matches && password_matches);
    }
    if (!good) failed(remote);
    return good;
}

void Users::failed(const std::string& remote) {
    milliseconds delay{};
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        const auto now = Clock::now();
        auto& penalties = impl_->penalties;
        if (penalties.size() >= most_addresses && !penalties.count(remote)) {
            for (auto it = penalties.begin(); it != penalties.end();)
                it = now - it->second.last > forgiven_after ? penalties.erase(it) : std::next(it);
            if (penalties.size() >= most_addresses) {
                auto oldest = std::min_element(penalties.begin(), penalties.end(), [](const auto& a, const auto& b) {
                    return a.second.last < b.second.last;
                });
                penalties.erase(oldest);
            }
        }
        auto& penalty = penalties[remote];
        if (now - penalty.last > forgiven_after) penalty.failures = 0;
        ++penalty.failures;
        delay = delay_after(penalty.failures);
        penalty.last = now;
        penalty.until = now + delay;
    }
    std::this_thread::sleep_for(delay);
}

bool Users::penalised(const std::string& remote) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->penalties.find(remote);
    return it != impl_->penalties.end() && Clock::now() < it->second.until;
}

std::vector<std::string> Users::names() const {
    std::vector<std::string> out;
    for (const auto& user : impl_->users) out.push_back(user.name);
    return out;
}

std::string Users::open_session(const std::string& user) {
    std::string token = random_hex(32);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& sessions = impl_->sessions;
    for (auto it = sessions.begin(); it != sessions.end();)
        it = it->second.expires <= now ? sessions.erase(it) : std::next(it);
    while (sessions.size() >= most_sessions) {
        auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
            return a.second.expires < b.second.expires;
        });
        sessions.erase(oldest);
    }
    sessions[sha256_hex(token)] = Impl::Session{user, now + session_life};
    return token;
}

std::optional<std::string> Users::session_user(std::string_view token) const {
    if (token.empty()) return std::nullopt;
    // Looked up by a digest of the token, so the lookup's timing says
    // nothing about the tokens held.
    const std::string key = sha256_hex(token);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->sessions.find(key);
    if (it == impl_->sessions.end() || it->second.expires <= Clock::now()) return std::nullopt;
    return it->second.user;
}

void Users::close_session(std::string_view token) {
    const std::string key = sha256_hex(token);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->sessions.erase(key);
}

}  // namespace ptzd::http
