// The configured users, their sessions, and the slow-down of failed
// attempts per source address and per user name.
//
// The sessions are kept in state_dir's "sessions" (mode 0600), so that a
// reload (SIGHUP) or a restart signs no one out: one line per session, the
// SHA-256 of its token, when it expires (seconds since the epoch, UTC),
// the SHA-256 of its token with the user's password, and the user's name.
// No token and no password can be read back from it. A session whose user
// is gone from the configuration, or whose user's password changed, ends
// there, and the page that held it hears why.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/atomic_file.hpp"
#include "secret.hpp"
#include "server.hpp"

namespace ptzd::http {
namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using std::chrono::milliseconds;

// A failed attempt is answered after a delay that doubles with each further
// failure from the same address or for the same user name (250 ms, 500 ms,
// ... at most 4 s), and after the answer to the failure from that address
// before it: one guess per delay from an address, however many of its
// connections. The answer waits on the listener's timer; nothing else is
// held up. An address or name is forgiven after a quiet quarter of an hour.
constexpr milliseconds first_delay{250};
constexpr milliseconds longest_delay{4000};
constexpr auto forgiven_after = std::chrono::minutes(15);
constexpr std::size_t most_addresses = 4096;

// A console session lasts this long after its login, at most; the oldest
// go first beyond the counts (most_sessions, most_sessions_per_user).
constexpr auto session_life = std::chrono::hours(12);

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
        WallClock::time_point expires;  // the wall clock's: it outlives the process
        std::string keyed;              // SHA-256 of the token and the user's password
    };
    mutable std::mutex mutex;
    std::map<std::string, Penalty> penalties;  // by source address
    std::map<std::string, Penalty> by_user;    // by configured user name
    std::map<std::string, Session> sessions;   // by the SHA-256 of the token
    std::map<std::string, std::string> ended;  // why, by the SHA-256 of the token: for its page
    std::string state_dir;                     // empty: sessions in memory alone
    std::string file;                          // state_dir's sessions file

    // Under mutex: one more failure counted in table; its delay.
    static milliseconds count(std::map<std::string, Penalty>& table, const std::string& key, Clock::time_point now) {
        if (table.size() >= most_addresses && !table.count(key)) {
            for (auto it = table.begin(); it != table.end();)
                it = now - it->second.last > forgiven_after ? table.erase(it) : std::next(it);
            if (table.size() >= most_addresses) {
                auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                    return a.second.last < b.second.last;
                });
                table.erase(oldest);
            }
        }
        auto& penalty = table[key];
        if (now - penalty.last > forgiven_after) penalty.failures = 0;
        ++penalty.failures;
        penalty.last = now;
        return delay_after(penalty.failures);
    }

    // Under mutex: a session goes, saying why (the file is written by the caller).
    std::map<std::string, Session>::iterator end_session(std::map<std::string, Session>::iterator it, const char* why) {
        std::fprintf(stderr, "ptzd: the session of user \"%s\" ended: %s\n", it->second.user.c_str(), why);
        if (ended.size() >= most_sessions) ended.clear();
        ended[it->first] = why;
        return sessions.erase(it);
    }

    const UserConfig* user_named(const std::string& name) const {
        for (const auto& user : users)
            if (user.name == name) return &user;
        return nullptr;
    }

    static std::string keyed(std::string_view token, const std::string& password) {
        return sha256_hex(std::string(token) + "\n" + password);
    }

    // Under mutex (or before any thread): the sessions to the file.
    void save() {
        if (file.empty()) return;
        std::string text;
        for (const auto& [key, session] : sessions) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(session.expires.time_since_epoch()).count();
            text += key + " " + std::to_string(seconds) + " " + session.keyed + " " + session.user + "\n";
        }
        std::string error;
        if (!write_atomically(state_dir, file, text, error)) {
            std::fprintf(stderr, "ptzd: sessions not kept (a restart will sign them out): %s\n", error.c_str());
        }
    }

    // Before any thread: the sessions kept, but those whose user is no
    // longer configured.
    void load() {
        std::ifstream in(file);
        if (!in) return;
        const auto now = WallClock::now();
        bool dropped = false;
        for (std::string row; std::getline(in, row);) {
            std::istringstream fields(row);
            std::string key, keyed_with;
            long long seconds = 0;
            if (!(fields >> key >> seconds >> keyed_with) || key.size() != 64 || keyed_with.size() != 64) {
                dropped = true;
                continue;
            }
            std::string user;
            std::getline(fields >> std::ws, user);
            const WallClock::time_point expires{std::chrono::seconds(seconds)};
            if (expires <= now) {
                dropped = true;
                continue;
            }
            sessions[key] = Session{user, expires, keyed_with};
            if (!user_named(user)) {
                end_session(sessions.find(key), "the user is no longer in the configuration");
                dropped = true;
            }
        }
        if (dropped) save();
    }
};

