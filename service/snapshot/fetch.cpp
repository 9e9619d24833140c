#include "snapshot/fetch.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string_view>

namespace ptzd::snapshot {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The picture types a console may show, with the bytes each one starts with.
struct ImageType {
    std::string_view name;
    std::string_view magic;
};
constexpr std::array<ImageType, 2> image_types{{
    {"image/jpeg", std::string_view("\xFF\xD8\xFF", 3)},
    {"image/png", std::string_view("\x89PNG\r\n\x1A\n", 8)},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded; nothing for a broken escape.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string base64(std::string_view in) {
    static constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += digits[(n >> shift) & 63];
    }
    if (i < in.size()) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// What the encoder's failure says to an operator, without the address's
// credentials.
std::string failure(const Source& source, const beast::error_code& ec, const Limits& limits) {
    const std::string encoder = "encoder " + source.shown();
    if (ec == beast::error::timeout) {
        return encoder + " did not answer within " + std::to_string(limits.timeout.count()) + " ms";
    }
    if (ec == http::error::body_limit) {
        return encoder + "'s picture is larger than " + std::to_string(limits.largest / 1024) + " KiB";
    }
    if (ec == http::error::partial_message) return encoder + "'s stream ended before its first picture";
    return encoder + ": " + ec.message();
}

// The boundary named by a multipart/x-mixed-replace Content-Type (an MJPEG
// stream), or nothing for any other type.
std::optional<std::string> stream_boundary(const std::string& content_type) {
    const std::string type = lower(content_type);
    if (type.rfind("multipart/x-mixed-replace", 0) != 0) return std::nullopt;
    const auto at = type.find("boundary=");
    if (at == std::string::npos) return std::string();
    std::string boundary = content_type.substr(at + 9);
    boundary.resize(std::min(boundary.find(';'), boundary.size()));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    return boundary;
}

// The first part of a stream's body, once it has all arrived: after the
// first boundary line and the part's headers, up to the next boundary (or
// as long as the part's Content-Length says). Some encoders put "--" into
// the boundary itself; looking for the boundary alone finds it either way.
std::optional<std::string> first_part(const std::string& body, const std::string& boundary) {
    if (boundary.empty()) return std::nullopt;
    const auto first = body.find(boundary);
    if (first == std::string::npos) return std::nullopt;
    const auto line_end = body.find("\r\n", first);
    if (line_end == std::string::npos) return std::nullopt;
    const auto headers_end = body.find("\r\n\r\n", line_end);
    if (headers_end == std::string::npos) return std::nullopt;
    const std::size_t start = headers_end + 4;
    const std::string headers = lower(body.substr(line_end, headers_end - line_end));
    if (const auto length = headers.find("content-length:"); length != std::string::npos) {
        const std::size_t size = std::strtoul(headers.c_str() + length + 15, nullptr, 10);
        if (body.size() < start + size) return std::nullopt;
        return body.substr(start, size);
    }
    auto next = body.find(boundary, start);
    if (next == std::string::npos) return std::nullopt;
    while (next > start && (body[next - 1] == '-' || body[next - 1] == '\r' || body[next - 1] == '\n')) --next;
    return body.substr(start, next - start);
}

// The picture type whose first bytes these are.
const ImageType* sniffed(std::string_view bytes) {
    for (const ImageType& image : image_types) {
        if (bytes.substr(0, image.magic.size()) == image.magic) return &image;
    }
    return nullptr;
}

}  // namespace

std::string Source::shown() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::optional<Source> parse_source(const std::string& uri, std::string& error) {
    constexpr std::string_view scheme = "http://";
    if (lower(uri.substr(0, scheme.size())) != scheme) {
        error = "snapshot_uri: ptzd fetches http:// addresses only";
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(uri).substr(scheme.size());
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    std::string_view target = rest.substr(end);
    target = target.substr(0, std::min(target.find('#'), target.size()));

    Source source;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        auto user = percent_decoded(userinfo.substr(0, colon));
        auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                        : percent_decoded(userinfo.substr(colon + 1));
        if (!user || !password) {
            error = "snapshot_uri: the user or password holds a broken %-escape";
            return std::nullopt;
        }
        source.user = *user;
        source.password = *password;
        authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "snapshot_uri: an IPv6 address without its ']'";
            return std::nullopt;
        }
        source.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            error = "snapshot_uri: text after the IPv6 address";
            return std::nullopt;
        }
        if (!after.empty()) port = after.substr(1);
    } else {
        const auto colon = authority.find(':');
        source.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (source.host.empty()) {
        error = "snapshot_uri: no host";
        return std::nullopt;
    }
    if (port.empty()) port = "80";
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
        error = "snapshot_uri: the port must be a number from 1 to 65535";
        return std::nullopt;
    }
    source.port = std::string(port);
    source.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
    return source;
}

