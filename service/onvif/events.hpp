// What the bridge tells recorders of the cameras: the controller's events
// turned into ONVIF notification messages, the PullPoint subscriptions
// that hold them until a client pulls them, and the push subscriptions
// (WS-BaseNotification) whose messages are posted to their consumers.
//
// Thread safety: the controller's thread hands its events in (through
// the listener registered at construction and dropped at destruction);
// handler threads create, pull, renew and end subscriptions; the
// notifier's thread takes each push subscription's next Notify and hears
// how its post went. Everything below is guarded by one mutex. A
// PullMessages that finds nothing waits with no thread: its answer is
// given by the event that brings a message, or by a timer (http::after)
// once its timeout, at most longest_wait, has passed. Nothing under the
// mutex waits for the network, and no answer is given under it.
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
#include "notifier.hpp"
#include "soap.hpp"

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

// A push subscription's notifications, or a pull point's answer: the
// messages as wsnt:NotificationMessage elements (event_service.cpp); a
// push subscription's messages name their subscription's address.
void add_notification(pugi::xml_node parent, const Message& message, const std::string& subscription = {});

class Events {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::size_t most_pull_points = 16;  // MaxPullPoints
    static constexpr std::size_t most_push = 8;          // MaxNotificationProducers
    // One caller's share of each (a user's; without users, an address's),
    // so that no one takes every subscription and with it every long wait.
    static constexpr std::size_t pull_points_per_owner = 4;
    static constexpr std::size_t push_per_owner = 2;
    static constexpr std::size_t queue_limit = 64;  // per subscription; the oldest goes
    static constexpr std::chrono::seconds longest_wait{60};  // of a PullMessages: the event service asks a minute at least
    static constexpr std::size_t most_messages = 100;  // in one PullMessages answer
    static constexpr std::size_t most_notified = 16;   // in one Notify
    // A consumer that failed this many Notify posts in a row (each within
    // Notifier::post_timeout, retried after first_retry, then twice as
    // long each time) loses its subscription.
    static constexpr int most_failures = 3;
    static constexpr std::chrono::seconds first_retry{1};
    static constexpr std::chrono::seconds default_lifetime{60};  // without a termination time asked for
    static constexpr std::chrono::seconds longest_lifetime{3600};  // from now, whatever is asked for

    // base: "http://host:port", for the subscriptions' addresses.
    Events(Controller& controller, std::string base);
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    enum class Created { ok, full, owner_full };
    // A new subscription: a pull point, or with a consumer a push
    // subscription whose messages are posted to it. owner: who asked.
    // Its queue starts with the current value of every property it matches.
    Created create(const std::string& owner, std::vector<TopicPattern> filter, Clock::time_point termination,
                   std::optional<Consumer> consumer, std::string& id);
    std::string address(const std::string& id) const;  // where its manager answers

    enum class Found { ok, unknown, busy, pushed };
    // The one wait of a PullMessages: until a message is queued or timeout
    // (at most longest_wait) has passed, then takes up to limit. (Once the
    // listener answers later, this wait becomes a timer on its I/O thread
    // and a wake-up from publish; nothing else in it blocks.) Being
    // pulled keeps the subscription alive for its lifetime (the time its
    // creation or last renewal gave it) from the end of the wait. Busy
    // when another PullMessages of the same subscription is waiting;
    // pushed for a push subscription.
    // What a pull comes to: the messages taken and the subscription's
    // termination time then. Called once, from any thread, never under a
    // lock of this room's.
    using Pulled = std::function<void(Found, std::vector<Message>, Clock::time_point termination)>;
    void pull(const std::string& id, std::chrono::milliseconds timeout, std::size_t limit, Pulled done);
    bool renew(const std::string& id, Clock::time_point termination);
    bool unsubscribe(const std::string& id);
    // Queues the current value of every property the subscription matches.
    bool synchronise(const std::string& id);
    std::optional<Clock::time_point> termination(const std::string& id);
    // Every PullMessages that waits answers now, and none waits from now on.
    void release();
    // Waits again (a new listener serves the subscriptions kept, a reload),
    // whose addresses now start with base.
    void resume(std::string base);

private:
    struct Waiter {
        Pulled done;
        std::size_t limit = 0;
        unsigned long number = 0;  // which wait its timer ends
    };
    struct Subscription {
        std::string owner;
        std::vector<TopicPattern> filter;
        Clock::time_point termination;
        Clock::duration lifetime{};  // what creation or the last renewal gave it
        std::vector<Message> queue;
        std::size_t dropped = 0;  // since it was last pulled
        std::optional<Waiter> waiting;  // a PullMessages that waits
        bool ended = false;
        // A push subscription's: its consumer, the Notify on its way (or
        // waiting to be tried again) and the posts failed in a row.
        std::optional<Consumer> consumer;
        std::vector<Message> sending;
        bool posting = false;
        int failures = 0;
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
    // Under mutex_: the waiting pull's answer, given once it is unlocked.
    void answer(Subscription& subscription, Found found);
    void time_up(const std::string& id, unsigned long number);
    void publish(const Message& message);
    void queue(const std::string& id, Subscription& subscription, Message message);
    void properties(const std::string& id, Subscription& subscription, Clock::time_point now);
    std::shared_ptr<Subscription> find(const std::string& id, Clock::time_point now);
    void expire(Clock::time_point now);
    void kick(const std::string& id, Subscription& subscription);  // under mutex_
    void deliver(const std::string& id);                           // on the notifier's thread
    void delivered(const std::string& id, bool ok, const std::string& why);  // likewise

    std::string base_;  // guarded by mutex_: a reload may give a new one
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;
    std::map<CameraId, Camera> cameras_;
    bool released_ = false;
    Answers answers_;  // under mutex_: the answers due, given once it is unlocked
    unsigned long waits_ = 0;
    std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
    std::unique_ptr<Notifier> notifier_;  // stopped first: its callbacks use this
    std::shared_ptr<void> listening_;  // dropped first: no event arrives after it
};

}  // namespace ptzd::onvif
