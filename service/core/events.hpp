// The controller's listeners, and how they are told: on the controller's
// thread, one event at a time, in the order things happened. A listener
// must return at once (copy the event into a queue of its own); what it
// throws is its own fault and stops nothing.
//
// Thread safety: add() and a handle's release may come from any thread;
// emit() runs in the controller thread. The list is guarded by a mutex,
// held while the listeners run (a listener may drop its own handle).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "state.hpp"

namespace ptzd {

class Listeners {
public:
    // Adds listener; it hears every event until the returned handle goes.
    static std::shared_ptr<void> add(const std::shared_ptr<Listeners>& listeners, EventListener listener);
    void emit(const Event& event);

private:
    struct Entry {
        EventListener listener;
        bool active = true;
    };
    std::recursive_mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace ptzd
