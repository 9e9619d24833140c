#include "operators.hpp"

namespace ptzd::rest {
namespace {

// The page's token: 16 to 64 letters and digits.
bool token_like(const std::string& text) {
    return text.size() >= 16 && text.size() <= 64 &&
           text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
}

}  // namespace

Operator Operators::of(const http::Request& request) {
    Operator who = named(request);
    // For the log: the console's pages send their token, scripts may sign in by Digest.
    const auto header = [&request](const char* name) { return request.header ? request.header(name) : std::nullopt; };
    const auto authorization = header("Authorization");
    if (header(console_header)) {
        who.face = "console";
    } else if (!request.user.empty() && authorization && authorization->rfind("Digest ", 0) == 0) {
        who.face = "REST Digest";
    } else {
        who.face = "REST";
    }
    who.from = request.remote;
    return who;
}

Operator Operators::named(const http::Request& request) {
    // Where users are configured, every request that gets here has one.
    if (!request.user.empty()) return operator_named(config_, request.user);
    const auto token = request.header ? request.header(console_header) : std::nullopt;
    if (!token || !token_like(*token)) return operator_named(config_, request.remote);
    std::lock_guard lock(mutex_);
    auto it = consoles_.find(*token);
    if (it == consoles_.end()) {
        make_room(request.remote);
        it = consoles_.emplace(*token, Console{++last_console_, request.remote, 0}).first;
        ++per_address_[request.remote];
    }
    it->second.seen = ++uses_;
    return operator_named(config_, "console " + std::to_string(it->second.number));
}

void Operators::make_room(const std::string& address) {
    const auto mine = per_address_.find(address);
    std::string from;
    if (mine != per_address_.end() && mine->second >= most_consoles_per_address) {
        from = address;
    } else if (consoles_.size() >= most_consoles) {
        std::size_t most = 0;
        for (const auto& [other, n] : per_address_) {
            if (n > most) {
                from = other;
                most = n;
            }
        }
    } else {
        return;
    }
    const std::set<std::string> holding = holders_ ? holders_() : std::set<std::string>{};
    const auto free = [&](const Console& c) { return holding.count("console " + std::to_string(c.number)) == 0; };
    // The least recently seen free token of that address; else of any.
    auto oldest = consoles_.end();
    for (const bool any : {false, true}) {
        for (auto it = consoles_.begin(); it != consoles_.end(); ++it) {
            if ((!any && it->second.address != from) || !free(it->second)) continue;
            if (oldest == consoles_.end() || it->second.seen < oldest->second.seen) oldest = it;
        }
        if (oldest != consoles_.end()) break;
    }
    if (oldest == consoles_.end()) return;  // every page holds a camera: no more of them than cameras
    if (--per_address_[oldest->second.address] == 0) per_address_.erase(oldest->second.address);
    consoles_.erase(oldest);
}

}  // namespace ptzd::rest