Users::Users(std::vector<UserConfig> users, const std::string& state_dir) : impl_(std::make_shared<Impl>()) {
    impl_->users = std::move(users);
    if (!state_dir.empty() && !impl_->users.empty()) {
        impl_->state_dir = state_dir;
        impl_->file = state_dir + "/sessions";
        impl_->load();
    }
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
    bool good = false;
    bool known = false;
    for (const auto& user : impl_->users) {
        const bool name_matches = same_secret(user.name, name);
        const bool password_matches = same_secret(user.password, password);
        good = good || (name_matches && password_matches);
        known = known || name_matches;
    }
    // The name is logged only when it is a user's: people type passwords
    // into name fields.
    if (good) {
        std::fprintf(stderr, "ptzd: login of user \"%.*s\" from %s\n", static_cast<int>(name.size()), name.data(),
                     remote.c_str());
    } else if (known) {
        std::fprintf(stderr, "ptzd: failed login of user \"%.*s\" from %s: wrong password\n",
                     static_cast<int>(name.size()), name.data(), remote.c_str());
        failed(remote, name);
    } else {
        std::fprintf(stderr, "ptzd: failed login from %s: unknown user\n", remote.c_str());
        failed(remote);
    }
    return good;
}

void Users::failed(const std::string& remote, std::string_view user) {
    milliseconds delay{};
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        const auto now = Clock::now();
        delay = Impl::count(impl_->penalties, remote, now);
        bool configured = false;
        for (const auto& known : impl_->users) configured = configured || known.name == user;
        if (configured) delay = std::max(delay, Impl::count(impl_->by_user, std::string(user), now));
        // After the answer to this address's failure before it.
        auto& penalty = impl_->penalties[remote];
        penalty.until = std::max(penalty.until, now) + delay;
        delay = std::chrono::duration_cast<milliseconds>(penalty.until - now);
    }
    answer_late(delay);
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
    const auto now = WallClock::now();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& sessions = impl_->sessions;
    std::size_t of_user = 0;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second.expires <= now) {
            it = impl_->end_session(it, "expired");
        } else {
            of_user += it->second.user == user ? 1 : 0;
            ++it;
        }
    }
    auto oldest_where = [&](auto&& which) {
        auto oldest = sessions.end();
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
            if (which(it->second) && (oldest == sessions.end() || it->second.expires < oldest->second.expires))
                oldest = it;
        return oldest;
    };
    // Another user's logins never end this one's sessions, unless all are full.
    for (; of_user >= most_sessions_per_user; --of_user)
        impl_->end_session(oldest_where([&](const Impl::Session& s) { return s.user == user; }),
                           "the user's oldest, for a newer login");
    while (sessions.size() >= most_sessions)
        impl_->end_session(oldest_where([](const Impl::Session&) { return true; }), "the oldest, for a newer login");
    const UserConfig* known = impl_->user_named(user);
    sessions[sha256_hex(token)] = Impl::Session{user, now + session_life, Impl::keyed(token, known ? known->password : "")};
    impl_->save();
    std::fprintf(stderr, "ptzd: a session of user \"%s\" began\n", user.c_str());
    return token;
}

std::optional<std::string> Users::session_user(std::string_view token) const {
    if (token.empty()) return std::nullopt;
    // Looked up by a digest of the token, so the lookup's timing says
    // nothing about the tokens held.
    const std::string key = sha256_hex(token);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->sessions.find(key);
    if (it == impl_->sessions.end() || it->second.expires <= WallClock::now()) return std::nullopt;
    // Its user's password changed since the login (a reload): it ends.
    const UserConfig* known = impl_->user_named(it->second.user);
    if (!known || !same_secret(it->second.keyed, Impl::keyed(token, known->password))) {
        impl_->end_session(it, known ? "the user's password changed" : "the user is no longer in the configuration");
        impl_->save();
        return std::nullopt;
    }
    return it->second.user;
}

std::optional<std::string> Users::session_ended(std::string_view token) const {
    if (token.empty()) return std::nullopt;
    const std::string key = sha256_hex(token);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->ended.find(key);
    if (it == impl_->ended.end()) return std::nullopt;
    return it->second;
}

void Users::close_session(std::string_view token) {
    const std::string key = sha256_hex(token);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->sessions.find(key);
    if (it != impl_->sessions.end()) {
        impl_->end_session(it, "logout");
        impl_->save();
    }
}

}  // namespace ptzd::http
