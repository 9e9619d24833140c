/*
 * Answers requests for a camera's picture from the cheapest source that has one: a relayed
 * stream's latest part, an answer younger than the freshness limit, or a fetch. Callers arriving
 * during a fetch queue on the camera, and one settlement answers them all, with the camera's mutex
 * released. The tables of cameras are filled in the constructor and then only read, so they need
 * no lock. Release turns new requests away first, then ends the streams and fetches and answers
 * those still queued.
 */
#include "snapshot/snapshot.hpp"

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace ptzd::snapshot {

namespace {

// Its status also tells settle() that an answer must not be kept.
const Answer stopping{503, "ptzd is stopping", nullptr};

}  // namespace

Snapshots::Snapshots(const Config& config, Limits limits) : limits_(limits), relay_(limits) {
    for (const CameraConfig& c : config.cameras) {
        ids_[c.id()] = config.id_of(c.id());
        if (c.snapshot_uri.empty()) continue;
        // Held by pointer because a mutex cannot be moved, and because a running fetch keeps a
        // reference to the camera.
        auto camera = std::make_unique<Camera>();
        camera->source = parse_source(c.snapshot_uri, camera->error);
        // The configuration's own keys, where the URI names no user.
        if (camera->source && camera->source->user.empty() && camera->source->password.empty()) {
            // A URI that names a user but no password keeps its empty password; the two are not
            // mixed from both places.
            camera->source->user = c.snapshot_user;
            camera->source->password = c.snapshot_password;
        }
        cameras_.emplace(c.id(), std::move(camera));
    }
}

bool Snapshots::has(CameraId camera) const { return cameras_.count(camera) != 0; }

std::optional<Answer> Snapshots::unfetched(CameraId id) const {
    const auto it = cameras_.find(id);
    if (it == cameras_.end()) {
        const auto known = ids_.find(id);
        const std::string name = known != ids_.end() ? known->second : std::to_string(id.address);
        return Answer{404, "camera " + name + " has no snapshot_uri configured", nullptr};
    }
    // The URI was refused at construction, so parse_source's own message is the answer.
    if (!it->second->source) return Answer{502, it->second->error, nullptr};
    return std::nullopt;
}

void Snapshots::get(CameraId camera, const Executor& executor, Then then) {
    ask(camera, executor, Waiter{executor, std::move(then)});
}

Answer Snapshots::get(CameraId camera) {
    boost::asio::io_context io;
    // Shared because std::function needs a callable that can be copied, and a promise cannot be.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    // The fetch, when this caller starts it, runs here; one that another
    // caller started answers from its own thread.
    ask(camera, io.get_executor(), Waiter{std::nullopt, [answered](const Answer& a) { answered->set_value(a); }});
    // Returns at once when another caller's fetch is under way, as io then has no work. The waiter
    // has no executor for that reason: an answer posted to io after this would never run.
    io.run();
    return answer.get();
}

void Snapshots::ask(CameraId id, const Executor& executor, Waiter waiter) {
    // Must come first: past it the camera is known to exist and to have a source, which the lines
    // below rely on.
    if (auto refused = unfetched(id)) return waiter.then(*refused);
    if (released_) return waiter.then(stopping);
    // One connection to a streaming encoder at a time.
    if (auto part = relay_.latest(id)) return waiter.then(Answer{200, {}, std::move(part)});
    Camera& camera = *cameras_.at(id);
    std::unique_lock lock(camera.mutex);
    // Callers who come while the encoder is asked take its answer.
    if (camera.last && std::chrono::steady_clock::now() - camera.when < freshness) {
        // Copied under the lock, so then can run without it. An answer 199 ms old is still given;
        // at 200 ms the encoder is asked again.
        const Answer last = *camera.last;
        lock.unlock();
        return waiter.then(last);
    }
    camera.waiting.push_back(std::move(waiter));
    if (camera.give_up) return;
    // Stored under the lock that settle() needs, so a fetch finishing quickly on another thread
    // cannot clear give_up before it is set, which would make later callers wait for a fetch
    // already over.
    camera.give_up = fetch_picture(executor, *camera.source, limits_,
                                   [this, id, &camera](std::optional<Picture> picture, const std::string& error) {
                                       settle(id, camera, std::move(picture), error);
                                   });
}

// On the fetch's executor: its answer kept and handed to everyone waiting.
void Snapshots::settle(CameraId id, Camera& camera, std::optional<Picture> picture, const std::string& error) {
    std::vector<Waiter> waiting;
    // Stays as it is when the fetch reports "stopped".
    Answer answer = stopping;
    {
        std::lock_guard lock(camera.mutex);
        camera.give_up = nullptr;
        waiting.swap(camera.waiting);
        if (picture) {
            // Read before the next line moves the picture away. A failed fetch leaves the earlier
            // value.
            camera.stream = picture->streamed;
            answer = Answer{200, {}, std::make_shared<const Picture>(std::move(*picture))};
        } else if (error != "stopped") {
            answer = Answer{502, "snapshot of camera " + ids_.at(id) + ": " + error, nullptr};
        }
        // Failures are kept too, so a broken encoder is asked no more often than a working one.
        if (answer.status != 503) {
            camera.last = answer;
            camera.when = std::chrono::steady_clock::now();
        }
    }
    for (Waiter& waiter : waiting) {
        if (!waiter.executor) {
            waiter.then(answer);
            continue;
        }
        // Posted, because the fetch may have run on another caller's executor.
        boost::asio::post(*waiter.executor, [then = std::move(waiter.then), answer] { then(answer); });
    }
}

bool Snapshots::streams(CameraId camera) const {
    const auto it = cameras_.find(camera);
    return it != cameras_.end() && it->second->stream;
}

void Snapshots::watch(CameraId camera, const Executor& executor, Relay::Joined joined) {
    if (auto refused = unfetched(camera)) return joined(nullptr, refused->status, refused->error);
    // The lookups cannot fail once unfetched() has let the camera through.
    relay_.join(camera, ids_.at(camera), *cameras_.at(camera)->source, executor, std::move(joined));
}

void Snapshots::release() {
    released_ = true;
    relay_.end_all();
    for (auto& [id, camera] : cameras_) {
        std::vector<Waiter> waiting;
        {
            std::lock_guard lock(camera->mutex);
            // Taken out before the fetch is given up, so settle() finds nobody left and no one is
            // answered twice.
            waiting.swap(camera->waiting);
            // Under the lock: the fetch's context lives until it has
            // settled, which takes the lock.
            if (camera->give_up) camera->give_up();
        }
        for (Waiter& waiter : waiting) waiter.then(stopping);
    }
}

}  // namespace ptzd::snapshot
