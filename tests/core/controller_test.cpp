// The controller against the real module on a pseudo-terminal: what each
// command puts on the line, leases, cameras kept apart, stops at start and
// at shutdown.
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "controller.hpp"
#include "line_fixture.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr Lease held{10s, true};

std::unique_ptr<Controller> start(const Config& config) {
    std::string error;
    auto controller = Controller::start(config, error);
    EXPECT_TRUE(controller) << error;
    return controller;
}

// A controller on a fresh line whose start-up stops have been read.
struct Running {
    // Members are set up in the order of their declaration below, so the line and the camera list
    // are there before the controller is started on them. cameras_ has been moved from by then,
    // which is why the later uses name the member.
    explicit Running(std::vector<int> cameras_, std::string state_dir = "")
        : cameras(std::move(cameras_)),
          controller(start(line_config(far.port(), cameras, state_dir))) {
        startup = far.frames(cameras);
    }
    FarEnd far;
    std::vector<int> cameras;
    std::unique_ptr<Controller> controller;
    Strings startup;
};

// Every event, kept for the test to look at.
struct Heard {
    // The callback may run as soon as listen is called, so handle has to be the last member: the
    // mutex and the list exist before it and outlive it.
    explicit Heard(Controller& c)
        : handle(c.listen([this](const Event& e) {
              std::lock_guard lock(mutex);
              events.push_back(e);
          })) {}
    std::vector<std::string> whys() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const Event& e : events) {
            if (const auto* c = std::get_if<CameraChanged>(&e)) out.push_back(c->why);
        }
        return out;
    }
    std::mutex mutex;
    std::vector<Event> events;
    std::shared_ptr<void> handle;
};

TEST(Controller, EveryCameraGetsBothStopsAtStart) {
    Running r({3, 7});
    // Two stops for each camera, in the order of the configuration, before any command. Tests
    // built on Running begin after them.
    EXPECT_EQ(r.startup, (Strings{"camera 3: stop", "camera 3: stop", "camera 7: stop",
                                  "camera 7: stop"}));
    EXPECT_TRUE(r.controller->line().up);
}

// A module of a protocol ptzd has no row for (families.hpp): its frames
// could not be kept whole, paced or read, so its line does not start.
TEST(Controller, AModuleOfAnUnknownProtocolIsRefused) {
    const std::string module = OTHER_PROTOCOL_MODULE_PATH;
    FarEnd far;
    Config config = line_config(far.port(), {3});
    config.lines.at(0).module = module;
    std::string error;
    EXPECT_EQ(Controller::start(config, error), nullptr);
    EXPECT_EQ(error, module + ": the module speaks the protocol \"OTHER\", which this host does not know (it knows DORVA)");
    EXPECT_TRUE(far.read_all().empty());  // nothing went out
}

// status and message_start describe the answer, frames what must come out of the line after it. A
// refused command has an empty list, which is compared too, so that a refusal that still sends
// something fails.
struct CommandCase {
    const char* what;
    std::function<Outcome(Controller&)> command;
    Status status;
    const char* message_start;  // the field the message names
    Strings frames;
};

