/*
 * Keeps a queue of notification messages per subscription and hands them out in two ways: as the
 * answer to a pull, or as batches posted to a consumer. Controller events enter through heard,
 * which compares them with the cached camera state and publishes the differences to each
 * subscription whose filter matches. From there a waiting pull is answered, or the notifier is
 * scheduled to run deliver, and delivered then decides between the next batch, a retry and the
 * end. Subscriptions, cameras and due answers share one mutex. Answers are collected under it and
 * called by a Giver after it is released, so a Giver must be declared before the lock.
 */
#include "events.hpp"

#include "http/server.hpp"

#include <algorithm>
#include <cstdio>

#include <openssl/rand.h>

#include "core/limits.hpp"
#include "service.hpp"

namespace ptzd::onvif {

// The item names in this table are written out again where heard and properties build their
// messages, so a change here must be made there too. The table is built on the first call and
// lives until the program ends, so the reference may be kept.
const std::vector<Topic>& topics() {
    static const std::vector<Topic> all = {
        {preset_invoked, false, {{"PresetToken", "tt:ReferenceToken"}}},
        {pan_tilt_status, true, {{"State", "tt:MoveStatus"}}},
        {zoom_status, true, {{"State", "tt:MoveStatus"}}},
        // The serial line the cameras hang on: true while ptzd can write to it.
        {line_state, true, {{"LogicalState", "xs:boolean"}}},
    };
    return all;
}

const std::vector<TopicItem>& source_items() {
    static const std::vector<TopicItem> items = {{"ProfileToken", "tt:ReferenceToken"},
                                                 {"PTZConfigurationToken", "tt:ReferenceToken"}};
    return items;
}

// A pattern matches its own path or, with subtree, a path that continues after a slash.
// "PTZController/MoveStatus" with subtree takes "PTZController/MoveStatus/Zoom" but would not take
// "PTZController/MoveStatusX".
bool matches(const std::vector<TopicPattern>& filter, const char* topic) {
    if (filter.empty()) return true;
    std::string_view path = topic;
    for (auto& pattern : filter) {
        if (path == pattern.path) return true;
        // The strict size comparison comes first so that the character after the prefix exists
        // when it is read.
        if (pattern.subtree && path.size() > pattern.path.size() && path.substr(0, pattern.path.size()) == pattern.path &&
            path[pattern.path.size()] == '/')
            return true;
    }
    return false;
}

namespace {

// Eight random bytes become 16 hex digits. An empty result means the random source failed, and
// create then refuses the subscription.
std::string random_id() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    char text[sizeof bytes * 2 + 1];
    // Each call writes two digits and a terminator. The next call overwrites that terminator, and
    // the last one lands in the array's extra byte.
    for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

const char* move_state(bool moving) {
    return moving ? "MOVING" : "IDLE";
}

// A camera with no lens action, or with one other than these two, counts as idle.
bool zooming(const CameraState& state) {
    return state.lens && (*state.lens == Lens::zoom_in || *state.lens == Lens::zoom_out);
}

}  // namespace

// Takes a snapshot of the cameras and their lines, then starts listening. The snapshot has to be
// filled first, because heard ignores a camera it does not find and nothing adds one later.
Events::Events(Controller& controller, std::string base)
    : base_(std::move(base)), notifier_(std::make_unique<Notifier>()) {
    const std::vector<LineState> lines = controller.lines();
    for (auto& state : controller.cameras()) {
        const CameraConfig* configured = controller.config().camera({state.line, state.address});
        // A line index outside the list counts as a line that is down.
        const bool up = static_cast<std::size_t>(state.line) < lines.size() && lines[static_cast<std::size_t>(state.line)].up;
        // A camera without a configuration entry falls back to its bare address as the key.
        cameras_[{state.line, state.address}] = {configured ? token_key(*configured) : std::to_string(state.address),
                                                 state.moving.has_value(), zooming(state), up};
    }
    guard_->events = this;
    listening_ = controller.listen([this](const Event& event) { heard(event); });
}

// Shuts the sources of calls one by one, the controller, the notifier and then the wait timers,
// before it tells the pulls still waiting that their subscription is unknown.
Events::~Events() {
    listening_.reset();
    // Stopped before it goes: its callbacks use notifier_ until the end.
    notifier_->stop();
    {
        // A timer holds this mutex for as long as it runs time_up. Taking it here therefore waits
        // for a running timer, and later ones find a null pointer and do nothing.
        std::lock_guard guard(guard_->mutex);
        guard_->events = nullptr;
    }
    // Locals are destroyed in reverse order, so the lock is released first and the answers are
    // given next, while the members still exist.
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    for (auto& [id, subscription] : subscriptions_) {
        subscription->ended = true;
        answer(*subscription, Found::unknown);
    }
}

// Swaps the due answers out under the lock and calls them without it, so a callback may call back
// into this object. It locks the mutex itself, which is not recursive, so it would deadlock if the
// lock were declared before it. Answers queued by another thread may be given here as well; the
// swap ensures each is given once.
Events::Giver::~Giver() {
    Answers due;
    {
        std::lock_guard lock(events.mutex_);
        due.swap(events.answers_);
    }
    for (auto& give : due) give();
}

// Under mutex_: a PullMessages that waits takes what is queued (ok), or
// hears that its subscription has gone; the subscription lives its
// lifetime from then on.
void Events::answer(Subscription& subscription, Found found) {
    if (!subscription.waiting) return;
    // The waiter is moved out and cleared before anything else, so a wait cannot be answered
    // twice, and its timer later finds nothing to end.
    Waiter waiter = std::move(*subscription.waiting);
    subscription.waiting.reset();
    std::vector<Message> out;
    if (found == Found::ok) {
        auto& queue = subscription.queue;
        // With a limit of 10 and 25 messages queued, the oldest 10 go out and 15 stay for the next
        // pull.
        auto count = std::min({waiter.limit, most_messages, queue.size()});
        out.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + static_cast<long>(count)));
        queue.erase(queue.begin(), queue.begin() + static_cast<long>(count));
        // The drop count restarts once the queue has been emptied, so a later overflow is logged
        // again. A partial pull leaves it as it is.
        if (queue.empty()) subscription.dropped = 0;
        // Taking the later of the two times means that a pull can extend a subscription but not
        // shorten it.
        subscription.termination = std::max(subscription.termination, Clock::now() + subscription.lifetime);
    }
    answers_.push_back([done = std::move(waiter.done), found, out = std::move(out),
                        termination = subscription.termination]() mutable { done(found, std::move(out), termination); });
}

