/*
 * Authenticates a SOAP request by its WS-Security UsernameToken and holds the Base64 and SHA-1
 * helpers for that. The check decodes the nonce, hashes it with the Created text and the stored
 * password, and compares the result with the digest sent. Only a token that passes goes on to
 * take_nonce, which rejects repeats, so requests without the password leave no trace in the nonce
 * store. That store is what the mutex guards, and it is locked only inside take_nonce.
 */
#include "auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "http/server.hpp"
#include "soap.hpp"

namespace ptzd::onvif {

namespace {

constexpr const char* password_digest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";

Identity refused(std::string why) {
    return Identity{true, {}, std::move(why)};
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL,
    // hence the extra byte: a 20-byte SHA-1 needs 4 * 7 + 1 = 29, and the resize leaves 28.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off below: 24
    // characters ending in == decode to 18 bytes, of which 16 are real.
    std::size_t padding = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string sha1(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

UsernameTokens::UsernameTokens(std::shared_ptr<http::Users> users) : users_(std::move(users)) {}

Identity UsernameTokens::check(pugi::xml_node header, const std::string& remote,
                               std::chrono::system_clock::time_point now) {
    auto token = child(child(header, ns::wsse, "Security"), ns::wsse, "UsernameToken");
    if (!token) return {};
    Identity identity = [&] {
        auto name = text_of(child(token, ns::wsse, "Username"));
        auto password = child(token, ns::wsse, "Password");
        auto type = attribute(password, "Type");
        if (name.empty() || !password) return refused("the UsernameToken lacks Username or Password");
        if (!type || std::string_view(type.value()) != password_digest)
            return refused("only PasswordDigest is accepted");
        auto nonce = base64_decode(text_of(child(token, ns::wsse, "Nonce")));
        auto created_text = text_of(child(token, ns::wsu, "Created"));
        auto created = parse_date_time(created_text);
        if (!nonce || nonce->empty() || !created) return refused("the UsernameToken lacks a Nonce or Created");
        if (*created < now - window || *created > now + window)
            return refused("Created is more than 5 minutes from the device's clock");
        // An unknown user is checked against nothing all the same, so the
        // answer takes as long.
        auto secret = users_->password_of(name);
        // The digest covers Created exactly as sent, so its text is hashed and not the parsed
        // time; the nonce goes in decoded.
        auto expected = base64_encode(sha1(*nonce + created_text + secret.value_or("")));
        auto given = text_of(password);
        // CRYPTO_memcmp reads expected.size() bytes from both sides, so the lengths must agree
        // first.
        bool match = given.size() == expected.size() &&
                     CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
        // For an unknown user expected was made with an empty password, so a match alone is not
        // enough.
        if (!match || !secret) return refused("user name or password not accepted");
        if (!take_nonce(name, *nonce, now)) return refused("this UsernameToken was used before");
        return Identity{true, name, {}};
    }();
    if (identity.user.empty()) users_->failed(remote);
    return identity;
}

bool UsernameTokens::take_nonce(const std::string& user, const std::string& nonce,
                                std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& kept = nonces_[user];
    while (!kept.order.empty() && kept.order.front().until < now) {
        kept.taken.erase(kept.order.front().nonce);
        kept.order.pop_front();
    }
    // Full: refuse rather than forget a nonce still inside the window.
    if (kept.taken.size() >= nonces_kept || !kept.taken.insert(nonce).second) return false;
    // A token may be dated up to one window ahead and stays valid for one window after that, so
    // its nonce must be kept for two, 10 minutes.
    kept.order.push_back({now + 2 * window, nonce});
    return true;
}

}  // namespace ptzd::onvif
