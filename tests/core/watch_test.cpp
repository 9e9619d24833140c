// Tours, park and schedules. The pure parts (tour order, time zones, when a
// schedule is due) as tables; the watch itself with the real controller and
// module on a pseudo-terminal, under a clock the test moves on by hand, so
// dwell and idle times of minutes take no time at all.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "controller.hpp"
#include "line_fixture.hpp"
#include "schedule.hpp"
#include "tour.hpp"
#include "watch.hpp"
#include "watch_record.hpp"
#include "zone.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The arguments are taken as UTC with no daylight-saving correction, so expected values don't
// depend on the Zone code under test. utc(2026, 3, 29, 1, 0), for example, is the instant at which
// Central European clocks jump from 02:00 to 03:00.
UnixTime utc(int y, int mo, int d, int h, int mi, int s = 0) {
    return static_cast<UnixTime>(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s);
}

// A name that can't be resolved is recorded as a test failure, and UTC is returned in its place,
// so the caller always has a usable zone and its later checks still run.
Zone zone_of(const std::string& name) {
    std::string error;
    auto zone = Zone::named(name, error);
    EXPECT_TRUE(zone) << error;
    return zone ? *zone : Zone::utc();
}

// ---- tours ----

std::vector<int> presets_of(const Tour& tour, std::size_t count) {
    // The seed is fixed because the forward and backward orders asked for here don't depend on it;
    // the random order is tested on its own with many seeds.
    TourPass pass(tour, 7);
    std::vector<int> out;
    // The count is what ends an endless tour (rounds 0); a tour with limited rounds ends earlier,
    // when next() comes back empty.
    while (out.size() < count) {
        const auto index = pass.next();
        if (!index) break;
        out.push_back(tour.steps[*index].preset);
    }
    return out;
}

// Preset 2 has a dwell of 10 s between two of 5 s, so a test can tell whether the dwell belongs to
// the step the camera is at or to its neighbour.
Tour three(TourOrder order, int rounds) { return Tour{{{1, 5}, {2, 10}, {3, 5}}, order, rounds}; }

TEST(Tour, OrdersAndRounds) {
    struct Case {
        TourOrder order;
        int rounds;
        std::vector<int> presets;
    } cases[] = {
        {TourOrder::forward, 1, {1, 2, 3}},
        {TourOrder::forward, 2, {1, 2, 3, 1, 2, 3}},
        {TourOrder::backward, 1, {3, 2, 1}},
        {TourOrder::backward, 2, {3, 2, 1, 3, 2, 1}},
        {TourOrder::forward, 0, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1}},  // forever: as many as asked for
    };
    // Ten is more than the six steps of two rounds, so the limited tours have to stop by
    // themselves, while the endless one is cut off in its fourth round.
    for (const Case& c : cases)
        EXPECT_EQ(presets_of(three(c.order, c.rounds), 10), c.presets) << name_of(c.order) << " rounds " << c.rounds;
}

TEST(Tour, RandomVisitsEveryStepOnceARoundAndNeverTheSameTwiceInARow) {
    // Four steps for 50 rounds make the 200 indices expected below.
    const Tour tour{{{1, 1}, {2, 1}, {3, 1}, {4, 1}}, TourOrder::random, 50};
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        TourPass pass(tour, seed);
        std::vector<std::size_t> seen;
        while (const auto index = pass.next()) seen.push_back(*index);
        ASSERT_EQ(seen.size(), 200u);
        for (std::size_t round = 0; round < 50; ++round) {
            // A set drops duplicates, so four distinct values out of the four draws of a round
            // mean that each step came exactly once.
            const std::set<std::size_t> steps(seen.begin() + static_cast<long>(round * 4),
                                              seen.begin() + static_cast<long>(round * 4 + 4));
            EXPECT_EQ(steps.size(), 4u) << "seed " << seed << " round " << round;
        }
        // This also compares across the seam of two rounds, for example indices 3 and 4. Shuffling
        // each round on its own would satisfy the check above and could still repeat a step there.
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << "seed " << seed << " at " << i;
    }
}

TEST(Tour, ProblemsNameTheField) {
    // Step numbers in the messages count from zero. The case with preset 256 has a good first
    // step, which shows that the faulty step is the one named. The last case has the largest
    // allowed dwell, 3600, so that the complaint must be about the rounds.
    struct Case {
        Tour tour;
        std::string problem;
    } cases[] = {
        {three(TourOrder::forward, 0), ""},
        {Tour{{}, TourOrder::forward, 0}, "steps: must hold 1 to 64 steps"},
        {Tour{{{0, 5}}, TourOrder::forward, 0}, "steps[0].preset: must be 1 to 255"},
        {Tour{{{1, 5}, {256, 5}}, TourOrder::forward, 0}, "steps[1].preset: must be 1 to 255"},
        {Tour{{{1, 0}}, TourOrder::forward, 0}, "steps[0].dwell_s: must be 1 to 3600"},
        {Tour{{{1, 3601}}, TourOrder::forward, 0}, "steps[0].dwell_s: must be 1 to 3600"},
        {Tour{{{1, 3600}}, TourOrder::forward, -1}, "rounds: must be 0 (forever) to 100000"},
    };
    for (const Case& c : cases) EXPECT_EQ(tour_problem(c.tour), c.problem);
    EXPECT_EQ(tour_name_problem("night-1"), "");
    // The last name has 33 characters; the others are empty, dots alone, or contain a slash or a
    // space.
    for (const char* bad : {"", "..", "a/b", "a b", "012345678901234567890123456789012"})
        EXPECT_NE(tour_name_problem(bad), "") << bad;
}

