/*
 * Queues commands from many threads for one controller thread and picks which goes next. submit()
 * merges or drops what a newer command overtakes, take() hands out the next job, and due() hands
 * out posted tasks and the answers of queued jobs that never ran. Those answers are collected in
 * due_ instead of being called in place, because the code that makes them holds mutex_ and the
 * completions belong on the controller thread. An eventfd wakes that thread. Shutdown starts with
 * close() and is over when the queue and due_ are both empty, which ended() reports.
 */
#include "turns.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <string>

namespace ptzd {

Turns::Turns() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Turns::~Turns() {
    if (wake_ >= 0) ::close(wake_);
}

void Turns::wake() const {
    const std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) std::perror("ptzd: wake");
}

void Turns::clear_wake() const {
    // One read resets the counter, so several wakes collapse into one: after clearing it, the
    // caller has to look for more than a single job.
    std::uint64_t count = 0;
    if (read(wake_, &count, sizeof count) < 0) {
        // Nothing was waiting: the poll woke for another reason.
    }
}

void Turns::answer(Job& job, Outcome outcome) {
    if (job.done) due_.push_back([done = std::move(job.done), outcome = std::move(outcome)] { done(outcome); });
}

namespace {

// older, replaced by newer, answers what newer comes to (first).
void follow(Job& newer, Job& older) {
    if (!older.done) return;
    if (!newer.done) {
        newer.done = std::move(older.done);
        return;
    }
    // Chains grow with each replacement: when A is replaced by B and B by C, the one outcome of C
    // answers A, then B, then C.
    newer.done = [first = std::move(older.done), then = std::move(newer.done)](Outcome o) {
        first(o);
        then(std::move(o));
    };
}

Outcome stopped_before(const std::string& by) {
    return {Status::controlled, "stopped by " + (by.empty() ? std::string("ptzd") : by) +
                                    " before its turn: not sent"};
}

}  // namespace

void Turns::submit(Job job) {
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            // Released before the completion runs, so that it may call back into Turns without a
            // deadlock.
            lock.unlock();
            if (job.done) job.done({Status::stopping, "ptzd is stopping"});
            return;
        }
        if (late(job)) {
            lock.unlock();
            if (job.done) job.done(late_outcome());
            return;
        }
        const int camera = job.camera;
        const auto moving_on = [&](const Job& old) {
            return old.aim != Aim::other && (camera == every_camera || old.camera == camera);
        };
        // Take a stop from x for camera 3: x's own waiting movement there answers what the stop
        // comes to, y's answers that x stopped it, while movements of camera 4, earlier stops and
        // Aim::other jobs stay queued. A stop for every_camera clears the movements of all
        // cameras.
        if (job.turn == Turn::stop) {
            // Every movement still waiting there is overtaken: done when it
            // was the stopper's own, else it never ran and says so.
            for (auto it = queue_.begin(); it != queue_.end();) {
                if ((*it)->turn == Turn::stop || !moving_on(**it)) {
                    ++it;
                    continue;
                }
                Job& old = **it;
                if (late(old)) {
                    answer(old, late_outcome());
                } else if (old.by == job.by) {
                    follow(job, old);
                } else {
                    answer(old, stopped_before(job.by));
                }
                it = queue_.erase(it);
            }
            queue_.push_back(std::make_unique<Job>(std::move(job)));
        } else {
            const auto it = job.aim == Aim::other
                                ? queue_.end()
                                : std::find_if(queue_.begin(), queue_.end(), [&](const std::unique_ptr<Job>& old) {
                                      return old->turn == Turn::prompt && moving_on(*old) && old->aim == job.aim &&
                                             old->by == job.by;
                                  });
            // The newer job takes the older one's place in the queue, so frequent updates do not
            // push a sender's movement to the back. Its own arrival time counts from then on.
            if (it != queue_.end()) {
                // Replaced by the same operator's newer one: their camera
                // does that, and the answer is what came of it.
                if (late(**it)) {
                    answer(**it, late_outcome());
                } else {
                    follow(job, **it);
                }
                *it = std::make_unique<Job>(std::move(job));
            } else {
                queue_.push_back(std::make_unique<Job>(std::move(job)));
            }
        }
    }
    wake();
}

Outcome Turns::run(std::function<Outcome()> work, Turn turn, int camera, Aim aim) {
    struct Waiting {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Outcome> outcome;
    };
    // Shared, because the completion may still be inside notify_all() when the waiter has its
    // outcome and returns.
    auto waiting = std::make_shared<Waiting>();
    Job job;
    job.work = std::move(work);
    job.turn = turn;
    job.camera = camera;
    job.aim = aim;
    job.done = [waiting](Outcome o) {
        std::lock_guard lock(waiting->mutex);
        waiting->outcome = std::move(o);
        waiting->done.notify_all();
    };
    // Submitted before the waiting mutex is taken: a job refused at once runs its completion on
    // this very thread, which would otherwise lock that mutex twice.
    submit(std::move(job));
    std::unique_lock lock(waiting->mutex);
    waiting->done.wait(lock, [&] { return waiting->outcome.has_value(); });
    return *waiting->outcome;
}

