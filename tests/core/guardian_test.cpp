// The claim on the line that ptzd and its guardian share, with the guardian
// forked here and a pipe for the line: a ptzd that stops inside its claim is
// taken over after a moment, and what ptzd learns when it runs again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "guardian.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What comes out of fd until it has been quiet for quiet.
Bytes read_until_quiet(int fd, std::chrono::milliseconds quiet) {
    Bytes got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
        std::uint8_t buffer[64];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return got;
        got.insert(got.end(), buffer, buffer + n);
    }
}

// ptzd stops (no sign of life) while it holds the claim: with a frame cut
// short (its rest recorded), or before its write, which it makes when it
// runs again.
TEST(GuardianClaim, APtzdStoppedInsideItsClaimIsTakenOverAndLearnsOfIt) {
    const Bytes stops{0x03, 0x00, 0xFF, 0x03, 0x00, 0xFF};
    struct Case {
        const char* what;
        Bytes before;     // what ptzd wrote of its frame before it stopped
        Bytes rest;       // what it recorded as left
        Bytes after;      // what it writes when it runs again
        Bytes line;       // what the camera reads
        bool after_stops; // ptzd learns a frame of its went out after the stops
    };
    const Case cases[] = {
        {"a frame cut short", {0x03, 0x02}, {0x92}, {}, {0x03, 0x02, 0x92, 0x03, 0x00, 0xFF, 0x03, 0x00, 0xFF}, false},
        {"stopped before its write", {}, {}, {0x03, 0x02, 0x92},
         {0x03, 0x00, 0xFF, 0x03, 0x00, 0xFF, 0x03, 0x02, 0x92}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int line[2];
        ASSERT_EQ(pipe(line), 0);
        std::string error;
        auto guardian = Guardian::start(error);
        ASSERT_TRUE(guardian) << error;
        guardian->hold(0, line[1]);
        guardian->stops(0, stops);
        guardian->moving(0, stops);
        ASSERT_TRUE(guardian->claim(0));
        if (!c.before.empty()) {
            ASSERT_EQ(write(line[1], c.before.data(), c.before.size()), static_cast<ssize_t>(c.before.size()));
        }
        if (!c.rest.empty()) guardian->written(0, c.rest);
        // No sign of life from here: after the bound and a moment for the
        // claim, the guardian writes.
        Bytes got = read_until_quiet(line[0], 2000ms);
        EXPECT_FALSE(guardian->claim(0)) << "ptzd may write while the guardian has the line";
        if (!c.after.empty()) {
            ASSERT_EQ(write(line[1], c.after.data(), c.after.size()), static_cast<ssize_t>(c.after.size()));
            guardian->written(0, {});
        }
        const Bytes more = read_until_quiet(line[0], 100ms);
        got.insert(got.end(), more.begin(), more.end());
        EXPECT_EQ(got, c.line);
        const auto took = guardian->taken(0);
        ASSERT_TRUE(took.has_value());
        EXPECT_GE(took->silent, hang_bound);
        EXPECT_EQ(took->after_stops, c.after_stops);
        EXPECT_FALSE(guardian->taken(0).has_value()) << "the line is ptzd's again";
        EXPECT_TRUE(guardian->claim(0));
        guardian->written(0, {});
        guardian->release(0);
        guardian.reset();
        close(line[0]);
        close(line[1]);
    }
}

}  // namespace
}  // namespace ptzd::test
