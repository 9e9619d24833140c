// Commands handed to a line while its thread is busy: a stop overtakes
// everything that waits, however many wait, and what each waiting command
// answers is what became of it. The line's thread is held inside a
// listener (as a line that takes its bytes slowly would hold it), so the
// order is the test's, on any machine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller.hpp"
#include "line_fixture.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr Lease held{10s, true};

// A controller of cameras 3, 5 and 9 whose line's thread can be held: a
// move of camera 9 by "gate" keeps it until let go.
struct Held {
    Held() : cameras{3, 5, 9} {
        std::string error;
        controller = Controller::start(line_config(far.port(), cameras), error);
        EXPECT_TRUE(controller) << error;
        far.frames(cameras);  // the start-up stops
        handle = controller->listen([this](const Event& e) {
            const auto* c = std::get_if<CameraChanged>(&e);
            if (c == nullptr || c->why != "move" || c->state.address != 9) return;
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold; });
        });
    }
    ~Held() { let_go(); }
    void hold_line() {
        controller->move(9, Direction::up, 50, held, Operator{"gate", 50}, Controller::Done([](Outcome) {}));
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    void let_go() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    // A completion that keeps its outcome at `at`.
    Controller::Done keep(std::size_t at) {
        {
            std::lock_guard lock(mutex);
            if (answers.size() <= at) answers.resize(at + 1);
        }
        return [this, at](Outcome o) {
            std::lock_guard lock(mutex);
            answers[at] = std::move(o);
            order.push_back(at);
            changed.notify_all();
        };
    }
    std::vector<std::optional<Outcome>> all_answered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            for (const auto& a : answers)
                if (!a) return false;
            return true;
        });
        return answers;
    }

    FarEnd far;
    std::vector<int> cameras;
    std::unique_ptr<Controller> controller;
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = true;
    bool holding = false;
    std::vector<std::optional<Outcome>> answers;
    std::vector<std::size_t> order;  // which answered when
    std::shared_ptr<void> handle;
};

TEST(QueuedCommands, StopAllOvertakesEveryCommandThatWaitsHoweverMany) {
    for (const int movers : {30, 60, 150}) {
        Held h;
        h.hold_line();
        for (int i = 0; i < movers; ++i) {
            const Operator who{"client " + std::to_string(i), 50};
            h.controller->move(i % 2 ? 3 : 5, static_cast<Direction>(i % 8), 50, held, who, h.keep(static_cast<std::size_t>(i)));
        }
        h.controller->stop_all(Operator{"operator", 90}, h.keep(static_cast<std::size_t>(movers)));
        h.let_go();
        const auto answers = h.all_answered();
        EXPECT_TRUE(*answers.back()) << answers.back()->message;
        for (int i = 0; i < movers; ++i) {
            const Outcome& o = *answers[static_cast<std::size_t>(i)];
            EXPECT_EQ(o.status, Status::controlled) << movers << " movers, move " << i;
            EXPECT_EQ(o.message, "stopped by operator before its turn: not sent");
        }
        // The move that held the line, then the stops: no move of a client
        // went out before them, nor after.
        EXPECT_EQ(h.far.frames(h.cameras), (Strings{"camera 9: up, speed level 2", "camera 3: stop", "camera 5: stop",
                                                    "camera 9: stop"}))
            << movers << " movers";
    }
}

// One client's flood of commands (a script storing presets) does not keep
// another operator's command waiting behind all of it: the line takes
// turns between those who wait, each in the order they asked.
TEST(QueuedCommands, OneClientsFloodTakesTurnsWithTheOthers) {
    Held h;
    h.hold_line();
    const Operator flood{"flood", 60};  // above the line's holder, whose camera 9 it stores on
    constexpr std::size_t stores = 20;
    for (std::size_t i = 0; i < stores; ++i) {
        h.controller->store_preset(9, static_cast<int>(i) + 1, "Bay " + std::to_string(i + 1), flood, h.keep(i));
    }
    h.controller->move(3, Direction::right, 50, held, Operator{"alice", 90}, h.keep(stores));
    h.controller->move(5, Direction::left, 50, held, Operator{"bob", 50}, h.keep(stores + 1));
    h.let_go();
    const auto answers = h.all_answered();
    for (const auto& answer : answers) EXPECT_TRUE(*answer) << answer->message;
    // The line's holder, the flood's first store, then alice's move and bob's.
    const Strings frames = h.far.frames(h.cameras);
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(Strings(frames.begin(), frames.begin() + 5),
              (Strings{"camera 9: up, speed level 2", "camera 9: store preset 1 (1 of 2)", "camera 9: store preset 1 (2 of 2)",
                       "camera 3: right, speed level 2", "camera 5: left, speed level 2"}))
        << testing::PrintToString(frames);
}

// What a command that waited answers, by what came after it.
TEST(QueuedCommands, EachAnswerSaysWhatBecameOfTheCommand) {
    const Operator alice{"alice", 50};  // holds camera 3 from the start
    const Operator bob{"bob", 50};
    const Operator dave{"dave", 50};
    struct Step {
        const Operator* who;
        std::optional<Direction> move;  // none: a stop
    };
    struct Case {
        const char* name;
        Step first, second;
        Status first_answer, second_answer;
        Strings frames;  // of camera 3, after alice's own move
    };
    const Case cases[] = {
        {"two other operators' moves: each refused by control, neither done",
         {&bob, Direction::left}, {&dave, Direction::right}, Status::controlled, Status::controlled, {}},
        {"the same other operator twice: the first answers what the second came to",
         {&bob, Direction::left}, {&bob, Direction::right}, Status::controlled, Status::controlled, {}},
        {"another's move, then the holder's stop: stopped before its turn",
         {&bob, Direction::left}, {&alice, std::nullopt}, Status::controlled, Status::ok, {"camera 3: stop"}},
        {"the holder's two moves: the first replaced by the second, both done",
         {&alice, Direction::left}, {&alice, Direction::right}, Status::ok, Status::ok,
         {"camera 3: right, speed level 2"}},
        {"the holder's move and stop: both done",
         {&alice, Direction::left}, {&alice, std::nullopt}, Status::ok, Status::ok, {"camera 3: stop"}},
    };
    for (const Case& c : cases) {
        Held h;
        ASSERT_TRUE(h.controller->move(3, Direction::up, 50, held, alice));
        EXPECT_EQ(h.far.frames({3}), Strings{"camera 3: up, speed level 2"});
        h.hold_line();
        std::size_t at = 0;
        for (const Step& step : {c.first, c.second}) {
            if (step.move) {
                h.controller->move(3, *step.move, 50, held, *step.who, h.keep(at++));
            } else {
                h.controller->stop(3, *step.who, h.keep(at++));
            }
        }
        h.let_go();
        const auto answers = h.all_answered();
        EXPECT_EQ(answers[0]->status, c.first_answer) << c.name << ": " << answers[0]->message;
        EXPECT_EQ(answers[1]->status, c.second_answer) << c.name << ": " << answers[1]->message;
        Strings frames = h.far.frames({3, 9});
        frames.erase(frames.begin());  // the move that held the line
        EXPECT_EQ(frames, c.frames) << c.name;
    }
}

}  // namespace
}  // namespace ptzd::test