// ---- zones ----

TEST(Zone, ARuleChangesAtItsInstants) {
    // The same table runs against a written-out rule and a zone read from the system's database,
    // so both ways of getting a zone must give the same offsets.
    for (const std::string name : {"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"}) {
        // A missing database counts as a failure instead of passing unnoticed, but the loop goes
        // on, so the other name is still checked.
        if (name == "Europe/Berlin" && access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) {
            ADD_FAILURE() << "tzdata is not installed (tools/deps installs it)";
            continue;
        }
        const Zone zone = zone_of(name);
        // The changes are tested in pairs, one second before and at the instant itself. In 2026
        // the clocks go forward on 29 March at 01:00 UTC (02:00 becomes 03:00) and back on 25
        // October at 01:00 UTC (03:00 becomes 02:00).
        struct Case {
            UnixTime t;
            int offset;
        } cases[] = {
            {utc(2026, 1, 15, 12, 0), 3600},      {utc(2026, 3, 29, 0, 59, 59), 3600},
            {utc(2026, 3, 29, 1, 0), 7200},       {utc(2026, 10, 25, 0, 59, 59), 7200},
            {utc(2026, 10, 25, 1, 0), 3600},      {utc(2040, 7, 1, 0, 0), 7200},  // past the file's last transition
            {utc(2040, 3, 25, 0, 59, 59), 3600},  {utc(2040, 3, 25, 1, 0), 7200},
        };
        for (const Case& c : cases) EXPECT_EQ(zone.offset_at(c.t), c.offset) << name << " at " << c.t;
    }
    // Southern hemisphere: daylight saving across the new year.
    const Zone sydney = zone_of("AEST-10AEDT,M10.1.0,M4.1.0/3");
    // January lies between the change in October and the one in April, so the rule's daylight
    // saving starts later in the year than it ends. The sign in such a rule is reversed: AEST-10
    // is ten hours ahead of UTC, and daylight saving adds one more.
    EXPECT_EQ(sydney.offset_at(utc(2026, 1, 1, 0, 0)), 11 * 3600);
    EXPECT_EQ(sydney.offset_at(utc(2026, 7, 1, 0, 0)), 10 * 3600);
    std::string error;
    EXPECT_FALSE(Zone::named("Nowhere/Atlantis", error));
    EXPECT_NE(error.find("Nowhere/Atlantis"), std::string::npos) << error;
}

TEST(Zone, TheSkippedHourHasNoInstantTheDoubledHourTwo) {
    const Zone zone = zone_of("CET-1CEST,M3.5.0,M10.5.0/3");
    // Gives the reading of a local clock as seconds, counted as if that clock showed UTC. It is
    // not an instant: instants_of turns it into none, one or two of them.
    const auto local = [](int y, int mo, int d, int h, int mi) { return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60; };
    // The clocks go straight from 02:00 to 03:00 on this day, so 02:30 is never shown.
    EXPECT_EQ(zone.instants_of(local(2026, 3, 29, 2, 30)), std::vector<UnixTime>{});
    EXPECT_EQ(zone.instants_of(local(2026, 3, 29, 3, 30)), std::vector<UnixTime>{utc(2026, 3, 29, 1, 30)});
    // 02:30 is shown first in summer time (UTC+2), at 00:30 UTC, and an hour later in standard
    // time (UTC+1), at 01:30 UTC. The earlier instant comes first.
    EXPECT_EQ(zone.instants_of(local(2026, 10, 25, 2, 30)),
              (std::vector<UnixTime>{utc(2026, 10, 25, 0, 30), utc(2026, 10, 25, 1, 30)}));
}

// ---- schedules ----

// Every instant an "at" rule runs at between from and to.
std::vector<UnixTime> runs(int minute, std::uint8_t days, UnixTime from, UnixTime to, const Zone& zone) {
    std::vector<UnixTime> out;
    // Each result is fed back as the next starting point, so next_time has to return an instant
    // strictly after the one it is given; otherwise the loop would not end. The instant "to"
    // itself is left out, and an empty result also ends the list.
    for (auto t = next_time(minute, days, from, zone); t && *t < to; t = next_time(minute, days, *t, zone)) out.push_back(*t);
    return out;
}

TEST(Schedule, AcrossTheChangesOfClocksEachTimeRunsOnce) {
    const Zone berlin = zone_of("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        const char* what;
        // Minutes since local midnight: 150 is 02:30 and 360 is 06:00.
        int minute;
        UnixTime from, to;
        // In spring the skipped 02:30 runs at 01:30 UTC, when the clocks show 03:30, the same
        // instant as a rule for 03:30 that day. A day later it runs at 00:30 UTC, which is 02:30
        // in summer time. Midnight in winter falls at 23:00 UTC of the day before, so the first
        // run in that case belongs to 31 December.
        std::vector<UnixTime> runs;
    } cases[] = {
        {"02:30 is skipped in spring: once, as the clocks jump past it", 150, utc(2026, 3, 28, 12, 0), utc(2026, 3, 30, 12, 0),
         {utc(2026, 3, 29, 1, 30), utc(2026, 3, 30, 0, 30)}},
        {"03:30 right after the jump, on its own", 210, utc(2026, 3, 29, 0, 0), utc(2026, 3, 29, 12, 0), {utc(2026, 3, 29, 1, 30)}},
        {"02:30 comes twice in autumn: once, the first time", 150, utc(2026, 10, 24, 12, 0), utc(2026, 10, 26, 12, 0),
         {utc(2026, 10, 25, 0, 30), utc(2026, 10, 26, 1, 30)}},
        {"06:00 on the change days, an hour apart in UTC", 360, utc(2026, 3, 28, 12, 0), utc(2026, 3, 29, 12, 0), {utc(2026, 3, 29, 4, 0)}},
        {"midnight", 0, utc(2026, 12, 30, 12, 0), utc(2027, 1, 1, 12, 0), {utc(2026, 12, 30, 23, 0), utc(2026, 12, 31, 23, 0)}},
    };
    for (const Case& c : cases) EXPECT_EQ(runs(c.minute, every_day, c.from, c.to, berlin), c.runs) << c.what;
}

