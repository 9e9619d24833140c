/*
 * Gets a picture or an MJPEG stream from an encoder over HTTP, with one request to a connection.
 * parse_source checks and splits a URI; Exchange connects and writes the request; PictureFetch or
 * StreamReader::Impl then reads the answer through the Exchange's stream and buffer. The handler
 * of the step on its way holds these objects by shared_ptr, while closers hold a weak_ptr. Giving
 * up is posted to the executor: closed_ is set, the step fails, and the owner reports "stopped"
 * instead of the error. closed_ has no lock, so handlers and closes must run one at a time.
 */
#include "snapshot/fetch.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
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
#include "snapshot/parts.hpp"

namespace ptzd::snapshot {
namespace {

using text::lower;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;


// Three bytes become four digits of six bits each: "a:b" is 0x613A62, which splits into 24, 19, 41
// and 34 and gives "YTpi". Empty input gives an empty string.
std::string base64(std::string_view in) {
    static constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the casts a byte from 0x80 up would be negative where char is signed, and its
        // sign bits would overwrite the neighbouring bytes.
        const unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += digits[(n >> shift) & 63];
    }
    // One or two bytes are left; the missing ones count as zero bits and the output is padded to
    // four characters: "a" gives "YQ==", "ab" gives "YWI=".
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
    // This names limits.timeout, so StreamReader::Impl words a timeout between parts itself, with
    // limits.silence.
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
    // The lower-case copy is for searching only. The boundary is cut from the original at the same
    // position, because its case must match the delimiters in the body; lower() therefore has to
    // keep the length.
    const std::string type = lower(content_type);
    if (type.rfind("multipart/x-mixed-replace", 0) != 0) return std::nullopt;
    const auto at = type.find("boundary=");
    // An empty string means a stream that names no boundary, nullopt means no stream at all;
    // callers treat the two differently.
    if (at == std::string::npos) return std::string();
    // 9 is the length of "boundary=". From boundary="Frame"; x=1 this leaves "Frame"; x=1, the
    // next line cuts at the semicolon, and the quotes go last, giving Frame.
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
    // find() matches an empty string at position 0, so an empty boundary has to be turned away
    // first. Nothing also means "not yet": read_stream asks again with a longer body, and the
    // search starts over from the front.
    if (boundary.empty()) return std::nullopt;
    const auto first = body.find(boundary);
    if (first == std::string::npos) return std::nullopt;
    const auto line_end = body.find("\r\n", first);
    if (line_end == std::string::npos) return std::nullopt;
    // The search starts on the CRLF that ends the boundary line, not after it, so a part without
    // headers, whose blank line follows at once, is found too; its header text is then empty.
    const auto headers_end = body.find("\r\n\r\n", line_end);
    if (headers_end == std::string::npos) return std::nullopt;
    const std::size_t start = headers_end + 4;
    const std::string headers = lower(body.substr(line_end, headers_end - line_end));
    // A declared length completes the part as soon as its bytes are in, without waiting for a next
    // boundary that may only come with the next picture. 15 is the length of "content-length:".
    if (const auto length = headers.find("content-length:"); length != std::string::npos) {
        const std::size_t size = std::strtoul(headers.c_str() + length + 15, nullptr, 10);
        if (body.size() < start + size) return std::nullopt;
        return body.substr(start, size);
    }
    // Without a length the part ends before the next boundary, less the line break and dashes in
    // front of it. With boundary "frame" and a body going on "\xFF\xD9\r\n--frame", next lands on
    // the "f" and steps back four bytes, to just after 0xD9.
    auto next = body.find(boundary, start);
    if (next == std::string::npos) return std::nullopt;
    while (next > start && (body[next - 1] == '-' || body[next - 1] == '\r' || body[next - 1] == '\n')) --next;
    return body.substr(start, next - start);
}


// The request every fetch sends.
http::request<http::empty_body> request_for(const Source& source, const char* accept) {
    http::request<http::empty_body> request{http::verb::get, source.target, 11};
    // shown() puts an IPv6 host in brackets, which the Host header needs to tell address from
    // port.
    request.set(http::field::host, source.shown());
    request.set(http::field::user_agent, "ptzd");
    request.set(http::field::accept, accept);
    request.set(http::field::connection, "close");
    // One of the two is enough: a user without a password is sent as "user:".
    if (!source.user.empty() || !source.password.empty()) {
        request.set(http::field::authorization, "Basic " + base64(source.user + ":" + source.password));
    }
    return request;
}

// One request on a connection of its own to an encoder, on the
// executor's thread: connected (an address at once, a name through the
// resolver) and the request written, then the answer read by its owner.
// Every step is asynchronous and keeps to one deadline (an absolute time,
// moved on by the owner as a stream's parts come); close() ends whatever
// step is on its way. Held by its owner and the step's handler.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(const Executor& executor, const Source& source, const char* accept)
        : stream(executor), resolver(executor), source(source), request(request_for(source, accept)) {}

