// What the listener writes itself (its refusals and the answer's bytes)
// and how it reads a request's target and cookies.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/text.hpp"
#include "server_impl.hpp"

namespace ptzd::http {

using text::lower;

namespace {

// Unlisted codes get a generic phrase: 206 reads "OK", 502 reads "Error". Clients act on the
// number, not the phrase.
const char* reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : "Error";
    }
}

// JSON string content, for the few answers this room writes itself.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // The bytes must be unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be negative,
    // fall below 0x20 and be escaped wrongly. As it is, UTF-8 passes through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// The message goes through quoted(), so quotes, backslashes or line breaks in it cannot break the
// JSON.
Response error(int status, std::string_view message) {
    Response response;
    response.status = status;
    response.body = "{\"error\":" + quoted(message) + "}";
    return response;
}

// A refusal of the listener's own, in the route's format when it has one.
Response refusal(const Route* route, int status, const std::string& message) {
    return route && route->refusal ? route->refusal(status, message) : error(status, message);
}

// "prefix" matches path on whole segments: "/api" matches "/api" and
// "/api/x", not "/apix"; "/api/" matches "/api/x" and "/api".
bool matches(const std::string& prefix, const std::string& path) {
    if (prefix.empty() || prefix == "/") return true;
    const std::string bare = prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
    // The size test comes first, so the character after the prefix exists when it is read. With
    // "/api", index 4 of "/api/x" is "/", and of "/apix" it is "x".
    return path == bare || (path.size() > bare.size() && path.compare(0, bare.size(), bare) == 0 &&
                            path[bare.size()] == '/');
}


namespace {

// Removes "." and ".." segments from a decoded path that starts with '/',
// as a URI is resolved: "/a/b/../c" is "/a/c".
std::string without_dots(const std::string& path) {
    std::vector<std::string> kept;
    // Starts past the leading "/", which is put back when the segments are joined.
    std::size_t at = 1;
    bool trailing = false;
    for (;;) {
        const auto end = std::min(path.find('/', at), path.size());
        const std::string segment = path.substr(at, end - at);
        const bool last = end == path.size();
        if (segment == "..") {
            // At the root there is nothing to pop, so "/../a" becomes "/a" and a path can never
            // climb above "/".
            if (!kept.empty()) kept.pop_back();
            // A path ending in a dot segment names a directory and keeps its slash: "/a/b/.."
            // gives "/a/".
            trailing = last;
        } else if (segment == ".") {
            trailing = last;
        } else {
            // Empty segments are kept as well: "/a//b" stays as it is, and "/a/" keeps its slash
            // through the empty last segment.
            kept.push_back(segment);
            trailing = false;
        }
        if (last) break;
        at = end + 1;
    }
    std::string out;
    for (const auto& segment : kept) out += "/" + segment;
    if (out.empty() || trailing) out += "/";
    return out;
}

}  // namespace

// The request target's path, percent-decoded and without dot segments,
// and its query as sent. Null for a target that names no path here.
std::optional<std::pair<std::string, std::string>> split_target(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && lower(target.substr(0, scheme.size())) == scheme) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    // This also turns away "*" and the "host:port" form that CONNECT uses.
    if (target.empty() || target.front() != '/') return std::nullopt;
    const auto mark = target.find('?');
    const std::string_view raw = target.substr(0, mark);
    // Decoding comes after the query is cut off, so "%3F" stays in the path, and before
    // without_dots(), so "%2e%2e" is removed just like "..".
    const std::string path = text::percent_decoded(raw);
    // A "%00" would let code that takes C strings see a shorter path than the one matched here.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return std::make_pair(without_dots(path),
                          std::string(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1)));
}

// The answer's bytes: status line, the route's headers, then ours.
std::string render(const std::string& method, const Response& response, bool close, bool tls) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
    // A route's own Cache-Control, in whatever case, replaces the no-store default; sending both
    // would contradict it.
    bool cache_given = false;
    for (const auto& [name, value] : response.headers) {
        if (lower(name) == "cache-control") cache_given = true;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!cache_given) head += "Cache-Control: no-store\r\n";
    if (!response.content_type.empty()) head += "Content-Type: " + response.content_type + "\r\n";
    // With pull set, the body is not in response.body, so its size is not stated here. A HEAD
    // answer still gives the length of the body it leaves out below.
    if (!response.pull) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    if (tls) head += "Strict-Transport-Security: max-age=31536000\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (method != "HEAD" && !response.pull) head += response.body;
    return head;
}


// Returns the first cookie of that exact name, case included. In "x=1; id=a=b", asking for "id"
// gives "a=b", since only the first "=" divides; items without "=" are skipped.
std::optional<std::string> cookie(const Request& request, std::string_view name) {
    if (!request.header) return std::nullopt;
    const auto header = request.header("Cookie");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto end = std::min(rest.find(';'), rest.size());
        std::string_view item = rest.substr(0, end);
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    }
    return std::nullopt;
}

// No Max-Age or Expires is given, so the browser drops the cookie when its session ends. Secure is
// added only under TLS, because a browser would not send such a cookie back over plain HTTP.
std::string session_cookie(std::string_view token, bool tls) {
    return std::string(session_cookie_name) + "=" + std::string(token) +
           "; HttpOnly; SameSite=Strict; Path=/" + (tls ? "; Secure" : "");
}

// Name and Path must stay the same as in session_cookie(), or the browser would treat this as
// another cookie and keep the old one; Max-Age=0 makes it expire at once.
std::string ended_session_cookie(bool tls) {
    return std::string(session_cookie_name) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0" +
           (tls ? "; Secure" : "");
}

}  // namespace ptzd::http