// Takes the mutex itself, so code that already holds it has to build the address on its own, as
// deliver does.
std::string Events::address(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return base_ + subscription_path + "/" + id;
}

// Turns one controller event into messages. For states it publishes differences from the cached
// camera, so an event that repeats the known state produces nothing.
void Events::heard(const Event& event) {
    auto now = Clock::now();
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    if (auto* frame = std::get_if<FrameSent>(&event)) {
        const auto known = cameras_.find({frame->line, frame->camera});
        const auto preset = frame->recalled;
        // A recall outside the preset range, or from a camera that is not in the snapshot, is
        // passed over silently.
        if (preset && *preset >= limits::lowest_preset && *preset <= limits::highest_preset && known != cameras_.end())
            publish({now, preset_invoked, "", known->second.key, {{"PresetToken", std::to_string(*preset)}}});
    } else if (auto* changed = std::get_if<CameraChanged>(&event)) {
        const auto known = cameras_.find({changed->state.line, changed->state.address});
        if (known == cameras_.end()) return;
        Camera& camera = known->second;
        bool moving = changed->state.moving.has_value();
        if (moving != camera.moving)
            publish({now, pan_tilt_status, "Changed", camera.key, {{"State", move_state(moving)}}});
        if (zooming(changed->state) != camera.zooming)
            publish({now, zoom_status, "Changed", camera.key, {{"State", move_state(zooming(changed->state))}}});
        // The cache is updated after both comparisons, since they need the old values.
        camera.moving = moving;
        camera.zooming = zooming(changed->state);
    } else if (auto* line = std::get_if<LineChanged>(&event)) {
        for (auto& [id, camera] : cameras_) {
            // Messages name a camera, not a line, so one line change gives a message for each
            // camera on that line whose cached value differs.
            if (id.line != line->state.line || camera.line_up == line->state.up) continue;
            publish({now, line_state, "Changed", camera.key, {{"LogicalState", line->state.up ? "true" : "false"}}});
            camera.line_up = line->state.up;
        }
    }
}

