// ptzctl: drives a PTZ camera through a protocol module, as a recorder or
// control-room host would, or plays the camera itself on a pseudo-terminal.
#include <getopt.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "grammar.hpp"
#include "modes.hpp"
#include "session.hpp"
#include "signals.hpp"

using namespace ptzctl;

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
// How long the way out may wait for a line that takes no bytes.
constexpr int leaving_deadline_ms = 2000;

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: ptzctl [--module PATH] [--port DEVICE] [--address N] [--stop-after MS] "
                 "ACTION...\n"
                 "       ptzctl monitor --port DEVICE [--address N] [--timestamps]\n"
                 "       ptzctl interactive [--port DEVICE] [--address N]\n"
                 "actions: %s\n"
                 "Without --port a virtual camera on a pseudo-terminal receives the frames and\n"
                 "prints each one. Camera address 1 to 100 (default 1; monitor: every camera).\n"
                 "Exit status: 0 done, 1 failed (a module call answered -1, the port or module\n"
                 "was unusable, or a stop may not have gone out), 2 usage error, 128+signal when\n"
                 "interrupted (after the camera was stopped).\n",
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
    std::string module, port;
    bool module_given = false, port_given = false, timestamps = false;
    Mode mode = Mode::actions;
    std::int32_t address = 0;  // 0: not given
    std::int32_t stop_after_ms = Session::no_stop_after;
    std::vector<std::string> words;
};

// Reads the command line into o; an empty string, or the usage error.
// Options may come between the actions. The value of an action that takes
// one is taken as it stands, so that "speed -1" gets the range message.
std::string read_options(int argc, char** argv, Options& o) {
    static const option long_options[] = {
        {"module", required_argument, nullptr, 'm'},
        {"port", required_argument, nullptr, 'p'},
        {"address", required_argument, nullptr, 'a'},
        {"stop-after", required_argument, nullptr, 's'},
        {"timestamps", no_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    // "-" first: the words come back in order, as option 1.
    for (int c; (c = getopt_long(argc, argv, "-:m:p:a:s:thV", long_options, nullptr)) != -1;) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
            case 1:
                o.words.push_back(value);
                if (takes_value(value) && optind < argc) o.words.emplace_back(argv[optind++]);
                break;
            case 'm':
                if (value.empty()) return "--module needs a path, not ''";
                o.module = value;
                break;
            case 'p':
                if (value.empty()) return "--port needs a device, not ''";
                o.port = value;
                break;
            case 'a':
                if (!parse_number(value, 1, 100, o.address)) {
                    return "camera address must be 1 to 100, not '" + value + "'";
                }
                break;
            case 's':
                if (!parse_number(value, 0, longest_wait_ms, o.stop_after_ms)) {
                    return "--stop-after needs milliseconds from 0 to 2147483, not '" + value + "'";
                }
                break;
            case 't': o.timestamps = true; break;
            case 'h': usage(stdout); std::exit(0);
            case 'V': std::printf("ptzctl " PTZCTL_VERSION "\n"); std::exit(0);
            case ':': return std::string(argv[optind - 1]) + " needs a value";
            default: return "unknown option '" + std::string(argv[optind - 1]) + "'";
        }
    }
    o.words.insert(o.words.end(), argv + optind, argv + argc);  // after "--"
    if (!o.words.empty() && (o.words[0] == "monitor" || o.words[0] == "interactive")) {
        o.mode = o.words[0] == "monitor" ? Mode::monitor : Mode::interactive;
        if (o.words.size() > 1) return o.words[0] + " takes no actions";
        o.words.clear();
    }
    if (o.mode == Mode::monitor && o.port.empty()) return "monitor needs --port DEVICE";
    if (o.mode != Mode::monitor && o.timestamps) return "--timestamps is for monitor";
    if (o.mode == Mode::actions && o.words.empty()) return "no action given";
    return "";
}