TEST(Controller, EachCommandPutsItsFramesOnTheLine) {
    // Each case starts on a new controller, so the "last speed" is the one a camera begins with:
    // 50, level 2, as against level 7 for 100. A wrong time is named by what the caller gave: a
    // Lease with true is called "lease:" in the message, one with false "duration:". Speeds -1 and
    // 101 are the nearest refused ones, as 0 and 100 are accepted.
    const CommandCase cases[] = {
        {"move at a speed", [](Controller& c) { return c.move(3, Direction::up, 100, held); },
         Status::ok, "", {"camera 3: up, speed level 7"}},
        {"move at the last speed", [](Controller& c) { return c.move(3, Direction::down_left, std::nullopt, held); },
         Status::ok, "", {"camera 3: down-left, speed level 2"}},
        {"stop", [](Controller& c) { return c.stop(3); }, Status::ok, "", {"camera 3: stop"}},
        {"zoom in", [](Controller& c) { return c.lens(3, Lens::zoom_in, held); }, Status::ok, "",
         {"camera 3: zoom in"}},
        {"iris close", [](Controller& c) { return c.lens(3, Lens::iris_close, held); }, Status::ok, "",
         {"camera 3: iris close"}},
        {"lens stop", [](Controller& c) { return c.lens_stop(3); }, Status::ok, "", {"camera 3: stop"}},
        {"store a preset", [](Controller& c) { return c.store_preset(3, 5, "Gate"); }, Status::ok, "",
         {"camera 3: store preset 5 (1 of 2)", "camera 3: store preset 5 (2 of 2)"}},
        {"go to a preset", [](Controller& c) { return c.go_to_preset(3, 5); }, Status::ok, "",
         {"camera 3: go to preset 5"}},
        {"forget a preset name", [](Controller& c) { return c.forget_preset(3, 5); }, Status::ok, "", {}},
        {"menu on", [](Controller& c) { return c.menu(3, true); }, Status::ok, "", {"camera 3: menu on, or down-left in menu mode"}},
        {"auto scan", [](Controller& c) { return c.autoscan(3); }, Status::ok, "", {"camera 3: auto scan"}},
        {"stop all", [](Controller& c) { return c.stop_all(); }, Status::ok, "",
         {"camera 3: stop", "camera 7: stop"}},
        {"speed above 100", [](Controller& c) { return c.move(3, Direction::up, 101, held); },
         Status::bad_argument, "speed:", {}},
        {"speed below 0", [](Controller& c) { return c.move(3, Direction::up, -1, held); },
         Status::bad_argument, "speed:", {}},
        {"lease of 0", [](Controller& c) { return c.move(3, Direction::up, 50, Lease{0ms, true}); },
         Status::bad_argument, "lease:", {}},
        {"duration beyond the longest", [](Controller& c) { return c.move(3, Direction::up, 50, Lease{10001ms, false}); },
         Status::bad_argument, "duration:", {}},
        {"lens lease beyond the longest", [](Controller& c) { return c.lens(3, Lens::zoom_in, Lease{20s, true}); },
         Status::bad_argument, "lease:", {}},
        {"preset 0", [](Controller& c) { return c.go_to_preset(3, 0); }, Status::bad_argument, "preset:", {}},
        {"preset 256", [](Controller& c) { return c.store_preset(3, 256, "x"); }, Status::bad_argument, "preset:", {}},
        {"empty preset name", [](Controller& c) { return c.store_preset(3, 1, ""); }, Status::bad_argument, "name:", {}},
        {"control character in a name", [](Controller& c) { return c.store_preset(3, 1, "a\nb"); }, Status::bad_argument, "name:", {}},
        {"unknown camera", [](Controller& c) { return c.stop(9); }, Status::no_such_camera, "camera:", {}},
    };
    for (const CommandCase& test : cases) {
        SCOPED_TRACE(test.what);
        Running r({3, 7});
        const Outcome o = test.command(*r.controller);
        EXPECT_EQ(o.status, test.status) << o.message;
        EXPECT_EQ(o.message.rfind(test.message_start, 0), 0u) << o.message;
        EXPECT_EQ(r.far.frames(r.cameras, 60ms), test.frames);
    }
}