TEST(Schedule, DaysOfTheWeek) {
    const Zone zone = Zone::utc();
    // 2026-12-25 is a Friday.
    EXPECT_EQ(runs(360, *days_named("mon-fri"), utc(2026, 12, 25, 0, 0), utc(2027, 1, 1, 0, 0), zone),
              (std::vector<UnixTime>{utc(2026, 12, 25, 6, 0), utc(2026, 12, 28, 6, 0), utc(2026, 12, 29, 6, 0),
                                        utc(2026, 12, 30, 6, 0), utc(2026, 12, 31, 6, 0)}));
    struct Case {
        const char* text;
        // One bit for each day, Monday the lowest and Sunday 0x40. The range fri-mon wraps around
        // the week's end: 0x10 + 0x20 + 0x40 for Friday to Sunday and 0x01 for Monday make 0x71.
        std::optional<std::uint8_t> days;
        // The name is rebuilt from the bits and starts at Monday, so it may differ from the text
        // that was read: fri-mon comes back as mon,fri-sun. Two neighbouring days are listed, as
        // in sat,sun, and three or more become a range.
        const char* name;
    } cases[] = {
        {"daily", every_day, "daily"},     {"mon-fri", 0x1f, "mon-fri"},  {"sat,sun", 0x60, "sat,sun"},
        {"fri-mon", 0x71, "mon,fri-sun"},  {"mon,wed-fri", 0x1d, "mon,wed-fri"}, {"weekdays", 0x1f, "mon-fri"},
        {"", std::nullopt, ""},            {"mon,,tue", std::nullopt, ""}, {"monday", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(days_named(c.text), c.days) << c.text;
        // Text that was refused has no bits to name, so it is checked for the refusal alone.
        if (c.days) {
            EXPECT_EQ(name_of_days(*c.days), c.name) << c.text;
        }
    }
}

TEST(Schedule, AWindowRunsAcrossMidnightAndTheChangeOfClocks) {
    const Zone berlin = zone_of("CET-1CEST,M3.5.0,M10.5.0/3");
    // The end, 06:00, is earlier in the day than the start, 22:00, which makes the window run into
    // the next day. Its days name the day it starts on, so Saturday's window still holds on Sunday
    // morning but none starts on Sunday evening.
    Schedule night;
    night.days = *days_named("sat");
    night.at_minute = 22 * 60;
    night.until_minute = 6 * 60;
    night.tour = "night";
    struct Case {
        UnixTime t;
        // Start and end in UTC. 22:00 on Saturday is 21:00 UTC in standard time, and 06:00 on
        // Sunday is 04:00 UTC in summer time. The start belongs to the window and the end does
        // not.
        std::optional<std::pair<UnixTime, UnixTime>> window;
    } cases[] = {
        {utc(2026, 3, 28, 20, 59), std::nullopt},  // Saturday 21:59
        {utc(2026, 3, 28, 21, 0), std::pair{utc(2026, 3, 28, 21, 0), utc(2026, 3, 29, 4, 0)}},
        {utc(2026, 3, 29, 3, 59), std::pair{utc(2026, 3, 28, 21, 0), utc(2026, 3, 29, 4, 0)}},  // seven hours long
        {utc(2026, 3, 29, 4, 0), std::nullopt},
        {utc(2026, 3, 29, 21, 30), std::nullopt},  // Sunday evening
    };
    for (const Case& c : cases) {
        const auto w = window_at(night, c.t, berlin);
        // This stops the test on a mismatch, so the expected window read below is there whenever w
        // is.
        ASSERT_EQ(w.has_value(), c.window.has_value()) << c.t;
        if (w) {
            EXPECT_EQ(std::pair(w->start, w->end), *c.window) << c.t;
        }
    }
}

// ---- kept ----

TEST(WatchRecord, WhatIsWrittenReadsBackAndABadFileIsRefusedWithItsKey) {
    // The record covers an optional value both ways: one schedule has a single time and a preset,
    // the other a window and a tour, and the park has a tour but no preset.
    WatchRecord record;
    record.tours["night"] = three(TourOrder::random, 3);
    record.park = Park{std::nullopt, "night", 120, false};
    Schedule at;
    at.days = 0x1f;
    at.at_minute = 360;
    at.preset = 3;
    Schedule window;
    window.at_minute = 22 * 60;
    window.until_minute = 6 * 60;
    window.tour = "night";
    record.schedules = {at, window};
    WatchRecord back;
    std::string why;
    ASSERT_TRUE(parse_watch(format_watch(3, record), "watch-3.toml", back, why)) << why;
    // Comparing the written text covers whatever the format holds without naming each field here.
    EXPECT_EQ(format_watch(3, back), format_watch(3, record));

    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"[tours.a]\norder = \"forward\"\nrounds = 0\nsteps = [{preset = 1, dwell_s = 0}]\n",
         "tours.a.steps[0].dwell_s: must be 1 to 3600"},
        {"[park]\nafter_s = 0\non = true\n", "park.after_s: must be 1 to 86400"},
        {"[[schedules]]\ndays = \"mon\"\nat = \"25:00\"\npreset = 1\n", "schedules[0].give at, or from and to, as HH:MM"},
        {"colour = 1\n", "colour: unknown key"},
        {"[park\n", "line 1"},
    };
    for (const Case& c : cases) {
        WatchRecord r;
        std::string w;
        EXPECT_FALSE(parse_watch(c.text, "f", r, w)) << c.text;
        EXPECT_EQ(w.rfind(c.why, 0), 0u) << w;
    }
}

