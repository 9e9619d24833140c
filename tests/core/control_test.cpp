// Control of a camera between operators, on a made-up clock: each case is
// a script of claims, stops, locks and releases, each step with what it
// must come to and who controls the camera after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "control.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Clock = Control::Clock;

// Every value but look picks one call in the runner's switch. A look step makes no call there, so
// it shows what the passing of time alone did to the holder.
enum class Act { claim, stop, lock, unlock, check, look };

// The script table fills these fields by position, so their order here is the order of the columns
// in it. The runner compares both verdict names after every step, also for a stop or a look, which
// have no verdict: those rows must leave refused_by and taken_from empty.
struct Step {
    int at_ms;         // from the script's start
    Act act;
    // For "(box)" the runner builds the operator with the_box, and the row's priority is not used.
    // In a stop step the name reaches the trace alone, as the stop takes no operator.
    const char* who;   // "" is ptzd itself, "(box)" ptzd acting for the box (park)
    int priority;
    // A claim lasts for this and the hold time: 1000 at time 0 gives 0 + 1000 + 5000 = 6000. A
    // lock has no hold time added: 600000 at time 0 ends at 600000. The other acts do not use it.
    int length_ms;     // claim: the lease (0 for a preset recall); lock: its length
    const char* refused_by;  // "" when allowed
    const char* taken_from;  // "" when no one lost it
    const char* holder;      // after the step; "" for no one
    // The first moment at which the holder is gone: alice with an end of 6000 still has control at
    // 5999 and no longer at 6000, when bob's claim goes through.
    int until_ms;            // after the step, when holder is set
};

// Steps build on one another, as a script runs on a single Control from first to last. In the lock
// script alice's own claim at 3000 would end at 9000, yet her lock's end of 600000 stays: a claim
// does not shorten a lock.
struct Script {
    const char* what;
    std::vector<Step> steps;
};

