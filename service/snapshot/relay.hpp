// An encoder's MJPEG stream relayed to everyone who watches that camera:
// one upstream connection per camera, opened by its first viewer and closed
// as its last one leaves. A part is handed on when it comes at least
// `freshness` after the last one handed on (an encoder's faster parts in
// between are dropped), so no camera is shown more often than its still
// pictures are fetched. A part that breaks a rule (see StreamReader) ends
// the stream for all its viewers; so do an upstream failure and end_all().
//
// Threads: each open upstream is read by a thread of its own; each viewer
// waits on its own thread (the listener's long-running requests). Relay's
// mutex guards the upstreams, each one's latest part, its count of parts,
// its end and its viewers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "snapshot/fetch.hpp"

namespace ptzd::snapshot {

inline constexpr int most_viewers_per_camera = 8;
inline constexpr int most_viewers = 16;  // of all cameras: the listener's long requests serve others too

// How ptzd's own stream is framed: the Content-Type of the answer, each
// part, and the closing delimiter.
inline constexpr std::string_view relay_boundary = "ptzd-picture";
std::string relay_content_type();
std::string relay_part(const Picture& picture);
std::string relay_end();

class Relay;

class Viewer {
public:
    // The next part to show (the first call: the one already there), or
    // null once the stream has ended. Waits for it.
    std::shared_ptr<const Picture> next();
    ~Viewer();  // leaves; the last viewer of a camera closes its upstream
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

private:
    friend class Relay;
    struct Upstream;
    Viewer(Relay& relay, std::shared_ptr<Upstream> upstream) : relay_(relay), upstream_(std::move(upstream)) {}
    Relay& relay_;
    std::shared_ptr<Upstream> upstream_;
    unsigned long seen_ = 0;  // the count of the last part shown
};

class Relay {
public:
    explicit Relay(Limits limits);
    ~Relay();  // end_all(); every viewer must have gone
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Joins camera's stream (opening it from source if none is open) and
    // waits for its first part. Null with status and why: 503 when the
    // camera or ptzd has all the viewers it takes or ptzd is stopping, 502
    // when the encoder fails before a first part.
    // id: the camera as messages name it ("3", "north:3").
    std::unique_ptr<Viewer> join(CameraId camera, const std::string& id, const Source& source, int& status,
                                 std::string& why);
    // The part last handed on of a camera whose stream is open; null when
    // none is open.
    std::shared_ptr<const Picture> latest(CameraId camera) const;
    // Ends every stream at once and opens none from now on (ptzd stops).
    void end_all();

private:
    friend class Viewer;
    using Upstream = Viewer::Upstream;
    void leave(const std::shared_ptr<Upstream>& upstream);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<CameraId, std::shared_ptr<Upstream>> open_;  // by camera
    int viewers_ = 0;
    bool ending_ = false;
};

}  // namespace ptzd::snapshot