// ---- the watch ----

// A clock the test moves on; the runner looks at it every few milliseconds.
class HandClock final : public WatchClock {
public:
    // Steady time comes from the counter alone, so dwell and idle times stand still until the test
    // calls pass().
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(elapsed_.load()));
    }
    // Wall time is the chosen start plus the seconds passed so far, so one call of pass() moves
    // both clocks by the same amount: after pass(60s) the counter is 1000060 and the wall clock is
    // a minute past its start.
    UnixTime wall() const override { return start_ + (elapsed_.load() - first); }
    // Moving the clock by hand wakes nobody, so the wait of the runner has to be kept short; with
    // a long one it would sleep through the change.
    std::chrono::milliseconds longest_wait() const override { return 5ms; }
    void pass(std::chrono::seconds s) { elapsed_ += s.count(); }
    void set_wall_start(UnixTime t) { start_ = t; }

private:
    static constexpr std::int64_t first = 1000000;  // steady time starts well past zero
    // Both values are atomic because the test's thread changes them while the runner's thread
    // reads them.
    std::atomic<std::int64_t> elapsed_{first};
    std::atomic<UnixTime> start_{utc(2026, 12, 28, 5, 0)};  // a Monday
};

// The controller on a fresh line with presets 1 to 9 stored on camera 3 and
// 1 on camera 4; then the watch, under the hand clock.
struct Watched {
    explicit Watched(std::string state_dir = "", UnixTime wall = utc(2026, 12, 28, 5, 0))
        : dir(std::move(state_dir)) {
        // The wall clock is set before the watch exists, so the runner doesn't see it jump from
        // the default start to this one.
        clock.set_wall_start(wall);
        std::string error;
        controller = Controller::start(line_config(far.port(), {3, 4}, dir), error);
        EXPECT_TRUE(controller) << error;
        for (int n = 1; n <= 9; ++n) EXPECT_TRUE(controller->store_preset(3, n, "P" + std::to_string(n)));
        EXPECT_TRUE(controller->store_preset(4, 1, "P1"));
        // Storing the presets has sent frames too. They are read away here so that the first
        // next() of a test sees just what the watch or the test itself causes.
        far.read_all(100ms);
        watch = std::make_unique<Watch>(*controller, dir, Zone::utc(), &clock);
    }
    // The watch works on a reference to the controller, so it has to go first.
    ~Watched() {
        watch.reset();
        controller.reset();
    }
    // The frames of the next count recalls (or none, when count is 0).
    Strings next(std::size_t count) {
        // Waits up to 3 s for what is expected, reading three for each command, then listens 150
        // ms longer. Anything extra is added to the result, so a command too many fails the
        // comparison just as a missing one does. With a count of 0 that short listening is the
        // whole test of silence.
        Strings out = meanings(far.read(count * 3, 3s), {3, 4});
        for (const auto& extra : far.frames({3, 4}, 150ms)) out.push_back(extra);
        return out;
    }
    // Waits for the runner to have looked at the clock as it is now.
    void settle() { std::this_thread::sleep_for(60ms); }
    // The pause of 60 ms is many times the runner's longest wait of 5 ms, so the runner has acted
    // on the new time before the test goes on.
    void pass(std::chrono::seconds s) {
        clock.pass(s);
        settle();
    }
    TourState state() {
        // The runner works on its own thread, so it gets time to act on the latest command before
        // its state is read.
        settle();
        return watch->state(3);
    }

    // Members are destroyed in reverse order, so the far end and the clock, which the controller
    // and the watch use, must be declared before them.
    FarEnd far;
    HandClock clock;
    std::string dir;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<Watch> watch;
};

// Builds the expected lines in the wording that next() returns, one for each preset in the order
// given.
Strings go(std::initializer_list<int> presets, int camera = 3) {
    Strings out;
    for (int p : presets) out.push_back("camera " + std::to_string(camera) + ": go to preset " + std::to_string(p));
    return out;
}

TEST(Watch, ATourRecallsItsPresetsInOrderEachForItsDwell) {
    struct Case {
        TourOrder order;
        std::vector<int> presets;  // dwell 5, 10, 5 for presets 1, 2, 3
    } cases[] = {{TourOrder::forward, {1, 2, 3}}, {TourOrder::backward, {3, 2, 1}}};
    for (const Case& c : cases) {
        Watched w;
        ASSERT_TRUE(w.watch->put_tour(3, "yard", three(c.order, 1)));
        ASSERT_TRUE(w.watch->start_tour(3, "yard"));
        EXPECT_EQ(w.next(1), go({c.presets[0]}));
        for (std::size_t i = 0; i + 1 < c.presets.size(); ++i) {
            // The same dwell times as in three(): 10 s for preset 2, 5 s for the others.
            const int dwell = c.presets[i] == 2 ? 10 : 5;
            // Stopping one second short and then passing the last second pins the change to the
            // exact end of the dwell: for preset 1, nothing at 4 s and the next recall at 5 s.
            w.pass(std::chrono::seconds(dwell - 1));
            EXPECT_EQ(w.next(0), Strings{}) << "before the dwell of preset " << c.presets[i] << " is over";
            w.pass(1s);
            EXPECT_EQ(w.next(1), go({c.presets[i + 1]}));
        }
        // The last step keeps its dwell as well, and only then is the round done. It is 5 s in
        // both orders, since preset 2 is in the middle.
        w.pass(5s);
        const TourState done = w.state();
        EXPECT_EQ(done.run, TourRun::none);
        EXPECT_EQ(done.why, "rounds done");
        EXPECT_EQ(w.next(0), Strings{});
    }
}

