// HTTP Digest access authentication (RFC 7616) for scripts and for ONVIF
// clients: qop "auth", algorithms SHA-256 and MD5, nonces issued here that
// expire, and a nonce count that must grow with every request (a replayed
// request is refused). Secrets are compared in constant time; a wrong
// response counts as a failed attempt of its source address (answered
// late); right credentials pass whatever failed before. Any thread.
//
// There is one Digest per realm in the process: every Digest of one realm
// and nonce life (the listener's, ONVIF's) holds the same nonces while any
// of them lives, so a nonce is issued, bounded per address, found stale
// and counted in one place, whichever face it is answered at.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ptzd::http {

class Users;

class Digest {
public:
    explicit Digest(std::string realm = "ptzd",
                    std::chrono::seconds nonce_life = std::chrono::seconds(300));

    // The WWW-Authenticate values of a 401, SHA-256 first, then MD5 for the
    // clients that know nothing else. stale: the client's credentials were
    // right but its nonce was too old (it retries without asking the user).
    // remote: the address asking, whose nonces are bounded apart (empty:
    // bounded only with all the others).
    std::vector<std::string> challenges(bool stale = false, const std::string& remote = {});

    struct Result {
        enum Kind : std::uint8_t {
            ok,       // user is who they say
            missing,  // no Digest credentials in the header
            bad,      // wrong or malformed: answer 401 with fresh challenges
            stale,    // right credentials, old or reused nonce: 401 with stale=true
        } kind = missing;
        std::string user;
        std::string reason;  // for the log; never holds a secret
    };

    // authorization: the Authorization header's value. method, path (decoded,
    // without the query) and query (undecoded) of the request, which the
    // credentials' "uri" must name.
    Result check(std::string_view authorization, std::string_view method, std::string_view path,
                 std::string_view query, Users& users, const std::string& remote);

    // Fields of an Authorization or WWW-Authenticate value "Digest k=v, k="v"",
    // keys in lower case. Null when the scheme is not Digest or it is malformed.
    static std::optional<std::map<std::string, std::string>> parse(std::string_view header);

    // The response a client computes (qop auth), in hex.
    static std::string response(std::string_view algorithm, std::string_view user,
                                std::string_view realm, std::string_view password,
                                std::string_view method, std::string_view uri,
                                std::string_view nonce, std::string_view nc,
                                std::string_view cnonce);

private:
    struct Nonce {
        std::chrono::steady_clock::time_point issued;
        std::uint64_t last_count = 0;
        std::string remote;  // the address it was issued to
    };
    // The nonces of a realm, shared by its Digests.
    struct Nonces {
        std::mutex mutex;
        std::map<std::string, Nonce> issued;  // protected by mutex
    };
    // Those of realm and life, made when no Digest holds them.
    static std::shared_ptr<Nonces> nonces_of(const std::string& realm, std::chrono::seconds life);
    std::string issue(const std::string& remote);

    std::string realm_;
    std::chrono::seconds life_;
    std::shared_ptr<Nonces> nonces_;
};

}  // namespace ptzd::http
