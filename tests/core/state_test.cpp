// The state directory: preset names and last speeds survive a restart and a
// kill -9 in the middle of writing; a file that cannot be read is set aside,
// never written over.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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

// A new speed is kept behind the move, not before its answer: many changes
// in a second are a write or two, the last speed is on the disk within a
// second or so, and the exit writes what is still due.
TEST(State, SpeedsAreWrittenBehindAtMostOnceASecond) {
    ScratchDir dir;
    const std::string file = dir.path() + "/camera-3.toml";
    const auto speed_on_disk = [&] {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto at = text.find("speed = ");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 8));
    };
    FarEnd far;
    auto c = start(line_config(far.port(), {3}, dir.path()));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);
    const auto started = std::chrono::steady_clock::now();
    int speed = 10;
    while (std::chrono::steady_clock::now() - started < 900ms) {
        ASSERT_TRUE(c->move(3, speed % 2 == 0 ? Direction::up : Direction::down, speed, Lease{10s, true}));
        speed = speed == 99 ? 10 : speed + 1;
    }
    const int last = speed == 10 ? 99 : speed - 1;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(speed_on_disk(), last);
    int writes = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (std::string(event->name) == "camera-3.toml") ++writes;
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, 3) << "a speed change waited for its own write";

    ASSERT_TRUE(c->move(3, Direction::left, 77, Lease{10s, true}));
    c.reset();  // the exit writes the speed still due
    EXPECT_EQ(speed_on_disk(), 77);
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

std::vector<std::string> listed(const std::vector<Preset>& presets) {
    std::vector<std::string> out;
    for (const Preset& p : presets) out.push_back(std::to_string(p.number) + " " + p.name);
    return out;
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A disk that takes no more bytes, as a full one: every write of a regular
// file fails with EFBIG (SIGXFSZ ignored) while it lives.
class FullDisk {
public:
    FullDisk() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FullDisk() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

// Nothing claimed: a change the disk refuses is not made, in memory or on
// the disk, and a later change that is written does not carry it along.
TEST(State, AChangeThatCannotBeWrittenIsNotMade) {
    ScratchDir dir;
    const std::vector<std::string> before{"1 Gate", "2 Road"};
    {
        FarEnd far;
        auto c = start(line_config(far.port(), {3}, dir.path()));
        ASSERT_TRUE(c->store_preset(3, 1, "Gate"));
        ASSERT_TRUE(c->store_preset(3, 2, "Road"));
        {
            FullDisk full;
            const Outcome put = c->store_preset(3, 4, "Yard");
            EXPECT_EQ(put.status, Status::not_kept);
            EXPECT_EQ(put.message, "state: cannot write " + dir.path() + "/camera-3.toml: File too large");
            const Outcome forgotten = c->forget_preset(3, 1);
            EXPECT_EQ(forgotten.status, Status::not_kept);
            EXPECT_EQ(listed(c->presets(3)), before);
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"camera-3.toml"});
        ASSERT_TRUE(c->store_preset(3, 5, "Dock"));
    }
    FarEnd far;
    auto c = start(line_config(far.port(), {3}, dir.path()));
    EXPECT_EQ(listed(c->presets(3)), (std::vector<std::string>{"1 Gate", "2 Road", "5 Dock"}));
}

// A link planted where the writer makes its temporary file (by a user who
// may write the directory) is never followed: the file it points at stays
// as it was, and the record is a file of its own.
TEST(State, APlantedLinkIsNeverWrittenThrough) {
    ScratchDir dir;
    ScratchDir elsewhere;
    const std::string target = elsewhere.path() + "/precious";
    std::ofstream(target) << "precious\n";
    FarEnd far;
    auto c = start(line_config(far.port(), {3}, dir.path()));
    const std::string path = dir.path() + "/camera-3.toml";
    for (const std::string& planted : {path + ".tmp", path + ".tmp-" + std::to_string(getpid()) + "-0"}) {
        ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    }
    ASSERT_TRUE(c->store_preset(3, 1, "Gate"));
    EXPECT_EQ(contents(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(contents(path).find("Gate"), std::string::npos);
}

// A file that cannot be opened (here a link to itself, which even root
// cannot read) is never replaced by a fresh record.
TEST(State, AFileThatCannotBeReadIsNeverWrittenOver) {
    ScratchDir dir;
    const std::string path = dir.path() + "/camera-3.toml";
    ASSERT_EQ(symlink("camera-3.toml", path.c_str()), 0);
    FarEnd far;
    testing::internal::CaptureStderr();
    auto c = start(line_config(far.port(), {3}, dir.path()));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot read " + path), std::string::npos) << said;
    const Outcome put = c->store_preset(3, 1, "Gate");
    EXPECT_EQ(put.status, Status::not_kept);
    EXPECT_TRUE(c->presets(3).empty());
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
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