TEST(Watch, AnOperatorPausesTheTourAStopAndStopAllStopIt) {
    Watched w;
    // This park names neither a preset nor a tour, but its 30 s still decide when a tour paused by
    // an operator's move goes on.
    ASSERT_TRUE(w.watch->set_park(3, Park{std::nullopt, "", 30, true}));
    ASSERT_TRUE(w.watch->put_tour(3, "yard", three(TourOrder::forward, 0)));
    ASSERT_TRUE(w.watch->start_tour(3, "yard"));
    EXPECT_EQ(w.next(1), go({1}));

    // A stop stops the tour: paused, past its dwell and the park time,
    // until someone resumes it, at the step it was at.
    ASSERT_TRUE(w.controller->stop(3, Operator("bob")));
    EXPECT_EQ(w.next(1), Strings{"camera 3: stop"});
    TourState stopped = w.state();
    EXPECT_EQ(stopped.run, TourRun::paused);
    EXPECT_EQ(stopped.why, "stop by bob");
    // Ten times the park time, to show that a stop is not undone by idling as a move is.
    w.pass(300s);
    EXPECT_EQ(w.next(0), Strings{});
    ASSERT_TRUE(w.watch->resume_tour(3, "yard"));
    // Resuming recalls the step it was paused at once more, and its dwell starts afresh: preset 2
    // follows 5 s later.
    EXPECT_EQ(w.next(1), go({1}));
    w.pass(5s);
    EXPECT_EQ(w.next(1), go({2}));

    // An operator's move: paused, and back at the step it was at once the
    // camera has been left alone for the park time.
    ASSERT_TRUE(w.controller->move(3, Direction::left, 20, Lease{10s, true}));
    EXPECT_EQ(w.next(1), Strings{"camera 3: left, speed level 1"});
    TourState paused = w.state();
    EXPECT_EQ(paused.run, TourRun::paused);
    EXPECT_EQ(paused.why, "operator: move");
    // The hand clock belongs to the watch alone. The controller counts the 10 s of the lease by
    // its own time, so the move is still held although a minute has passed for the watch.
    w.pass(60s);
    EXPECT_EQ(w.next(0), Strings{}) << "the operator still holds the move";
    ASSERT_TRUE(w.controller->stop(3));
    EXPECT_EQ(w.next(1), Strings{"camera 3: stop"});
    // The idle time counts from the stop that ended the move, not from the move itself: nothing
    // after 29 s, the recall after 30 s.
    w.pass(29s);
    EXPECT_EQ(w.next(0), Strings{});
    w.pass(1s);
    EXPECT_EQ(w.next(1), go({2}));
    EXPECT_EQ(w.state().run, TourRun::running);
    w.pass(10s);
    EXPECT_EQ(w.next(1), go({3}));

    // Stop all: paused, and it stays so until someone resumes it.
    ASSERT_TRUE(w.controller->stop_all());
    EXPECT_EQ(w.next(2), (Strings{"camera 3: stop", "camera 4: stop"}));
    paused = w.state();
    EXPECT_EQ(paused.run, TourRun::paused);
    EXPECT_EQ(paused.why, "stop all");
    w.pass(300s);
    EXPECT_EQ(w.next(0), Strings{});
    ASSERT_TRUE(w.watch->resume_tour(3, "yard"));
    EXPECT_EQ(w.next(1), go({3}));
}

