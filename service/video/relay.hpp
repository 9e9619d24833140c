// Live video for the console: GET /api/cameras/{id}/video, a WebSocket of
// fragmented MP4 for the browser's Media Source Extensions.
//
// One upstream per camera, shared by its viewers: a video process
// (process.hpp) that reads the camera's stream_uri and copies its H.264
// into an init segment and one fragment per picture. It is started by
// the first viewer and ended linger after the last leaves; when it fails it
// is started again after a pause that grows from retry_first to
// retry_longest while anyone watches. The latest group of pictures (from
// its keyframe) is kept, so a new viewer starts there and sees a picture at
// once. A viewer whose messages wait behind most_behind_bytes skips
// pictures up to the next keyframe once it has caught up; nothing it is
// sent waits without bound.
//
// What a viewer is sent: text messages, {"video":"starting"},
// {"video":"playing","codec":"avc1.42E01E"} (the init segment follows, as a
// binary message, then the fragments), {"video":"lost","reason":...} and
// {"video":"unsupported","reason":...}; and {"video":"refused",...} before
// the socket is closed (no such camera, no stream_uri, too many viewers).
// Never the encoder's address.
//
// Threads: everything runs on the listener's I/O thread (attach): the
// video processes' pipes are read there with Asio, and the socket route's
// callbacks post their work there. No thread of its own, none per viewer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/config.hpp"
#include "http/server.hpp"

namespace ptzd::video {

// A console page that watches holds two of the listener's most_sockets
// WebSockets (its events and its video): 16 viewers leave room for others.
inline constexpr int most_viewers_per_camera = 16;
inline constexpr int most_viewers = 16;
inline constexpr int most_viewers_per_user = 4;
inline constexpr std::size_t most_behind_bytes = std::size_t{1} * 1024 * 1024;
inline constexpr std::size_t most_kept_bytes = std::size_t{8} * 1024 * 1024;  // of a group of pictures
inline constexpr std::chrono::milliseconds linger{5000};
inline constexpr std::chrono::milliseconds retry_first{200};
inline constexpr std::chrono::milliseconds retry_longest{1000};
inline constexpr std::chrono::milliseconds retry_unsupported{10000};

class Relay {
public:
    // program: the video process (video_program()); empty: ptzd has no
    // video, and viewers are told so.
    Relay(const Config& config, std::string program);
    ~Relay();  // every video process ends
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The socket route, /api/cameras/{id}/video, for the listener.
    http::SocketRoute route();
    // The listener's I/O thread, once it runs; before, no viewer comes.
    void attach(boost::asio::any_io_executor executor);
    // Ends every video process and takes no viewer from now on. Call
    // before the listener goes (the destructor calls it too, and then does
    // nothing more).
    void stop();

    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
    bool stopped_ = false;  // stop() has run; its caller's thread only
};

}  // namespace ptzd::video