    // sent is called once with the outcome of connecting and writing.
    void open(std::chrono::steady_clock::time_point deadline, std::function<void(beast::error_code)> sent) {
        sent_ = std::move(sent);
        stream.expires_at(deadline);
        beast::error_code ec;
        // The error code decides the path: text that is no numeric address sets ec instead of
        // throwing, and goes to the resolver.
        const auto address = asio::ip::make_address(source.host, ec);
        if (!ec) {
            // stoi throws on text that is no number, and the cast would cut a larger value to 16
            // bits. parse_source lets only 1 to 65535 through; a Source filled in another way must
            // keep to that.
            const tcp::endpoint to(address, static_cast<unsigned short>(std::stoi(source.port)));
            stream.async_connect(to, [self = shared_from_this()](beast::error_code c) { self->connected(c); });
            return;
        }
        resolver.async_resolve(source.host, source.port,
                               [self = shared_from_this()](beast::error_code r, const tcp::resolver::results_type& found) {
                                   // A lookup that had already succeeded when close() ran still
                                   // arrives here without an error, so closed_ is checked before a
                                   // new connection is begun.
                                   if (r || self->closed_) return self->connected(r ? r : asio::error::operation_aborted);
                                   self->stream.async_connect(found, [self](beast::error_code c, const tcp::endpoint&) {
                                       self->connected(c);
                                   });
                               });
    }

    // Ends the step on its way (its handler sees operation_aborted) and
    // any to come. The executor's thread.
    void close() {
        // The flag stays set for good. Cancelling cannot take back a handler already queued with
        // success, so the connect and write handlers check closed_ and turn such a success into
        // operation_aborted.
        closed_ = true;
        resolver.cancel();
        beast::error_code ignored;
        // The error is ignored because the socket may not be connected, or may be closed already:
        // owners call close() again when they finish after being given up.
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }
    bool closed() const { return closed_; }

    beast::tcp_stream stream;
    tcp::resolver resolver;
    const Source source;
    // Reading the head may also take in the first bytes of the body. They stay here, so every
    // later read of the same answer must be given this buffer.
    beast::flat_buffer buffer;

private:
    void connected(beast::error_code ec) {
        if (!ec && closed_) ec = asio::error::operation_aborted;
        if (ec) return sent(ec);
        // The request is a member because async_write refers to it until its handler runs.
        http::async_write(stream, request, [self = shared_from_this()](beast::error_code e, std::size_t) {
            if (!e && self->closed_) e = asio::error::operation_aborted;
            self->sent(e);
        });
    }

    // Once: what it holds (its owner, which holds this) goes with the call.
    void sent(beast::error_code ec) {
        // sent_ holds the owner and the owner holds this Exchange, a cycle that would never be
        // freed if sent_ kept its target. A moved-from std::function is in an unspecified state,
        // hence the explicit nullptr.
        const auto then = std::move(sent_);
        sent_ = nullptr;
        then(ec);
    }

    http::request<http::empty_body> request;
    std::function<void(beast::error_code)> sent_;
    bool closed_ = false;
};