// A tour is its starter's: its recalls are theirs and hold the camera for
// their dwell, so an equal is refused, a higher priority takes over and
// pauses it; park acts for the box and never moves a camera an operator
// has locked.
TEST(Watch, ATourRunsUnderItsStartersControlAndParkGivesWay) {
    Watched w;
    // Alice and bob have equal priority, so neither can take the camera from the other; carol's 80
    // beats both.
    const Operator alice("alice", 50), bob("bob", 50), carol("carol", 80);
    // An hour is far more than this test lets pass before it sets another park, so no paused tour
    // resumes on its own in between.
    ASSERT_TRUE(w.watch->set_park(3, Park{std::nullopt, "", 3600, true}));
    // Bob stores the tour and alice starts it, which shows that control goes to whoever starts a
    // tour and not to whoever wrote it.
    ASSERT_TRUE(w.watch->put_tour(3, "yard", three(TourOrder::forward, 0), bob));
    ASSERT_TRUE(w.watch->start_tour(3, "yard", alice));
    EXPECT_EQ(w.next(1), go({1}));
    EXPECT_EQ(w.state().by, "alice");
    EXPECT_EQ(w.controller->camera(3)->controlled_by, "alice");
    // Paused, the tour no longer holds the camera for its step's dwell:
    // alice keeps it for the hold time (5 s) alone.
    ASSERT_TRUE(w.watch->pause_tour(3, "yard", alice));
    // Control is kept by the controller in real time, hence the system clock. The bound is the
    // hold time of 5 s with 2 s to spare for a slow run.
    EXPECT_LT(*w.controller->camera(3)->controlled_until, std::chrono::system_clock::now() + 7s);
    ASSERT_TRUE(w.watch->resume_tour(3, "yard", alice));
    EXPECT_EQ(w.next(1), go({1}));
    EXPECT_EQ(w.controller->move(3, Direction::left, 20, Lease{10s, true}, bob).status, Status::controlled);
    EXPECT_EQ(w.watch->start_tour(3, "yard", bob).status, Status::controlled);
    EXPECT_EQ(w.watch->put_tour(3, "yard", three(TourOrder::backward, 0), bob).status, Status::controlled);
    EXPECT_EQ(w.controller->store_preset(3, 1, "P1", bob).status, Status::controlled);
    // None of the four refused requests may leave a trace on the line.
    EXPECT_EQ(w.next(0), Strings{});
    ASSERT_TRUE(w.watch->put_tour(3, "other", three(TourOrder::backward, 0), bob)) << "a tour the camera does not run";
    // alice's own lock keeps her tour going.
    ASSERT_TRUE(w.controller->lock(3, 1h, alice));
    w.pass(5s);
    EXPECT_EQ(w.next(1), go({2}));
    EXPECT_EQ(w.state().run, TourRun::running);
    // carol takes over as from a move: the tour pauses, alice's lock is gone.
    ASSERT_TRUE(w.controller->move(3, Direction::left, 20, Lease{10s, true}, carol));
    EXPECT_EQ(w.next(1), Strings{"camera 3: left, speed level 1"});
    EXPECT_EQ(w.state().run, TourRun::paused);
    EXPECT_FALSE(w.controller->camera(3)->locked);
    ASSERT_TRUE(w.controller->stop(3, carol));
    EXPECT_EQ(w.next(1), Strings{"camera 3: stop"});
    ASSERT_TRUE(w.watch->stop_tour(3, "yard", bob)) << "stopping a tour is a stop: never refused";

    // Park, due every 30 s, waits while carol has the camera locked.
    ASSERT_TRUE(w.controller->lock(3, 1h, carol));
    ASSERT_TRUE(w.watch->set_park(3, Park{4, "", 30, true}, carol));
    // Each pass is longer than the park's 30 s, so the park comes due while the camera is locked
    // and must send nothing.
    w.pass(31s);
    w.pass(31s);
    EXPECT_EQ(w.next(0), Strings{});
    ASSERT_TRUE(w.controller->unlock(3, carol));
    w.pass(31s);
    EXPECT_EQ(w.next(1), go({4}));
}

TEST(Watch, AnOperatorsPresetIsToldFromTheTours) {
    Watched w;
    ASSERT_TRUE(w.watch->put_tour(3, "yard", three(TourOrder::forward, 0)));
    ASSERT_TRUE(w.watch->start_tour(3, "yard"));
    EXPECT_EQ(w.next(1), go({1}));
    w.pass(5s);
    EXPECT_EQ(w.next(1), go({2}));
    // The tour's recalls look the same on the line as an operator's, so the watch has to know its
    // own; otherwise the tour would pause itself at each step.
    EXPECT_EQ(w.state().run, TourRun::running) << "its own recalls never pause it";
    ASSERT_TRUE(w.controller->go_to_preset(3, 7));
    EXPECT_EQ(w.next(1), go({7}));
    EXPECT_EQ(w.state().why, "operator: preset");
    // Another camera's control leaves this tour alone.
    ASSERT_TRUE(w.watch->resume_tour(3, "yard"));
    EXPECT_EQ(w.next(1), go({2}));
    ASSERT_TRUE(w.controller->menu(4, true));
    // The menu command for camera 4 does send frames; they are read away because only the state of
    // camera 3's tour matters here.
    w.far.read_all(100ms);
    EXPECT_EQ(w.state().run, TourRun::running);
}

TEST(Watch, ParkAfterIdleOffAndResumingATour) {
    {
        Watched w;
        ASSERT_TRUE(w.watch->set_park(3, Park{7, "", 20, true}));
        w.pass(19s);
        EXPECT_EQ(w.next(0), Strings{});
        w.pass(1s);
        EXPECT_EQ(w.next(1), go({7}));
        w.pass(600s);
        EXPECT_EQ(w.next(0), Strings{}) << "parked once";
        // This lease ends by itself after a second of real time, and next(2) waits for both the
        // move and the stop that closes it.
        ASSERT_TRUE(w.controller->move(3, Direction::up, 20, Lease{1s, false}));  // a timed move
        EXPECT_EQ(w.next(2), (Strings{"camera 3: up, speed level 1", "camera 3: stop"}));
        w.pass(20s);
        EXPECT_EQ(w.next(1), go({7})) << "parked again after the move ended";
        // Switched off: never.
        ASSERT_TRUE(w.watch->set_park(3, Park{7, "", 20, false}));
        ASSERT_TRUE(w.controller->go_to_preset(3, 1));
        EXPECT_EQ(w.next(1), go({1}));
        w.pass(600s);
        EXPECT_EQ(w.next(0), Strings{});
    }
    {
        Watched w;
        ASSERT_TRUE(w.watch->put_tour(3, "yard", Tour{{{4, 5}, {5, 5}}, TourOrder::forward, 0}));
        ASSERT_TRUE(w.watch->set_park(3, Park{std::nullopt, "yard", 20, true}));
        w.pass(20s);
        EXPECT_EQ(w.next(1), go({4})) << "park starts its tour";
        w.pass(5s);
        EXPECT_EQ(w.next(1), go({5}));
        // Paused by an operator; its park resumes it where it was.
        ASSERT_TRUE(w.controller->lens(3, Lens::zoom_in, Lease{1s, false}));
        EXPECT_EQ(w.next(2), (Strings{"camera 3: zoom in", "camera 3: stop"}));
        EXPECT_EQ(w.state().why, "operator: lens");
        w.pass(20s);
        // The tour had reached its second step, so the park takes it up at preset 5 and does not
        // begin again at preset 4.
        EXPECT_EQ(w.next(1), go({5}));
    }
}