std::optional<Picture> fetch_picture(const Source& source, const Limits& limits, std::string& error) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::empty_body> request{http::verb::get, source.target, 11};
    request.set(http::field::host, source.shown());
    request.set(http::field::user_agent, "ptzd");
    request.set(http::field::accept, "image/jpeg, image/png");
    request.set(http::field::connection, "close");
    if (!source.user.empty() || !source.password.empty()) {
        request.set(http::field::authorization, "Basic " + base64(source.user + ":" + source.password));
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(limits.largest);
    parser.header_limit(16 * 1024);

    beast::error_code result;
    bool answered = false;
    // An MJPEG stream never ends: its first picture is the one.
    std::optional<std::string> boundary;
    std::optional<std::string> streamed;
    std::function<void()> read_stream = [&] {
        http::async_read_some(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                result = ec;
                return;
            }
            streamed = first_part(parser.get().body(), *boundary);
            if (streamed) answered = true;
            else if (parser.is_done()) result = http::error::partial_message;
            else read_stream();
        });
    };
    auto read = [&] {
        http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                result = ec;
                return;
            }
            boundary = stream_boundary(std::string(parser.get()[http::field::content_type]));
            if (boundary && parser.get().result() == http::status::ok) {
                read_stream();
                return;
            }
            http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
                result = e;
                answered = !e;
            });
        });
    };
    auto send = [&] {
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            if (ec) result = ec;
            else read();
        });
    };
    // One deadline for connecting, sending and receiving all told.
    stream.expires_after(limits.timeout);
    beast::error_code ec;
    const auto address = asio::ip::make_address(source.host, ec);
    tcp::resolver resolver(io);
    if (!ec) {
        stream.async_connect(tcp::endpoint(address, static_cast<unsigned short>(std::stoi(source.port))),
                             [&](beast::error_code c) {
                                 if (c) result = c;
                                 else send();
                             });
    } else {
        resolver.async_resolve(source.host, source.port, [&](beast::error_code r, const tcp::resolver::results_type& found) {
            if (r) {
                result = r;
                return;
            }
            stream.async_connect(found, [&](beast::error_code c, const tcp::endpoint&) {
                if (c) result = c;
                else send();
            });
        });
    }
    io.run();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

    if (!answered) {
        error = failure(source, result, limits);
        return std::nullopt;
    }
    const auto& response = parser.get();
    if (response.result() != http::status::ok) {
        error = "encoder " + source.shown() + " answered " + std::to_string(response.result_int()) + " " +
                std::string(response.reason());
        return std::nullopt;
    }
    const std::string declared = lower(std::string(response[http::field::content_type]).substr(0, 64));
    const std::string type = declared.substr(0, std::min(declared.find(';'), declared.size()));
    if (streamed) {
        if (const ImageType* image = sniffed(*streamed)) return Picture{std::string(image->name), std::move(*streamed)};
        error = "encoder " + source.shown() + "'s stream holds no image/jpeg or image/png";
        return std::nullopt;
    }
    for (const ImageType& image : image_types) {
        if (type != image.name) continue;
        if (sniffed(response.body()) != &image) {
            error = "encoder " + source.shown() + " sent " + type + " that is not one";
            return std::nullopt;
        }
        return Picture{std::string(image.name), response.body()};
    }
    error = "encoder " + source.shown() + " sent " + (type.empty() ? std::string("no Content-Type") : type) +
            ", not image/jpeg or image/png";
    return std::nullopt;
}

}  // namespace ptzd::snapshot
