// A line pulled out and put back: a far end plays a USB adapter, its pty
// the port (by a fixed link), its master side the cameras' bus. Pulling it
// out removes the link and hangs up whoever has the pty open, as the kernel
// does to an unplugged adapter; the pty itself stays, so that plugging in
// brings the same device back behind the same name. Another pty behind the
// name is another device.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "controller.hpp"
#include "line_fixture.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What the adapter hands on is read until it has been quiet for settle.
const auto settle = 150ms;

// The line's events, waited for.
class LineWatch {
public:
    explicit LineWatch(Controller& c)
        : handle_(c.listen([this](const Event& e) {
              std::lock_guard lock(mutex_);
              if (const auto* l = std::get_if<LineChanged>(&e)) states_.push_back(l->state);
              if (const auto* c = std::get_if<CameraChanged>(&e)) whys_.push_back(c->why);
              changed_.notify_all();
          })) {}
    // The line's next state, or nothing within timeout.
    std::optional<LineState> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return seen_ < states_.size(); })) return std::nullopt;
        return states_[seen_++];
    }
    Strings whys() {
        std::lock_guard lock(mutex_);
        return whys_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LineState> states_;
    std::size_t seen_ = 0;
    Strings whys_;
    std::shared_ptr<void> handle_;
};

TEST(LineFaults, APulledLineFailsCommandsAtOnceAndComesBackWithStops) {
    if (!FarEnd::can_pull_out()) GTEST_SKIP() << "pulling a pty out (TIOCVHANGUP) takes root";
    ScratchDir dir;
    const std::string link = dir.path() + "/ttyUSB0";
    FarEnd adapter(link);
    std::string error;
    auto controller = Controller::start(line_config(link, {3, 7}), error);
    ASSERT_TRUE(controller) << error;
    EXPECT_EQ(adapter.frames({3, 7}, settle).size(), 4u);
    LineWatch watch(*controller);
    ASSERT_TRUE(controller->move(3, Direction::up, 50, Lease{10s, true}));
    EXPECT_EQ(adapter.frames({3, 7}, settle), Strings{"camera 3: up, speed level 2"});

    ASSERT_TRUE(adapter.pull_out());
    const auto down = watch.next(2s);
    ASSERT_TRUE(down) << "the line was not seen going down";
    EXPECT_FALSE(down->up);
    EXPECT_FALSE(down->reason.empty());
    EXPECT_EQ(down->port, link);
    EXPECT_FALSE(controller->line().up);

    const auto asked = std::chrono::steady_clock::now();
    const Outcome refused = controller->move(7, Direction::left, 50, Lease{10s, true});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the command waited for the line";
    EXPECT_EQ(refused.status, Status::line_down);
    EXPECT_EQ(refused.message, "line down: " + down->reason);
    EXPECT_EQ(controller->stop(3).status, Status::line_down);

    std::this_thread::sleep_for(300ms);  // a few retries find nothing
    adapter.plug_in();
    const auto up = watch.next(7s);  // the backoff tops out at 5 s
    ASSERT_TRUE(up) << "the line did not come back";
    EXPECT_TRUE(up->up);
    EXPECT_EQ(adapter.frames({3, 7}, settle), (Strings{"camera 3: stop", "camera 3: stop", "camera 7: stop",
                                               "camera 7: stop"}));
    EXPECT_FALSE(controller->camera(3)->moving);
    const Strings whys = watch.whys();
    EXPECT_EQ(std::count(whys.begin(), whys.end(), "line back"), 2);

    ASSERT_TRUE(controller->move(7, Direction::left, 50, Lease{10s, true}));
    EXPECT_EQ(adapter.frames({3, 7}, settle), Strings{"camera 7: left, speed level 2"});
}

TEST(LineFaults, APortMissingAtStartIsRetriedNotFatal) {
    ScratchDir dir;
    const std::string link = dir.path() + "/ttyUSB1";
    std::string error;
    auto controller = Controller::start(line_config(link, {5}), error);
    ASSERT_TRUE(controller) << error;
    EXPECT_FALSE(controller->line().up);
    EXPECT_NE(controller->line().reason.find("No such file"), std::string::npos);
    EXPECT_EQ(controller->autoscan(5).status, Status::line_down);
    LineWatch watch(*controller);
    FarEnd adapter(link);
    const auto up = watch.next(7s);
    ASSERT_TRUE(up);
    EXPECT_EQ(adapter.frames({5}, settle), (Strings{"camera 5: stop", "camera 5: stop"}));
}

// The write itself fails: the port is pulled while the controller is busy,
// so the next command's first byte meets the dead port before the
// controller has looked at it again.
TEST(LineFaults, AFailedWriteTakesTheLineDownWithItsReason) {
    if (!FarEnd::can_pull_out()) GTEST_SKIP() << "pulling a pty out (TIOCVHANGUP) takes root";
    ScratchDir dir;
    const std::string link = dir.path() + "/ttyUSB2";
    FarEnd adapter(link);
    std::string error;
    auto controller = Controller::start(line_config(link, {3}), error);
    ASSERT_TRUE(controller) << error;
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = true;
    bool held = false;
    auto handle = controller->listen([&](const Event& e) {
        const auto* c = std::get_if<CameraChanged>(&e);
        if (c == nullptr || c->why != "move") return;
        std::unique_lock lock(mutex);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });  // the controller thread waits here
    });
    std::thread mover([&] { EXPECT_TRUE(controller->move(3, Direction::up, 50, Lease{10s, true})); });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return held; });
    }
    ASSERT_TRUE(adapter.pull_out());
    Outcome stopped;
    std::thread stopper([&] { stopped = controller->stop(3); });
    std::this_thread::sleep_for(100ms);  // the stop is queued behind the move
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    cv.notify_all();
    mover.join();
    stopper.join();
    EXPECT_EQ(stopped.status, Status::line_down);
    EXPECT_EQ(stopped.message, "line down: write: Input/output error");
    EXPECT_FALSE(controller->line().up);
    EXPECT_EQ(controller->line().reason, "write: Input/output error");
}

// A port that is there but is no serial line: each retry opens it, so the
// openings show the backoff (100 ms, 200, 400, 800, ...), never a spin.
TEST(LineFaults, RetriesBackOffAndNeverSpin) {
    ScratchDir dir;
    const std::string port = dir.path() + "/ttyUSB3";
    std::ofstream(port) << "not a tty";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Each open then its close: events in turn, which inotify does not merge.
    ASSERT_GE(inotify_add_watch(watch, port.c_str(), IN_OPEN | IN_CLOSE), 0);
    std::string error;
    auto controller = Controller::start(line_config(port, {4}), error);
    ASSERT_TRUE(controller) << error;
    EXPECT_NE(controller->line().reason.find("not a serial line"), std::string::npos)
        << controller->line().reason;
    std::this_thread::sleep_for(1600ms);  // opens at 0, 0.1, 0.3, 0.7 and 1.5 s
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_GE(opens, 3);
    EXPECT_LE(opens, 6);
}

}  // namespace
}  // namespace ptzd::test
