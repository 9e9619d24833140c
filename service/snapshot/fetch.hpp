// One HTTP GET of an encoder's still picture, with Boost.Beast. Pure of
// ptzd's state: an address in, a picture or the reason for none out.
//
// Thread safety: any thread may call fetch_picture; each call has its own
// I/O context and blocks only its caller, for at most the timeout (a host
// name is resolved by the system, under its own timeouts).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ptzd::snapshot {

// Where a picture comes from: http://[user[:password]@]host[:port]/path.
struct Source {
    std::string host;    // "192.0.2.10", "[2001:db8::1]" without brackets: "2001:db8::1"
    std::string port;    // "80" when the URI names none
    std::string target;  // "/snapshot.jpg?ch=1"
    std::string user;    // from the userinfo, or snapshot_user; secrets
    std::string password;
    std::string shown() const;  // "192.0.2.10:80": for messages, never the credentials
};

// The URI read into a source; nothing, with the reason, for another scheme
// or a malformed one. The reason never quotes the userinfo.
std::optional<Source> parse_source(const std::string& uri, std::string& error);

struct Picture {
    std::string type;  // "image/jpeg" or "image/png"
    std::string body;
    bool streamed = false;  // the first part of an MJPEG stream
};

struct Limits {
    std::chrono::milliseconds timeout{2000};  // connect, send and receive, all told
    std::size_t largest = std::size_t{2} * 1024 * 1024;  // of a picture, or of each part of a stream
    std::chrono::milliseconds silence{5000};  // a stream without a new part this long has failed
};

// The picture, or nothing and why ("encoder 192.0.2.10:80 answered 401
// Unauthorized"). Only a 200 answer whose Content-Type is image/jpeg or
// image/png and whose bytes begin as that type says is a picture; of an
// MJPEG stream (multipart/x-mixed-replace), its first part, sniffed.
std::optional<Picture> fetch_picture(const Source& source, const Limits& limits, std::string& error);

// An encoder's MJPEG stream read part by part. run() blocks its caller;
// stop() may be called from any other thread, before or during run().
class StreamReader {
public:
    StreamReader();
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Connects (within limits.timeout), asks, and hands each part to part
    // as it arrives whole: an image of an allowed type that its first
    // bytes confirm, under limits.largest, after a boundary line and part
    // headers that say nothing else (a declared Content-Type or
    // Content-Length must be true). Returns why it ended: the stream's
    // end, the first part that breaks a rule, limits.silence without a
    // part, a failure, or "stopped".
    std::string run(const Source& source, const Limits& limits, const std::function<void(Picture)>& part);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ptzd::snapshot
