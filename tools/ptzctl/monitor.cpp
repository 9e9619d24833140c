#include <poll.h>
#include <termios.h>

#include <chrono>
#include <cstdio>

#include "decoder.hpp"
#include "modes.hpp"
#include "signals.hpp"

namespace ptzctl {

// Frames have no start byte: each burst is read in threes from its start,
// so a cut frame spoils only its own burst.
int run_monitor(const host::Line& line, int camera, const host::LineSettings& settings,
                bool timestamps) {
    // Whatever waited on the line before monitor started is old news.
    tcflush(line.fd(), TCIFLUSH);
    const std::string whom = camera == 0 ? "every camera" : "camera " + std::to_string(camera);
    std::fprintf(stderr, "ptzctl: monitoring %s (%s) for %s; Ctrl-C ends\n", line.name().c_str(),
                 host::describe(settings).c_str(), whom.c_str());
    const auto start = std::chrono::steady_clock::now();
    const int gap = host::burst_gap_ms(settings);
    while (stop_signal == 0) {
        pollfd p{line.fd(), POLLIN, 0};
        if (poll(&p, 1, -1) <= 0) continue;  // a signal: the loop's test decides
        const auto arrived = std::chrono::steady_clock::now();
        bool hung_up = false;
        const auto bytes = host::read_burst(line.fd(), 0, gap, &hung_up);
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(arrived - start).count();
        for (const std::string& text : host::describe_burst(bytes, camera)) {
            if (timestamps) std::printf("%8lld  ", ms);
            std::printf("%s\n", text.c_str());
        }
        std::fflush(stdout);
        if (hung_up) {
            std::fprintf(stderr, "ptzctl: %s: line hung up\n", line.name().c_str());
            return 1;
        }
    }
    return 128 + stop_signal;
}

}  // namespace ptzctl
