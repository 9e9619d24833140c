#include "events.hpp"

#include "http/server.hpp"

#include <algorithm>
#include <cstdio>

#include <openssl/rand.h>

#include "core/limits.hpp"
#include "service.hpp"

namespace ptzd::onvif {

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

bool matches(const std::vector<TopicPattern>& filter, const char* topic) {
    if (filter.empty()) return true;
    std::string_view path = topic;
    for (auto& pattern : filter) {
        if (path == pattern.path) return true;
        if (pattern.subtree && path.size() > pattern.path.size() && path.substr(0, pattern.path.size()) == pattern.path &&
            path[pattern.path.size()] == '/')
            return true;
    }
    return false;
}

namespace {

std::string random_id() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    char text[sizeof bytes * 2 + 1];
    for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

const char* move_state(bool moving) {
    return moving ? "MOVING" : "IDLE";
}

bool zooming(const CameraState& state) {
    return state.lens && (*state.lens == Lens::zoom_in || *state.lens == Lens::zoom_out);
}

}  // namespace

Events::Events(Controller& controller) {
    const std::vector<LineState> lines = controller.lines();
    for (auto& state : controller.cameras()) {
        const CameraConfig* configured = controller.config().camera({state.line, state.address});
        const bool up = static_cast<std::size_t>(state.line) < lines.size() && lines[static_cast<std::size_t>(state.line)].up;
        cameras_[{state.line, state.address}] = {configured ? token_key(*configured) : std::to_string(state.address),
                                                 state.moving.has_value(), zooming(state), up};
    }
    guard_->events = this;
    listening_ = controller.listen([this](const Event& event) { heard(event); });
}

Events::~Events() {
    listening_.reset();
    {
        std::lock_guard guard(guard_->mutex);
        guard_->events = nullptr;
    }
    Answers due;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, subscription] : subscriptions_) {
            subscription->ended = true;
            answer(*subscription, Found::unknown);
        }
        due.swap(answers_);
    }
    for (auto& give : due) give();
}

Events::Giver::~Giver() {
    Answers due;
    {
        std::lock_guard lock(events.mutex_);
        due.swap(events.answers_);
    }
    for (auto& give : due) give();
}

// Under mutex_.
void Events::answer(Subscription& subscription, Found found) {
    if (!subscription.waiting) return;
    Waiter waiter = std::move(*subscription.waiting);
    subscription.waiting.reset();
    std::vector<Message> out;
    if (found == Found::ok) {
        auto& queue = subscription.queue;
        auto count = std::min({waiter.limit, most_messages, queue.size()});
        out.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + static_cast<long>(count)));
        queue.erase(queue.begin(), queue.begin() + static_cast<long>(count));
        if (queue.empty()) subscription.dropped = 0;
    }
    answers_.push_back([done = std::move(waiter.done), found, out = std::move(out),
                        termination = subscription.termination]() mutable { done(found, std::move(out), termination); });
}

void Events::heard(const Event& event) {
    Answers due;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
    if (auto* frame = std::get_if<FrameSent>(&event)) {
        const auto known = cameras_.find({frame->line, frame->camera});
        const auto preset = frame->recalled;
        if (preset && *preset >= limits::lowest_preset && *preset <= limits::highest_preset && known != cameras_.end())
            publish({now, preset_invoked, "", known->second.key, {{"PresetToken", std::to_string(*preset)}}});
    } else if (auto* changed = std::get_if<CameraChanged>(&event)) {
        const auto known = cameras_.find({changed->state.line, changed->state.address});
        if (known == cameras_.end()) return;  // (nothing was published)
        Camera& camera = known->second;
        bool moving = changed->state.moving.has_value();
        if (moving != camera.moving)
            publish({now, pan_tilt_status, "Changed", camera.key, {{"State", move_state(moving)}}});
        if (zooming(changed->state) != camera.zooming)
            publish({now, zoom_status, "Changed", camera.key, {{"State", move_state(zooming(changed->state))}}});
        camera.moving = moving;
        camera.zooming = zooming(changed->state);
    } else if (auto* line = std::get_if<LineChanged>(&event)) {
        for (auto& [id, camera] : cameras_) {
            if (id.line != line->state.line || camera.line_up == line->state.up) continue;
            publish({now, line_state, "Changed", camera.key, {{"LogicalState", line->state.up ? "true" : "false"}}});
            camera.line_up = line->state.up;
        }
    }
    due.swap(answers_);
    }
    for (auto& give : due) give();
}