// A camera's configured park_preset and park_after_s: its park from the
// start, until one set over REST is kept in their place.
TEST(Watch, TheConfiguredParkIsTheStartingOne) {
    FarEnd far;
    HandClock clock;
    ScratchDir dir;
    Config config = line_config(far.port(), {3}, dir.path());
    config.cameras[0].park_preset = 2;
    config.cameras[0].park_after_s = 30;
    std::string error;
    auto controller = Controller::start(config, error);
    ASSERT_TRUE(controller) << error;
    ASSERT_TRUE(controller->store_preset(3, 2, "Gate"));
    far.read_all(100ms);
    {
        // The inner scope ends this watch before the second one is made, while the controller
        // keeps running with the same configuration.
        Watch watch(*controller, dir.path(), Zone::utc(), &clock);
        ASSERT_EQ(watch.record(3)->park.preset, 2);
        clock.pass(29s);
        // Gives the runner time to notice the new time, as settle() does in the fixture.
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(far.frames({3}), Strings{});
        clock.pass(1s);
        EXPECT_EQ(meanings(far.read(3, 3s), {3}), go({2}));
        ASSERT_TRUE(watch.set_park(3, Park{std::nullopt, "", 30, false}));
    }
    // The configuration still asks for preset 2 after 30 s, so a park that is off can only come
    // from what the first watch wrote to the directory.
    Watch again(*controller, dir.path(), Zone::utc(), &clock);
    EXPECT_FALSE(again.record(3)->park.on) << "the kept park wins over the configured one";
}

TEST(Watch, AStepWhosePresetIsNotStoredIsSkipped) {
    Watched w;
    ASSERT_TRUE(w.watch->put_tour(3, "yard", Tour{{{1, 5}, {42, 5}, {2, 5}}, TourOrder::forward, 1}));
    ASSERT_TRUE(w.watch->start_tour(3, "yard"));
    EXPECT_EQ(w.next(1), go({1}));
    w.pass(5s);
    // Preset 42 is not among the stored ones, 1 to 9. Just the 5 s of preset 1 have passed, so the
    // skipped step takes up no dwell time of its own.
    EXPECT_EQ(w.next(1), go({2}));
    ASSERT_TRUE(w.watch->put_tour(3, "none", Tour{{{42, 5}, {43, 5}}, TourOrder::forward, 0}));
    ASSERT_TRUE(w.watch->start_tour(3, "none"));
    const TourState s = w.state();
    // With endless rounds and nothing to recall, skipping alone would go round for ever; the tour
    // is paused with a reason instead.
    EXPECT_EQ(s.run, TourRun::paused);
    EXPECT_EQ(s.why, "no stored preset");
}

TEST(Watch, SchedulesRunAtTheirTimeAndGiveWayToAnOperator) {
    // Monday 05:00 UTC.
    Watched w;
    ASSERT_TRUE(w.watch->put_tour(3, "night", Tour{{{8, 60}, {9, 60}}, TourOrder::forward, 0}));
    Schedule at;
    at.days = *days_named("mon-fri");
    at.at_minute = 6 * 60;
    at.preset = 3;
    Schedule window;
    // 05:30 to 05:50, with the clock of the fixture starting at 05:00.
    window.at_minute = 5 * 60 + 30;
    window.until_minute = 5 * 60 + 50;
    window.tour = "night";
    ASSERT_TRUE(w.watch->set_schedules(3, {at, window}));
    w.pass(29min);
    EXPECT_EQ(w.next(0), Strings{});
    w.pass(1min);
    EXPECT_EQ(w.next(1), go({8})) << "05:30: the window's tour";
    w.pass(1min);
    EXPECT_EQ(w.next(1), go({9}));
    // The clock jumps from 05:31 to 05:49 in one go, and exactly one recall follows: steps that
    // would have come due in between are not made up for.
    w.pass(18min);
    EXPECT_EQ(w.next(1), go({8})) << "the tour goes on until 05:50";
    w.pass(1min);
    EXPECT_EQ(w.next(0), Strings{});
    EXPECT_EQ(w.state().why, "schedule ended");
    w.pass(10min);
    EXPECT_EQ(w.next(1), go({3})) << "06:00 on a Monday";
    // Tuesday 06:00 with an operator at the camera: skipped.
    w.pass(std::chrono::hours(24) - 1min);
    // It is now 05:59 on Tuesday. The jump of almost a day went over that morning's window, and
    // its tour must not start late, so the move is the one command on the line.
    ASSERT_TRUE(w.controller->move(3, Direction::up, 20, Lease{10s, true}));
    EXPECT_EQ(w.next(1), Strings{"camera 3: up, speed level 1"});
    w.pass(1min);
    EXPECT_EQ(w.next(0), Strings{});
    ASSERT_TRUE(w.controller->stop(3));
}

