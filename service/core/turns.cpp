/*
 * Hands commands from calling threads to the controller thread and has each caller wait for the
 * outcome. run() keeps the Job on its own stack and queues a pointer to it; take() removes the
 * pointer and marks the job started, and finish() stores the result and wakes the caller. done_
 * wakes callers, the eventfd the controller thread. close() fails what still waits, but a job
 * already taken still needs its finish().
 */
#include "turns.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
    // One read takes the whole count and sets it to zero, so several wakes may show up as one and
    // do not tell how many commands wait.
    std::uint64_t count = 0;
    if (read(wake_, &count, sizeof count) < 0) {
        // Nothing was waiting: the poll woke for another reason.
    }
}

Outcome Turns::run(std::function<Outcome()> work, Turn turn, int camera, Aim aim) {
    Job job;
    job.work = std::move(work);
    job.turn = turn;
    job.camera = camera;
    job.aim = aim;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return {Status::stopping, "ptzd is stopping"};
        const auto moving_on = [&](const Job* old) {
            return old->aim != Aim::other && (camera == every_camera || old->camera == camera);
        };
        if (turn == Turn::stop) {
            for (auto it = queue_.begin(); it != queue_.end();) {
                if (!moving_on(*it)) {
                    ++it;
                    continue;
                }
                (*it)->done = true;  // its result: ok
                it = queue_.erase(it);
            }
            queue_.push_back(&job);
        } else {
            // The newer command takes over the older one's place in the queue, so a stream of
            // movements does not send its camera to the back each time.
            const auto it = aim == Aim::other ? queue_.end()
                                              : std::find_if(queue_.begin(), queue_.end(), [&](const Job* old) {
                                                    return moving_on(old) && old->aim == aim;
                                                });
            if (it != queue_.end()) {
                (*it)->done = true;
                *it = &job;
            } else {
                queue_.push_back(&job);
            }
        }
    }
    done_.notify_all();
    wake();
    std::unique_lock lock(mutex_);
    if (turn == Turn::prompt &&
        !done_.wait_for(lock, longest_wait_for_turn, [&] { return job.started || job.done; })) {
        // Neither started nor done, seen under the lock, means the job is still queued, so find
        // succeeds. It must come out before the return, or the queue would point into a stack
        // frame that is gone.
        queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        return late_outcome();
    }
    done_.wait(lock, [&] { return job.done; });
    return job.result;
}

void Turns::close() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            for (Job* job : queue_) {
                job->result = {Status::stopping, "ptzd is stopping"};
                job->done = true;
            }
            queue_.clear();
        }
    }
    done_.notify_all();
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
    // The wake for commands queued while suspended may be cleared already, so they need another.
    wake();
}

Job* Turns::take() {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const Job* j) { return j->turn == Turn::stop; });
    if (it == queue_.end()) {
        if (suspended_ || queue_.empty()) return nullptr;
        it = queue_.begin();
    }
    Job* job = *it;
    queue_.erase(it);
    job->started = true;
    return job;
}

bool Turns::ended() {
    std::lock_guard lock(mutex_);
    return stopping_ && queue_.empty();
}

void Turns::finish(Job& job, Outcome result) {
    {
        std::lock_guard lock(mutex_);
        job.result = std::move(result);
        // Once the lock is released the caller may return and its Job vanish, so job must not be
        // touched after this block.
        job.done = true;
    }
    done_.notify_all();
}

bool Turns::late(const Job& job) {
    return job.turn == Turn::prompt && std::chrono::steady_clock::now() - job.arrived > longest_wait_for_turn;
}

Outcome Turns::late_outcome() {
    return {Status::line_down, "line busy: the command did not get its turn within " +
                                   std::to_string(longest_wait_for_turn.count()) + " ms, and is not sent"};
}

}  // namespace ptzd
