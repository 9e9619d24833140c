// The MQTT face's queue of commands, with a run that waits until the test
// lets it go: what runs, in which order, and what is set aside, told
// apart without a clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/commands.hpp"

namespace ptzd::mqtt {
namespace {

class QueueTest : public ::testing::Test {
protected:
    // Runs hold at the gate until open() (the first command is then "under
    // way", the others wait).
    Outcome run(const Command& c) {
        std::unique_lock lock(mutex_);
        started_.push_back(name(c));
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        return Outcome{};
    }
    void answer(const Command& c, const Outcome& o) {
        std::lock_guard lock(mutex_);
        answers_.push_back(name(c) + (o.message.empty() ? "" : ": " + o.message));
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait_for_runs(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_.size() >= n; });
    }
    void wait_for_answers(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answers_.size() >= n; });
    }
    static std::string name(const Command& c) {
        const char* verbs[] = {"stop", "stop_all", "move", "lens", "preset", "home", "store", "tour", "park", "picture"};
        std::string out = verbs[static_cast<int>(c.verb)];
        if (c.verb != Verb::stop_all) out += " " + std::to_string(c.camera.address);
        if (c.verb == Verb::move) out += std::string(" ") + name_of(c.move.direction);
        return out;
    }
    static Command command(Verb verb, int camera, Direction direction = Direction::up) {
        Command c;
        c.verb = verb;
        c.camera = CameraId(camera);
        c.move.direction = direction;
        return c;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> started_;
    std::vector<std::string> answers_;
    Queue queue_{[this](const Command& c) { return run(c); }, [this](const Command& c, const Outcome& o) { answer(c, o); }};
};

TEST_F(QueueTest, AStopGoesFirstAndTakesTheWaitingMovesOfItsCameraWithIt) {
    queue_.push(command(Verb::move, 3, Direction::up));
    wait_for_runs(1);  // under way
    queue_.push(command(Verb::move, 3, Direction::right));
    queue_.push(command(Verb::move, 3, Direction::left));  // takes the place of right
    queue_.push(command(Verb::preset, 7));
    queue_.push(command(Verb::store, 3));
    queue_.push(command(Verb::lens, 3));
    queue_.push(command(Verb::stop, 3));
    open();
    wait_for_answers(7);
    EXPECT_EQ(started_, (std::vector<std::string>{"move 3 up", "stop 3", "preset 7", "store 3"}));
    EXPECT_EQ(answers_, (std::vector<std::string>{
                            "move 3 right: replaced by a newer command",
                            "move 3 left: replaced by a later stop",
                            "lens 3: replaced by a later stop",
                            "move 3 up",
                            "stop 3",
                            "preset 7",
                            "store 3",
                        }));
}

TEST_F(QueueTest, StopAllTakesEveryCamerasMovesAndStopsKeepTheirOrder) {
    queue_.push(command(Verb::store, 3));
    wait_for_runs(1);
    queue_.push(command(Verb::move, 3));
    queue_.push(command(Verb::home, 7));
    queue_.push(command(Verb::stop, 7));
    queue_.push(command(Verb::park, 7));
    queue_.push(command(Verb::stop_all, 0));
    open();
    wait_for_answers(6);
    EXPECT_EQ(started_, (std::vector<std::string>{"store 3", "stop 7", "stop_all", "park 7"}));
}

TEST_F(QueueTest, BeyondItsBoundACommandIsRefusedButAStopNever) {
    queue_.push(command(Verb::store, 3));
    wait_for_runs(1);
    for (std::size_t i = 0; i < Queue::most_waiting + 1; ++i) queue_.push(command(Verb::preset, 3));
    queue_.push(command(Verb::stop, 3));  // takes the recalls with it
    wait_for_answers(Queue::most_waiting + 1);
    EXPECT_EQ(answers_.front(), "preset 3: busy: 256 commands wait already");
    open();
    wait_for_answers(Queue::most_waiting + 3);
    EXPECT_EQ(started_, (std::vector<std::string>{"store 3", "stop 3"}));
}

}  // namespace
}  // namespace ptzd::mqtt