// Under mutex_: one message onto a subscription's bounded queue; a push
// subscription's notifier is woken.
void Events::queue(const std::string& id, Subscription& subscription, Message message) {
    auto& queue = subscription.queue;
    // At 64 waiting messages the oldest makes room, so the queue never grows past the limit. The
    // counter is tested before it rises, which logs the first drop of a run and keeps the rest
    // quiet.
    if (queue.size() >= queue_limit) {
        queue.erase(queue.begin());
        if (subscription.dropped++ == 0)
            std::fprintf(stderr, "ptzd: ONVIF subscription %s: %zu messages wait %s; the oldest are dropped\n",
                         id.c_str(), queue_limit, subscription.consumer ? "for their consumer" : "unpulled");
    }
    queue.push_back(std::move(message));
    if (subscription.consumer) kick(id, subscription);
}

// Under mutex_.
void Events::publish(const Message& message) {
    // Lapsed subscriptions go before the loop, so that they receive nothing and the map does not
    // change while it is walked.
    expire(message.time);
    for (auto& [id, subscription] : subscriptions_) {
        if (!matches(subscription->filter, message.topic)) continue;
        queue(id, *subscription, message);
        // Answering right after queueing gives a waiting pull this message at once. Without a
        // waiting pull it does nothing and the message stays queued.
        answer(*subscription, Found::ok);
    }
}

// Under mutex_: the current value of each property the subscription takes.
void Events::properties(const std::string& id, Subscription& subscription, Clock::time_point now) {
    // Presets are absent here because a recall is an event without a current value. The messages
    // join the end of the queue, behind those already waiting.
    std::vector<Message> current;
    for (auto& [camera_id, camera] : cameras_) {
        current.push_back({now, pan_tilt_status, "Initialized", camera.key, {{"State", move_state(camera.moving)}}});
        current.push_back({now, zoom_status, "Initialized", camera.key, {{"State", move_state(camera.zooming)}}});
        current.push_back({now, line_state, "Initialized", camera.key,
                           {{"LogicalState", camera.line_up ? "true" : "false"}}});
    }
    for (auto& message : current)
        if (matches(subscription.filter, message.topic)) queue(id, subscription, std::move(message));
}

// Under mutex_: subscriptions not renewed (or pulled) in time end.
void Events::expire(Clock::time_point now) {
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        // A subscription whose termination equals now is still alive; it ends once that time has
        // passed.
        if (it->second->termination < now) {
            it->second->ended = true;
            answer(*it->second, Found::unknown);
            // erase returns the next element, which keeps the walk valid.
            it = subscriptions_.erase(it);
        } else {
            ++it;
        }
    }
}

// Lookups expire first, so a lapsed id is reported as unknown even if no event has come since. The
// shared pointer keeps the record usable after the caller erases it from the map.
std::shared_ptr<Events::Subscription> Events::find(const std::string& id, Clock::time_point now) {
    expire(now);
    auto it = subscriptions_.find(id);
    return it == subscriptions_.end() ? nullptr : it->second;
}

