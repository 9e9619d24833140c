// One HTTP GET of an encoder's still picture, with Boost.Beast. Pure of
// ptzd's state: an address in, a picture or the reason for none out.
//
// Every exchange with an encoder is asynchronous I/O on the executor it is
// given (the listener's I/O thread for the console's pictures): connecting,
// asking and reading each keep to a deadline that is an absolute time on
// the monotonic clock, and none adds a thread. A host name is resolved by
// Asio's resolver, on the thread Asio keeps for that; an address is used
// as it is (a lookup keeps to the system's own timeouts, not the deadline).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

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

using Executor = boost::asio::any_io_executor;

// The picture, or nothing and why ("encoder 192.0.2.10:80 answered 401
// Unauthorized"). Only a 200 answer whose Content-Type is image/jpeg or
// image/png and whose bytes begin as that type says is a picture; of an
// MJPEG stream (multipart/x-mixed-replace), its first part, sniffed.
// done is called once, on executor's thread, with the picture or with
// nothing and why ("stopped" once given up). Returns how to give it up:
// any thread, while executor's context lives.
using Fetched = std::function<void(std::optional<Picture>, std::string error)>;
std::function<void()> fetch_picture(const Executor& executor, const Source& source, const Limits& limits, Fetched done);
// The same, for a thread that may wait (a face's own): on an I/O context
// of the caller's, run until it is done.
std::optional<Picture> fetch_picture(const Source& source, const Limits& limits, std::string& error);

// An encoder's MJPEG stream read part by part, on an executor's thread.
class StreamReader {
public:
    using Part = std::function<void(Picture)>;
    using Ended = std::function<void(std::string why)>;
    StreamReader();
    ~StreamReader();  // stop()
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Connects (within limits.timeout), asks, and hands each part to part
    // as it arrives whole: an image of an allowed type that its first
    // bytes confirm, under limits.largest, after a boundary line and part
    // headers that say nothing else (a declared Content-Type or
    // Content-Length must be true). Then ended, once, with why it ended:
    // the stream's end, the first part that breaks a rule, limits.silence
    // without a part, a failure, or "stopped". Both on executor's thread;
    // no part once stop() has run there. Called once.
    void start(const Executor& executor, const Source& source, const Limits& limits, Part part, Ended ended);
    // Any thread, before or during the reading, while executor's context
    // lives; the reading ends on executor's thread.
    void stop();

private:
    struct Impl;
    std::mutex mutex_;
    std::function<void()> close_;  // the reading's, once started; protected by mutex_
    bool stopped_ = false;         // likewise
};

}  // namespace ptzd::snapshot
