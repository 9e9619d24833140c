// Calls one export of the built module over and over, for tools that watch
// from outside: valgrind's heap count, callgrind's instruction count.
// Usage: drive EXPORT ITERATIONS [PORT]   (EXPORT: set_move, set_control, all)
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: drive set_move|set_control|all ITERATIONS [PORT]\n");
        return 2;
    }
    const std::string what = argv[1];
    const long iterations = std::strtol(argv[2], nullptr, 10);
    const int port = open(argc > 3 ? argv[3] : "/dev/null", O_WRONLY | O_CLOEXEC);
    dorva::test::Module m;
    ptz_module_info info;
    ptz_module_config config;
    if (port < 0 || m.set_address(port, 1) != 0) return 1;
    for (long i = 0; i < iterations; ++i) {
        const auto n = static_cast<std::int32_t>(i);
        if (what == "set_move") {
            m.set_move(PTZ_MOVE_UP);
        } else if (what == "set_control") {
            m.set_control(PTZ_ZOOM_IN | PTZ_FOCUS_NEAR | PTZ_IRIS_OPEN);
        } else {
            m.get_module_info(&info);
            m.get_module_config(&config);
            m.set_speed(n % 128);
            m.set_move(n);
            m.set_control(n);
            m.preset_input(n);
            m.preset_move(n);
            m.menu(n % 2);
            m.autoscan();
            m.delay_usec(0);
            for (const auto& [name, fn] : m.unsupported) fn(n);
        }
    }
    return 0;
}
