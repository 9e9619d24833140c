// The control of a camera through the controller, on a pseudo-terminal:
// what a refused operator puts on the line (nothing), that a stop always
// goes out, what the state and events say, when control ends by itself,
// and the [control] keys and [[user]] priority of the configuration.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "controller.hpp"
#include "line_fixture.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Long enough not to run out during a test. The second field makes it a lease to be renewed and
// not a fixed duration; a third, set in the tests below, marks a command as a renewal and not a
// press.
constexpr Lease held{10s, true};
// alice and bob are equals, so whichever of them has control keeps the other out; carol's 80 takes
// it from either.
const Operator alice{"alice", 50};
const Operator bob{"bob", 50};
const Operator carol{"carol", 80};

// Members are destroyed in reverse order: the listener's handle goes first, before the mutex and
// the list its callback uses, and the far end of the line goes last, after the controller that
// writes to it.
struct Running {
    explicit Running(std::chrono::milliseconds hold = 5s) {
        Config config = line_config(far.port(), {5});
        config.control.hold = hold;
        std::string error;
        controller = Controller::start(config, error);
        EXPECT_TRUE(controller) << error;
        // Read off here, so that the frames a test compares begin with those of its own first
        // command.
        far.frames({5});  // the start-up stops
        handle = controller->listen([this](const Event& e) {
            std::lock_guard lock(mutex);
            if (const auto* c = std::get_if<CameraChanged>(&e)) whys.push_back(c->why);
        });
    }
    // Waits for the listener to have been told at_least changes, and returns the whole list. When
    // time runs out it returns what there is instead of failing, so the caller's comparison shows
    // which entry is missing.
    Strings heard(std::size_t at_least) {
        for (int i = 0; i < 500; ++i) {  // 5 s at most, for an emulator
            {
                // Given up before the sleep: the callback needs the same mutex to add an entry,
                // and would wait through the sleep otherwise.
                std::lock_guard lock(mutex);
                if (whys.size() >= at_least) return whys;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(mutex);
        return whys;
    }
    FarEnd far;
    std::unique_ptr<Controller> controller;
    std::mutex mutex;
    Strings whys;
    std::shared_ptr<void> handle;
};

// bob stops the camera alice moves: alice's renewal of it, sent before
// she heard of the stop, does not start it again; a press of hers (no
// renewal) goes through, and her renewals of that do too.
TEST(ControlOfACamera, ARenewalOnItsWayAfterAnothersStopStartsNothing) {
    Running r;
    const std::pair<const char*, std::function<Outcome(Controller&)>> stops[] = {
        {"stop", [](Controller& c) { return c.stop(5, bob); }},
        {"stop all", [](Controller& c) { return c.stop_all(bob); }},
    };
    for (const auto& [what, stop] : stops) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(r.controller->move(5, Direction::right, 50, held, alice));
        ASSERT_TRUE(stop(*r.controller));
        EXPECT_EQ(r.far.frames({5}), (Strings{"camera 5: right, speed level 2", "camera 5: stop"}));
        const Lease renewal{10s, true, true};
        // alice is still the holder here, so it is the renewal mark that gets this refused: the
        // same command as a press goes through below.
        const Outcome late = r.controller->move(5, Direction::right, 50, renewal, alice);
        EXPECT_EQ(late.status, Status::controlled);
        EXPECT_EQ(late.message, "Camera 5 was stopped by bob");
        EXPECT_EQ(r.controller->lens(5, Lens::zoom_in, renewal, alice).status, Status::controlled);
        EXPECT_EQ(r.far.frames({5}), Strings{}) << "a late renewal started the camera";
        ASSERT_TRUE(r.controller->move(5, Direction::right, 50, held, alice)) << "a press is new";
        ASSERT_TRUE(r.controller->move(5, Direction::right, 50, renewal, alice)) << "and its renewals renew";
        // One frame for two commands: the press sends it, and the renewal of the same movement
        // prolongs the lease without sending.
        EXPECT_EQ(r.far.frames({5}), Strings{"camera 5: right, speed level 2"});
        ASSERT_TRUE(r.controller->stop(5));
        r.far.frames({5});
    }
}

// alice lets go and her page stops the camera, while a renewal of what
// she held is still on its way over another connection: arriving after
// the stop, it starts nothing (the camera would move until the stop sent
// again, or until the lease ran out after a Stop or Stop all). Her stop,
// the newer command, replaced it: it answers done. A lens stop holds back
// the lens's renewals only: a movement held on goes on.
TEST(ControlOfACamera, ARenewalOnItsWayAfterTheHoldersOwnStopStartsNothing) {
    Running r;
    const Lease renewal{10s, true, true};
    struct Case {
        const char* what;
        std::function<Outcome(Controller&)> press;
        std::function<Outcome(Controller&)> stop;
        std::function<Outcome(Controller&)> renew;
        // What the press puts on the line. It is expected twice in a round: before the stop, and
        // again for the press after the late renewal.
        const char* frame;
    };
    const auto right = [&](Controller& c) { return c.move(5, Direction::right, 50, held, alice); };
    const auto renew_right = [&](Controller& c) { return c.move(5, Direction::right, 50, renewal, alice); };
    const auto zoom = [&](Controller& c) { return c.lens(5, Lens::zoom_in, held, alice); };
    const auto renew_zoom = [&](Controller& c) { return c.lens(5, Lens::zoom_in, renewal, alice); };
    const Case cases[] = {
        {"stop", right, [](Controller& c) { return c.stop(5, alice); }, renew_right, "camera 5: right, speed level 2"},
        {"stop all", right, [](Controller& c) { return c.stop_all(alice); }, renew_right,
         "camera 5: right, speed level 2"},
        {"lens stop", zoom, [](Controller& c) { return c.lens_stop(5, alice); }, renew_zoom, "camera 5: zoom in"},
        {"stop of a zoom", zoom, [](Controller& c) { return c.stop_all(alice); }, renew_zoom, "camera 5: zoom in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.press(*r.controller));
        ASSERT_TRUE(c.stop(*r.controller));
        EXPECT_EQ(r.far.frames({5}), (Strings{c.frame, "camera 5: stop"}));
        // Unlike a renewal held back by another operator's stop, which is answered with
        // Status::controlled, this one is answered as done. The outcome therefore cannot tell
        // whether anything was sent, and the line and the state are looked at instead.
        const Outcome late = c.renew(*r.controller);
        EXPECT_TRUE(late) << late.message;
        EXPECT_TRUE(r.far.read(1, 100ms).empty()) << "a late renewal started the camera";
        EXPECT_FALSE(r.controller->camera(5)->moving || r.controller->camera(5)->lens);
        ASSERT_TRUE(c.press(*r.controller)) << "a press is new";
        ASSERT_TRUE(c.renew(*r.controller)) << "and its renewals renew";
        EXPECT_EQ(r.far.frames({5}), Strings{c.frame});
        ASSERT_TRUE(r.controller->stop(5));
        r.far.frames({5});
    }
    // Zoom while panning: the lens's stop is the camera's one stop, and the
    // movement still held is renewed (its frame sent again).
    ASSERT_TRUE(right(*r.controller));
    ASSERT_TRUE(zoom(*r.controller));
    ASSERT_TRUE(r.controller->lens_stop(5, alice));
    EXPECT_EQ(r.far.frames({5}), (Strings{"camera 5: right, speed level 2", "camera 5: zoom in", "camera 5: stop"}));
    // The lens stop's frame halts the panning as well, so this renewal has to send the movement
    // again; a renewal that merely prolonged the lease would leave the camera still.
    ASSERT_TRUE(renew_right(*r.controller));
    EXPECT_EQ(r.far.frames({5}), Strings{"camera 5: right, speed level 2"});
    // The zoom was what the stop was for, so its renewal is held back, though the one for the
    // movement has just gone through.
    ASSERT_TRUE(renew_zoom(*r.controller));
    EXPECT_TRUE(r.far.read(1, 100ms).empty()) << "a late renewal of the zoom started it";
}

TEST(ControlOfACamera, AnotherOperatorIsRefusedAndSendsNothing) {
    Running r;
    // alice's control lasts 10 s of lease and 5 s of hold time, far longer than the six refusals
    // with up to 100 ms of listening each.
    ASSERT_TRUE(r.controller->move(5, Direction::right, 50, held, alice));
    EXPECT_EQ(r.far.frames({5}), Strings{"camera 5: right, speed level 2"});
    struct Refusal {
        const char* what;
        std::function<Outcome(Controller&)> command;
    };
    const Refusal refusals[] = {
        {"move", [](Controller& c) { return c.move(5, Direction::left, 50, held, bob); }},
        {"lens", [](Controller& c) { return c.lens(5, Lens::zoom_in, held, bob); }},
        {"preset recall", [](Controller& c) { return c.go_to_preset(5, 3, bob); }},
        {"menu", [](Controller& c) { return c.menu(5, true, bob); }},
        {"auto scan", [](Controller& c) { return c.autoscan(5, bob); }},
        {"lock", [](Controller& c) { return c.lock(5, 60s, bob); }},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        const Outcome o = refusal.command(*r.controller);
        EXPECT_EQ(o.status, Status::controlled);
        EXPECT_EQ(o.message.rfind("camera 5 is controlled by alice (until ", 0), 0u) << o.message;
        EXPECT_TRUE(r.far.read(1, 100ms).empty()) << "a refused command reached the line";
    }
    const auto state = r.controller->camera(5);
    EXPECT_EQ(state->controlled_by, "alice");
    EXPECT_TRUE(state->controlled_until);
    EXPECT_EQ(state->moving, Direction::right) << "the refusals changed what the camera does";
    // ptzd itself (no operator) is never refused.
    EXPECT_TRUE(r.controller->move(5, Direction::up, 50, held));
    EXPECT_EQ(r.far.frames({5}), Strings{"camera 5: up, speed level 2"});
}

TEST(ControlOfACamera, AStopIsNeverRefused) {
    Running r;
    // carol has the highest priority here and a lock, the strongest hold there is in these tests;
    // the stops below name no operator and go out all the same.
    ASSERT_TRUE(r.controller->lock(5, 60s, carol));
    ASSERT_TRUE(r.controller->move(5, Direction::right, 50, held, carol));
    r.far.frames({5});
    EXPECT_TRUE(r.controller->stop(5));
    EXPECT_EQ(r.far.frames({5}), Strings{"camera 5: stop"});
    ASSERT_TRUE(r.controller->lens(5, Lens::zoom_in, held, carol));
    r.far.frames({5});
    EXPECT_TRUE(r.controller->lens_stop(5));
    EXPECT_EQ(r.far.frames({5}), Strings{"camera 5: stop"});
    ASSERT_TRUE(r.controller->move(5, Direction::left, 50, held, carol));
    r.far.frames({5});
    EXPECT_TRUE(r.controller->stop_all());
    EXPECT_EQ(r.far.frames({5}), Strings{"camera 5: stop"});
    EXPECT_EQ(r.controller->camera(5)->controlled_by, "carol") << "a stop by another took the lock away";
}

TEST(ControlOfACamera, AHigherPriorityTakesOverAndTheEventSaysSo) {
    Running r;
    ASSERT_TRUE(r.controller->move(5, Direction::right, 50, held, alice));
    ASSERT_TRUE(r.controller->move(5, Direction::left, 50, held, carol));
    EXPECT_EQ(r.far.frames({5}), (Strings{"camera 5: right, speed level 2", "camera 5: left, speed level 2"}));
    // The taking is told before the movement it makes way for, so a listener knows of the new
    // holder first. The first entry is alice's own movement.
    EXPECT_EQ(r.heard(3), (Strings{"move", "control taken by carol", "move"}));
    EXPECT_EQ(r.controller->camera(5)->controlled_by, "carol");
    EXPECT_EQ(r.controller->move(5, Direction::right, 50, held, alice).status, Status::controlled);
}

TEST(ControlOfACamera, ALockIsShownReleasedAndEndsByItself) {
    Running r;
    ASSERT_TRUE(r.controller->lock(5, 60s, alice));
    EXPECT_TRUE(r.controller->camera(5)->locked);
    // Refused, and not told to listeners: the list of changes below has no entry for it.
    EXPECT_EQ(r.controller->unlock(5, bob).status, Status::controlled);
    ASSERT_TRUE(r.controller->unlock(5, alice));
    EXPECT_FALSE(r.controller->camera(5)->locked);
    EXPECT_EQ(r.controller->camera(5)->controlled_by, "");
    // With nothing else asked of the controller, this lock has to end on its own time; the wait
    // for a fourth entry is what gives it the chance.
    ASSERT_TRUE(r.controller->lock(5, 300ms, bob));
    EXPECT_EQ(r.heard(4), (Strings{"locked by alice", "lock released by alice", "locked by bob", "lock ended"}));
    EXPECT_EQ(r.controller->camera(5)->controlled_by, "");
    EXPECT_EQ(r.controller->lock(5, 0ms, bob).status, Status::bad_argument);
    EXPECT_EQ(r.controller->lock(5, 3601s, bob).status, Status::bad_argument);
}

TEST(ControlOfACamera, ControlEndsAfterTheHoldTimeAndIsToldOnce) {
    Running r(1s);
    // A recall has no lease, so alice's control is the hold time alone, here 1 s. bob's refusal
    // falls within it and adds nothing to the list of changes.
    ASSERT_TRUE(r.controller->go_to_preset(5, 2, alice));
    EXPECT_EQ(r.controller->go_to_preset(5, 2, bob).status, Status::controlled);
    EXPECT_EQ(r.heard(2), (Strings{"preset", "control ended"}));
    EXPECT_EQ(r.controller->camera(5)->controlled_by, "");
    EXPECT_TRUE(r.controller->go_to_preset(5, 2, bob));
}

TEST(ControlOfACamera, TheConfigurationSaysHoldLockAndPriority) {
    ScratchDir dir;
    const std::string path = dir.path() + "/ptzd.toml";
    // The stream is a temporary, destroyed at the end of this statement, so the text is written
    // out and the file closed before it is loaded.
    std::ofstream(path) << "[line]\nport = \"virtual\"\n[control]\nhold_ms = 2500\nlongest_lock_s = 600\n"
                           "[[camera]]\naddress = 5\n"
                           "[[user]]\nname = \"carol\"\npassword = \"x\"\npriority = 80\n"
                           "[[user]]\nname = \"alice\"\npassword = \"y\"\n";
    // The file has passwords in it and is left to its owner alone. Writing it again below empties
    // the same file and keeps this mode.
    chmod(path.c_str(), 0600);
    std::vector<ConfigProblem> problems;
    const auto config = load_config(path, problems);
    ASSERT_TRUE(config) << (problems.empty() ? "" : to_string(path, problems.front()));
    EXPECT_EQ(config->control.hold, 2500ms);
    EXPECT_EQ(config->control.longest_lock, 600s);
    EXPECT_EQ(config->users[0].priority, 80);
    EXPECT_EQ(config->users[1].priority, default_priority);

    std::ofstream(path) << "[line]\nport = \"virtual\"\n[control]\nhold = 1\nlongest_lock_s = 0\n[[camera]]\naddress = 5\n"
                           "[[user]]\nname = \"carol\"\npassword = \"x\"\npriority = 101\n";
    problems.clear();
    EXPECT_FALSE(load_config(path, problems));
    Strings said;
    for (const ConfigProblem& p : problems) said.push_back(p.key + ": " + p.text);
    // One reading reports the three problems together and does not end at the first. Users are
    // counted from 1 here, so users[0] of a loaded configuration would be user[1].
    EXPECT_EQ(said, (Strings{"control.hold: unknown key", "control.longest_lock_s: must be 1 to 86400, not 0",
                             "user[1].priority: must be 0 to 100, not 101"}));
}

}  // namespace
}  // namespace ptzd::test
