#include "snapshot/fetch.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace ptzd::snapshot {
namespace {

using text::lower;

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

// The delimiter lines a boundary may stand for: "--frame" for "frame";
// for a boundary that holds the "--" already, the boundary itself too.
std::vector<std::string> delimiters_of(const std::string& boundary) {
    std::vector<std::string> out{"--" + boundary};
    if (boundary.rfind("--", 0) == 0) out.push_back(boundary);
    return out;
}

// An MJPEG stream's body taken apart as it arrives: a delimiter line, the
// part's headers, its bytes (as long as its Content-Length says, or up to
// the next delimiter), and so on. Every part is checked before it is
// handed on; the first one that breaks a rule ends the stream.
class Parts {
public:
    Parts(const std::string& boundary, std::size_t largest) : delimiters_(delimiters_of(boundary)), largest_(largest) {}

    // More of the body. False with the reason once the stream breaks a
    // rule; finished() once its closing delimiter came.
    bool feed(std::string_view bytes, std::vector<Picture>& out, std::string& error) {
        pending_.append(bytes);
        for (;;) {
            if (finished_) return true;
            const Step step = at_ == At::delimiter ? delimiter(error)
                            : at_ == At::headers   ? headers(error)
                                                   : body(out, error);
            if (step == Step::broken) return false;
            if (step == Step::more) return true;
        }
    }
    bool finished() const { return finished_; }

private:
    enum class At { delimiter, headers, body };
    enum class Step { done, more, broken };
    static constexpr std::size_t most_header_bytes = std::size_t{16} * 1024;

    Step delimiter(std::string& error) {
        for (;;) {
            const auto end = pending_.find("\r\n");
            if (end == std::string::npos) {
                if (pending_.size() <= most_header_bytes) return Step::more;
                error = "no boundary line where one belongs";
                return Step::broken;
            }
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
            if (line.empty()) continue;  // the CRLF after a part's bytes
            for (const std::string& d : delimiters_) {
                if (line == d + "--") {
                    finished_ = true;
                    return Step::done;
                }
                if (line == d) {
                    at_ = At::headers;
                    return Step::done;
                }
            }
            // Before the first part a preamble may stand; after it, no.
            if (seen_part_) {
                error = "a part ended without its boundary";
                return Step::broken;
            }
        }
    }

    Step headers(std::string& error) {
        const auto end = pending_.find("\r\n\r\n");
        // A part without headers: the blank line at once.
        const bool none = pending_.rfind("\r\n", 0) == 0;
        if (end == std::string::npos && !none) {
            if (pending_.size() <= most_header_bytes) return Step::more;
            error = "part headers larger than " + std::to_string(most_header_bytes / 1024) + " KiB";
            return Step::broken;
        }
        const std::string text = none ? std::string() : lower(pending_.substr(0, end));
        pending_.erase(0, none ? 2 : end + 4);
        type_.clear();
        length_.reset();
        std::size_t start = 0;
        while (start < text.size()) {
            const auto stop = std::min(text.find("\r\n", start), text.size());
            const std::string line = text.substr(start, stop - start);
            start = stop + 2;
            const auto colon = line.find(':');
            if (colon == std::string::npos) {
                error = "a part header without a colon";
                return Step::broken;
            }
            const std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            if (name == "content-type") {
                type_ = value.substr(0, std::min(value.find(';'), value.size()));
                type_.erase(type_.find_last_not_of(" \t") + 1);
            } else if (name == "content-length") {
                if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) {
                    error = "a part's Content-Length is no number";
                    return Step::broken;
                }
                length_ = std::stoull(value);
            }
        }
        if (!type_.empty() && std::none_of(image_types.begin(), image_types.end(),
                                           [&](const ImageType& t) { return t.name == type_; })) {
            error = "a part of type " + type_.substr(0, 64) + ", not image/jpeg or image/png";
            return Step::broken;
        }
        if (length_ && *length_ > largest_) {
            error = too_large();
            return Step::broken;
        }
        at_ = At::body;
        searched_ = 0;
        return Step::done;
    }

