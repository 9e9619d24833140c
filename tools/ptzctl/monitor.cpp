#include <cstdio>

#include "decoder.hpp"
#include "modes.hpp"

namespace ptzctl {

// Frames have no start byte: each burst is read in threes from its start,
// so a cut frame spoils only its own burst.
int run_monitor(const Line& line, int camera, const LineSettings& settings) {
    std::fprintf(stderr, "ptzctl: monitoring %s (%s) for camera %d; Ctrl-C ends\n",
                 line.name().c_str(), describe(settings).c_str(), camera);
    const int gap = burst_gap_ms(settings);
    while (stop_signal == 0) {
        bool hung_up = false;
        const auto bytes = read_burst(line.fd(), -1, gap, &hung_up);
        for (const std::string& text : describe_burst(bytes, camera)) {
            std::printf("%s\n", text.c_str());
        }
        std::fflush(stdout);
        if (hung_up) {
            std::fprintf(stderr, "ptzctl: %s hung up\n", line.name().c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace ptzctl
