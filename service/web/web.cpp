#include "web/web.hpp"

#include <algorithm>
#include <string>

#include "core/limits.hpp"
#include "core/tour.hpp"
#include "core/watch.hpp"

namespace ptzd::web {
namespace {

// The page runs only its own script and style, talks only to its own
// origin (fetch, the event stream's and the video's WebSockets), and is
// never framed. Its pictures come from its origin: a relayed stream's
// parts, which the page reads itself, are shown as blobs it makes of them;
// it plays only the media sources it makes itself (blob:).
constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src blob:; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

const Asset* find(std::string_view name) {
    for (const Asset& asset : assets()) {
        if (asset.name == name) return &asset;
    }
    return nullptr;
}

http::Response not_found() {
    http::Response response;
    response.status = 404;
    response.body = R"({"error":"no such page"})";
    return response;
}

// The asset, or 304 when the browser already holds these bytes. (The
// server adds X-Content-Type-Options to every answer.)
http::Response serve(const Asset& asset, const http::Request& request) {
    http::Response response;
    // Set before the 304 is decided, so both answers carry them. no-cache lets the browser store
    // the asset but makes it ask again each time, which is what brings the ETag back.
    response.headers = {
        {"Content-Security-Policy", std::string(content_security_policy)},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
        {"Cache-Control", "no-cache"},
        {"ETag", std::string(asset.etag)},
    };
    // The header lookup may be unset, and calling an empty one would throw. The tag is compared as
    // a whole string; anything else gets the full body.
    const auto seen = request.header ? request.header("If-None-Match") : std::nullopt;
    if (seen && *seen == asset.etag) {
        response.status = 304;
        response.content_type.clear();
        return response;
    }
    response.content_type = std::string(asset.type);
    response.body = std::string(asset.body);
    return response;
}

// {"lowest":1,"highest":255}
std::string range(long lowest, long highest) {
    return R"({"lowest":)" + std::to_string(lowest) + R"(,"highest":)" + std::to_string(highest) + "}";
}

// What ptzd accepts where the page's inputs offer a choice, from the
// constants every face checks against, so the page keeps no copy of them.
std::string bounds() {
    return R"({"preset":)" + range(limits::lowest_preset, limits::highest_preset) +
           R"(,"speed":)" + range(limits::lowest_speed, limits::highest_speed) +
           R"(,"longest_name":)" + std::to_string(limits::longest_name) +
           R"(,"park_after_s":)" + range(shortest_park_s, longest_park_s) +
           R"(,"tour":{"longest_name":)" + std::to_string(longest_tour_name) +
           R"(,"rounds":)" + range(0, most_tour_rounds) +
           R"(,"dwell_s":)" + range(shortest_dwell_s, longest_dwell_s) + "}}";
}

}  // namespace

HoldTiming hold_timing(const Config& config) {
    // Three renewals to a lease: one slow or lost request is not a stop.
    const long lease = std::min<long>(1000, static_cast<long>(config.longest_lease.count()));
    // Multiplied before dividing, since 3 / 10 is 0 in integers: 1000 gives 300, 500 gives 150. A
    // lease of 3 would give 0, hence the minimum of 1.
    return {lease, std::max<long>(1, lease * 3 / 10)};
}

std::vector<http::Route> web_routes(const Config& config) {
    const HoldTiming timing = hold_timing(config);
    http::Route settings;
    settings.method = "GET";
    settings.prefix = "/assets/settings.json";
    settings.access = http::Access::open;
    const auto longest_lock = std::chrono::duration_cast<std::chrono::seconds>(config.control.longest_lock).count();
    const std::string body = R"({"lease_ms":)" + std::to_string(timing.lease_ms) + R"(,"renew_ms":)" +
                             std::to_string(timing.renew_ms) + R"(,"longest_lock_s":)" + std::to_string(longest_lock) +
                             R"(,"bounds":)" + bounds() + "}";
    settings.handle = [body](const http::Request&) {
        http::Response response;
        response.body = body;
        return response;
    };

    http::Route page;
    page.method = "GET";
    page.prefix = "/";
    page.access = http::Access::open;
    page.handle = [](const http::Request& request) {
        const Asset* index = find("/index.html");
        return request.path == "/" && index ? serve(*index, request) : not_found();
    };

    http::Route files;
    files.method = "GET";
    files.prefix = "/assets/";
    files.access = http::Access::open;
    files.handle = [](const http::Request& request) {
        constexpr std::string_view prefix = "/assets";
        const std::string_view path = request.path;
        const Asset* asset = path.starts_with(prefix) ? find(path.substr(prefix.size())) : nullptr;
        return asset && asset->name != "/index.html" ? serve(*asset, request) : not_found();
    };
    return {page, files, settings};
}

}  // namespace ptzd::web