    Step body(std::vector<Picture>& out, std::string& error) {
        std::size_t size = 0;
        std::size_t skip = 0;
        if (length_) {
            if (pending_.size() < *length_) return Step::more;
            size = skip = *length_;
        } else {
            // Each byte is looked at about once: the search goes on where
            // the last one left off, less what a delimiter cut in two needs.
            std::size_t found = std::string::npos;
            for (const std::string& d : delimiters_) found = std::min(found, pending_.find("\r\n" + d, searched_));
            if (found == std::string::npos) {
                const std::size_t margin = 2 + delimiters_.front().size();
                searched_ = pending_.size() > margin ? pending_.size() - margin : 0;
                if (pending_.size() <= largest_ + 2 + delimiters_.front().size()) return Step::more;
                error = too_large();
                return Step::broken;
            }
            if (found > largest_) {
                error = too_large();
                return Step::broken;
            }
            size = found;
            skip = found + 2;
        }
        const std::string_view bytes(pending_.data(), size);
        const ImageType* image = sniffed(bytes);
        if (image == nullptr || (!type_.empty() && image->name != type_)) {
            error = "a part that is no " + (type_.empty() ? std::string("image/jpeg or image/png") : type_);
            return Step::broken;
        }
        out.push_back(Picture{std::string(image->name), std::string(bytes), true});
        pending_.erase(0, skip);
        seen_part_ = true;
        at_ = At::delimiter;
        return Step::done;
    }

    std::string too_large() const { return "a part larger than " + std::to_string(largest_ / 1024) + " KiB"; }

    const std::vector<std::string> delimiters_;
    const std::size_t largest_;
    std::string pending_;  // received, not yet taken apart
    At at_ = At::delimiter;
    std::string type_;     // the part's declared type, lower case; empty: none declared
    std::optional<std::size_t> length_;
    std::size_t searched_ = 0;  // where the part's bytes hold no delimiter
    bool seen_part_ = false;
    bool finished_ = false;
};

// The request every fetch sends.
http::request<http::empty_body> request_for(const Source& source, const char* accept) {
    http::request<http::empty_body> request{http::verb::get, source.target, 11};
    request.set(http::field::host, source.shown());
    request.set(http::field::user_agent, "ptzd");
    request.set(http::field::accept, accept);
    request.set(http::field::connection, "close");
    if (!source.user.empty() || !source.password.empty()) {
        request.set(http::field::authorization, "Basic " + base64(source.user + ":" + source.password));
    }
    return request;
}

// Connects stream to source (an address at once, a name through the
// resolver), then calls connected, or failed with the reason.
void connect(beast::tcp_stream& stream, tcp::resolver& resolver, const Source& source,
             std::function<void()> connected, std::function<void(beast::error_code)> failed) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(source.host, ec);
    auto done = [connected = std::move(connected), failed](beast::error_code c) {
        if (c) failed(c);
        else connected();
    };
    if (!ec) {
        stream.async_connect(tcp::endpoint(address, static_cast<unsigned short>(std::stoi(source.port))), std::move(done));
        return;
    }
    resolver.async_resolve(source.host, source.port,
                           [&stream, done = std::move(done), failed = std::move(failed)](
                               beast::error_code r, const tcp::resolver::results_type& found) {
                               if (r) return failed(r);
                               stream.async_connect(found, [done](beast::error_code c, const tcp::endpoint&) { done(c); });
                           });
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
        auto user = text::percent_decoded_strictly(userinfo.substr(0, colon));
        auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                        : text::percent_decoded_strictly(userinfo.substr(colon + 1));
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