// Checks the quotas, then stores the subscription and queues the current property values. The id
// is meaningful to the caller when the result is ok.
Events::Created Events::create(const std::string& owner, std::vector<TopicPattern> filter, Clock::time_point termination,
                               std::optional<Consumer> consumer, std::string& id) {
    auto now = Clock::now();
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    expire(now);
    const bool push = consumer.has_value();
    std::size_t all = 0, owners = 0;
    for (auto& [other, subscription] : subscriptions_) {
        // Pull points and push subscriptions are counted apart. An owner with four pull points is
        // refused a fifth but can still have two push subscriptions, provided the totals allow it.
        if (subscription->consumer.has_value() != push) continue;
        ++all;
        if (subscription->owner == owner) ++owners;
    }
    if (all >= (push ? most_push : most_pull_points)) return Created::full;
    if (owners >= (push ? push_per_owner : pull_points_per_owner)) return Created::owner_full;
    id = random_id();
    if (id.empty() || subscriptions_.count(id)) return Created::full;
    auto subscription = std::make_shared<Subscription>();
    subscription->owner = owner;
    subscription->filter = std::move(filter);
    subscription->termination = termination;
    // The span is kept beside the end time because each pull extends by it: a termination 60
    // seconds from now gives every later pull another 60 seconds.
    subscription->lifetime = termination - now;
    subscription->consumer = std::move(consumer);
    subscriptions_[id] = subscription;
    properties(id, *subscription, now);
    return Created::ok;
}

// Waiting pulls are answered with what is queued, possibly nothing. The subscriptions themselves
// stay, and while the flag is set pull answers at once.
void Events::release() {
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    released_ = true;
    for (auto& [id, subscription] : subscriptions_) answer(*subscription, Found::ok);
}

void Events::resume(std::string base) {
    std::lock_guard lock(mutex_);
    base_ = std::move(base);
    released_ = false;
}

// Refuses, answers at once or leaves a waiter behind. The decision is made under the lock, and the
// timer is started after both the lock and the Giver are gone.
void Events::pull(const std::string& id, std::chrono::milliseconds timeout, std::size_t limit, Pulled done) {
    auto now = Clock::now();
    std::optional<std::chrono::milliseconds> wait;
    unsigned long number = 0;
    {
        Giver giver{*this};
        std::lock_guard lock(mutex_);
        auto subscription = find(id, now);
        const auto refuse = [&](Found found) {
            answers_.push_back([done = std::move(done), found] { done(found, {}, {}); });
        };
        if (!subscription) {
            refuse(Found::unknown);
        } else if (subscription->consumer) {
            refuse(Found::pushed);
        } else if (subscription->waiting) {
            refuse(Found::busy);
        } else {
            const auto longest = std::min<std::chrono::milliseconds>(timeout, longest_wait);
            // Alive while it waits, and for its lifetime after.
            subscription->termination = std::max(subscription->termination, now + longest + subscription->lifetime);
            // The number ties a timer to its wait. If wait 7 is answered by an event and wait 8
            // begins, the timer of 7 sees a different number and leaves 8 alone.
            number = ++waits_;
            subscription->waiting = Waiter{std::move(done), limit, number};
            // The one wait: a message or the deadline. (Nothing else ends it
            // but the subscription's end and the listener going.)
            if (!subscription->queue.empty() || longest.count() <= 0 || released_) {
                answer(*subscription, Found::ok);
            } else {
                wait = longest;
            }
        }
    }
    if (!wait) return;
    // The timer holds a share of the guard, not of this object, so it may fire after the object
    // has gone.
    http::after(*wait, [guard = guard_, id, number] {
        std::lock_guard lock(guard->mutex);
        if (guard->events) guard->events->time_up(id, number);
    });
}

// A wait's timeout has passed: it answers with what there is (nothing),
// unless it has been answered already.
void Events::time_up(const std::string& id, unsigned long number) {
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    const auto it = subscriptions_.find(id);
    if (it != subscriptions_.end() && it->second->waiting && it->second->waiting->number == number)
        answer(*it->second, Found::ok);
}

// Sets the end time exactly as given, even if that is earlier than before. A push subscription
// depends on this to live longer, as successful posts do not extend it.
bool Events::renew(const std::string& id, Clock::time_point termination) {
    const auto now = Clock::now();
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    auto subscription = find(id, now);
    if (!subscription) return false;
    subscription->termination = termination;
    subscription->lifetime = termination - now;
    return true;
}

// The waiting pull is answered before the entry is erased, so its caller hears unknown instead of
// waiting on.
bool Events::unsubscribe(const std::string& id) {
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    auto subscription = find(id, Clock::now());
    if (!subscription) return false;
    subscription->ended = true;
    answer(*subscription, Found::unknown);
    subscriptions_.erase(id);
    return true;
}

