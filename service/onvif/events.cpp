#include "events.hpp"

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
    listening_ = controller.listen([this](const Event& event) { heard(event); });
}

Events::~Events() {
    listening_.reset();
    std::lock_guard lock(mutex_);
    for (auto& [id, subscription] : subscriptions_) subscription->ended = true;
    arrived_.notify_all();
}

void Events::heard(const Event& event) {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (auto* frame = std::get_if<FrameSent>(&event)) {
        const auto known = cameras_.find({frame->line, frame->camera});
        const auto preset = frame->recalled;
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
        camera.moving = moving;
        camera.zooming = zooming(changed->state);
    } else if (auto* line = std::get_if<LineChanged>(&event)) {
        for (auto& [id, camera] : cameras_) {
            if (id.line != line->state.line || camera.line_up == line->state.up) continue;
            publish({now, line_state, "Changed", camera.key, {{"LogicalState", line->state.up ? "true" : "false"}}});
            camera.line_up = line->state.up;
        }
    }
}

// Under mutex_.
void Events::publish(const Message& message) {
    expire(message.time);
    bool any = false;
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
        any = true;
    }
    if (any) arrived_.notify_all();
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
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    arrived_.notify_all();
}

void Events::resume() {
    std::lock_guard lock(mutex_);
    released_ = false;
}

Events::Found Events::pull(const std::string& id, std::chrono::milliseconds timeout, std::size_t limit,
                           std::vector<Message>& out, Clock::time_point& termination) {
    auto now = Clock::now();
    std::unique_lock lock(mutex_);
    auto subscription = find(id, now);
    if (!subscription) return Found::unknown;
    if (subscription->waiting) return Found::busy;
    auto wait = std::min<std::chrono::milliseconds>(timeout, longest_wait);
    // Alive for the timeout asked for, and while it waits.
    auto alive = std::min<Clock::duration>(std::max(timeout, wait), longest_lifetime);
    subscription->termination = std::max(subscription->termination, now + alive);
    subscription->waiting = true;
    arrived_.wait_for(lock, wait,
                      [&] { return !subscription->queue.empty() || subscription->ended || released_; });
    subscription->waiting = false;
    if (subscription->ended) return Found::unknown;
    auto& queue = subscription->queue;
    auto count = std::min({limit, most_messages, queue.size()});
    out.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + static_cast<long>(count)));
    queue.erase(queue.begin(), queue.begin() + static_cast<long>(count));
    if (queue.empty()) subscription->dropped = 0;
    termination = subscription->termination;
    return Found::ok;
}

bool Events::renew(const std::string& id, Clock::time_point termination) {
    std::lock_guard lock(mutex_);
    auto subscription = find(id, Clock::now());
    if (subscription) subscription->termination = termination;
    return subscription != nullptr;
}

bool Events::unsubscribe(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto subscription = find(id, Clock::now());
    if (!subscription) return false;
    subscription->ended = true;
    subscriptions_.erase(id);
    arrived_.notify_all();
    return true;
}

bool Events::synchronise(const std::string& id) {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto subscription = find(id, now);
    if (!subscription) return false;
    properties(*subscription, now);
    arrived_.notify_all();
    return true;
}

std::optional<Events::Clock::time_point> Events::termination(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto subscription = find(id, Clock::now());
    if (!subscription) return std::nullopt;
    return subscription->termination;
}

}  // namespace ptzd::onvif