void Turns::post(std::function<void()> task) {
    {
        std::unique_lock lock(mutex_);
        // Once ended() has said true, due_ is no longer counted on, so the task runs here on the
        // caller's thread, with the mutex released.
        if (ended_) {
            lock.unlock();
            task();
            return;
        }
        due_.push_back(std::move(task));
    }
    wake();
}

void Turns::close() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            for (auto& job : queue_) answer(*job, {Status::stopping, "ptzd is stopping"});
            queue_.clear();
        }
    }
    wake();
}

void Turns::suspend() {
    std::lock_guard lock(mutex_);
    suspended_ = true;
}

void Turns::resume() {
    {
        std::lock_guard lock(mutex_);
        suspended_ = false;
    }
    wake();
}

void Turns::expire(Clock::time_point now) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (!late(**it, now)) {
            ++it;
            continue;
        }
        answer(**it, late_outcome());
        it = queue_.erase(it);
    }
}

std::unique_ptr<Job> Turns::take() {
    std::lock_guard lock(mutex_);
    expire(Clock::now());
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const auto& j) { return j->turn == Turn::stop; });
    if (it == queue_.end()) {
        // A stop found above skips this branch: it goes out even while suspended, and does not
        // count as a turn against its sender.
        if (suspended_ || queue_.empty()) return nullptr;
        it = fairest();
        served(**it);
    }
    std::unique_ptr<Job> job = std::move(*it);
    queue_.erase(it);
    return job;
}

// The oldest command of whoever waits and was served longest ago (or
// never): one client's flood of commands takes turns with the others'
// instead of keeping them behind all of it.
std::deque<std::unique_ptr<Job>>::iterator Turns::fairest() {
    auto best = queue_.begin();
    std::uint64_t best_turn = UINT64_MAX;
    // 0 stands for a sender not on record, as counted turns start at 1. Nothing beats it, so the
    // search ends there. The strict comparison keeps the first job found for a sender, which is
    // the one nearest the front.
    for (auto it = queue_.begin(); it != queue_.end() && best_turn > 0; ++it) {
        const auto found = last_turn_.find((*it)->by);
        const std::uint64_t turn = found == last_turn_.end() ? 0 : found->second;
        if (turn < best_turn) {
            best = it;
            best_turn = turn;
        }
    }
    return best;
}

// Those served longest ago are forgotten past a few hundred names (no
// users configured, every page is an operator of its own).
void Turns::served(const Job& job) {
    last_turn_[job.by] = ++turns_taken_;
    constexpr std::size_t kept = 256;
    if (last_turn_.size() <= kept) return;
    std::vector<std::uint64_t> turns;
    turns.reserve(last_turn_.size());
    for (const auto& [who, turn] : last_turn_) turns.push_back(turn);
    // Turns are distinct, so with 257 names the 129th highest lands at index 128, and the 128
    // names below it are erased. Cutting to about half spares the next turns this work. A
    // forgotten sender counts as never served.
    std::nth_element(turns.begin(), turns.begin() + kept / 2, turns.end(), std::greater<>());
    const std::uint64_t oldest_kept = turns[kept / 2];
    std::erase_if(last_turn_, [oldest_kept](const auto& entry) { return entry.second < oldest_kept; });
}

std::vector<std::function<void()>> Turns::due() {
    std::lock_guard lock(mutex_);
    expire(Clock::now());
    std::vector<std::function<void()>> out;
    out.swap(due_);
    return out;
}

std::optional<Turns::Clock::time_point> Turns::next_late() const {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    // The whole queue is searched because its order need not be that of arrival: the time comes
    // with the job, and a replacement takes an older one's place.
    for (const auto& job : queue_) {
        if (job->turn != Turn::prompt) continue;
        const auto at = job->arrived + longest_wait_for_turn;
        if (!next || at < *next) next = at;
    }
    return next;
}

bool Turns::ended() {
    std::lock_guard lock(mutex_);
    // Decided under the mutex that post() takes: a task either reaches due_ first and keeps this
    // false, or finds ended_ set and is run by its poster.
    ended_ = stopping_ && queue_.empty() && due_.empty();
    return ended_;
}

bool Turns::late(const Job& job, Clock::time_point now) {
    return job.turn == Turn::prompt && now - job.arrived > longest_wait_for_turn;
}

Outcome Turns::late_outcome() {
    return {Status::line_down, "line busy: the command did not get its turn within " +
                                   std::to_string(longest_wait_for_turn.count()) + " ms, and is not sent"};
}

}  // namespace ptzd