// A park that is due but has to wait (a tour runs) is no reason to spin.
// A command for the I/O thread: its check of the camera's control waits on
// the line, not on the caller; the rest of it is handed to the attached
// post once the line has answered, and done runs there. A refusal that
// needs no line is said at once; once detached, what the line answers is
// dropped.
TEST(Watch, AnAsynchronousCommandWaitsOnItsLineAndGoesOnWhereItIsAttached) {
    Watched w;
    ASSERT_TRUE(w.watch->put_tour(3, "yard", three(TourOrder::forward, 0)));
    // Cameras 3 and 4 share one line, so holding it through camera 4 keeps the check for camera 3
    // waiting.
    LineHold line(*w.controller, 4);
    line.hold();
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::function<void()>> jobs;
    // This post only collects the jobs, so the test decides when and on which thread they run. It
    // is called from another thread, hence the mutex.
    w.watch->attach([&](std::function<void()> job) {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        cv.notify_all();
    });
    std::optional<Outcome> started, refused;
    w.watch->start_tour(3, "yard", {}, [&](Outcome o) { started = std::move(o); });
    // A park time of 0 is out of range, which can be told without the line, so the answer is there
    // as soon as the call returns.
    w.watch->set_park(3, Park{std::nullopt, "", 0, true}, {}, [&](Outcome o) { refused = std::move(o); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, Status::bad_argument);
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(started) << "answered before its line was free";
        EXPECT_TRUE(jobs.empty());
    }
    line.let_go();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !jobs.empty(); })) << "nothing handed to the post";
    }
    // The job has been handed over but not run, so done must not have been called yet.
    EXPECT_FALSE(started) << "the rest of the command ran on the line's thread";
    std::vector<std::function<void()>> now;
    {
        std::lock_guard lock(mutex);
        // The jobs are taken out under the lock and run without it, because a job that posts
        // another would otherwise lock a mutex its own thread already holds.
        now.swap(jobs);
    }
    for (auto& job : now) job();
    ASSERT_TRUE(started);
    EXPECT_TRUE(*started) << started->message;
    EXPECT_EQ(w.watch->state(3).run, TourRun::running);

    w.watch->attach({});
    std::optional<Outcome> dropped;
    w.watch->resume_tour(3, "yard", {}, [&](Outcome o) { dropped = std::move(o); });  // not paused: refused at once
    ASSERT_TRUE(dropped);
    // Cleared so that the check at the end sees just what the start below might answer.
    dropped.reset();
    w.watch->start_tour(3, "yard", {}, [&](Outcome o) { dropped = std::move(o); });
    // This check waits its turn on the same line, so once it returns, the start's own check has
    // been answered and no sleep is needed.
    ASSERT_TRUE(w.controller->authorize(CameraId(0, 3), {}, false));  // after the line has answered the start
    std::lock_guard lock(mutex);
    EXPECT_FALSE(dropped) << "answered after the watch was detached";
    EXPECT_TRUE(jobs.empty());
}

TEST(Watch, ARunnerWithNothingDueSleeps) {
    FarEnd far;
    std::string error;
    auto controller = Controller::start(line_config(far.port(), {3}), error);
    ASSERT_TRUE(controller) << error;
    ASSERT_TRUE(controller->store_preset(3, 1, "P1"));
    // No hand clock is passed here: its 5 ms limit on each wait would keep waking the runner, and
    // the test measures how it sleeps by itself.
    Watch watch(*controller, "", Zone::utc());
    // The park is due after a second but can't act while the long tour runs, so its due time lies
    // in the past for the rest of the test.
    ASSERT_TRUE(watch.set_park(3, Park{1, "", 1, true}));
    ASSERT_TRUE(watch.put_tour(3, "long", Tour{{{1, 3600}}, TourOrder::forward, 0}));
    ASSERT_TRUE(watch.start_tour(3, "long"));
    std::this_thread::sleep_for(1500ms);  // past the park time
    // Adds up user and system time, in microseconds, for the whole process, so the controller's
    // threads count as well.
    const auto cpu = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1000000L +
               usage.ru_stime.tv_usec;
    };
    const long before = cpu();
    std::this_thread::sleep_for(1s);
    // The limit is a tenth of the measured second; a runner going round without sleeping would use
    // close to all of it.
    EXPECT_LT(cpu() - before, 100000L) << "microseconds of processor time in a second of nothing to do";
}

TEST(Watch, EditsAreKeptAndABadFileIsSetAside) {
    ScratchDir dir;
    {
        // Each block has its own controller and watch on the same directory, and they are gone
        // before the next block starts, so what the next one finds must come from the files.
        Watched w(dir.path());
        ASSERT_TRUE(w.watch->put_tour(3, "yard", three(TourOrder::backward, 2)));
        ASSERT_TRUE(w.watch->put_tour(3, "gone", three(TourOrder::forward, 0)));
        ASSERT_TRUE(w.watch->remove_tour(3, "gone"));
        ASSERT_TRUE(w.watch->set_park(3, Park{5, "", 90, false}));
        // A refused edit must leave nothing behind, which is why the next block counts a single
        // tour.
        EXPECT_EQ(w.watch->put_tour(3, "bad", Tour{{{1, 0}}, TourOrder::forward, 0}).message,
                  "steps[0].dwell_s: must be 1 to 3600");
    }
    {
        Watched w(dir.path());
        const auto r = w.watch->record(3);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->tours.size(), 1u);
        EXPECT_EQ(format_watch(3, *r).find("gone"), std::string::npos);
        ASSERT_EQ(r->tours.count("yard"), 1u);
        EXPECT_EQ(r->tours.at("yard").rounds, 2);
        EXPECT_EQ(r->park.preset, 5);
        EXPECT_FALSE(r->park.on);
    }
    // The temporary stream is closed at the end of this statement, so the broken text is complete
    // in the file before the next watch reads it.
    std::ofstream(dir.path() + "/watch-3.toml") << "[park\n";
    {
        Watched w(dir.path());
        // The watch still starts, with no tours for this camera, and takes new edits.
        EXPECT_TRUE(w.watch->record(3)->tours.empty());
        EXPECT_TRUE(w.watch->put_tour(3, "yard", three(TourOrder::forward, 1)));
    }
}

}  // namespace
}  // namespace ptzd::test
