// ptzctl: drives a PTZ camera through a protocol module, as a recorder or
// control-room host would, or plays the camera itself on a pseudo-terminal.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "actions.hpp"
#include "modes.hpp"

using namespace ptzctl;

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: ptzctl [--module PATH] [--port DEVICE] [--address N] [--stop-after MS] "
                 "ACTION...\n"
                 "       ptzctl monitor --port DEVICE [--address N]\n"
                 "       ptzctl interactive [--port DEVICE] [--address N]\n"
                 "actions: %s\n"
                 "Without --port a virtual camera on a pseudo-terminal receives the frames and\n"
                 "prints each one. Camera address 1 to 100 (default 1). Exit status: 0 done,\n"
                 "1 failed (a module call answered -1, or the port or module was unusable),\n"
                 "2 usage error, 128+signal when interrupted (after the camera was stopped).\n",
                 action_summary);
}

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "ptzctl: %s\nTry 'ptzctl --help'.\n", problem.c_str());
    return exit_usage;
}

int failure(const std::string& problem) {
    std::fprintf(stderr, "ptzctl: %s\n", problem.c_str());
    return exit_failure;
}

struct Options {
    std::string module, port, mode;
    std::int32_t address = 1;
    std::int32_t stop_after_ms = 0;
    std::vector<std::string> words;
};

}  // namespace

int main(int argc, char** argv) {
    static const option long_options[] = {
        {"module", required_argument, nullptr, 'm'}, {"port", required_argument, nullptr, 'p'},
        {"address", required_argument, nullptr, 'a'}, {"stop-after", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    Options o;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":m:p:a:s:hV", long_options, nullptr)) != -1;) {
        switch (c) {
            case 'm': o.module = optarg; break;
            case 'p': o.port = optarg; break;
            case 'a':
                if (!parse_number(optarg, 1, 100, o.address)) {
                    return usage_error("camera address must be 1 to 100, not '" + std::string(optarg) + "'");
                }
                break;
            case 's':
                if (!parse_number(optarg, 0, longest_wait_ms, o.stop_after_ms)) {
                    return usage_error("--stop-after needs milliseconds from 0 to 2147483, not '" +
                                       std::string(optarg) + "'");
                }
                break;
            case 'h': usage(stdout); return 0;
            case 'V': std::printf("ptzctl " PTZCTL_VERSION "\n"); return 0;
            case ':': return usage_error(std::string(argv[optind - 1]) + " needs a value");
            default: return usage_error("unknown option '" + std::string(argv[optind - 1]) + "'");
        }
    }
    o.words.assign(argv + optind, argv + argc);
    if (!o.words.empty() && (o.words[0] == "monitor" || o.words[0] == "interactive")) {
        o.mode = o.words[0];
        o.words.erase(o.words.begin());
        if (!o.words.empty()) return usage_error(o.mode + " takes no actions");
        if (o.mode == "monitor" && o.port.empty()) return usage_error("monitor needs --port DEVICE");
    }
    std::vector<Action> actions;
    std::string error;
    if (o.mode.empty()) {
        if (o.words.empty()) return usage_error("no action given");
        if (!parse_actions(o.words, actions, error)) return usage_error(error);
    }

    Module module;
    if (!load_module(o.module, module, error)) return failure(error);
    ptz_module_config config{};
    module.get_module_config(&config);
    LineSettings settings{};
    if (!settings_from_config(config, settings, error)) return failure(error);

    catch_stop_signals();
    Line line;
    const bool opened = o.port.empty() ? line.open_virtual(settings, error)
                                       : line.open_device(o.port, settings, error);
    if (!opened) return failure(error);
    if (o.mode == "monitor") return run_monitor(line, o.address, settings);

    if (module.set_address(line.fd(), o.address) != 0) {
        return failure(module.path + " refused camera address " + std::to_string(o.address));
    }
    Session session(module, line, o.address, settings);
    int status = 0;
    if (o.mode == "interactive") {
        status = run_interactive(session, line, o.address);
    } else {
        for (const Action& action : actions) {
            if (!session.run(action, o.stop_after_ms)) {
                status = exit_failure;
                break;
            }
            if (stop_signal != 0) break;
        }
    }
    if (stop_signal != 0) {
        // Never leave a camera running because its host was interrupted.
        session.stop_everything();
        std::fprintf(stderr, "ptzctl: %s: camera %d stopped\n", strsignal(stop_signal), o.address);
        return 128 + stop_signal;
    }
    return status;
}