TEST(Leases, ALapsedLeaseStopsTheMovementAndSaysWhy) {
    Running r({3});
    Heard heard(*r.controller);
    // Taken before the command, so that the time measured at the end cannot come out shorter than
    // the lease did.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.controller->move(3, Direction::left, 50, Lease{200ms, true}));
    EXPECT_EQ(meanings(r.far.read(3), {3}), Strings{"camera 3: left, speed level 2"});
    EXPECT_TRUE(r.far.read(1, 150ms).empty()) << "stopped before the lease ran out";
    EXPECT_EQ(meanings(r.far.read(3), {3}), Strings{"camera 3: stop"});
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
    // The state follows the frame, and the event follows the state.
    for (int i = 0; i < 100 && heard.whys().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(heard.whys(), (Strings{"move", "lease lapsed"}));
    EXPECT_FALSE(r.controller->camera(3)->moving);
}

TEST(Leases, TheSameCommandRenewsWithoutAFrame) {
    Running r({3});
    ASSERT_TRUE(r.controller->move(3, Direction::up, 60, Lease{300ms, true}));
    ASSERT_TRUE(r.controller->lens(3, Lens::focus_far, Lease{300ms, true}));
    EXPECT_EQ(r.far.frames({3}, 50ms), (Strings{"camera 3: up, speed level 3", "camera 3: focus far"}));
    for (int i = 0; i < 6; ++i) {  // 600 ms held, twice the lease
        ASSERT_TRUE(r.controller->move(3, Direction::up, 60, Lease{300ms, true}));
        ASSERT_TRUE(r.controller->lens(3, Lens::focus_far, Lease{300ms, true}));
        EXPECT_TRUE(r.far.read(1, 100ms).empty()) << "a renewal sent a frame";
    }
    // The last renewals are about 100 ms old by now, so both leases run out some 200 ms into the
    // wait below, and its 500 ms leave room to see a second stop if one were sent.
    EXPECT_EQ(r.controller->camera(3)->moving, Direction::up);
    // One stop ends both: the camera hears the same bytes for either.
    EXPECT_EQ(r.far.frames({3}, 500ms), (Strings{"camera 3: stop"}));
    EXPECT_FALSE(r.controller->camera(3)->moving);
    EXPECT_FALSE(r.controller->camera(3)->lens);
}

TEST(Leases, EitherStopEndsMovementAndLensAlike) {
    // Were the movement still taken for running after a lens stop, holding
    // it again would only renew its lease, and the camera would stay still.
    Running r({3});
    ASSERT_TRUE(r.controller->move(3, Direction::up, 50, held));
    ASSERT_TRUE(r.controller->lens(3, Lens::zoom_in, held));
    ASSERT_TRUE(r.controller->lens_stop(3));
    EXPECT_FALSE(r.controller->camera(3)->moving);
    // A full frame has to go out again here, and the list at the end shows that it does: eight
    // frames for eight commands.
    ASSERT_TRUE(r.controller->move(3, Direction::up, 50, held));
    ASSERT_TRUE(r.controller->lens(3, Lens::zoom_in, held));
    ASSERT_TRUE(r.controller->stop(3));
    EXPECT_FALSE(r.controller->camera(3)->lens);
    ASSERT_TRUE(r.controller->lens(3, Lens::zoom_in, held));
    ASSERT_TRUE(r.controller->lens_stop(3));
    EXPECT_EQ(r.far.frames({3}), (Strings{"camera 3: up, speed level 2", "camera 3: zoom in", "camera 3: stop",
                                          "camera 3: up, speed level 2", "camera 3: zoom in", "camera 3: stop",
                                          "camera 3: zoom in", "camera 3: stop"}));
}

TEST(Leases, AnotherSpeedOrDirectionIsANewMovement) {
    Running r({3});
    ASSERT_TRUE(r.controller->move(3, Direction::up, 50, held));
    // Same direction, but 100 in place of 50 is level 7 in place of 2: to be sent, not counted as
    // a renewal. No stop goes between the two.
    ASSERT_TRUE(r.controller->move(3, Direction::up, 100, held));
    ASSERT_TRUE(r.controller->move(3, Direction::right, 100, held));
    ASSERT_TRUE(r.controller->lens(3, Lens::zoom_in, held));
    ASSERT_TRUE(r.controller->lens(3, Lens::zoom_out, held));
    EXPECT_EQ(r.far.frames({3}), (Strings{"camera 3: up, speed level 2", "camera 3: up, speed level 7",
                                          "camera 3: right, speed level 7", "camera 3: zoom in",
                                          "camera 3: zoom out"}));
}

TEST(Leases, ATimedMoveStopsAfterItsDuration) {
    Running r({3});
    // With false in the second field the time is a duration: nothing renews it, and the stop comes
    // by itself after 150 ms, well within the 400 ms of listening.
    ASSERT_TRUE(r.controller->lens(3, Lens::zoom_in, Lease{150ms, false}));
    EXPECT_EQ(r.far.frames({3}, 400ms), (Strings{"camera 3: zoom in", "camera 3: stop"}));
}

TEST(Cameras, SpeedAndMenuModeStayWithTheirCamera) {
    Running r({3, 7});
    ASSERT_TRUE(r.controller->move(3, Direction::up, 100, held));
    // No speed given: camera 7 falls back on its own 50, level 2, and not on the 100 camera 3 has
    // just been given.
    ASSERT_TRUE(r.controller->move(7, Direction::up, std::nullopt, held));
    ASSERT_TRUE(r.controller->menu(3, true));
    // In menu mode the direction is a menu key, whose bytes are those of "menu on". Camera 7 is
    // not in that mode, so the same call there pans as usual.
    ASSERT_TRUE(r.controller->move(3, Direction::down_left, std::nullopt, held));
    ASSERT_TRUE(r.controller->move(7, Direction::down_left, std::nullopt, held));
    ASSERT_TRUE(r.controller->stop(3));
    ASSERT_TRUE(r.controller->menu(3, false));
    // Out of the menu again, the missing speed is still camera 3's 100, level 7: neither the menu
    // key nor the stop has touched it.
    ASSERT_TRUE(r.controller->move(3, Direction::down_left, std::nullopt, held));
    EXPECT_EQ(r.far.frames(r.cameras),
              (Strings{"camera 3: up, speed level 7", "camera 7: up, speed level 2",
                       "camera 3: menu on, or down-left in menu mode",
                       "camera 3: menu on, or down-left in menu mode",  // the menu key
                       "camera 7: down-left, speed level 2", "camera 3: stop",
                       "camera 3: menu off, or down-right in menu mode",
                       "camera 3: down-left, speed level 7"}));
    EXPECT_EQ(r.controller->camera(3)->speed, 100);
    EXPECT_EQ(r.controller->camera(7)->speed, 50);
}

TEST(Cameras, AHundredInstancesOnOneLine) {
    std::vector<int> all;
    for (int a = 1; a <= 100; ++a) all.push_back(a);
    Running r(all);
    ASSERT_EQ(r.startup.size(), 200u);
    for (int a = 1; a <= 100; ++a) {
        // Two stops per camera make 200 in all, and those of camera a begin at 2 * (a - 1): camera
        // 3's are at 4 and 5.
        EXPECT_EQ(r.startup[2 * (a - 1)], "camera " + std::to_string(a) + ": stop");
    }
    // Each speed lands in its own instance.
    for (int a = 1; a <= 100; ++a) ASSERT_TRUE(r.controller->move(a, Direction::up, a, held));
    const Strings moves = r.far.frames(all);
    ASSERT_EQ(moves.size(), 100u);
    // The camera's number doubles as its speed here, so a speed kept in a shared place would show
    // up: 1 gives level 0, and 100 gives level 7.
    EXPECT_EQ(moves[0], "camera 1: up, speed level 0");
    EXPECT_EQ(moves[99], "camera 100: up, speed level 7");
    for (int a = 1; a <= 100; ++a) EXPECT_EQ(r.controller->camera(a)->speed, a);
}

TEST(Events, EachFrameIsToldWithItsBytesAndMeaning) {
    Running r({7});
    Heard heard(*r.controller);
    ASSERT_TRUE(r.controller->store_preset(7, 40, "Yard"));
    const Bytes bytes = r.far.read(6);
    ASSERT_TRUE(r.controller->go_to_preset(7, 40));
    r.far.read(3);
    // Kept to the end of the test, since the list is read directly. whys takes the same mutex and
    // must not be called below this line.
    std::lock_guard lock(heard.mutex);
    std::vector<FrameSent> frames;
    for (const Event& e : heard.events) {
        if (const auto* f = std::get_if<FrameSent>(&e)) frames.push_back(*f);
    }
    ASSERT_EQ(frames.size(), 3u);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X %02X %02X", bytes[0], bytes[1], bytes[2]);
    EXPECT_EQ(frames[0].hex, hex);
    EXPECT_EQ(frames[0].camera, 7);
    EXPECT_EQ(frames[0].meaning, "camera 7: store preset 40 (1 of 2)");
    EXPECT_EQ(frames[1].meaning, "camera 7: store preset 40 (2 of 2)");
    // A store recalls nothing; a recall says which preset, for the faces
    // that announce it.
    EXPECT_FALSE(frames[0].recalled || frames[1].recalled);
    EXPECT_EQ(frames[2].meaning, "camera 7: go to preset 40");
    EXPECT_EQ(frames[2].recalled, 40);
}

TEST(Controller, FramesOfConcurrentCommandsNeverInterleave) {
    Running r({3, 7});
    Bytes seen;
    std::atomic<bool> done{false};
    // Reads the line while the clients write, so that their frames do not pile up in the
    // pseudo-terminal. seen belongs to this thread until it is joined, which is why the last bytes
    // are added after the join and no lock is needed.
    std::thread reader([&] {
        while (!done) {
            const Bytes b = r.far.read_all(50ms);
            seen.insert(seen.end(), b.begin(), b.end());
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            const int camera = t % 2 == 0 ? 3 : 7;
            for (int i = 0; i < 100; ++i) {
                const Direction d = static_cast<Direction>((i + t) % 8);
                // The direction changes from one turn to the next, so a thread does not repeat its
                // own last movement. The speed stays within 0 to 100: turn 99 gives 693 % 101 =
                // 87.
                EXPECT_TRUE(r.controller->move(camera, d, (i * 7) % 101, held));
                if (i % 10 == 0) {
                    // A store sends two frames that belong together, and another thread's command
                    // must not come between them. Presets run from 1 to 91, as 0 would be refused.
                    EXPECT_TRUE(r.controller->store_preset(camera, i + 1, "p"));
                }
                if (i % 3 == 0) {
                    EXPECT_TRUE(r.controller->stop(camera));
                }
            }
        });
    }
    for (std::thread& c : clients) c.join();
    std::this_thread::sleep_for(100ms);
    done = true;
    reader.join();
    const Bytes rest = r.far.read_all(100ms);
    seen.insert(seen.end(), rest.begin(), rest.end());
    // Frames are three bytes long, so a remainder means one was cut. The decoding below then finds
    // frames mixed with one another, and a store whose two frames were parted.
    ASSERT_EQ(seen.size() % 3, 0u);
    for (const std::string& m : meanings(seen, r.cameras)) {
        ASSERT_EQ(m.find("not a frame"), std::string::npos) << m;
        ASSERT_EQ(m.find("without its preset frame"), std::string::npos) << m;
    }
}

TEST(Controller, TheVirtualCameraNeverFillsUp) {
    // Far more bytes than a pseudo-terminal holds: its far end is drained.
    Config config = line_config("", {1});
    std::string error;
    auto controller = Controller::start(config, error);
    ASSERT_TRUE(controller) << error;
    EXPECT_TRUE(controller->line().up);
    EXPECT_EQ(controller->line().port, "virtual camera");
    for (int i = 0; i < 2000; ++i) {
        // Turning between moving and stopping makes each call send a frame, where the same
        // movement repeated would be a renewal and send nothing: 2000 * 3 = 6000 bytes.
        ASSERT_TRUE(i % 2 == 0 ? controller->move(1, Direction::up, 50, held) : controller->stop(1));
    }
}

TEST(Controller, AMovementThatCannotStartPromptlyIsRefusedAStopWaits) {
    Running r({3, 7});
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are guarded by the mutex. holding tells the test that the controller's thread is
    // inside the listener; hold keeps it there until the test clears it.
    bool hold = true;
    bool holding = false;
    // The controller thread is kept busy inside a listener (as a line that
    // takes its bytes slowly would keep it).
    auto handle = r.controller->listen([&](const Event& e) {
        const auto* c = std::get_if<CameraChanged>(&e);
        // Only camera 3's movement blocks. Other events pass, so the stop sent to camera 7 later
        // cannot be caught here.
        if (c == nullptr || c->why != "move" || c->state.address != 3) return;
        std::unique_lock lock(mutex);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
    });
    std::thread busy([&] { EXPECT_TRUE(r.controller->move(3, Direction::up, 50, held)); });
    {
        std::unique_lock lock(mutex);
        // Without this, the command for camera 7 could reach the controller first and be sent in
        // time.
        cv.wait(lock, [&] { return holding; });
    }
    // Nothing waits for the answer: it comes once the line's thread is
    // free again, and the movement, past its turn by then, is not sent.
    const auto asked = std::chrono::steady_clock::now();
    std::promise<Outcome> answered;
    r.controller->move(7, Direction::left, 50, held, {}, [&](Outcome o) { answered.set_value(std::move(o)); });
    std::this_thread::sleep_for(600ms);  // longer than a movement may wait
    Outcome stopped;
    // On a thread of its own, because the call waits for its answer. The 100 ms after it let the
    // stop be asked for while the controller is still held.
    std::thread stopper([&] { stopped = r.controller->stop(7); });
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    cv.notify_all();
    const Outcome late = answered.get_future().get();
    const auto waited = std::chrono::steady_clock::now() - asked;
    // The movement waited at least 700 ms and was given up, with nothing sent, while the stop
    // asked for later still goes out: the frame list below has camera 7's stop but no left.
    EXPECT_EQ(late.status, Status::line_down);
    EXPECT_EQ(late.message.rfind("line busy:", 0), 0u) << late.message;
    EXPECT_LT(waited, 2s);
    busy.join();
    stopper.join();
    EXPECT_TRUE(stopped) << stopped.message;
    EXPECT_EQ(r.far.frames(r.cameras), (Strings{"camera 3: up, speed level 2", "camera 7: stop"}));
}

TEST(Shutdown, EveryCameraThatMayMoveGetsItsStops) {
    Running r({3, 7, 9, 12});
    ASSERT_TRUE(r.controller->move(3, Direction::up, 50, held));
    ASSERT_TRUE(r.controller->lens(7, Lens::zoom_in, held));
    // Auto scan is begun by one command and held by no lease, yet it counts as moving, so camera
    // 12 gets its stops too. Camera 9 was given no command and gets none.
    ASSERT_TRUE(r.controller->autoscan(12));
    ASSERT_EQ(r.far.frames(r.cameras).size(), 3u);
    r.controller->shut_down();
    // Asked after the shutdown, this is refused, and the list below has no trace of it: two stops
    // for each of the three cameras are the last frames.
    EXPECT_EQ(r.controller->move(3, Direction::up, 50, held).status, Status::stopping);
    EXPECT_EQ(r.far.frames(r.cameras),
              (Strings{"camera 3: stop", "camera 3: stop", "camera 7: stop", "camera 7: stop",
                       "camera 12: stop", "camera 12: stop"}));
}

// A configuration read again on the same line: the camera that went is
// stopped and let go, the new one gets its stops, and a camera kept goes on
// moving under its new name.
TEST(Controller, AReconfigurationKeepsWhatStaysAndStopsWhatGoes) {
    Running r({3, 7});
    ASSERT_TRUE(r.controller->move(3, Direction::left, 50, held));
    EXPECT_EQ(r.far.frames({3}), Strings{"camera 3: left, speed level 2"});
    // Camera 3 is in both lists, 7 is dropped and 9 is new; the port stays, so this still counts
    // as the same line.
    Config next = line_config(r.far.port(), {3, 9});
    next.cameras[0].name = "Gate";
    EXPECT_TRUE(r.controller->same_line(next));
    ASSERT_TRUE(r.controller->reconfigure(next));
    EXPECT_EQ(r.far.frames({7, 9}), (Strings{"camera 7: stop", "camera 7: stop", "camera 9: stop", "camera 9: stop"}));
    EXPECT_EQ(r.controller->camera(3)->name, "Gate");
    // The name came from the new configuration and the movement from before it, so the camera's
    // state is carried over and not set up afresh.
    EXPECT_EQ(r.controller->camera(3)->moving, Direction::left);
    EXPECT_FALSE(r.controller->camera(7));
    EXPECT_EQ(r.controller->stop(7).status, Status::no_such_camera);
    ASSERT_TRUE(r.controller->move(9, Direction::up, 50, held));
    EXPECT_EQ(r.far.frames({9}), Strings{"camera 9: up, speed level 2"});

    Config elsewhere = next;
    elsewhere.lines.at(0).port = "/dev/null";
    EXPECT_FALSE(r.controller->same_line(elsewhere));
    EXPECT_FALSE(r.controller->reconfigure(elsewhere));
}

}  // namespace
}  // namespace ptzd::test
