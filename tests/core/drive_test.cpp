// One request's stops, movement and lens control in one call (a recorder's
// ContinuousMove): the line carries the same bytes, in the same order, as
// the commands one after another that the call stands for, and answers as
// they would.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "controller.hpp"
#include "line_fixture.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Both ways of sending use this one lease, so a difference in their bytes or answers can't come
// from the terms of control.
constexpr Lease held{10s, true};
const Operator bob{"bob"};

// A failed start is reported with EXPECT, since gtest's ASSERT macros can't be used in a function
// that returns a value.
std::unique_ptr<Controller> start(const Config& config) {
    std::string error;
    auto controller = Controller::start(config, error);
    EXPECT_TRUE(controller) << error;
    return controller;
}

// Turns the callback form into a blocking call. The callback must come exactly once: get() waits
// until it does, and a second set_value would throw.
Outcome driven(Controller& c, const Drive& drive, const Operator& who) {
    std::promise<Outcome> answered;
    auto outcome = answered.get_future();
    c.drive(3, drive, held, who, [&answered](const Outcome& o) { answered.set_value(o); });
    return outcome.get();
}

// The commands drive stands for, each once the one before went well.
Outcome one_by_one(Controller& c, const Drive& drive, const Operator& who) {
    // The order is part of what is tested: both stops go before anything starts, and movement
    // before lens. The first failure returns at once, so with speed 101 the move answers
    // bad_argument and the zoom is never asked for.
    if (drive.stop)
        if (Outcome o = c.stop(3, who); !o) return o;
    if (drive.lens_stop)
        if (Outcome o = c.lens_stop(3, who); !o) return o;
    if (drive.direction)
        if (Outcome o = c.move(3, *drive.direction, drive.speed, held, who); !o) return o;
    // The last command's outcome is the answer for the whole. With no lens part the answer is a
    // default Outcome, which the empty Drive case expects to be ok.
    if (drive.lens) return c.lens(3, *drive.lens, held, who);
    return {};
}

// An empty {} passed for direction, speed or lens leaves that part unset.
Drive parts(bool stop, bool lens_stop, std::optional<Direction> direction, std::optional<int> speed,
            std::optional<Lens> lens) {
    Drive d;
    d.stop = stop;
    d.lens_stop = lens_stop;
    d.direction = direction;
    d.speed = speed;
    d.lens = lens;
    return d;
}

TEST(Drive, TheSameBytesAsItsCommandsOneAfterAnother) {
    const auto nothing = [](Controller&) {};
    const struct {
        const char* what;
        // Sets up what the camera is already doing, or who controls it, before the drive under
        // test.
        std::function<void(Controller&)> before;
        Drive drive;
        Status status;
        // Only what the drive itself sends. In the renewed case, before has already sent up at
        // 100, so asking for it again adds no frame and just the zoom is listed.
        Strings frames;
    } cases[] = {
        {"a movement and a zoom", nothing, parts(false, false, Direction::up, 100, Lens::zoom_in), Status::ok,
         {"camera 3: up, speed level 7", "camera 3: zoom in"}},
        {"a movement alone, at the camera's speed", nothing, parts(false, false, Direction::left, std::nullopt, {}),
         Status::ok, {"camera 3: left, speed level 2"}},
        {"a zoom alone", nothing, parts(false, false, {}, {}, Lens::zoom_out), Status::ok, {"camera 3: zoom out"}},
        {"the movement stopped, then a zoom",
         [](Controller& c) { c.move(3, Direction::right, 50, held, bob); },
         parts(true, false, {}, {}, Lens::zoom_out), Status::ok, {"camera 3: stop", "camera 3: zoom out"}},
        {"the lens stopped, then a movement", [](Controller& c) { c.lens(3, Lens::zoom_in, held, bob); },
         parts(false, true, Direction::down, 50, {}), Status::ok, {"camera 3: stop", "camera 3: down, speed level 2"}},
        {"both stops, and nothing started", nothing, parts(true, true, {}, {}, {}), Status::ok,
         {"camera 3: stop", "camera 3: stop"}},
        {"the movement renewed, the zoom new", [](Controller& c) { c.move(3, Direction::up, 100, held, bob); },
         parts(false, false, Direction::up, 100, Lens::zoom_in), Status::ok, {"camera 3: zoom in"}},
        {"another's control: neither part is sent",
         [](Controller& c) { c.move(3, Direction::up, 100, held, Operator{"alice", 90}); },
         parts(false, false, Direction::left, 50, Lens::zoom_in), Status::controlled, {}},
        {"a speed out of range: neither part is sent", nothing, parts(false, false, Direction::up, 101, Lens::zoom_in),
         Status::bad_argument, {}},
        {"nothing asked, nothing sent", nothing, Drive{}, Status::ok, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes[2];
        // Index 0 is the reference and index 1 the call under test; bytes uses the same indices.
        const std::function<Outcome(Controller&, const Drive&, const Operator&)> ways[2] = {one_by_one, driven};
        for (int way = 0; way < 2; ++way) {
            // Each way gets its own far end and controller, because a movement left running by the
            // first would turn the second's into a renewal and change its bytes.
            FarEnd far;
            auto controller = start(line_config(far.port(), {3}));
            far.frames({3});  // the start-up stops
            c.before(*controller);
            // Reads and discards what before put on the line, so that the next read holds the
            // drive's bytes alone.
            far.read_all();
            const Outcome o = ways[way](*controller, c.drive, bob);
            EXPECT_EQ(o.status, c.status) << o.message;
            bytes[way] = far.read_all();
        }
        // Checked against the written list as well as the other way's bytes, since two ways that
        // were wrong alike would still match each other.
        EXPECT_EQ(meanings(bytes[1], {3}), c.frames);
        EXPECT_EQ(bytes[1], bytes[0]) << "not the bytes of the commands one after another";
    }
}

// A stop overtakes the movement and lens control that wait as one command,
// as it overtakes each of them.
TEST(Drive, AStopOvertakesTheMovementAndLensThatWait) {
    FarEnd far;
    auto controller = start(line_config(far.port(), {3, 9}));
    far.frames({3, 9});
    std::future<Outcome> waiting;
    {
        // Cameras 3 and 9 share the line, so holding it through camera 9 makes camera 3's drive
        // wait. Otherwise the drive could be written before the stop arrives.
        LineHold line(*controller, 9);
        line.hold();
        std::promise<Outcome> answered;
        waiting = answered.get_future();
        controller->drive(3, parts(false, false, Direction::up, 100, Lens::zoom_in), held, bob,
                          [answered = std::make_shared<std::promise<Outcome>>(std::move(answered))](const Outcome& o) {
                              answered->set_value(o);
                          });
        // Must be given before the line is let go, so that it finds the drive still waiting. Its
        // own answer is ignored.
        controller->stop(3, Operator{"alice"}, Controller::Done([](const Outcome&) {}));
        line.let_go();
    }
    EXPECT_FALSE(waiting.get()) << "a command overtaken by another's stop answers that it was not sent";
    // The camera 9 frame comes from the hold. Neither the up nor the zoom of camera 3 appears, so
    // the stop removed both parts of the waiting drive.
    EXPECT_EQ(far.frames({3, 9}), (Strings{"camera 9: up, speed level 2", "camera 3: stop"}));
}

}  // namespace
}  // namespace ptzd::test