// How a fetch or a reader is given up from any thread: the close is done
// on its executor's thread, if it still runs.
std::function<void()> closer_of(const std::shared_ptr<Exchange>& exchange) {
    // The weak_ptr keeps a closer from prolonging the exchange, and the copied executor lets it be
    // called after the exchange is gone, when it does nothing.
    return [weak = std::weak_ptr<Exchange>(exchange), executor = exchange->stream.get_executor()] {
        asio::post(executor, [weak] {
            if (auto exchange = weak.lock()) exchange->close();
        });
    };
}

}  // namespace

// A colon in the host marks an IPv6 address: "2001:db8::1" with port "80" becomes
// "[2001:db8::1]:80".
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
    // The authority ends at the first of these characters, so an '@' or ':' in the path or query
    // is not taken for credentials or a port.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    std::string_view target = rest.substr(end);
    // A fragment is not part of an HTTP request target, so it is dropped.
    target = target.substr(0, std::min(target.find('#'), target.size()));

    Source source;
    // The last '@' separates the host, so a password may hold a raw one: "u:p@ss@cam" has the
    // userinfo "u:p@ss".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // The first colon separates user and password; later ones belong to the password. Both are
        // split before decoding, so an escaped colon (%3A) in the user does not split it.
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
        // An IPv6 address without brackets fails by its port: "2001:db8::1" gives host "2001" and
        // port "db8::1", which is no number.
        const auto colon = authority.find(':');
        source.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (source.host.empty()) {
        error = "snapshot_uri: no host";
        return std::nullopt;
    }
    if (port.empty()) port = "80";
    // The length and digit checks come first, so stoi sees at most 99999 and can neither throw nor
    // overflow.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
        error = "snapshot_uri: the port must be a number from 1 to 65535";
        return std::nullopt;
    }
    source.port = std::string(port);
    // A request target must begin with a slash: an empty one becomes "/", and "?ch=1" becomes
    // "/?ch=1".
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
    // The value is cut to 64 characters, which bounds what the error below can repeat, and then at
    // the semicolon: "image/jpeg; q=1" counts as "image/jpeg".
    const std::string declared = lower(std::string(response[http::field::content_type]).substr(0, 64));
    const std::string type = declared.substr(0, std::min(declared.find(';'), declared.size()));
    if (streamed) {
        // For a stream the type comes from the part's first bytes alone; the part's own
        // Content-Type is not consulted here.
        if (const ImageType* image = sniffed(*streamed)) return Picture{std::string(image->name), std::move(*streamed), true};
        error = "encoder " + source.shown() + "'s stream holds no image/jpeg or image/png";
        return std::nullopt;
    }
    for (const ImageType& image : image_types) {
        if (type != image.name) continue;
        // sniffed returns a pointer into image_types, so comparing addresses tells whether the
        // bytes are of the declared type. A PNG declared as image/jpeg fails, as does an empty
        // body.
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


namespace {

// One picture asked of an encoder: see fetch_picture. Held by the step
// on its way.
class PictureFetch : public std::enable_shared_from_this<PictureFetch> {
public:
    PictureFetch(std::shared_ptr<Exchange> exchange, const Limits& limits, Fetched done)
        : exchange_(std::move(exchange)), limits_(limits), done_(std::move(done)) {
        // For a stream this limit covers all of the body read so far, boundary lines and part
        // headers included, as the parser gathers everything in one string until the first part is
        // whole.
        parser_.body_limit(limits.largest);
        parser_.header_limit(16 * 1024);
    }

    // One deadline for connecting, sending and receiving all told.
    void start() {
        exchange_->open(std::chrono::steady_clock::now() + limits_.timeout, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->finish(ec);
            self->read_head();
        });
    }

private:
    void read_head() {
        http::async_read_header(exchange_->stream, exchange_->buffer, parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->finish(ec);
                                    self->read_body();
                                });
    }

    // An MJPEG stream never ends: its first picture is the one.
    void read_body() {
        boundary_ = stream_boundary(std::string(parser_.get()[http::field::content_type]));
        // With another status the answer is read as an ordinary one, so that picture_in can report
        // the status.
        if (boundary_ && parser_.get().result() == http::status::ok) return read_stream();
        http::async_read(exchange_->stream, exchange_->buffer, parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->finish(ec); });
    }

    void read_stream() {
        // Each call brings in some more of the body and leaves what came before in place, which is
        // why first_part is given the whole body every time.
        http::async_read_some(exchange_->stream, exchange_->buffer, parser_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->finish(ec);
                                  self->streamed_ = first_part(self->parser_.get().body(), *self->boundary_);
                                  if (self->streamed_) return self->finish({});
                                  // The body is over without a whole first part; with an empty
                                  // boundary this is one way the fetch ends, the limits being the
                                  // others.
                                  if (self->parser_.is_done()) return self->finish(http::error::partial_message);
                                  self->read_stream();
                              });
    }

    void finish(beast::error_code ec) {
        // Read before close(), which sets the same flag; afterwards every fetch would look
        // stopped. A fetch given up just as its picture arrived also reports "stopped".
        const bool stopped = exchange_->closed();
        exchange_->close();
        std::optional<Picture> picture;
        std::string error;
        if (stopped) error = "stopped";
        else if (ec) error = failure(exchange_->source, ec, limits_);
        else picture = picture_in(exchange_->source, parser_.get(), streamed_, error);
        // Moved out so that the callback, and what it captured, is released once it has been
        // called.
        const Fetched done = std::move(done_);
        done(std::move(picture), std::move(error));
    }

    const std::shared_ptr<Exchange> exchange_;
    const Limits limits_;
    Fetched done_;
    http::response_parser<http::string_body> parser_;
    std::optional<std::string> boundary_;
    std::optional<std::string> streamed_;  // the stream's first part
};

}  // namespace

