/*
 * Issues Digest challenges and checks the credentials that come back. challenges() draws a fresh
 * nonce per algorithm through issue(); check() parses the header, tests its form, recomputes the
 * response from the user's password and only then looks up the nonce and advances its count. That
 * order matters: a client is told its nonce is stale only after it has proved it knows the
 * password. The nonce table is shared between Digest objects through nonces_of() and is used only
 * under its own mutex, which is not held while passwords are looked up or responses hashed.
 */
#include "digest.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "core/text.hpp"
#include "secret.hpp"
#include "server.hpp"

namespace ptzd::http {
namespace {

// Nonces kept at once, and for one source address; beyond either, that
// address's oldest go first, so challenges asked for from one address
// never push out another's nonces. A client whose nonce went gets
// stale=true and retries with a new one.
constexpr std::size_t most_nonces = 4096;
// challenges() draws two nonces per call, one for each algorithm, so 64 covers an address's latest
// 32 calls.
constexpr std::size_t most_nonces_per_address = 64;

using text::iequal;
using text::lower;
using text::percent_decoded;

// The credentials' uri names this request: same path once decoded, same
// query as sent.
bool names_request(std::string_view uri, std::string_view path, std::string_view query) {
    // The split comes before decoding, so an encoded "%3F" stays part of the path. For
    // "/a%20b?x=1" the path compared is "/a b" and the query "x=1"; "/a" and "/a?" both give an
    // empty query.
    const auto mark = uri.find('?');
    const std::string_view uri_path = uri.substr(0, mark);
    const std::string_view uri_query = mark == std::string_view::npos ? "" : uri.substr(mark + 1);
    return percent_decoded(uri_path) == path && uri_query == query;
}

// Why credentials of this form cannot answer this request: a field
// missing, an algorithm or qop not offered, another realm or another
// request. Empty when they may.
std::string form_problem(const std::map<std::string, std::string>& fields, const std::string& realm,
                         std::string_view path, std::string_view query) {
    // An absent field reads as empty, so the loop below refuses cnonce="" just as it refuses
    // credentials with no cnonce.
    auto field = [&](const char* name) -> std::string {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    for (const char* required : {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce"}) {
        if (field(required).empty()) return std::string("Digest credentials without ") + required;
    }
    // Only an absent algorithm means MD5; one that is present but empty is refused on the next
    // line. check() applies the same default, and the two must agree.
    const std::string algorithm = fields.count("algorithm") ? field("algorithm") : "MD5";
    if (!iequal(algorithm, "SHA-256") && !iequal(algorithm, "MD5")) return "Digest algorithm not offered: " + algorithm;
    if (field("qop") != "auth") return "Digest qop must be auth";
    if (field("realm") != realm) return "Digest realm is not " + realm;
    if (!names_request(field("uri"), path, query)) return "Digest uri names another request";
    return {};
}

// Reads exactly eight hex digits: "0000000a" is 10. Eight digits fill at most 32 bits, so the
// value cannot overflow. Zero is returned as a number here and refused by check().
std::optional<std::uint64_t> nonce_count(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = text::hex_digit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Whatever is not SHA-256 is hashed as MD5; in check() this holds because form_problem() has
// already refused other names.
std::string hashed(std::string_view algorithm, std::string_view text) {
    return iequal(algorithm, "SHA-256") ? sha256_hex(text) : md5_hex(text);
}

}  // namespace

std::shared_ptr<Digest::Nonces> Digest::nonces_of(const std::string& realm, std::chrono::seconds life) {
    static std::mutex mutex;
    // Weak pointers let the table die with the last Digest that uses it; the map itself owns none.
    // The life is part of the key because expiry is judged by each Digest's own life_, so two
    // lives must not share a table.
    static std::map<std::pair<std::string, std::chrono::seconds::rep>, std::weak_ptr<Nonces>> realms;
    std::lock_guard<std::mutex> lock(mutex);
    // Dropping dead entries at each call keeps the map from growing with realms that are no longer
    // in use.
    for (auto it = realms.begin(); it != realms.end();) it = it->second.expired() ? realms.erase(it) : std::next(it);
    auto& kept = realms[{realm, life.count()}];
    auto nonces = kept.lock();
    if (!nonces) {
        nonces = std::make_shared<Nonces>();
        kept = nonces;
    }
    return nonces;
}

// The members are initialised in the order they are declared, so nonces_of() must be given realm_
// and life_: the realm parameter has been moved from by then.
Digest::Digest(std::string realm, std::chrono::seconds nonce_life)
    : realm_(std::move(realm)), life_(nonce_life), nonces_(nonces_of(realm_, life_)) {}

std::string Digest::issue(const std::string& remote) {
    std::string nonce = random_hex(24);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(nonces_->mutex);
    auto& nonces = nonces_->issued;
    // Counted while expired nonces are dropped, so the limits below apply to live ones only.
    std::map<std::string, std::size_t> per_address;
    for (auto it = nonces.begin(); it != nonces.end();) {
        // The same test as in check(): a nonce exactly life_ old still counts as live in both.
        if (now - it->second.issued > life_) {
            it = nonces.erase(it);
        } else {
            ++per_address[it->second.remote];
            ++it;
        }
    }
    // The address to take one from: this one when it has its share, else
    // the one holding the most.
    auto oldest_of = [&](const std::string& address) {
        // end() stands for "none found yet". Both callers pass an address counted at least once in
        // per_address, so a real entry comes back and erase() is never given end().
        auto oldest = nonces.end();
        for (auto it = nonces.begin(); it != nonces.end(); ++it)
            if (it->second.remote == address && (oldest == nonces.end() || it->second.issued < oldest->second.issued))
                oldest = it;
        return oldest;
    };
    // An empty remote (a caller that does not say) has no share of its own.
    if (!remote.empty() && per_address[remote] >= most_nonces_per_address) {
        nonces.erase(oldest_of(remote));
    } else if (nonces.size() >= most_nonces) {
        // Each call adds one nonce, so removing one is enough to hold the bound. Nonces issued
        // with an empty remote are counted together under the empty key and can be the largest
        // group.
        auto most = std::max_element(per_address.begin(), per_address.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        nonces.erase(oldest_of(most->first));
    }
    // The count starts at 0, so the first nc a client may use is 00000001.
    nonces[nonce] = Nonce{now, 0, remote};
    return nonce;
}

std::vector<std::string> Digest::challenges(bool stale, const std::string& remote) {
    std::vector<std::string> out;
    for (const char* algorithm : {"SHA-256", "MD5"}) {
        out.push_back("Digest realm=\"" + realm_ + "\", qop=\"auth\", algorithm=" + algorithm +
                      ", nonce=\"" + issue(remote) + "\"" + (stale ? ", stale=true" : ""));
    }
    return out;
}

std::optional<std::map<std::string, std::string>> Digest::parse(std::string_view header) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    };
    skip_blanks();
    // A blank must follow the scheme: a bare "Digest" is refused, while "Digest " gives an empty
    // set of fields that form_problem() then rejects.
    const std::size_t scheme_end = header.find_first_of(" \t", i);
    if (scheme_end == std::string_view::npos || !iequal(header.substr(i, scheme_end - i), "Digest"))
        return std::nullopt;
    i = scheme_end;
    std::map<std::string, std::string> fields;
    while (true) {
        skip_blanks();
        if (i >= header.size()) break;
        const std::size_t eq = header.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string key = lower(header.substr(i, eq - i));
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        // A separator inside the key means the text before "=" was not one name. In "a=1,,b=2" the
        // second key reads ",b" and the whole header is refused; a single comma at the very end is
        // accepted.
        if (key.empty() || key.find_first_of(" \t,\"") != std::string::npos) return std::nullopt;
        i = eq + 1;
        skip_blanks();
        std::string value;
        if (i < header.size() && header[i] == '"') {
            ++i;
            bool closed = false;
            while (i < header.size()) {
                char c = header[i++];
                // A backslash takes the next character literally, so an escaped quote does not end
                // the value. As the last character of the header it is kept as text, and the value
                // is then refused as unclosed.
                if (c == '\\' && i < header.size()) {
                    value += header[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) return std::nullopt;
        } else {
            // find() gives npos when no comma follows, and min() turns that into the end of the
            // header.
            const std::size_t end = std::min(header.find(',', i), header.size());
            value = std::string(header.substr(i, end - i));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            i = end;
        }
        if (fields.count(key)) return std::nullopt;  // a field given twice
        fields[key] = value;
        skip_blanks();
        if (i < header.size()) {
            if (header[i] != ',') return std::nullopt;
            ++i;
        }
    }
    return fields;
}

// The qop is fixed as "auth", which form_problem() requires. nc is hashed as the text the client
// sent, not as a number, so its leading zeros count.
std::string Digest::response(std::string_view algorithm, std::string_view user,
                             std::string_view realm, std::string_view password,
                             std::string_view method, std::string_view uri,
                             std::string_view nonce, std::string_view nc,
                             std::string_view cnonce) {
    const std::string ha1 = hashed(algorithm, std::string(user) + ":" + std::string(realm) + ":" +
                                                  std::string(password));
    const std::string ha2 = hashed(algorithm, std::string(method) + ":" + std::string(uri));
    return hashed(algorithm, ha1 + ":" + std::string(nonce) + ":" + std::string(nc) + ":" +
                                 std::string(cnonce) + ":auth:" + ha2);
}

Digest::Result Digest::check(std::string_view authorization, std::string_view method,
                             std::string_view path, std::string_view query, Users& users,
                             const std::string& remote) {
    Result result;
    const auto fields = parse(authorization);
    if (!fields) {
        result.reason = "no Digest credentials";
        return result;
    }
    // From here on the header did hold Digest fields, so every early return reports bad, except
    // the stale one, which sets its own kind.
    result.kind = Result::bad;
    auto field = [&](const char* name) -> std::string {
        auto it = fields->find(name);
        return it == fields->end() ? std::string() : it->second;
    };
    result.reason = form_problem(*fields, realm_, path, query);
    if (!result.reason.empty()) return result;
    const std::string algorithm = fields->count("algorithm") ? field("algorithm") : "MD5";
    const auto count = nonce_count(field("nc"));
    // Refused before the password is looked up, so a malformed count is not recorded as a failed
    // attempt.
    if (!count || *count == 0) {
        result.reason = "Digest nc must be 8 hex digits, not zero";
        return result;
    }
    const std::string user = field("username");
    const auto password = users.password_of(user);
    // An unknown user costs the same work as a known one.
    const std::string expected =
        response(algorithm, user, realm_, password.value_or(random_hex(16)), method, field("uri"),
                 field("nonce"), field("nc"), field("cnonce"));
    // Lowering the client's response makes the case of its hex digits irrelevant. The comparison
    // stands first so that it also runs for an unknown user; the second test refuses that user
    // whatever the comparison says.
    if (!same_secret(expected, lower(field("response"))) || !password) {
        // A name that is no user's is not repeated: people type passwords
        // into name fields.
        users.failed(remote, password ? user : std::string_view());
        result.reason = password ? "wrong Digest credentials for user \"" + user + "\" from " + remote
                                 : "wrong Digest credentials from " + remote + ": unknown user";
        return result;
    }
    {
        // Test and update share one lock, so of two requests arriving together with the same count
        // only one passes.
        std::lock_guard<std::mutex> lock(nonces_->mutex);
        auto it = nonces_->issued.find(field("nonce"));
        const auto now = std::chrono::steady_clock::now();
        // Counts may skip ahead but not go back: after 00000003, a late 00000002 is answered as
        // stale, and 00000005 is accepted.
        if (it == nonces_->issued.end() || now - it->second.issued > life_ || *count <= it->second.last_count) {
            result.kind = Result::stale;
            result.reason = "Digest nonce unknown, expired or reused";
            return result;
        }
        it->second.last_count = *count;
    }
    result.kind = Result::ok;
    result.user = user;
    result.reason.clear();
    return result;
}

}  // namespace ptzd::http
