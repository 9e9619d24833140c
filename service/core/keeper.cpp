/*
 * Takes a camera's record through read, change, save and adopt, on the caller's thread or on a
 * writer thread. Requests wait in two queues under mutex_; the writer lets go of it for the disk
 * work and ends once both are empty, and the next request starts another.
 */
#include "keeper.hpp"

#include <cstdio>
#include <vector>

namespace ptzd {

Keeper::Keeper(Store* store, Read read, Adopt adopt)
    : store_(store), read_(std::move(read)), adopt_(std::move(adopt)) {}

Keeper::~Keeper() { flush(); }

Outcome Keeper::write(int address, const std::function<void(Presets&)>& change) {
    // Held until adopt_ returns, so a second write for this camera reads only after the first is
    // adopted. at() throws for an address outside 0 to 100.
    std::lock_guard file(files_.at(static_cast<std::size_t>(address)));
    std::optional<Current> now = read_(address);
    if (!now) return {};  // no longer configured
    if (store_ != nullptr && !now->writable) {
        return {Status::not_kept,
                "state: " + store_->path_of(address) + " cannot be read and is left for a person to look at"};
    }
    if (change) change(now->record.presets);
    std::string error;
    if (store_ != nullptr && !store_->save(address, now->record, error)) return {Status::not_kept, "state: " + error};
    adopt_(address, std::move(now->record.presets));
    return {};
}

void Keeper::write_then(int address, std::function<void(Presets&)> change, std::function<void(Outcome)> done) {
    if (store_ == nullptr) return done(write(address, change));  // memory alone: nothing waits
    std::lock_guard lock(mutex_);
    changes_.push_back({address, std::move(change), std::move(done)});
    wake_writer();
}

void Keeper::later(int address) {
    if (store_ == nullptr) return;
    std::lock_guard lock(mutex_);
    due_.insert(address);
    wake_writer();
}

void Keeper::wake_writer() {
    if (running_) {
        wake_.notify_all();
        return;
    }
    // Joining under mutex_ cannot deadlock: once running_ is false, the old thread has only to
    // unlock and return.
    if (writer_.joinable()) writer_.join();  // the last one, ended
    running_ = true;
    writer_ = std::thread([this] { write_behind(); });
}

void Keeper::write_behind() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    while (!due_.empty() || !changes_.empty()) {
        if (!changes_.empty()) {
            std::vector<Change> now;
            now.swap(changes_);
            lock.unlock();
            for (Change& c : now) c.done(write(c.address, c.change));
            lock.lock();
            continue;
        }
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        std::vector<int> ready;
        for (const int address : due_) {
            const auto it = written_.find(address);
            // Taken up at 10.0 s and changed again at 10.3 s, a camera is due at 11.0 s; one not
            // in written_ is due at once.
            const auto due = it == written_.end() ? now : it->second + std::chrono::seconds(1);
            if (flushing_ || due <= now) {
                ready.push_back(address);
            } else if (!next || due < *next) {
                next = due;
            }
        }
        if (ready.empty()) {
            wake_.wait_until(lock, *next);
            continue;
        }
        for (const int address : ready) {
            // Taken off before the write, so that a speed changed meanwhile is queued again, not
            // lost; a failed write is not requeued.
            due_.erase(address);
            written_[address] = now;
        }
        lock.unlock();
        for (const int address : ready) {
            if (const Outcome kept = write(address); !kept) {
                std::fprintf(stderr, "ptzd: camera %d: speed not kept: %s\n", address, kept.message.c_str());
            }
        }
        lock.lock();
    }
    // Still under the lock that saw both queues empty, so a later request finds this false and
    // starts a thread.
    running_ = false;
}

void Keeper::flush() {
    {
        std::lock_guard lock(mutex_);
        flushing_ = true;
        wake_.notify_all();
    }
    // Joined without mutex_, which the writer needs to finish.
    if (writer_.joinable()) writer_.join();
}

}  // namespace ptzd
