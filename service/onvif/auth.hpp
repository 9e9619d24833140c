// Who sent an ONVIF request: a WS-Security UsernameToken with
// PasswordDigest in the SOAP header. The digest is
// Base64(SHA-1(nonce + created + password)); Created must lie within the
// window of the clock, and each nonce is taken once within it, so a
// captured header cannot be sent again. The nonces are kept per user: one
// user's tokens never crowd out another's.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <pugixml.hpp>

namespace ptzd::http {
class Users;
}

namespace ptzd::onvif {

struct Identity {
    bool presented = false;  // the header carried a UsernameToken
    std::string user;        // set when it was accepted
    std::string refusal;     // why not, for the fault's reason (never the secret)
};

class UsernameTokens {
public:
    static constexpr std::chrono::minutes window{5};
    static constexpr std::size_t nonces_kept = 65536;  // per user

    explicit UsernameTokens(std::shared_ptr<http::Users> users);
    // Reads the Security header block, if any, and checks its token.
    // A refusal is reported to Users, which slows the next answer to remote.
    Identity check(pugi::xml_node header, const std::string& remote,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    bool take_nonce(const std::string& user, const std::string& nonce, std::chrono::system_clock::time_point now);
    std::shared_ptr<http::Users> users_;
    struct Kept {
        std::chrono::system_clock::time_point until;  // now + twice the window
        std::string nonce;
    };
    struct Nonces {
        std::unordered_set<std::string> taken;
        std::deque<Kept> order;  // oldest first
    };
    std::mutex mutex_;
    std::map<std::string, Nonces, std::less<>> nonces_;  // by user (configured ones only); guarded by mutex_
};

// Base64 as WS-Security and HTTP use it; decode refuses what is not Base64.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string sha1(std::string_view bytes);

}  // namespace ptzd::onvif
