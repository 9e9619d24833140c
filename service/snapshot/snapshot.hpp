// The cameras' pictures for the console: each camera's snapshot_uri
// fetched at most once every 200 ms whoever asks, the answer (picture or
// failure) shared by every caller in that time. An encoder that answers
// with an MJPEG stream is relayed as one (relay.hpp) to those who watch.
//
// Thread safety: get() may be called from any thread at once. Each camera
// has its own mutex, held while its encoder is asked; nothing here touches
// the controller or another camera's lock, so a slow encoder holds up only
// the callers who want that camera's picture.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "snapshot/fetch.hpp"
#include "snapshot/relay.hpp"

namespace ptzd::snapshot {

// How often an encoder is asked at most.
inline constexpr std::chrono::milliseconds freshness{200};

struct Answer {
    int status = 200;         // 200, 404 (none configured), 502 (the encoder failed)
    std::string error;        // for 404 and 502
    std::shared_ptr<const Picture> picture;  // for 200
};

class Snapshots {
public:
    explicit Snapshots(const Config& config, Limits limits = {});
    bool has(CameraId camera) const;  // a snapshot_uri is configured
    // One picture: while the camera's stream is relayed, its latest part.
    Answer get(CameraId camera);
    // True once the camera's encoder answered with an MJPEG stream.
    bool streams(CameraId camera) const;
    // Joins the camera's relayed stream; null with status and why (404,
    // 502, 503) when it cannot.
    std::unique_ptr<Viewer> watch(CameraId camera, int& status, std::string& why);
    // Ends every relayed stream and relays none from now on (ptzd stops).
    void release();

private:
    struct Camera {
        std::optional<Source> source;  // none: the URI was refused (error says why)
        std::string error;
        std::mutex mutex;              // held while the encoder is asked
        std::chrono::steady_clock::time_point when;  // of the last answer; guarded by mutex
        std::optional<Answer> last;                  // likewise
        std::atomic<bool> stream{false};             // learned from an answer
    };
    Limits limits_;
    std::map<CameraId, std::string> ids_;  // every camera's, for messages
    std::map<CameraId, std::unique_ptr<Camera>> cameras_;  // built once, never changed
    Relay relay_;
};

}  // namespace ptzd::snapshot