// The PictureFetch is not kept here: the handler of its pending step holds it until finish() has
// run.
std::function<void()> fetch_picture(const Executor& executor, const Source& source, const Limits& limits, Fetched done) {
    auto exchange = std::make_shared<Exchange>(executor, source, "image/jpeg, image/png");
    std::make_shared<PictureFetch>(exchange, limits, std::move(done))->start();
    return closer_of(exchange);
}

// On success error is set to an empty string, so text left from an earlier call does not survive.
std::optional<Picture> fetch_picture(const Source& source, const Limits& limits, std::string& error) {
    asio::io_context io;
    std::optional<Picture> out;
    fetch_picture(io.get_executor(), source, limits, [&](std::optional<Picture> picture, std::string why) {
        out = std::move(picture);
        error = std::move(why);
    });
    // Returns when no work is left, which is after done has run; the lambda can therefore capture
    // these locals by reference.
    io.run();
    return out;
}

// The reader's steps, on its executor's thread; held by the step on its way.
struct StreamReader::Impl : std::enable_shared_from_this<StreamReader::Impl> {
    // encoder is built from this->exchange because the parameter of the same name has been moved
    // from by then. Members are initialised in the order they are declared, so exchange must stay
    // declared ahead of encoder.
    Impl(std::shared_ptr<Exchange> exchange, const Limits& limits, Part part, Ended ended)
        : exchange(std::move(exchange)), limits(limits), part(std::move(part)), ended(std::move(ended)),
          encoder("encoder " + this->exchange->source.shown()) {
        parser.header_limit(16 * 1024);
        // A stream has no overall size, so the parser's limit is lifted; Parts holds each part to
        // limits.largest instead.
        parser.body_limit(boost::none);
    }

