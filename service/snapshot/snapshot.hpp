// The cameras' pictures for the console: each camera's snapshot_uri
// fetched at most once every 200 ms whoever asks, the answer (picture or
// failure) shared by every caller in that time. An encoder that answers
// with an MJPEG stream is relayed as one (relay.hpp) to those who watch.
//
// Thread safety: get() may be called from any thread at once. A fetch is
// asynchronous I/O on the executor of the caller who started it (the
// listener's I/O thread for the console); callers who come while it is on
// its way wait for its answer, without a thread. Each camera has its own
// mutex, never held while the encoder is asked; nothing here touches the
// controller or another camera's lock, so a slow encoder holds up only the
// callers who want that camera's picture.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "snapshot/fetch.hpp"
#include "snapshot/relay.hpp"

namespace ptzd::snapshot {

// How often an encoder is asked at most.
inline constexpr std::chrono::milliseconds freshness{200};

struct Answer {
    int status = 200;         // 200, 404 (none configured), 502 (the encoder failed), 503 (ptzd stops)
    std::string error;        // for 404, 502 and 503
    std::shared_ptr<const Picture> picture;  // for 200
};

class Snapshots {
public:
    using Then = std::function<void(const Answer&)>;
    explicit Snapshots(const Config& config, Limits limits = {});
    bool has(CameraId camera) const;  // a snapshot_uri is configured
    // One picture: while the camera's stream is relayed, its latest part.
    // then runs on executor's thread: at once when the answer is known,
    // else once the encoder has answered.
    void get(CameraId camera, const Executor& executor, Then then);
    // The same for a thread that may wait (the thumbnail taker's, the MQTT
    // face's): waits for the answer.
    Answer get(CameraId camera);
    // True once the camera's encoder answered with an MJPEG stream.
    bool streams(CameraId camera) const;
    // Joins the camera's relayed stream (see Relay::join); 404 and 502
    // when it has no usable snapshot_uri. The executor's thread.
    void watch(CameraId camera, const Executor& executor, Relay::Joined joined);
    // Ends every relayed stream and every fetch, whose callers are
    // answered 503 at once, and starts none from now on (ptzd stops). The
    // thread of the executor that get() and watch() were given, or one
    // that runs after it has stopped.
    void release();

private:
    // Who waits for a camera's answer: then on executor's thread, or
    // (none) on whichever thread the answer comes.
    struct Waiter {
        std::optional<Executor> executor;
        Then then;
    };
    struct Camera {
        std::optional<Source> source;  // none: the URI was refused (error says why)
        std::string error;
        std::mutex mutex;              // guards what follows
        std::chrono::steady_clock::time_point when;  // of the last answer
        std::optional<Answer> last;
        std::vector<Waiter> waiting;   // for the fetch on its way
        std::function<void()> give_up;  // the fetch on its way; null: none is
        std::atomic<bool> stream{false};             // learned from an answer
    };
    // then now, when the answer is known; else waiter joins (or starts) the
    // camera's fetch on executor.
    void ask(CameraId id, const Executor& executor, Waiter waiter);
    void settle(CameraId id, Camera& camera, std::optional<Picture> picture, const std::string& error);
    std::optional<Answer> unfetched(CameraId id) const;  // 404 or 502 without asking
    Limits limits_;
    std::map<CameraId, std::string> ids_;  // every camera's, for messages
    std::map<CameraId, std::unique_ptr<Camera>> cameras_;  // built once, never changed
    std::atomic<bool> released_{false};
    Relay relay_;
};

}  // namespace ptzd::snapshot