namespace {

// The picture in the encoder's answer: a whole one of its declared type,
// or the first part of its stream. Nothing, with why, for anything else.
std::optional<Picture> picture_in(const Source& source, const http::response<http::string_body>& response,
                                  std::optional<std::string>& streamed, std::string& error) {
    if (response.result() != http::status::ok) {
        error = "encoder " + source.shown() + " answered " + std::to_string(response.result_int()) + " " +
                std::string(response.reason());
        return std::nullopt;
    }
    const std::string declared = lower(std::string(response[http::field::content_type]).substr(0, 64));
    const std::string type = declared.substr(0, std::min(declared.find(';'), declared.size()));
    if (streamed) {
        if (const ImageType* image = sniffed(*streamed)) return Picture{std::string(image->name), std::move(*streamed), true};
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

}  // namespace

std::optional<Picture> fetch_picture(const Source& source, const Limits& limits, std::string& error) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    const auto request = request_for(source, "image/jpeg, image/png");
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
    // The request is a few hundred bytes: a fresh connection's send buffer
    // takes it at once.
    auto send = [&] {
        http::write(stream.socket(), request, result);
        if (!result) read();
    };
    // One deadline for connecting, sending and receiving all told.
    stream.expires_after(limits.timeout);
    tcp::resolver resolver(io);
    connect(stream, resolver, source, send, [&](beast::error_code c) { result = c; });
    io.run();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

    if (!answered) {
        error = failure(source, result, limits);
        return std::nullopt;
    }
    return picture_in(source, parser.get(), streamed, error);
}

struct StreamReader::Impl {
    std::mutex mutex;
    asio::io_context* io = nullptr;  // while run() runs; protected by mutex
    bool stopped = false;            // likewise
};

StreamReader::StreamReader() : impl_(std::make_unique<Impl>()) {}
StreamReader::~StreamReader() = default;

void StreamReader::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    if (impl_->io) impl_->io->stop();
}

std::string StreamReader::run(const Source& source, const Limits& limits, const std::function<void(Picture)>& part) {
    asio::io_context io;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return "stopped";
        impl_->io = &io;
    }
    beast::tcp_stream stream(io);
    tcp::resolver resolver(io);
    const auto request = request_for(source, "multipart/x-mixed-replace, image/jpeg, image/png");
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(boost::none);
    std::optional<Parts> parts;
    std::array<char, std::size_t{16} * 1024> chunk{};
    std::string why;
    const std::string encoder = "encoder " + source.shown();

    std::function<void()> read_body = [&] {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        http::async_read_some(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                why = ec == beast::error::timeout ? encoder + " sent no part within " +
                                                        std::to_string(limits.silence.count()) + " ms"
                                                  : failure(source, ec, limits);
                return;
            }
            const std::size_t got = chunk.size() - parser.get().body().size;
            std::vector<Picture> pictures;
            std::string error;
            if (!parts->feed(std::string_view(chunk.data(), got), pictures, error)) {
                why = encoder + "'s stream: " + error;
                return;
            }
            if (!pictures.empty()) stream.expires_after(limits.silence);
            for (Picture& picture : pictures) part(std::move(picture));
            if (parts->finished() || parser.is_done()) {
                why = encoder + "'s stream ended";
                return;
            }
            read_body();
        });
    };
    auto read = [&] {
        http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                why = failure(source, ec, limits);
                return;
            }
            const auto& response = parser.get();
            if (response.result() != http::status::ok) {
                why = encoder + " answered " + std::to_string(response.result_int()) + " " + std::string(response.reason());
                return;
            }
            const auto boundary = stream_boundary(std::string(response[http::field::content_type]));
            if (!boundary || boundary->empty()) {
                why = encoder + " sent no multipart/x-mixed-replace stream with a boundary";
                return;
            }
            parts.emplace(*boundary, limits.largest);
            stream.expires_after(limits.silence);
            read_body();
        });
    };
    // The request is a few hundred bytes: a fresh connection's send buffer
    // takes it at once.
    auto send = [&] {
        beast::error_code ec;
        http::write(stream.socket(), request, ec);
        if (ec) why = failure(source, ec, limits);
        else read();
    };
    stream.expires_after(limits.timeout);
    connect(stream, resolver, source, send, [&](beast::error_code c) { why = failure(source, c, limits); });
    io.run();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->io = nullptr;
        if (impl_->stopped) why = "stopped";
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return why;
}

}  // namespace ptzd::snapshot
