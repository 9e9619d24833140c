// The access policy: which requests change state, the Origin such a
// request must come from, who is calling (a session or Digest), and the
// Host names this box answers to. I/O thread.
#include <algorithm>
#include <cstdio>

#include "core/text.hpp"
#include "server_impl.hpp"

namespace ptzd::http {

namespace {

using text::lower;

// The page's own origin: the scheme it was served over and the Host it
// asked for. Compared without regard to case.
std::string own_origin(const Request& request) {
    const auto host = request.header("Host");
    if (!host) return {};
    return std::string(request.tls ? "https://" : "http://") + lower(*host);
}

// A browser's request: it carries what browsers add, so a 401 goes without
// a challenge (which would open the browser's own password dialog).
bool from_browser(const Request& request) {
    return request.header("Origin") || request.header("Sec-Fetch-Mode") ||
           request.header("X-Requested-With");
}

}  // namespace

bool changes_state(const std::string& method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// Why a request may not pass: a foreign Origin on a state-changing request
// (403), or no valid session or Digest credentials where users exist (401).
// Fills in who is calling when it passes. I/O thread.
std::optional<Response> Server::Impl::refuse(Request& request, Access access, bool state_changing) {
    if (state_changing) {
        const auto origin = request.header("Origin");
        if (origin && lower(*origin) != own_origin(request))
            return error(403, "Origin " + *origin + " is not this page's own (" + own_origin(request) + ")");
    }
    if (access == Access::open || !users->any()) return std::nullopt;
    if (const auto token = cookie(request, session_cookie_name)) {
        if (auto user = users->session_user(*token)) {
            request.user = std::move(*user);
            return std::nullopt;
        }
    }
    Response response = error(401, "authentication required");
    bool stale = false;
    if (const auto authorization = request.header("Authorization")) {
        const auto result = digest.check(*authorization, request.method, request.path, request.query, *users,
                                         request.remote);
        if (result.kind == Digest::Result::ok) {
            request.user = result.user;
            return std::nullopt;
        }
        stale = result.kind == Digest::Result::stale;
        if (result.kind == Digest::Result::bad) {
            response = error(401, "wrong credentials");
            std::fprintf(stderr, "ptzd: refused %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                         result.reason.c_str());
        }
    }
    if (!from_browser(request))
        for (auto& challenge : digest.challenges(stale, request.remote))
            response.headers.emplace_back("WWW-Authenticate", challenge);
    return response;
}

// The Host names this box: the address the client reached (or one ptzd
// listens on), localhost or a name of server_names, with the port the
// client reached or none. A request without Host comes from no browser.
bool Server::Impl::host_ok(const Request& request, const tcp::endpoint& local) const {
    const auto given = request.header("Host");
    if (!given) return true;
    const std::string host = lower(*given);
    std::string name = host;
    std::string port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(0, close + 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (const auto colon = host.find(':'); colon != std::string::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (!port.empty() && port != std::to_string(local.port())) return false;
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    auto text_of = [](const asio::ip::address& address) {
        const auto own = plain(address);
        return own.is_v6() ? "[" + own.to_string() + "]" : own.to_string();
    };
    if (name == text_of(local.address())) return true;
    for (const auto& endpoint : bound)
        if (!endpoint.address().is_unspecified() && name == text_of(endpoint.address())) return true;
    return false;
}

}  // namespace ptzd::http
