// What the bridge tells recorders of the cameras: the controller's events
// turned into ONVIF notification messages, and the PullPoint subscriptions
// that hold them until a client pulls them.
//
// Thread safety: the controller's threads hand their events in (through
// the listener registered at construction and dropped at destruction);
// handlers create, pull, renew and end subscriptions. Everything below is
// guarded by one mutex. A PullMessages that finds nothing waits, no
// thread with it: its answer is given by the event that brings a message,
// or by a timer (http::after) once its timeout, at most longest_wait, has
// passed.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/controller.hpp"

namespace ptzd::onvif {

// The topics ptzd publishes, under the ONVIF topic namespace (tns1). One
// home for their names, whether each is a property, and its data items.
struct TopicItem {
    const char* name;
    const char* type;  // "tt:ReferenceToken", "xs:boolean", ...
};
struct Topic {
    const char* path;  // "PTZController/PTZPresets/Invoked"
    bool property;     // a state: Initialized at subscription, then Changed
    std::vector<TopicItem> data;
};
const std::vector<Topic>& topics();
// Every message's source items: the camera's profile and PTZ configuration.
const std::vector<TopicItem>& source_items();

inline constexpr const char* preset_invoked = "PTZController/PTZPresets/Invoked";
inline constexpr const char* pan_tilt_status = "PTZController/MoveStatus/PanTilt";
inline constexpr const char* zoom_status = "PTZController/MoveStatus/Zoom";
inline constexpr const char* line_state = "Device/Trigger/SerialLine";

struct Message {
    std::chrono::system_clock::time_point time;
    const char* topic = nullptr;  // one of the paths above
    const char* operation = "";   // "", "Initialized" or "Changed"
    std::string camera;  // its tokens' key: "3", or "-north-3" with several lines
    std::vector<std::pair<std::string, std::string>> data;  // in the topic's order
};

// A topic filter: each path is a topic, or with subtree all below it too.
struct TopicPattern {
    std::string path;
    bool subtree = false;
};
bool matches(const std::vector<TopicPattern>& filter, const char* topic);  // empty: everything

class Events {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::size_t most_subscriptions = 16;
    static constexpr std::size_t queue_limit = 64;  // per subscription; the oldest goes
    static constexpr std::chrono::seconds longest_wait{10};
    static constexpr std::size_t most_messages = 100;  // in one PullMessages answer
    static constexpr std::chrono::seconds default_lifetime{60};  // without a termination time asked for
    static constexpr std::chrono::seconds longest_lifetime{3600};  // from now, whatever is asked for

    explicit Events(Controller& controller);
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // A new subscription's id, or nothing when most_subscriptions are open.
    // Its queue starts with the current value of every property it matches.
    std::optional<std::string> create(std::vector<TopicPattern> filter, Clock::time_point termination);

    enum class Found { ok, unknown, busy };
    // What a pull comes to: the messages taken and the subscription's
    // termination time then. Called once, from any thread, never under a
    // lock of this room's.
    using Pulled = std::function<void(Found, std::vector<Message>, Clock::time_point termination)>;
    // Takes up to limit messages, waiting up to timeout (at most
    // longest_wait) for one when none is queued. The subscription lives at
    // least the timeout asked for (at most longest_lifetime) from then on.
    // Busy when another PullMessages of the same subscription is waiting.
    void pull(const std::string& id, std::chrono::milliseconds timeout, std::size_t limit, Pulled done);
    bool renew(const std::string& id, Clock::time_point termination);
    bool unsubscribe(const std::string& id);
    // Queues the current value of every property the subscription matches.
    bool synchronise(const std::string& id);
    std::optional<Clock::time_point> termination(const std::string& id);
    // Every PullMessages that waits answers now, and none waits from now on.
    void release();

private:
    struct Waiter {
        Pulled done;
        std::size_t limit = 0;
        unsigned long number = 0;  // which wait its timer ends
    };
    struct Subscription {
        std::vector<TopicPattern> filter;
        Clock::time_point termination;
        std::vector<Message> queue;
        std::size_t dropped = 0;  // since it was last pulled
        std::optional<Waiter> waiting;  // a PullMessages that waits
        bool ended = false;
    };
    // Outlives this room for the timers of waits: they end a wait only
    // while it is there.
    struct Guard {
        std::mutex mutex;
        Events* events = nullptr;
    };
    using Answers = std::vector<std::function<void()>>;
    // Gives the answers due once the lock taken after it is let go.
    struct Giver {
        Events& events;
        ~Giver();
    };
    struct Camera {
        std::string key;  // as Message::camera
        bool moving = false;
        bool zooming = false;
        bool line_up = false;
    };
    void heard(const Event& event);  // on the controller's thread
    void publish(const Message& message);
    // Under mutex_: the waiting pull's answer, to give once it is unlocked.
    void answer(Subscription& subscription, Found found);
    void time_up(const std::string& id, unsigned long number);
    void properties(Subscription& subscription, Clock::time_point now);
    std::shared_ptr<Subscription> find(const std::string& id, Clock::time_point now);
    void expire(Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;
    std::map<CameraId, Camera> cameras_;
    bool released_ = false;
    Answers answers_;  // under mutex_: the answers due, given once it is unlocked
    unsigned long waits_ = 0;
    std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
    std::shared_ptr<void> listening_;  // dropped first: no event arrives after it
};

}  // namespace ptzd::onvif
