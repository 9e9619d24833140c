/*
 * Keeps listeners in shared entries that emit() calls in the order they were added, until the
 * handle from add() is released.
 */
#include "events.hpp"

#include <algorithm>

namespace ptzd {

std::shared_ptr<void> Listeners::add(const std::shared_ptr<Listeners>& listeners, EventListener listener) {
    auto entry = std::make_shared<Entry>();
    entry->listener = std::move(listener);
    {
        std::lock_guard lock(listeners->mutex_);
        listeners->entries_.push_back(entry);
    }
    // Weak, so a handle may outlive the registry: its release then finds nothing to erase.
    std::weak_ptr<Listeners> registry = listeners;
    return std::shared_ptr<void>(entry.get(), [registry, entry](void*) {
        if (auto list = registry.lock()) {
            std::lock_guard lock(list->mutex_);
            entry->active = false;
            auto& entries = list->entries_;
            entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
        }
    });
}

void Listeners::emit(const Event& event) {
    std::lock_guard lock(mutex_);
    // A listener may add or drop entries on this thread, which would invalidate iterators into
    // entries_.
    const auto snapshot = entries_;
    for (const auto& entry : snapshot) {
        // Dropped earlier in this same round, yet still in the snapshot.
        if (!entry->active) continue;
        try {
            entry->listener(event);
        } catch (...) {
            // A listener's fault must not stop the cameras' controller.
        }
    }
}

}  // namespace ptzd
