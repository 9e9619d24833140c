// Several lines on one box: each a pseudo-terminal of its own, each line's
// cameras apart from the other's (the same address too), and one line that
// takes nothing never holding up another's stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "controller.hpp"
#include "line_fixture.hpp"
#include "watch.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr Lease held{10s, true};
const CameraId north3{0, 3};
const CameraId north7{0, 7};
const CameraId south3{1, 3};

// Two lines, north (cameras 3 and 7) and south (camera 3), each on its own
// pty. The test holds a terminal side of each of its own, opened before
// ptzd's, to hold the line's output.
struct TwoLines {
    explicit TwoLines(const std::string& state_dir = "") {
        Config config = line_config(north.port(), {3, 7}, state_dir);
        config.lines.at(0).name = "north";
        LineConfig south_line;
        south_line.name = "south";
        south_line.port = south.port();
        south_line.module = DORVA_LIBRARY_PATH;
        config.lines.push_back(south_line);
        CameraConfig camera;
        camera.line = 1;
        camera.address = 3;
        camera.name = "South gate";
        config.cameras.push_back(camera);
        for (CameraConfig& c : config.cameras) c.line_name = config.lines.at(static_cast<std::size_t>(c.line)).name;
        north_terminal = open(north.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        std::string error;
        controller = Controller::start(config, error);
        EXPECT_TRUE(controller) << error;
        north_startup = north.frames({3, 7});
        south_startup = south.frames({3});
    }
    ~TwoLines() {
        if (north_terminal >= 0) {
            tcflow(north_terminal, TCOON);
            close(north_terminal);
        }
    }
    TwoLines(const TwoLines&) = delete;
    TwoLines& operator=(const TwoLines&) = delete;

    FarEnd north;
    FarEnd south;
    int north_terminal = -1;
    std::unique_ptr<Controller> controller;
    Strings north_startup;
    Strings south_startup;
};

TEST(Lines, EachLineStartsWithItsOwnCamerasStops) {
    TwoLines box;
    ASSERT_TRUE(box.controller);
    EXPECT_EQ(box.north_startup,
              (Strings{"camera 3: stop", "camera 3: stop", "camera 7: stop", "camera 7: stop"}));
    EXPECT_EQ(box.south_startup, (Strings{"camera 3: stop", "camera 3: stop"}));
    const auto lines = box.controller->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "north");
    EXPECT_EQ(lines[1].name, "south");
    EXPECT_TRUE(lines[0].up && lines[1].up);
    EXPECT_EQ(box.controller->cameras().size(), 3u);
}

// The same address on two lines is two cameras: each command goes to its
// own line alone, and each keeps its own state and presets.
TEST(Lines, TheSameAddressOnTwoLinesIsTwoCameras) {
    TwoLines box;
    ASSERT_TRUE(box.controller);
    Controller& c = *box.controller;
    ASSERT_TRUE(c.move(north3, Direction::up, 50, held));
    EXPECT_EQ(box.north.frames({3}), Strings{"camera 3: up, speed level 2"});
    EXPECT_EQ(box.south.frames({3}), Strings{});
    ASSERT_TRUE(c.move(south3, Direction::left, 100, held));
    EXPECT_EQ(box.south.frames({3}), Strings{"camera 3: left, speed level 7"});
    EXPECT_EQ(box.north.frames({3}), Strings{});

    EXPECT_EQ(c.camera(north3)->moving, Direction::up);
    EXPECT_EQ(c.camera(south3)->moving, Direction::left);
    EXPECT_EQ(c.camera(south3)->line, 1);
    EXPECT_EQ(c.camera(north3)->speed, 50);
    EXPECT_EQ(c.camera(south3)->speed, 100);

    ASSERT_TRUE(c.store_preset(south3, 4, "Dock"));
    EXPECT_FALSE(box.south.frames({3}).empty());
    EXPECT_EQ(box.north.frames({3}), Strings{});
    EXPECT_TRUE(c.presets(north3).empty());
    ASSERT_EQ(c.presets(south3).size(), 1u);

    const Outcome none = c.stop(CameraId{1, 7});
    EXPECT_EQ(none.status, Status::no_such_camera);
    EXPECT_EQ(none.message, "camera: no camera south:7 configured");
    EXPECT_EQ(c.stop(CameraId{2, 3}).status, Status::no_such_camera);
}

// Leases run on each line's own thread: each camera gets its stop when its
// own lease ends.
TEST(Lines, LeasesLapseOnEachLine) {
    TwoLines box;
    ASSERT_TRUE(box.controller);
    Controller& c = *box.controller;
    ASSERT_TRUE(c.move(north7, Direction::down, 50, Lease{150ms, true}));
    ASSERT_TRUE(c.lens(south3, Lens::zoom_in, Lease{150ms, false}));
    EXPECT_EQ(box.north.frames({7}, 600ms), (Strings{"camera 7: down, speed level 2", "camera 7: stop"}));
    EXPECT_EQ(box.south.frames({3}, 600ms), (Strings{"camera 3: zoom in", "camera 3: stop"}));
    EXPECT_FALSE(c.camera(north7)->moving);
    EXPECT_FALSE(c.camera(south3)->lens);
}

