/*
 * Answers requests for a camera's picture, as one still or as a place in its relayed stream. The
 * constructor reads each configured URI once; get() tries the relay's latest part, then the last
 * answer if it is fresh, and only then the encoder, while watch() goes to the relay. The camera
 * map is fixed after construction, so lookups take no lock; the last answer and its time need the
 * camera's mutex.
 */
#include "snapshot/snapshot.hpp"

namespace ptzd::snapshot {

Snapshots::Snapshots(const Config& config, Limits limits) : limits_(limits), relay_(limits) {
    for (const CameraConfig& c : config.cameras) {
        // Entered before the URI is looked at, so that a 404 can name a camera that has none.
        ids_[c.id()] = config.id_of(c.id());
        if (c.snapshot_uri.empty()) continue;
        auto camera = std::make_unique<Camera>();
        camera->source = parse_source(c.snapshot_uri, camera->error);
        // The configuration's own keys, where the URI names no user.
        if (camera->source && camera->source->user.empty() && camera->source->password.empty()) {
            camera->source->user = c.snapshot_user;
            camera->source->password = c.snapshot_password;
        }
        // A camera whose URI was refused is entered too: get() and watch() then answer 502 with
        // the parser's reason, not 404.
        cameras_.emplace(c.id(), std::move(camera));
    }
}

bool Snapshots::has(CameraId camera) const { return cameras_.count(camera) != 0; }

Answer Snapshots::get(CameraId id) {
    const auto it = cameras_.find(id);
    if (it == cameras_.end()) {
        const auto known = ids_.find(id);
        const std::string name = known != ids_.end() ? known->second : std::to_string(id.address);
        return {404, "camera " + name + " has no snapshot_uri configured", nullptr};
    }
    Camera& camera = *it->second;
    if (!camera.source) return {502, camera.error, nullptr};
    // One connection to a streaming encoder at a time.
    if (auto part = relay_.latest(id)) return {200, {}, std::move(part)};
    // Callers who waited here while the encoder was asked take its answer.
    std::lock_guard lock(camera.mutex);
    // Read after the wait for the lock: if another caller's fetch ended 5 ms ago, 5 is under 200
    // and its answer is returned, a failure as well as a picture.
    const auto now = std::chrono::steady_clock::now();
    if (camera.last && now - camera.when < freshness) return *camera.last;
    std::string error;
    auto picture = fetch_picture(*camera.source, limits_, error);
    if (picture) {
        camera.stream = picture->streamed;
        camera.last = Answer{200, {}, std::make_shared<const Picture>(std::move(*picture))};
    } else {
        camera.last = Answer{502, "snapshot of camera " + ids_.at(id) + ": " + error, nullptr};
    }
    // Timed from the end of the fetch, so that a slow one does not use up the answer's 200 ms.
    camera.when = std::chrono::steady_clock::now();
    return *camera.last;
}

bool Snapshots::streams(CameraId camera) const {
    const auto it = cameras_.find(camera);
    return it != cameras_.end() && it->second->stream;
}

std::unique_ptr<Viewer> Snapshots::watch(CameraId camera, int& status, std::string& why) {
    const auto it = cameras_.find(camera);
    if (it == cameras_.end()) {
        status = 404;
        const auto known = ids_.find(camera);
        why = "camera " + (known != ids_.end() ? known->second : std::to_string(camera.address)) +
              " has no snapshot_uri configured";
        return nullptr;
    }
    if (!it->second->source) {
        status = 502;
        why = it->second->error;
        return nullptr;
    }
    return relay_.join(camera, ids_.at(camera), *it->second->source, status, why);
}

void Snapshots::release() { relay_.end_all(); }

}  // namespace ptzd::snapshot
