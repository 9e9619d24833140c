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
    // Where users are configured, every request that gets here has one.
    if (!request.user.empty()) return operator_named(config_, request.user);
    const auto token = request.header ? request.header(console_header) : std::nullopt;
    if (!token || !token_like(*token)) return operator_named(config_, request.remote);
    std::lock_guard lock(mutex_);
    auto it = consoles_.find(*token);
    if (it == consoles_.end()) {
        if (consoles_.size() >= most_consoles) consoles_.clear();
        it = consoles_.emplace(*token, ++last_console_).first;
    }
    return operator_named(config_, "console " + std::to_string(it->second));
}

}  // namespace ptzd::rest
