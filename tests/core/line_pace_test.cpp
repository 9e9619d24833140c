// Stops never wait behind moves: a relay passes the line's bytes at 9600
// baud's own rate (960 bytes a second), as a real port would, while fifty
// clients change direction as fast as they can.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "controller.hpp"
#include "line_fixture.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const int slow = std::strlen(PTZD_LAUNCHER) > 0 ? 4 : 1;

// The far end of a line, read no faster than the wire would carry it; each
// frame stamped with the time its last byte came through.
class Wire {
public:
    Wire() {
        fcntl(far_.master(), F_SETFL, O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~Wire() {
        running_ = false;
        thread_.join();
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    const std::string& port() const { return far_.port(); }
    struct Frame {
        Bytes bytes;
        Clock::time_point time;
    };
    std::vector<Frame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    void run() {
        const auto start = Clock::now();
        std::size_t carried = 0;
        Bytes partial;
        while (running_) {
            std::this_thread::sleep_for(1ms);
            const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto allowed = static_cast<std::size_t>(elapsed * 960.0);
            if (allowed <= carried) continue;
            std::uint8_t buffer[64];
            const ssize_t n = read(far_.master(), buffer, std::min(sizeof buffer, allowed - carried));
            if (n <= 0) {
                carried = allowed;  // an idle wire does not save up
                continue;
            }
            carried += static_cast<std::size_t>(n);
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                partial.push_back(buffer[i]);
                if (partial.size() == 3) {
                    frames_.push_back({partial, now});
                    partial.clear();
                }
            }
        }
    }
    FarEnd far_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::vector<Frame> frames_;
    std::thread thread_;
};

bool is_stop(const Bytes& b, int camera) {
    return b.size() == 3 && b[0] == camera && b[1] == 0x00 && b[2] == 0xFF;
}

// Fifty clients, each changing the direction of one of the cameras as fast
// as it can, until told to end.
class Storm {
public:
    Storm(Controller& c, const std::vector<int>& cameras, std::chrono::milliseconds lease) {
        for (int i = 0; i < 50; ++i) {
            clients_.emplace_back([&c, &cameras, lease, i, this] {
                std::minstd_rand random(static_cast<unsigned>(i));
                while (running_) {
                    const int camera = cameras[random() % cameras.size()];
                    const auto direction = static_cast<Direction>(random() % 8);
                    c.move(camera, direction, static_cast<int>(random() % 101), Lease{lease, true});
                }
            });
        }
    }
    ~Storm() { end(); }
    Storm(const Storm&) = delete;
    Storm& operator=(const Storm&) = delete;
    void end() {
        running_ = false;
        for (auto& t : clients_) {
            if (t.joinable()) t.join();
        }
    }

private:
    std::atomic<bool> running_{true};
    std::vector<std::thread> clients_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(LinePace, StopAllAndLapsedLeasesReachTheWireAtOnceUnderAStormOfMoves) {
    const std::vector<int> cameras{1, 2, 3, 4, 5};
    Wire wire;
    std::string error;
    auto controller = Controller::start(line_config(wire.port(), cameras), error);
    ASSERT_TRUE(controller) << error;

    // Stop all in the middle of the storm: each camera's stop on the wire
    // within 50 ms of the answer.
    const auto bound = 50ms * slow;
    std::vector<double> delays;
    for (int round = 0; round < 3; ++round) {
        Storm storm(*controller, cameras, 2000ms);
        std::this_thread::sleep_for(700ms);
        const auto asked = Clock::now();
        ASSERT_TRUE(controller->stop_all());
        const auto answered = Clock::now();
        std::this_thread::sleep_for(bound + 100ms);
        const auto frames = wire.frames();
        for (const int camera : cameras) {
            const auto stop = std::find_if(frames.begin(), frames.end(), [&](const Wire::Frame& f) {
                return f.time >= asked && is_stop(f.bytes, camera);
            });
            ASSERT_NE(stop, frames.end()) << "camera " << camera << ": no stop on the wire";
            EXPECT_LE(stop->time - answered, bound) << "camera " << camera << "'s stop came late";
            delays.push_back(ms(stop->time - answered));
        }
    }
    std::sort(delays.begin(), delays.end());
    std::printf("[   FIGURE ] stop all answered to each camera's stop on the wire: p50 %.1f ms, worst %.1f ms\n",
                delays[delays.size() / 2], delays.back());

    // The clients end: every lease's stop within its lease and 50 ms.
    const auto lease = 300ms;
    {
        Storm storm(*controller, cameras, lease);
        std::this_thread::sleep_for(700ms);
        storm.end();
    }
    const auto last_renewal = Clock::now();
    std::this_thread::sleep_for(lease + bound + 200ms);
    const auto frames = wire.frames();
    for (const int camera : cameras) {
        const auto last = std::find_if(frames.rbegin(), frames.rend(),
                                       [&](const Wire::Frame& f) { return f.bytes[0] == camera; });
        ASSERT_NE(last, frames.rend());
        EXPECT_TRUE(is_stop(last->bytes, camera)) << "camera " << camera << " was left moving";
        EXPECT_LE(last->time - last_renewal, lease + bound) << "camera " << camera << "'s lease ended late";
    }
}

}  // namespace
}  // namespace ptzd::test