// Hold time 5 s, as the default.
const Script scripts[] = {
    {"a move takes a free camera for its lease and the hold time",
     {{0, Act::claim, "alice", 50, 1000, "", "", "alice", 6000},
      {5999, Act::look, "", 0, 0, "", "", "alice", 6000},
      {6000, Act::look, "", 0, 0, "", "", "", 0}}},
    {"another operator of the same priority is refused while it lasts",
     {{0, Act::claim, "alice", 50, 1000, "", "", "alice", 6000},
      {3000, Act::claim, "bob", 50, 1000, "alice", "", "alice", 6000},
      {6000, Act::claim, "bob", 50, 1000, "", "", "bob", 12000}}},
    {"a renewal keeps control while the lease lives",
     {{0, Act::claim, "alice", 50, 1000, "", "", "alice", 6000},
      {900, Act::claim, "alice", 50, 1000, "", "", "alice", 6900},
      {1800, Act::claim, "alice", 50, 1000, "", "", "alice", 7800},
      {7000, Act::claim, "bob", 50, 1000, "alice", "", "alice", 7800}}},
    {"the lease's end: hold time from the stop, not from the lease",
     {{0, Act::claim, "alice", 50, 10000, "", "", "alice", 15000},
      {2000, Act::stop, "", 0, 0, "", "", "alice", 7000},
      {7000, Act::claim, "bob", 50, 1000, "", "", "bob", 13000}}},
    {"a stop by anyone trims control to the hold time, and keeps the holder",
     {{0, Act::claim, "alice", 50, 10000, "", "", "alice", 15000},
      {1000, Act::stop, "bob", 50, 0, "", "", "alice", 6000},
      {2000, Act::claim, "bob", 50, 1000, "alice", "", "alice", 6000}}},
    {"a preset recall holds for the hold time alone",
     {{0, Act::claim, "alice", 50, 0, "", "", "alice", 5000}}},
    {"higher priority takes at once; the loser is named",
     {{0, Act::claim, "alice", 50, 1000, "", "", "alice", 6000},
      {500, Act::claim, "carol", 80, 1000, "", "alice", "carol", 6500},
      {600, Act::claim, "alice", 50, 1000, "carol", "", "carol", 6500}}},
    {"lower priority is refused",
     {{0, Act::claim, "carol", 80, 1000, "", "", "carol", 6000},
      {100, Act::claim, "dave", 10, 1000, "carol", "", "carol", 6000}}},
    {"ptzd itself is never refused and takes control from no one",
     {{0, Act::claim, "alice", 50, 1000, "", "", "alice", 6000},
      {100, Act::claim, "", 0, 1000, "", "", "alice", 6000},
      {200, Act::lock, "", 0, 60000, "", "", "alice", 6000}}},
    {"a lock keeps the camera against equals until its end",
     {{0, Act::lock, "alice", 50, 600000, "", "", "alice", 600000},
      {1000, Act::claim, "bob", 50, 1000, "alice", "", "alice", 600000},
      {2000, Act::stop, "bob", 50, 0, "", "", "alice", 600000},
      {3000, Act::claim, "alice", 50, 1000, "", "", "alice", 600000},
      {600000, Act::claim, "bob", 50, 1000, "", "", "bob", 606000}}},
    {"a lock is released by its holder: free at once",
     {{0, Act::lock, "alice", 50, 600000, "", "", "alice", 600000},
      {1000, Act::unlock, "alice", 50, 0, "", "", "", 0},
      {1001, Act::claim, "bob", 50, 1000, "", "", "bob", 7001}}},
    {"another of the same priority may not release it",
     {{0, Act::lock, "alice", 50, 600000, "", "", "alice", 600000},
      {1000, Act::unlock, "bob", 50, 0, "alice", "", "alice", 600000}}},
    {"a higher priority releases it, or takes it",
     {{0, Act::lock, "alice", 50, 600000, "", "", "alice", 600000},
      {1000, Act::unlock, "carol", 80, 0, "", "", "", 0},
      {2000, Act::lock, "alice", 50, 600000, "", "", "alice", 602000},
      {3000, Act::claim, "carol", 80, 1000, "", "alice", "carol", 9000}}},
    {"a lock over another's plain control needs a higher priority",
     {{0, Act::claim, "alice", 50, 1000, "", "", "alice", 6000},
      {100, Act::lock, "bob", 50, 60000, "alice", "", "alice", 6000},
      {200, Act::lock, "carol", 80, 60000, "", "alice", "carol", 60200}}},
    {"a check (a store, park) refuses as a claim would, and changes no one's control",
     {{0, Act::lock, "alice", 50, 600000, "", "", "alice", 600000},
      {1000, Act::check, "bob", 50, 0, "alice", "", "alice", 600000},
      {2000, Act::check, "carol", 80, 0, "", "", "alice", 600000},
      {3000, Act::check, "alice", 50, 0, "", "", "alice", 600000}}},
    {"the box gives way to everyone and takes control from no one",
     {{0, Act::claim, "(box)", 0, 0, "", "", "", 0},
      {0, Act::check, "(box)", 0, 0, "", "", "", 0},
      {100, Act::claim, "dave", 0, 0, "", "", "dave", 5100},
      {200, Act::claim, "(box)", 0, 0, "dave", "", "dave", 5100},
      {300, Act::check, "(box)", 0, 0, "dave", "", "dave", 5100},
      {5100, Act::claim, "(box)", 0, 0, "", "", "", 0}}},
    {"an unlock without a lock does nothing",
     {{0, Act::claim, "alice", 50, 1000, "", "", "alice", 6000},
      {100, Act::unlock, "bob", 50, 0, "", "", "alice", 6000}}},
};

TEST(Control, ScriptsOfTakeHoldLeaseEndPriorityLockReleaseExpiry) {
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.what);
        Control control;
        // Time is handed to the calls and not read from a clock, so the ends are exact and a
        // ten-minute lock takes no waiting.
        const Clock::time_point start{};
        for (const Step& step : script.steps) {
            SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms, " + step.who);
            const Clock::time_point now = start + std::chrono::milliseconds(step.at_ms);
            const Operator who = std::string(step.who) == "(box)" ? the_box("park") : Operator{step.who, step.priority};
            const auto length = std::chrono::milliseconds(step.length_ms);
            // Made anew for each step, so a stop or a look is compared with an empty verdict and
            // not with what the step before came to.
            Control::Verdict verdict;
            switch (step.act) {
            case Act::claim: verdict = control.claim(5, who, length, now); break;
            case Act::stop: control.stopped(5, now); break;
            case Act::lock: verdict = control.lock(5, who, length, now); break;
            case Act::unlock: verdict = control.unlock(5, who, now); break;
            case Act::check: verdict = control.check(5, who, now); break;
            case Act::look: break;
            }
            EXPECT_EQ(verdict.refused ? verdict.refused->name : "", step.refused_by);
            EXPECT_EQ(verdict.taken_from ? verdict.taken_from->name : "", step.taken_from);
            // Asked with the step's own time, so control that has run out by then counts as none,
            // although nothing here has called ended to take it off.
            const auto held = control.holder(5, now);
            EXPECT_EQ(held ? held->name : "", step.holder);
            if (held) {
                EXPECT_EQ(held->until, start + std::chrono::milliseconds(step.until_ms));
            }
        }
    }
}

