/*
 * Fans one encoder's picture stream out to several viewers. A join counts the viewer in, opens the
 * camera's upstream when there is none and reports once a first part, a failure or a deadline
 * settles it. After that the reader's callbacks store the newest part and wake the waiting
 * viewers, who come back for it through the same mutex. Callbacks to viewers run with that mutex
 * released, because they lock it again themselves. An upstream is held by its viewers and the
 * relay's map, and its reader is stopped when the last viewer leaves or the relay ends.
 */
#include "snapshot/relay.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "snapshot/snapshot.hpp"

namespace ptzd::snapshot {

using Clock = std::chrono::steady_clock;

struct Viewer::Upstream {
    CameraId camera;
    std::string id;  // as messages name it
    StreamReader reader;
    // Guarded by the relay's mutex:
    std::shared_ptr<const Picture> latest;
    // Means something only while latest is set, so handed() tests latest first.
    Clock::time_point when;                 // latest handed on
    // Compared with a viewer's seen_, which starts at 0: someone joining a stream at part 5 is
    // ready at once.
    unsigned long parts = 0;                // handed on so far
    bool ended = false;
    std::string why;                        // why it ended
    int viewers = 0;
    // Plain pointers: leave() takes a viewer out before it dies, so wake() and end_all() meet none
    // that has gone.
    std::vector<Viewer*> waiting;           // for a part, each with its ready_
};

std::string relay_content_type() { return "multipart/x-mixed-replace; boundary=" + std::string(relay_boundary); }

// The length is the body's size in bytes, without the line break after it: a body of 3 bytes gives
// Content-Length: 3, and the closing break puts the next delimiter on a line of its own.
std::string relay_part(const Picture& picture) {
    return "--" + std::string(relay_boundary) + "\r\nContent-Type: " + picture.type +
           "\r\nContent-Length: " + std::to_string(picture.body.size()) + "\r\n\r\n" + picture.body + "\r\n";
}

std::string relay_end() { return "--" + std::string(relay_boundary) + "--\r\n"; }

void Viewer::wait(std::function<void()> ready) {
    std::unique_lock lock(relay_.mutex_);
    if (upstream_->parts > seen_ || upstream_->ended || relay_.ending_) {
        // Unlocked first, since ready usually leads to take(), and the mutex cannot be locked
        // twice by one thread.
        lock.unlock();
        return ready();
    }
    ready_ = std::move(ready);
    upstream_->waiting.push_back(this);
}

std::shared_ptr<const Picture> Viewer::take() {
    std::lock_guard lock(relay_.mutex_);
    if (upstream_->ended || relay_.ending_) return nullptr;
    // Set to the current count, not raised by one: a viewer that saw part 3 while 7 have come gets
    // the seventh and skips 4 to 6.
    seen_ = upstream_->parts;
    return upstream_->latest;
}

void Viewer::next(Then then) {
    wait([this, then = std::move(then)] { then(take()); });
}

Viewer::~Viewer() { relay_.leave(*this); }

Relay::Relay(Limits limits) : limits_(limits) {}

Relay::~Relay() {
    end_all();
    // Every viewer has left, and with the last of each its upstream.
}

namespace {

// A viewer waiting for its stream's first part, at most until its
// deadline: then told to its caller. The executor's thread.
struct FirstPart {
    explicit FirstPart(const Executor& executor) : deadline(executor) {}
    std::unique_ptr<Viewer> viewer;
    Relay::Joined joined;
    boost::asio::steady_timer deadline;
    bool told = false;
};

}  // namespace

void Relay::join(CameraId camera, const std::string& id, const Source& source, const Executor& executor, Joined joined) {
    std::unique_lock lock(mutex_);
    auto it = open_.find(camera);
    // Viewers of the ended upstream share its ownership, so dropping it from the map leaves it
    // intact for them. The erase invalidates the iterator, hence the second find.
    if (it != open_.end() && it->second->ended) open_.erase(it);  // its viewers are leaving; a new one opens
    it = open_.find(camera);
    std::string refused;
    if (ending_) refused = "ptzd is stopping";
    else if (viewers_ >= most_viewers) refused = "ptzd relays " + std::to_string(most_viewers) + " camera streams already";
    else if (it != open_.end() && it->second->viewers >= most_viewers_per_camera)
        refused = "camera " + id + "'s stream has " + std::to_string(most_viewers_per_camera) + " viewers already";
    if (!refused.empty()) {
        lock.unlock();
        return joined(nullptr, 503, refused);
    }
    // Both counts rise under the lock that checked the limits, so two joins cannot share the last
    // place. With 15 viewers one more is let in and makes 16.
    const std::shared_ptr<Upstream> upstream = it != open_.end() ? it->second : open(camera, id, source, executor);
    ++upstream->viewers;
    ++viewers_;
    lock.unlock();

    // Shared by the timer's handler and the viewer's callback. Whichever comes first sets told,
    // and the other then does nothing, so joined is called once.
    auto first = std::make_shared<FirstPart>(executor);
    first->viewer = std::unique_ptr<Viewer>(new Viewer(*this, upstream));
    first->joined = std::move(joined);
    const std::string late = "snapshot of camera " + id + ": encoder " + source.shown() + "'s stream sent no first picture in time";
    first->deadline.expires_at(Clock::now() + limits_.timeout + limits_.timeout);
    first->deadline.async_wait([first, late](const boost::system::error_code& ec) {
        if (ec || first->told) return;
        first->told = true;
        // Leaving also drops the viewer's stored callback, which holds this same object and would
        // otherwise keep it alive in a circle.
        first->viewer.reset();
        first->joined(nullptr, 502, late);
    });
    first->viewer->wait([this, first, upstream, id] {
        if (first->told) return;
        first->told = true;
        first->deadline.cancel();
        // The upstream's state and ending_ are read together under the mutex. It is released
        // before the viewer is reset, because the viewer's destructor locks it in leave().
        std::unique_lock hold(mutex_);
        const bool ok = upstream->latest && !upstream->ended && !ending_;
        const int status = ok ? 200 : ending_ ? 503 : 502;
        const std::string why = ok ? "" : ending_ ? "ptzd is stopping" : "snapshot of camera " + id + ": " + upstream->why;
        hold.unlock();
        if (!ok) first->viewer.reset();
        // The first part is only waited for, not taken: seen_ is still 0, so the viewer's first
        // next() delivers it.
        first->joined(std::move(first->viewer), status, why);
    });
}

// Under the mutex: the camera's upstream, opened.
std::shared_ptr<Viewer::Upstream> Relay::open(CameraId camera, const std::string& id, const Source& source,
                                             const Executor& executor) {
    auto upstream = std::make_shared<Upstream>();
    upstream->camera = camera;
    upstream->id = id;
    // The reader is a member of the upstream, so callbacks holding a shared_ptr would make the
    // upstream own itself and never be freed.
    const std::weak_ptr<Upstream> weak = upstream;
    // Called with the mutex held, which both callbacks lock: they must not run from inside start.
    upstream->reader.start(
        executor, source, limits_,
        [this, weak](Picture picture) {
            if (auto up = weak.lock()) handed(up, std::move(picture));
        },
        [this, weak](const std::string& why) {
            if (auto up = weak.lock()) ended(up, why);
        });
    open_[camera] = upstream;
    return upstream;
}

void Relay::handed(const std::shared_ptr<Upstream>& upstream, Picture picture) {
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    // Measured from the last part handed on, not the last received. With parts at 0, 90, 180 and
    // 270 ms, those at 0 and 270 go out and the next is due from 470.
    if (upstream->latest && now - upstream->when < freshness) return;
    upstream->latest = std::make_shared<const Picture>(std::move(picture));
    upstream->when = now;
    ++upstream->parts;
    wake(*upstream, lock);
}

void Relay::ended(const std::shared_ptr<Upstream>& upstream, const std::string& why) {
    std::unique_lock lock(mutex_);
    // The upstream may stay in the map after this; latest() passes over it, and join() replaces
    // it.
    upstream->ended = true;
    upstream->why = why;
    if (why != "stopped")
        std::fprintf(stderr, "ptzd: the relay of camera %s's picture stream ended: %s\n", upstream->id.c_str(), why.c_str());
    wake(*upstream, lock);
}

// Returns with lock released. The callbacks are moved out and the list cleared beforehand, because
// a callback may wait again and so add its viewer to the same list.
void Relay::wake(Upstream& upstream, std::unique_lock<std::mutex>& lock) {
    std::vector<std::function<void()>> ready;
    for (Viewer* viewer : upstream.waiting) ready.push_back(std::move(viewer->ready_));
    upstream.waiting.clear();
    lock.unlock();
    for (auto& go : ready) go();
}

void Relay::leave(Viewer& viewer) {
    std::function<void()> dropped;  // goes after the lock, with what it holds
    std::lock_guard lock(mutex_);
    Upstream& upstream = *viewer.upstream_;
    upstream.waiting.erase(std::remove(upstream.waiting.begin(), upstream.waiting.end(), &viewer), upstream.waiting.end());
    dropped = std::move(viewer.ready_);
    --viewers_;
    // Other viewers keep the reader running; only the last one to leave stops it.
    if (--upstream.viewers > 0) return;
    upstream.reader.stop();
    const auto it = open_.find(upstream.camera);
    // By now the camera may have a newer upstream, opened after this one ended, and that entry
    // must stay.
    if (it != open_.end() && it->second == viewer.upstream_) open_.erase(it);
}

std::shared_ptr<const Picture> Relay::latest(CameraId camera) const {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(camera);
    // An ended stream gives null even though its last picture is still stored, so the caller asks
    // the encoder instead of showing an old part.
    if (it == open_.end() || !it->second || it->second->ended) return nullptr;
    return it->second->latest;
}

void Relay::end_all() {
    std::unique_lock lock(mutex_);
    // Set before anyone is woken: wait() and take() look at it, so the woken viewers get null
    // although their upstreams are not marked ended.
    ending_ = true;
    // What the relay holds goes now, while the I/O context its readers use
    // is still there; the viewers hold the rest.
    const auto was_open = std::move(open_);
    // A moved-from map has no guaranteed content. Emptied, it lets a second call, such as the
    // destructor's, find nothing to stop.
    open_.clear();
    std::vector<std::function<void()>> ready;
    for (const auto& [camera, upstream] : was_open) {
        upstream->reader.stop();
        for (Viewer* viewer : upstream->waiting) ready.push_back(std::move(viewer->ready_));
        upstream->waiting.clear();
    }
    lock.unlock();
    for (auto& go : ready) go();
}

}  // namespace ptzd::snapshot