TEST(Lines, StopAllAndShutdownStopEveryLine) {
    TwoLines box;
    ASSERT_TRUE(box.controller);
    Controller& c = *box.controller;
    ASSERT_TRUE(c.move(north3, Direction::up, 50, held));
    ASSERT_TRUE(c.move(south3, Direction::up, 50, held));
    box.north.frames({3});
    box.south.frames({3});
    ASSERT_TRUE(c.stop_all());
    EXPECT_EQ(box.north.frames({3, 7}), (Strings{"camera 3: stop", "camera 7: stop"}));
    EXPECT_EQ(box.south.frames({3}), Strings{"camera 3: stop"});

    ASSERT_TRUE(c.move(north7, Direction::right, 50, held));
    ASSERT_TRUE(c.lens(south3, Lens::focus_far, held));
    box.north.frames({7});
    box.south.frames({3});
    c.shut_down();
    EXPECT_EQ(box.north.frames({7}), (Strings{"camera 7: stop", "camera 7: stop"}));
    EXPECT_EQ(box.south.frames({3}), (Strings{"camera 3: stop", "camera 3: stop"}));
}

// North's output held (a far end that takes nothing): a command there
// waits half a second for room before the line counts as down. South's
// stop meanwhile goes out at once, on its own thread, before north's
// command has even given up.
TEST(Lines, ALineThatTakesNothingNeverHoldsUpAnothersStop) {
    TwoLines box;
    ASSERT_TRUE(box.controller);
    ASSERT_GE(box.north_terminal, 0);
    Controller& c = *box.controller;
    ASSERT_TRUE(c.move(south3, Direction::up, 50, held));
    box.south.frames({3});

    ASSERT_EQ(tcflow(box.north_terminal, TCOOFF), 0);
    auto north = std::async(std::launch::async, [&] { return c.move(north3, Direction::up, 50, held); });
    std::this_thread::sleep_for(100ms);  // north's thread is in its wait now
    ASSERT_EQ(north.wait_for(0ms), std::future_status::timeout) << "north did not wait for its line";

    ASSERT_TRUE(c.stop(south3));
    EXPECT_EQ(north.wait_for(0ms), std::future_status::timeout) << "south's stop waited for north";
    EXPECT_EQ(box.south.frames({3}), Strings{"camera 3: stop"});
    EXPECT_EQ(north.get().status, Status::line_down);
    EXPECT_FALSE(c.lines()[0].up);
    EXPECT_TRUE(c.lines()[1].up);
}

// North pulled out (its users hung up, as the kernel does to an adapter
// pulled out) while south's camera moves: south's stop goes out at once,
// and north, back, gets its stops first.
TEST(Lines, ALinePulledOutLeavesTheOtherDrivable) {
    if (geteuid() != 0) GTEST_SKIP() << "pulling a pty out (TIOCVHANGUP) takes root";
    TwoLines box;
    ASSERT_TRUE(box.controller);
    Controller& c = *box.controller;
    ASSERT_TRUE(c.move(north3, Direction::up, 50, held));
    ASSERT_TRUE(c.move(south3, Direction::up, 50, held));
    box.north.frames({3});
    box.south.frames({3});

    ASSERT_TRUE(hang_up(box.north.port()));
    ASSERT_TRUE(c.stop(south3));
    EXPECT_EQ(box.south.frames({3}), Strings{"camera 3: stop"});
    // North comes back by itself (the same pty), every camera's stops first.
    EXPECT_EQ(box.north.frames({3, 7}, 1500ms),
              (Strings{"camera 3: stop", "camera 3: stop", "camera 7: stop", "camera 7: stop"}));
    EXPECT_TRUE(c.lines()[0].up);
    EXPECT_TRUE(c.lines()[1].up);
}

// A box of one line that gets a second: the first line's cameras take
// over their state files (renamed once), the second's start afresh.
TEST(Lines, TheFirstLineTakesOverTheStateOfTheTimeOfOneLine) {
    ScratchDir dir;
    {
        FarEnd far;
        std::string error;
        auto one = Controller::start(line_config(far.port(), {3}, dir.path()), error);
        ASSERT_TRUE(one) << error;
        ASSERT_TRUE(one->store_preset(3, 5, "Gate"));
        Watch watch(*one, dir.path(), Zone::utc());
        ASSERT_TRUE(watch.put_tour(3, "gate", Tour{{{5, 10}}, TourOrder::forward, 0}));
    }
    ASSERT_EQ(access((dir.path() + "/camera-3.toml").c_str(), F_OK), 0);
    TwoLines box(dir.path());
    ASSERT_TRUE(box.controller);
    Controller& c = *box.controller;
    ASSERT_EQ(c.presets(north3).size(), 1u);
    EXPECT_EQ(c.presets(north3)[0].name, "Gate");
    EXPECT_TRUE(c.presets(south3).empty());
    EXPECT_NE(access((dir.path() + "/camera-3.toml").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir.path() + "/camera-north-3.toml").c_str(), F_OK), 0);
    Watch watch(c, dir.path(), Zone::utc());
    ASSERT_EQ(watch.record(north3)->tours.count("gate"), 1u);
    EXPECT_TRUE(watch.record(south3)->tours.empty());
    EXPECT_EQ(access((dir.path() + "/watch-north-3.toml").c_str(), F_OK), 0);
    ASSERT_TRUE(c.store_preset(south3, 1, "Dock"));
    EXPECT_EQ(access((dir.path() + "/camera-south-3.toml").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace ptzd::test