// Opens the port (or a virtual camera), 0; else says why, exit_failure.
// A monitor on a line another program holds listens beside it.
int open_line(const Options& o, const host::LineSettings& settings, host::Line& line) {
    std::string error;
    bool opened = o.port.empty() ? line.open_virtual(settings, error)
                                 : line.open_device(o.port, settings, error);
    if (!opened && line.in_use() && o.mode == Mode::monitor) {
        // Listening beside the line's owner: read only, its settings as
        // they are.
        std::fprintf(stderr, "ptzctl: %s; listening beside it, read only\n", error.c_str());
        opened = line.open_device(o.port, settings, error, host::Line::Access::shared_read_only);
    }
    if (!opened && line.in_use()) {
        const bool ptzd = error.find("(ptzd,") != std::string::npos;
        return failure(error + (ptzd ? "; drive the cameras through ptzd, or stop it"
                                     : "; a line has one owner: stop the other program first"));
    }
    return opened ? 0 : failure(error);
}

// The actions in order, until one fails or a stop signal comes.
int run_actions(Session& session, const std::vector<Action>& actions, std::int32_t stop_after_ms) {
    for (const Action& action : actions) {
        if (!session.run(action, stop_after_ms)) return exit_failure;
        if (stop_signal != 0) break;
    }
    return 0;
}

// The way out: never leave a camera running because its host was
// interrupted or interactive control ended. From here on the stop signals
// wait, so the decision below is the last word. The exit status.
int leave(Session& session, host::Line& line, const host::LineSettings& settings, int camera, bool interactive,
          int status) {
    const Leaving leaving(leaving_deadline_ms);
    const bool stopping = stop_signal != 0 || interactive;
    std::string why;
    if (stop_signal != 0) {
        // The signal may have cut a frame after its first byte. Frames have
        // no start byte: the pause that ends a burst lets the camera read
        // the stop frame from its start.
        poll(nullptr, 0, host::burst_gap_ms(settings));
    }
    const bool stopped = !stopping || session.stop_everything(why);
    line.restore_settings();
    const std::string cause = stop_signal != 0 ? std::string(strsignal(stop_signal)) + ": " : "";
    if (!stopped) {
        if (leaving.deadline_passed()) {
            why += " (the line took nothing for " + std::to_string(leaving_deadline_ms / 1000) +
                   " s)";
        }
        return failure(cause + "camera " + std::to_string(camera) + " may still be moving: " + why);
    }
    if (stopping) std::fprintf(stderr, "ptzctl: %scamera %d stopped\n", cause.c_str(), camera);
    return stop_signal != 0 ? 128 + stop_signal : status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error = read_options(argc, argv, o);
    if (!error.empty()) return usage_error(error);
    std::vector<Action> actions;
    if (!parse_actions(o.words, actions, error)) return usage_error(error);

    host::Module module;
    if (!host::load_module(o.module, module, error)) return failure(error);
    ptz_module_config config{};
    module.get_module_config(&config);
    host::LineSettings settings{};
    if (!host::settings_from_config(config, settings, error)) return failure(error);

    catch_stop_signals();
    host::Line line;
    if (const int failed = open_line(o, settings, line); failed != 0) return failed;
    if (o.mode == Mode::monitor) {
        const int status = run_monitor(line, o.address, settings, o.timestamps);
        const Leaving leaving(leaving_deadline_ms);
        line.restore_settings();
        return status;
    }

    const int camera = o.address != 0 ? o.address : 1;
    if (module.set_address(line.fd(), camera) != 0) {
        return failure(module.path + " refused camera address " + std::to_string(camera));
    }
    Session session(module, line, camera, settings);
    const bool interactive = o.mode == Mode::interactive;
    const int status = interactive ? run_interactive(session, line, camera)
                                   : run_actions(session, actions, o.stop_after_ms);
    return leave(session, line, settings, camera, interactive, status);
}