bool Events::synchronise(const std::string& id) {
    auto now = Clock::now();
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    auto subscription = find(id, now);
    if (!subscription) return false;
    properties(id, *subscription, now);
    // A waiting pull is answered here even when the filter matches no property and nothing was
    // queued.
    answer(*subscription, Found::ok);
    return true;
}

std::optional<Events::Clock::time_point> Events::termination(const std::string& id) {
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    auto subscription = find(id, Clock::now());
    if (!subscription) return std::nullopt;
    return subscription->termination;
}

// Under mutex_: the notifier takes the subscription's next Notify, unless
// one is on its way or waits to be tried again.
void Events::kick(const std::string& id, Subscription& subscription) {
    if (subscription.posting) return;
    // The flag stays set through posting, retries and follow-up batches, until deliver finds
    // nothing left. Messages queued meanwhile are picked up by that chain, so one subscription has
    // at most one Notify under way.
    subscription.posting = true;
    notifier_->after(std::chrono::milliseconds(0), [this, id] { deliver(id); });
}

// On the notifier's thread: the batch that failed, or the next one.
void Events::deliver(const std::string& id) {
    std::unique_lock lock(mutex_);
    auto subscription = find(id, Clock::now());
    if (!subscription) return;
    // A batch left over from a failed post is sent again whole before anything newer, which keeps
    // the messages in order. With 40 waiting and no failures, the batches are 16, 16 and 8.
    if (subscription->sending.empty()) {
        auto& queue = subscription->queue;
        const auto count = static_cast<long>(std::min(most_notified, queue.size()));
        subscription->sending.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + count));
        queue.erase(queue.begin(), queue.begin() + count);
        if (queue.empty()) subscription->dropped = 0;
    }
    if (subscription->sending.empty()) {
        // Nothing is left, so the chain ends here and the next queued message starts a new one
        // through kick.
        subscription->posting = false;
        return;
    }
    Reply reply;
    add(reply.header(), "wsa5:Action", "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify");
    add(reply.header(), "wsa5:To", subscription->consumer->url);
    auto notify = add(reply.body(), "wsnt:Notify");
    const std::string manager = base_ + subscription_path + "/" + id;  // address(id), under the lock held
    for (auto& message : subscription->sending) add_notification(notify, message, manager);
    // The consumer is copied while the lock is held, because the post runs without it.
    const Consumer consumer = *subscription->consumer;
    lock.unlock();
    notifier_->send(consumer, reply.str(), [this, id](bool ok, const std::string& why) { delivered(id, ok, why); });
}

// Handles the outcome of one post. If the subscription was ended in the meantime, the result is
// dropped and the chain stops.
void Events::delivered(const std::string& id, bool ok, const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        auto subscription = find(id, Clock::now());
        if (!subscription) return;
        if (!ok) {
            const int failures = ++subscription->failures;
            if (failures >= most_failures) {
                // The consumer's path stays out of the log: a recorder's may
                // hold a secret (a webhook's id).
                std::fprintf(stderr,
                             "ptzd: ONVIF push subscription %s of %s ends: its consumer at %s port %u failed %d notifications in a row (%s)\n",
                             id.c_str(), subscription->owner.c_str(), subscription->consumer->address.c_str(),
                             static_cast<unsigned>(subscription->consumer->port), failures, why.c_str());
                subscription->ended = true;
                subscriptions_.erase(id);
                return;
            }
            // The first failure waits 1 second and the second 2 seconds; the third ends the
            // subscription above and never gets here.
            const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(first_retry) * (1 << (failures - 1));
            notifier_->after(delay, [this, id] { deliver(id); });
            return;
        }
        subscription->failures = 0;
        // The batch is cleared after success alone; a batch still present is what tells deliver to
        // send it again.
        subscription->sending.clear();
    }
    // Called outside the block because deliver locks the same mutex. It sends the next batch or,
    // with an empty queue, clears the posting flag.
    deliver(id);
}

}  // namespace ptzd::onvif
