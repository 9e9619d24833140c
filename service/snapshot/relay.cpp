/*
 * Shares one upstream reader among a camera's viewers and frames pictures as multipart parts.
 * join() finds or opens the upstream and waits for a first part; the upstream's thread stores each
 * part it lets through, raises the count and wakes the waiters, and next() compares that count
 * with its own. The last viewer destroyed stops the reader and joins the thread. One condition
 * variable serves all cameras, so a waiter rechecks its own upstream at each wake.
 */
#include "snapshot/relay.hpp"

#include <cstdio>
#include <thread>

#include "snapshot/snapshot.hpp"

namespace ptzd::snapshot {

using Clock = std::chrono::steady_clock;

struct Viewer::Upstream {
    CameraId camera;
    std::string id;  // as messages name it
    StreamReader reader;
    std::thread thread;                     // reads it; joined by the last viewer
    // Guarded by the relay's mutex:
    std::shared_ptr<const Picture> latest;
    Clock::time_point when;                 // latest handed on
    unsigned long parts = 0;                // handed on so far
    bool ended = false;
    std::string why;                        // why it ended
    int viewers = 0;
};

std::string relay_content_type() { return "multipart/x-mixed-replace; boundary=" + std::string(relay_boundary); }

// The CRLF after the body is not counted: a 5-byte body goes out with Content-Length: 5.
std::string relay_part(const Picture& picture) {
    return "--" + std::string(relay_boundary) + "\r\nContent-Type: " + picture.type +
           "\r\nContent-Length: " + std::to_string(picture.body.size()) + "\r\n\r\n" + picture.body + "\r\n";
}

std::string relay_end() { return "--" + std::string(relay_boundary) + "--\r\n"; }

std::shared_ptr<const Picture> Viewer::next() {
    std::unique_lock lock(relay_.mutex_);
    // Counts are compared, so a slow viewer skips ahead: with seen_ at 3 and parts at 6 it gets
    // the sixth and not the fourth or fifth. An end wins over a part not yet shown.
    relay_.changed_.wait(lock, [this] { return upstream_->parts > seen_ || upstream_->ended || relay_.ending_; });
    if (upstream_->ended || relay_.ending_) return nullptr;
    seen_ = upstream_->parts;
    return upstream_->latest;
}

Viewer::~Viewer() { relay_.leave(upstream_); }

Relay::Relay(Limits limits) : limits_(limits) {}

Relay::~Relay() {
    end_all();
    // Every viewer has left, and with the last of each its upstream.
}

std::unique_ptr<Viewer> Relay::join(CameraId camera, const std::string& id, const Source& source, int& status,
                                   std::string& why) {
    std::unique_lock lock(mutex_);
    if (ending_) {
        status = 503;
        why = "ptzd is stopping";
        return nullptr;
    }
    auto& slot = open_[camera];
    if (slot && slot->ended) slot.reset();  // its viewers are leaving; a new one opens
    if (viewers_ >= most_viewers || (slot && slot->viewers >= most_viewers_per_camera)) {
        status = 503;
        why = viewers_ >= most_viewers
                  ? "ptzd relays " + std::to_string(most_viewers) + " camera streams already"
                  : "camera " + id + "'s stream has " + std::to_string(most_viewers_per_camera) +
                        " viewers already";
        // The lookup above made an empty slot if the camera had no open stream; it must not stay
        // in the map.
        if (!slot) open_.erase(camera);
        return nullptr;
    }
    if (!slot) {
        auto upstream = std::make_shared<Upstream>();
        upstream->camera = camera;
        upstream->id = id;
        // The thread's own copy of upstream keeps it alive while it reads. Its callback needs
        // mutex_, held here, so no part is stored before the wait below releases it.
        upstream->thread = std::thread([this, upstream, source] {
            const std::string ended = upstream->reader.run(source, limits_, [&](Picture picture) {
                std::lock_guard hold(mutex_);
                const auto now = Clock::now();
                // Of parts arriving at 0, 120 and 240 ms the first and third go on; the dropped
                // one leaves when at 0.
                if (upstream->latest && now - upstream->when < freshness) return;
                upstream->latest = std::make_shared<const Picture>(std::move(picture));
                upstream->when = now;
                ++upstream->parts;
                changed_.notify_all();
            });
            std::lock_guard hold(mutex_);
            upstream->ended = true;
            upstream->why = ended;
            changed_.notify_all();
            if (ended != "stopped")
                std::fprintf(stderr, "ptzd: the relay of camera %s's picture stream ended: %s\n", upstream->id.c_str(),
                             ended.c_str());
        });
        slot = std::move(upstream);
    }
    const std::shared_ptr<Upstream> upstream = slot;
    ++upstream->viewers;
    ++viewers_;
    auto viewer = std::unique_ptr<Viewer>(new Viewer(*this, upstream));
    // Twice the timeout, 4 s by default; false means that neither a part nor an end came in that
    // time.
    const bool first = changed_.wait_for(lock, limits_.timeout + limits_.timeout, [&] {
        return upstream->latest || upstream->ended || ending_;
    });
    if (upstream->latest && !upstream->ended && !ending_) return viewer;
    status = ending_ ? 503 : 502;
    why = ending_ ? "ptzd is stopping"
                  : "snapshot of camera " + id + ": " +
                        (first ? upstream->why : "encoder " + source.shown() + "'s stream sent no first picture in time");
    // ~Viewer calls leave(), which locks mutex_ itself and would deadlock if it were still held
    // here.
    lock.unlock();
    viewer.reset();
    return nullptr;
}

void Relay::leave(const std::shared_ptr<Upstream>& upstream) {
    std::thread done;
    {
        std::lock_guard lock(mutex_);
        --viewers_;
        if (--upstream->viewers > 0) return;
        upstream->reader.stop();
        const auto it = open_.find(upstream->camera);
        // After this upstream ended, join() may have put a newer one in its slot, which must stay.
        if (it != open_.end() && it->second == upstream) open_.erase(it);
        // Moved out to be joined without the lock: the thread takes mutex_ to record its end, so a
        // join under it would never finish.
        done = std::move(upstream->thread);
    }
    if (done.joinable()) done.join();
}

std::shared_ptr<const Picture> Relay::latest(CameraId camera) const {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(camera);
    if (it == open_.end() || !it->second || it->second->ended) return nullptr;
    return it->second->latest;
}

// Only signals; each thread is joined when its last viewer, woken with null, leaves.
void Relay::end_all() {
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (auto& [camera, upstream] : open_)
        if (upstream) upstream->reader.stop();
    changed_.notify_all();
}

}  // namespace ptzd::snapshot
