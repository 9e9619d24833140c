// The claim on the line that ptzd and its guardian share, with the guardian
// forked here and a pipe for the line: a ptzd that stops inside its claim is
// taken over after a moment, and what ptzd learns when it runs again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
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
        Bytes got = read_until_quiet(line[0], guardian->bound() + 1500ms);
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
        EXPECT_GE(took->silent, guardian->bound());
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

// The bound may be lengthened for a slow machine, within its range; what
// is not a bound stops the start, saying why.
TEST(GuardianBound, TheEnvironmentSetsItWithinItsRangeOrTheStartIsRefused) {
    const char* before = std::getenv("PTZD_HANG_BOUND_MS");
    const std::string kept = before != nullptr ? before : "";
    for (const char* refused : {"", "199", "5001", "abc", "1e3", "-500", " 500", "0500000"}) {
        SCOPED_TRACE(refused);
        setenv("PTZD_HANG_BOUND_MS", refused, 1);
        std::string error;
        EXPECT_EQ(Guardian::start(error), nullptr);
        EXPECT_EQ(error, "PTZD_HANG_BOUND_MS=\"" + std::string(refused) +
                             "\": not a whole number of milliseconds from 200 to 5000");
    }
    setenv("PTZD_HANG_BOUND_MS", "1200", 1);
    std::string error;
    auto guardian = Guardian::start(error);
    ASSERT_NE(guardian, nullptr) << error;
    EXPECT_EQ(guardian->bound(), 1200ms);
    int line[2];
    ASSERT_EQ(pipe(line), 0);
    const Bytes stops{0x03, 0x00, 0xFF};
    guardian->hold(0, line[1]);
    guardian->stops(0, stops);
    guardian->moving(0, stops);
    EXPECT_EQ(read_until_quiet(line[0], 3000ms), stops);
    const auto took = guardian->taken(0);
    ASSERT_TRUE(took.has_value());
    EXPECT_GE(took->silent, 1200ms) << "the guardian did not wait for the bound it was given";
    guardian->release(0);
    guardian.reset();
    close(line[0]);
    close(line[1]);
    if (before != nullptr) {
        setenv("PTZD_HANG_BOUND_MS", kept.c_str(), 1);
    } else {
        unsetenv("PTZD_HANG_BOUND_MS");
    }
    guardian = Guardian::start(error);
    ASSERT_NE(guardian, nullptr) << error;
    if (before == nullptr) {
        EXPECT_EQ(guardian->bound(), hang_bound);
    }
}

}  // namespace
}  // namespace ptzd::test