TEST(Control, CamerasAreHeldApart) {
    Control control;
    const Clock::time_point now{};
    ASSERT_TRUE(control.claim(1, {"alice", 50}, 1s, now));
    EXPECT_TRUE(control.claim(2, {"bob", 50}, 1s, now));
    EXPECT_FALSE(control.claim(1, {"bob", 50}, 1s, now));
}

TEST(Control, TheHoldTimeIsConfigured) {
    Control control(ControlConfig{2000ms, 1h});
    const Clock::time_point now{};
    ASSERT_TRUE(control.claim(1, {"alice", 50}, 1s, now));
    EXPECT_EQ(control.holder(1, now)->until, now + 3s);
    // The new hold time applies to control already held: the stop at 500 ms trims alice's end from
    // 3 s (1 s of lease, 2 s of hold time) to 500 ms + 0, and she is gone at that very moment.
    control.configure(ControlConfig{0ms, 1h});
    control.stopped(1, now + 500ms);
    EXPECT_FALSE(control.holder(1, now + 500ms));
}

TEST(Control, EndedControlIsTakenOffOnceWithItsHolder) {
    Control control;
    const Clock::time_point now{};
    control.claim(1, {"alice", 50}, 0s, now);          // until 5 s
    control.lock(2, {"bob", 50}, 10s, now);            // until 10 s
    EXPECT_EQ(control.next(), now + 5s);
    EXPECT_TRUE(control.ended(now + 4999ms).empty());
    // ended hands over what has run out and takes it off, so next moves on from alice's end at 5 s
    // to bob's at 10 s.
    const auto first = control.ended(now + 5s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].camera, 1);
    EXPECT_EQ(first[0].holder.name, "alice");
    EXPECT_EQ(control.next(), now + 10s);
    const auto second = control.ended(now + 20s);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].holder.locked);
    EXPECT_TRUE(control.ended(now + 30s).empty());
    EXPECT_FALSE(control.next());
}

TEST(Control, TheRefusalNamesCameraHolderAndLocalTime) {
    // The box's local time: a zone of its own for the test, an offset
    // that is not a whole hour.
    const char* before = std::getenv("TZ");
    // Copied, since setenv may overwrite or free the text that getenv points to. Afterwards before
    // serves only to tell set from not set.
    const std::string saved = before ? before : "";
    // POSIX counts the offset westwards, so UTC-05:30 is a zone five and a half hours ahead of
    // UTC.
    setenv("TZ", "UTC-05:30", 1);
    tzset();
    const Clock::time_point now{};
    // 2026-12-25 05:12:00 UTC is 10:42:00 at +05:30.
    const auto wall = std::chrono::system_clock::from_time_t(1798175520);
    // The end is rounded up to a whole second: 10:42:00 plus 13.001 s reads 10:42:14, while
    // exactly 13 s below reads 10:42:13. The time shown comes from wall and the distance between
    // now and the end.
    const Control::Holder alice{"alice", 50, now + 13s + 1ms, false};
    EXPECT_EQ(controlled_message("5", alice, now, wall), "camera 5 is controlled by alice (until 10:42:14)");
    const Control::Holder locked{"alice", 50, now + 13s, true};
    EXPECT_EQ(controlled_message("5", locked, now, wall), "camera 5 is controlled by alice (locked until 10:42:13)");
    // The zone is shared by the whole process, so it is put back for tests that run later; a
    // variable that was not set is removed instead of being set to an empty text.
    if (before) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(Control, AnOperatorsPriorityComesFromTheirUser) {
    Config config;
    config.users = {{"carol", "secret", 80}};
    EXPECT_EQ(operator_named(config, "carol").priority, 80);
    EXPECT_EQ(operator_named(config, "console 2").priority, default_priority);
}

}  // namespace
}  // namespace ptzd::test
