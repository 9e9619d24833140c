// The state directory: preset names and last speeds survive a restart and a
// kill -9 in the middle of writing; a file that cannot be read is set aside,
// never written over.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "controller.hpp"
#include "line_fixture.hpp"

namespace ptzd::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::unique_ptr<Controller> start(const Config& config) {
    std::string error;
    auto controller = Controller::start(config, error);
    EXPECT_TRUE(controller) << error;
    return controller;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(State, NamesAndSpeedsSurviveARestart) {
    ScratchDir dir;
    {
        FarEnd far;
        auto c = start(line_config(far.port(), {3, 7}, dir.path()));
        ASSERT_TRUE(c->move(3, Direction::up, 90, Lease{10s, true}));
        ASSERT_TRUE(c->store_preset(3, 4, "Gate \"north\""));
        ASSERT_TRUE(c->store_preset(3, 200, "Road"));
        ASSERT_TRUE(c->store_preset(7, 1, "Yard"));
        ASSERT_TRUE(c->forget_preset(3, 200));
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"camera-3.toml", "camera-7.toml"}));
    FarEnd far;
    auto c = start(line_config(far.port(), {3, 7}, dir.path()));
    far.read_all();
    EXPECT_EQ(c->camera(3)->speed, 90);
    EXPECT_EQ(c->camera(7)->speed, 50);
    const auto presets = c->presets(3);
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].number, 4);
    EXPECT_EQ(presets[0].name, "Gate \"north\"");
    EXPECT_EQ(c->presets(7).at(0).name, "Yard");
    // The instance took the kept speed too.
    ASSERT_TRUE(c->move(3, Direction::left, std::nullopt, Lease{10s, true}));
    EXPECT_EQ(far.frames({3}), std::vector<std::string>{"camera 3: left, speed level 6"});
}

TEST(State, ACorruptFileIsSetAsideAndNeverOverwritten) {
    const char* bad_files[] = {"speed = [\n", "speed = 500\n", "speed = 10\n[presets]\n999 = \"x\"\n",
                               "colour = \"red\"\n"};
    for (const char* bad : bad_files) {
        SCOPED_TRACE(bad);
        ScratchDir dir;
        const std::string path = dir.path() + "/camera-3.toml";
        std::ofstream(path) << bad;
        FarEnd far;
        testing::internal::CaptureStderr();
        auto c = start(line_config(far.port(), {3}, dir.path()));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(path + " is corrupt"), std::string::npos) << said;
        EXPECT_NE(said.find("set aside as " + path + ".corrupt-"), std::string::npos) << said;
        EXPECT_EQ(c->camera(3)->speed, 50);
        EXPECT_TRUE(c->presets(3).empty());

        ASSERT_TRUE(c->store_preset(3, 2, "Dock"));
        const auto names = names_in(dir.path());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], "camera-3.toml");
        EXPECT_EQ(names[1].rfind("camera-3.toml.corrupt-", 0), 0u);
        std::ifstream aside(dir.path() + "/" + names[1]);
        std::stringstream kept;
        kept << aside.rdbuf();
        EXPECT_EQ(kept.str(), bad);
    }
}

// A child stores preset after preset and reports each one acknowledged; it
// is killed at some point in the middle. Every acknowledged name must be
// there afterwards, and the file must read back whole.
TEST(State, KillNineDuringPresetWritesLosesNothingAcknowledged) {
    for (const int kill_after : {1, 17, 60}) {
        SCOPED_TRACE(kill_after);
        ScratchDir dir;
        FarEnd far;
        int acks[2];
        ASSERT_EQ(pipe(acks), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(acks[0]);
            std::string error;
            auto c = Controller::start(line_config(far.port(), {3}, dir.path()), error);
            if (!c) _exit(1);
            for (int n = 1; n <= 255; ++n) {
                if (!c->store_preset(3, n, "preset " + std::to_string(n))) _exit(2);
                const auto byte = static_cast<std::uint8_t>(n);
                if (write(acks[1], &byte, 1) != 1) _exit(3);
            }
            _exit(0);
        }
        close(acks[1]);
        std::set<int> acknowledged;
        std::uint8_t byte = 0;
        while (static_cast<int>(acknowledged.size()) < kill_after && read(acks[0], &byte, 1) == 1) {
            acknowledged.insert(byte);
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        while (read(acks[0], &byte, 1) == 1) acknowledged.insert(byte);
        close(acks[0]);
        ASSERT_EQ(static_cast<int>(acknowledged.size()) >= kill_after, true);
        far.read_all(20ms);

        FarEnd again;
        testing::internal::CaptureStderr();
        auto c = start(line_config(again.port(), {3}, dir.path()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        std::set<int> kept;
        for (const Preset& p : c->presets(3)) {
            kept.insert(p.number);
            EXPECT_EQ(p.name, "preset " + std::to_string(p.number));
        }
        for (const int n : acknowledged) EXPECT_TRUE(kept.count(n)) << "preset " << n << " lost";
    }
}

}  // namespace
}  // namespace ptzd::test
