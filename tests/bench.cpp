// What a call costs against the floor of its bare one-byte writes, on
// /dev/null, where a write costs only the system call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "support.hpp"

namespace {

// Opened on the first call and shared by all benchmarks from then on; it stays open until the
// process ends.
int null_fd() {
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

void bare_writes(benchmark::State& state) {
    const auto count = state.range(0);
    const std::uint8_t byte = 0x01;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < count; ++i) benchmark::DoNotOptimize(write(null_fd(), &byte, 1));
    }
}

// Bound first, since an unbound module refuses the move and writes nothing. Up sends one frame, so
// three writes.
void set_move(benchmark::State& state) {
    dorva::test::Module m;
    m.set_address(null_fd(), 1);
    for (auto _ : state) benchmark::DoNotOptimize(m.set_move(PTZ_MOVE_UP));
}

void set_control_three_frames(benchmark::State& state) {
    dorva::test::Module m;
    m.set_address(null_fd(), 1);
    // One control from each lens pair, so no bit is outranked by its opposite: three frames, nine
    // writes.
    const std::int32_t three = PTZ_ZOOM_IN | PTZ_FOCUS_NEAR | PTZ_IRIS_OPEN;
    for (auto _ : state) benchmark::DoNotOptimize(m.set_control(three));
}

// The floors for one frame and for three, at three bytes a frame.
BENCHMARK(bare_writes)->Arg(3)->Arg(9);
BENCHMARK(set_move);
BENCHMARK(set_control_three_frames);

// Keeps each run's time per iteration for the ratios.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Keyed by the full name, argument included, as in "bare_writes/3"; a later run of the
        // same name replaces the earlier one.
        for (const Run& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    const auto ratio = [&](const char* call, const char* floor, const char* what) {
        // A benchmark filter on the command line can leave either run out; its ratio is then
        // skipped. count is asked first because operator[] would insert a zero.
        if (recorder.ns.count(call) == 0 || recorder.ns.count(floor) == 0) return;
        std::printf("%-40s %.3f  (%.0f ns vs %.0f ns)\n", what, recorder.ns[call] / recorder.ns[floor],
                    recorder.ns[call], recorder.ns[floor]);
    };
    std::printf("\ncall / floor of its bare writes:\n");
    // These names must match the registered ones, or the line silently disappears.
    ratio("set_move", "bare_writes/3", "ptz_set_move / 3 writes");
    ratio("set_control_three_frames", "bare_writes/9", "ptz_set_control(3 frames) / 9 writes");
    return 0;
}
