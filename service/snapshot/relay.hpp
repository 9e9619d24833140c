// An encoder's MJPEG stream relayed to everyone who watches that camera:
// one upstream connection per camera, opened by its first viewer and closed
// as its last one leaves. A part is handed on when it comes at least
// `freshness` after the last one handed on (an encoder's faster parts in
// between are dropped), so no camera is shown more often than its still
// pictures are fetched. A part that breaks a rule (see StreamReader) ends
// the stream for all its viewers; so do an upstream failure and end_all().
//
// Threads: the upstreams are read, and the viewers served, on the
// listener's I/O thread (the executor join is given); no upstream and no
// viewer has a thread. join, next, a viewer's end and end_all run there
// (or, once it has stopped, on the thread that stops the listener);
// latest() runs on any thread. The relay's mutex guards the upstreams,
// each one's latest part, its count of parts, its end and its viewers.
#pragma once

#include <chrono>
#include <functional>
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
    using Then = std::function<void(std::shared_ptr<const Picture>)>;
    // then, with the next part to show (the first call: the one already
    // there), or with null once the stream has ended: at once, or when it
    // comes. One call at a time; not called once the viewer has gone.
    void next(Then then);
    ~Viewer();  // leaves; the last viewer of a camera closes its upstream
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

private:
    friend class Relay;
    struct Upstream;
    Viewer(Relay& relay, std::shared_ptr<Upstream> upstream) : relay_(relay), upstream_(std::move(upstream)) {}
    // ready, once a part newer than the last shown is there or the stream
    // has ended.
    void wait(std::function<void()> ready);
    std::shared_ptr<const Picture> take();
    Relay& relay_;
    std::shared_ptr<Upstream> upstream_;
    unsigned long seen_ = 0;       // the count of the last part shown
    std::function<void()> ready_;  // while it waits; guarded by the relay's mutex
};

class Relay {
public:
    // The viewer, or null with status and why.
    using Joined = std::function<void(std::unique_ptr<Viewer>, int status, const std::string& why)>;
    explicit Relay(Limits limits);
    ~Relay();  // end_all(); every viewer must have gone
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Joins camera's stream (opening it from source on executor if none is
    // open), and once its first part is there, joined with the viewer.
    // Null with status and why: 503 when the camera or ptzd has all the
    // viewers it takes or ptzd is stopping, 502 when the encoder fails
    // before a first part, or sends none within twice limits.timeout.
    // id: the camera as messages name it ("3", "north:3").
    void join(CameraId camera, const std::string& id, const Source& source, const Executor& executor, Joined joined);
    // The part last handed on of a camera whose stream is open; null when
    // none is open.
    std::shared_ptr<const Picture> latest(CameraId camera) const;
    // Ends every stream at once (their viewers are told) and opens none
    // from now on (ptzd stops).
    void end_all();

private:
    friend class Viewer;
    using Upstream = Viewer::Upstream;
    std::shared_ptr<Upstream> open(CameraId camera, const std::string& id, const Source& source, const Executor& executor);
    void handed(const std::shared_ptr<Upstream>& upstream, Picture picture);
    void ended(const std::shared_ptr<Upstream>& upstream, const std::string& why);
    // Wakes the viewers that wait on upstream; takes the mutex.
    void wake(Upstream& upstream, std::unique_lock<std::mutex>& lock);
    void leave(Viewer& viewer);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::map<CameraId, std::shared_ptr<Upstream>> open_;  // by camera; emptied by end_all
    int viewers_ = 0;
    bool ending_ = false;
};

}  // namespace ptzd::snapshot