    void start() {
        exchange->open(std::chrono::steady_clock::now() + limits.timeout, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->end(self->failure_of(ec));
            http::async_read_header(self->exchange->stream, self->exchange->buffer, self->parser,
                                    [self](beast::error_code e, std::size_t) { self->headed(e); });
        });
    }

    // The answer's head: a stream of parts, or why not.
    void headed(beast::error_code ec) {
        if (ec) return end(failure_of(ec));
        const auto& response = parser.get();
        if (response.result() != http::status::ok)
            return end(encoder + " answered " + std::to_string(response.result_int()) + " " + std::string(response.reason()));
        const auto boundary = stream_boundary(std::string(response[http::field::content_type]));
        // Unlike the one-picture fetch, an empty boundary is refused at once, since Parts would
        // have no usable delimiter.
        if (!boundary || boundary->empty()) return end(encoder + " sent no multipart/x-mixed-replace stream with a boundary");
        parts.emplace(*boundary, limits.largest);
        // From here the silence deadline replaces the one that covered connecting, sending and the
        // head.
        exchange->stream.expires_at(std::chrono::steady_clock::now() + limits.silence);
        read();
    }

    void read() {
        // The parser moves data forward and shrinks size as it fills the chunk, so both are set
        // anew before each read. chunk is a member because it must outlive the read.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        http::async_read_some(exchange->stream, exchange->buffer, parser,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) { self->took(ec); });
    }

    // A piece of the body: the parts it completes handed on, each
    // within limits.silence of the one before.
    void took(beast::error_code ec) {
        // With buffer_body this only says that the chunk is full; its bytes are good, and the next
        // read offers the space again.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            // A timeout here is always the silence deadline, which failure() would report with the
            // wrong number.
            return end(ec == beast::error::timeout
                           ? encoder + " sent no part within " + std::to_string(limits.silence.count()) + " ms"
                           : failure_of(ec));
        }
        // size now holds the space left over: 15384 of 16384 means that 1000 bytes came.
        const std::size_t got = chunk.size() - parser.get().body().size;
        std::vector<Picture> pictures;
        std::string error;
        if (!parts->feed(std::string_view(chunk.data(), got), pictures, error)) return end(encoder + "'s stream: " + error);
        // Only a completed part moves the deadline on. Bytes that trickle in without finishing one
        // do not, so a stalled part still times out.
        if (!pictures.empty()) exchange->stream.expires_at(std::chrono::steady_clock::now() + limits.silence);
        for (Picture& picture : pictures) {
            // A close that ran before this handler leaves the read successful, so the flag is
            // checked before each part. The read() below then fails on the closed stream and leads
            // to end().
            if (exchange->closed()) break;
            part(std::move(picture));
        }
        // Either the closing delimiter came or the HTTP body itself is over; what is left of an
        // unfinished part is dropped.
        if (parts->finished() || parser.is_done()) return end(encoder + "'s stream ended");
        read();
    }

    std::string failure_of(beast::error_code ec) const { return failure(exchange->source, ec, limits); }

    // As in PictureFetch, the flag is read before close() sets it. ended is moved out so that it
    // is called once, and part is cleared so that whatever both captured is released.
    void end(const std::string& why) {
        const bool stopped = exchange->closed();
        exchange->close();
        const Ended done = std::move(ended);
        part = nullptr;
        if (done) done(stopped ? "stopped" : why);
    }

    const std::shared_ptr<Exchange> exchange;
    const Limits limits;
    Part part;
    Ended ended;
    const std::string encoder;
    http::response_parser<http::buffer_body> parser;
    // Empty until headed() has learned the boundary; took() relies on it being set.
    std::optional<Parts> parts;
    std::array<char, std::size_t{16} * 1024> chunk{};
};

StreamReader::StreamReader() = default;
// Does not wait for the reading to end: ended, and a part already on its way, may still be called
// on the executor's thread afterwards, so the callbacks must not depend on this object being
// alive. Impl holds no reference to it.
StreamReader::~StreamReader() { stop(); }

void StreamReader::start(const Executor& executor, const Source& source, const Limits& limits, Part part, Ended ended) {
    auto exchange = std::make_shared<Exchange>(executor, source, "multipart/x-mixed-replace, image/jpeg, image/png");
    std::make_shared<Impl>(exchange, limits, std::move(part), std::move(ended))->start();
    std::lock_guard lock(mutex_);
    close_ = closer_of(exchange);
    // stop() may have come before close_ was set and found nothing to call, so the close it asked
    // for is made up here.
    if (stopped_) close_();
}

void StreamReader::stop() {
    // The closer only posts to the executor and runs no callback, so calling it under the lock
    // cannot deadlock, even when stop() is called from within part or ended.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (close_) close_();
    close_ = nullptr;
}

}  // namespace ptzd::snapshot