// Under mutex_.
void Events::publish(const Message& message) {
    expire(message.time);
    for (auto& [id, subscription] : subscriptions_) {
        if (!matches(subscription->filter, message.topic)) continue;
        auto& queue = subscription->queue;
        if (queue.size() >= queue_limit) {
            queue.erase(queue.begin());
            if (subscription->dropped++ == 0)
                std::fprintf(stderr,
                             "ptzd: ONVIF subscription %s: %zu messages wait unpulled; the oldest are dropped\n",
                             id.c_str(), queue_limit);
        }
        queue.push_back(message);
        answer(*subscription, Found::ok);
    }
}

// Under mutex_: the current value of each property the subscription takes.
void Events::properties(Subscription& subscription, Clock::time_point now) {
    std::vector<Message> current;
    for (auto& [id, camera] : cameras_) {
        current.push_back({now, pan_tilt_status, "Initialized", camera.key, {{"State", move_state(camera.moving)}}});
        current.push_back({now, zoom_status, "Initialized", camera.key, {{"State", move_state(camera.zooming)}}});
        current.push_back({now, line_state, "Initialized", camera.key,
                           {{"LogicalState", camera.line_up ? "true" : "false"}}});
    }
    for (auto& message : current) {
        if (!matches(subscription.filter, message.topic)) continue;
        if (subscription.queue.size() >= queue_limit) subscription.queue.erase(subscription.queue.begin());
        subscription.queue.push_back(std::move(message));
    }
}

// Under mutex_: subscriptions not renewed in time end.
void Events::expire(Clock::time_point now) {
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->second->termination < now) {
            it->second->ended = true;
            answer(*it->second, Found::unknown);
            it = subscriptions_.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<Events::Subscription> Events::find(const std::string& id, Clock::time_point now) {
    expire(now);
    auto it = subscriptions_.find(id);
    return it == subscriptions_.end() ? nullptr : it->second;
}

std::optional<std::string> Events::create(std::vector<TopicPattern> filter, Clock::time_point termination) {
    auto now = Clock::now();
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    expire(now);
    if (subscriptions_.size() >= most_subscriptions) return std::nullopt;
    auto id = random_id();
    if (id.empty() || subscriptions_.count(id)) return std::nullopt;
    auto subscription = std::make_shared<Subscription>();
    subscription->filter = std::move(filter);
    subscription->termination = termination;
    properties(*subscription, now);
    subscriptions_[id] = subscription;
    return id;
}

void Events::release() {
    Answers due;
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        for (auto& [id, subscription] : subscriptions_) answer(*subscription, Found::ok);
        due.swap(answers_);
    }
    for (auto& give : due) give();
}

void Events::pull(const std::string& id, std::chrono::milliseconds timeout, std::size_t limit, Pulled done) {
    auto now = Clock::now();
    Answers due;
    std::optional<std::chrono::milliseconds> wait;
    {
        std::lock_guard lock(mutex_);
        auto subscription = find(id, now);
        due.swap(answers_);  // of subscriptions that expired just now
        if (!subscription) {
            due.push_back([done] { done(Found::unknown, {}, {}); });
        } else if (subscription->waiting) {
            due.push_back([done] { done(Found::busy, {}, {}); });
        } else {
            const auto longest = std::min<std::chrono::milliseconds>(timeout, longest_wait);
            // Alive for the timeout asked for, and while it waits.
            auto alive = std::min<Clock::duration>(std::max(timeout, longest), longest_lifetime);
            subscription->termination = std::max(subscription->termination, now + alive);
            subscription->waiting = Waiter{std::move(done), limit, ++waits_};
            if (!subscription->queue.empty() || longest.count() <= 0 || released_) {
                answer(*subscription, Found::ok);
                due.swap(answers_);
            } else {
                wait = longest;
            }
        }
    }
    for (auto& give : due) give();
    if (!wait) return;
    http::after(*wait, [guard = guard_, id, number = waits_] {
        std::lock_guard lock(guard->mutex);
        if (guard->events) guard->events->time_up(id, number);
    });
}

// A wait's timeout has passed: it answers with nothing, unless it has
// been answered already.
void Events::time_up(const std::string& id, unsigned long number) {
    Answers due;
    {
        std::lock_guard lock(mutex_);
        const auto it = subscriptions_.find(id);
        if (it != subscriptions_.end() && it->second->waiting && it->second->waiting->number == number)
            answer(*it->second, Found::ok);
        due.swap(answers_);
    }
    for (auto& give : due) give();
}

bool Events::renew(const std::string& id, Clock::time_point termination) {
    Giver giver{*this};
    std::lock_guard lock(mutex_);
    auto subscription = find(id, Clock::now());
    if (subscription) subscription->termination = termination;
    return subscription != nullptr;
}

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
    properties(*subscription, now);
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

}  // namespace ptzd::onvif
