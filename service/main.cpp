// ptzd: the camera service. Reads its configuration, starts the controller
// (which owns the line and the cameras) and the faces over HTTP, and on
// SIGTERM, SIGINT or SIGQUIT stops every camera before it exits; SIGTSTP
// stops every camera before it is suspended; SIGHUP reads the
// configuration again.
#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include "core/config.hpp"
#include "core/controller.hpp"
#include "core/files.hpp"
#include "core/guardian.hpp"
#include "core/notify.hpp"
#include "core/watch.hpp"
#include "core/zone.hpp"
#include "faces.hpp"
#include "http/server.hpp"
#include "mqtt/mqtt.hpp"
#include "onvif/onvif.hpp"
#include "preflight.hpp"
#include "video/virtual_encoder.hpp"

namespace {

constexpr const char* usage =
    "usage: ptzd [--config FILE] [--user NAME]\n"
    "       ptzd --check-config FILE [--user NAME]\n"
    "       ptzd --stop-cameras --config FILE [--user NAME]\n"
    "       ptzd --help | --version\n"
    "\n"
    "The camera service: owns one serial line and the cameras on it, and\n"
    "serves them over HTTP (REST, events, web console, ONVIF).\n"
    "\n"
    "  --config FILE        the TOML configuration to run with\n"
    "  --check-config FILE  check the file, and this machine for it, as the\n"
    "                       start would: exit 0 when it is good, 2 with one\n"
    "                       \"FILE:LINE: KEY: TEXT\" line per problem\n"
    "  --user NAME          started as root: serve as NAME (default: ptzd,\n"
    "                       when that user exists) and its groups\n"
    "  --stop-cameras       with --config: send every camera its stops and\n"
    "                       end (the unit's ExecStopPost, should ptzd and its\n"
    "                       guardian both have died); a line another program\n"
    "                       owns is left to it\n"
    "Without --config: the built-in virtual camera, camera 1, on\n"
    "127.0.0.1:8080.\n"
    "\n"
    "SIGTERM, SIGINT, SIGQUIT: every camera that may be moving gets its stops,\n"
    "then ptzd exits with 0. SIGTSTP: every camera gets its stop, then ptzd is\n"
    "suspended until SIGCONT. SIGHUP: the configuration is read again (a file\n"
    "that fails the check changes nothing). Exit status 1: it could not start;\n"
    "2: the command line or the configuration is wrong.\n";

// The user ptzd serves as when started as root, as the unit runs it.
constexpr const char* service_user = "ptzd";

struct Arguments {
    std::string config;  // empty: the built-in default
    bool check = false;
    bool stop_cameras = false;  // --stop-cameras: send every camera its stops, and end
    std::string user;    // --user; empty: service_user if it exists
};

// The command line, or the exit status when there is nothing to run:
// 0 after --help or --version, 2 with a message naming what is wrong.
std::optional<int> parse_arguments(int argc, char** argv, Arguments& out) {
    bool have_config = false;
    bool have_user = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("ptzd %s\n", PTZD_VERSION);
            return 0;
        }
        if (arg == "--stop-cameras") {
            out.stop_cameras = true;
            continue;
        }
        // "--option=VALUE" is "--option VALUE".
        std::optional<std::string> value;
        if (const auto equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.erase(equals);
        }
        const bool takes_file = arg == "--config" || arg == "--check-config";
        if (takes_file || arg == "--user") {
            if (!value && i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) value = argv[++i];
            const char* wanted = takes_file ? "a file" : "a user name";
            if (!value || value->empty()) {
                std::fprintf(stderr, "ptzd: %s needs %s: %s %s\n", arg.c_str(), wanted, arg.c_str(),
                             takes_file ? "/etc/ptzd/ptzd.toml" : service_user);
                return 2;
            }
            bool& given = takes_file ? have_config : have_user;
            if (given) {
                std::fprintf(stderr, "ptzd: %s: %s is given twice\n", arg.c_str(),
                             takes_file ? "the configuration" : "the user");
                return 2;
            }
            given = true;
            if (takes_file) {
                out.check = arg == "--check-config";
                out.config = *value;
            } else {
                out.user = *value;
            }
            continue;
        }
        if (arg.rfind('-', 0) != 0) {
            std::fprintf(stderr, "ptzd: %s: a file is named with --config %s (or --check-config %s)\n",
                         arg.c_str(), arg.c_str(), arg.c_str());
        } else {
            std::fprintf(stderr, "ptzd: %s: no such option\n%s", arg.c_str(), usage);
        }
        return 2;
    }
    return std::nullopt;
}

// Started as root, ptzd serves as the service's user (asked, or ptzd) and
// that user's groups, as the unit runs it, so nothing it makes belongs to
// root; where no such user exists it runs on as it is and says so (unless
// quiet). Before anything is read, opened or written. 0 to go on, else
// the exit status, with the reason printed.
int become_service_user(const std::string& asked, bool quiet) {
    const std::string name = asked.empty() ? service_user : asked;
    if (geteuid() != 0) {
        if (asked.empty() || asked == ptzd::user_name(geteuid())) return 0;
        std::fprintf(stderr, "ptzd: --user %s: only root may serve as another user; this is %s\n", asked.c_str(),
                     ptzd::user_name(geteuid()).c_str());
        return 2;
    }
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        if (!asked.empty()) {
            std::fprintf(stderr, "ptzd: --user %s: no such user\n", asked.c_str());
            return 2;
        }
        if (!quiet) {
            std::fprintf(stderr, "ptzd: started as root and there is no user %s: serving as root (the package makes "
                                 "the user; or name one with --user)\n", service_user);
        }
        return 0;
    }
    if (initgroups(found->pw_name, found->pw_gid) != 0 || setgid(found->pw_gid) != 0 ||
        setuid(found->pw_uid) != 0) {
        std::fprintf(stderr, "ptzd: cannot serve as %s: %s\n", name.c_str(), std::strerror(errno));
        return 1;
    }
    if (!quiet && found->pw_uid != 0) std::fprintf(stderr, "ptzd: started as root: serving as %s\n", ptzd::running_as().c_str());
    return 0;
}

// The faces, in the order they start: each a room of its own (faces.hpp).
constexpr ptzd::FaceKind face_kinds[] = {
    {ptzd::rest_face}, {ptzd::web_face}, {ptzd::onvif_face}, {ptzd::video_face}, {ptzd::mqtt_face, ptzd::mqtt::check},
};

// Prints what is wrong with the file; nothing when it is good.
std::optional<ptzd::Config> read_config(const std::string& path) {
    std::vector<ptzd::ConfigProblem> problems;
    auto config = ptzd::load_config(path, problems);
    // The faces' own tables, read as their start reads them.
    if (config) {
        for (const ptzd::FaceKind& kind : face_kinds)
            if (kind.check != nullptr) kind.check(*config, problems);
        if (!problems.empty()) config.reset();
    }
    for (const ptzd::ConfigProblem& p : problems) {
        std::fprintf(stderr, "%s\n", ptzd::to_string(path, p).c_str());
    }
    return config;
}

// The shutdown signals and SIGTSTP, taken from a descriptor: blocked in
// every thread (they inherit the mask from here), never run as a handler.
// SIGQUIT's core dump and SIGTSTP's suspension would each leave a camera
// moving, its lease frozen or gone with the process.
int shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&set, s);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    signal(SIGPIPE, SIG_IGN);  // a client gone away is an error from write, not a death
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// The next signal. Meanwhile a guardian that dies is said and replaced at
// once, and systemd's watchdog hears that ptzd runs: WATCHDOG=1 when due,
// unless a line that may be moving has not shown its controller runs.
int wait_for_signal(int fd, ptzd::Guardian& guardian, const ptzd::Notifier& notifier) {
    using Clock = std::chrono::steady_clock;
    const auto every = notifier.keep_alive();
    auto due = Clock::now();
    for (;;) {
        int timeout = guardian.fd() < 0 ? 1000 : -1;  // none runs: tried again each second
        if (every) {
            const auto now = Clock::now();
            if (now >= due) {
                if (guardian.lines_alive()) notifier.send("WATCHDOG=1");
                due = now + *every;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {guardian.fd(), POLLIN, 0}};
        if (poll(p, 2, timeout) < 0 && errno != EINTR) return 0;
        if (p[1].revents != 0 || p[1].fd < 0) guardian.check();
        if ((p[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        const ssize_t n = read(fd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno != EINTR && errno != EAGAIN) return 0;
    }
}

// The faces and their listener: what a reload starts afresh. They call the
// controller, so they go before it.
struct Faces {
    // Tours, park and schedules: the routes call it, so it goes after them.
    std::unique_ptr<ptzd::Watch> watch;
    std::shared_ptr<ptzd::http::Users> users;
    std::vector<ptzd::http::Route> routes;
    std::vector<ptzd::http::SocketRoute> sockets;
    // The routes' owners: they go after the listener.
    std::vector<std::unique_ptr<ptzd::Face>> faces;
    std::unique_ptr<ptzd::http::Server> server;

    Faces() = default;
    Faces(const Faces&) = delete;
    Faces& operator=(const Faces&) = delete;
    ~Faces() {
        for (auto face = faces.rbegin(); face != faces.rend(); ++face) (*face)->stop();
        // What the lines answer from now on finds no listener to answer.
        if (watch) watch->attach({});
    }
};

// The watch in the configuration's zone: schedules' time.
std::unique_ptr<ptzd::Watch> start_watch(const ptzd::Config& config, ptzd::Controller& controller, std::string& error) {
    std::optional<ptzd::Zone> zone = ptzd::Zone::named(config.timezone, error);
    if (!zone && !config.timezone.empty()) return nullptr;
    if (!zone) {  // the box's own zone unreadable: schedules are not worth refusing to serve
        std::fprintf(stderr, "ptzd: %s; schedules run in UTC\n", error.c_str());
        zone = ptzd::Zone::utc();
    }
    return std::make_unique<ptzd::Watch>(controller, config.state_dir, *zone);
}

// subscriptions: the ONVIF PullPoint subscriptions, which outlive the faces
// (a reload keeps them) for as long as the controller does.
std::unique_ptr<Faces> start_faces(const ptzd::Config& config, ptzd::Controller& controller,
                                   const std::shared_ptr<ptzd::onvif::Events>& subscriptions, std::string& error) {
    auto faces = std::make_unique<Faces>();
    faces->watch = start_watch(config, controller, error);
    if (!faces->watch) return nullptr;
    faces->users = std::make_shared<ptzd::http::Users>(config.users, config.state_dir);
    ptzd::FaceParts parts{config, controller, faces->watch.get(), faces->users, subscriptions, PTZD_VERSION,
                          faces->routes, faces->sockets};
    for (const ptzd::FaceKind& kind : face_kinds) {
        faces->faces.push_back(kind.start(parts, error));
        if (!faces->faces.back()) return nullptr;
    }
    // The faces attach before the listener handles its first request: a
    // client that connects at once finds the event stream and the video.
    const auto attach = [&](ptzd::http::Server& server) {
        faces->watch->attach([to = &server](std::function<void()> job) { to->post(std::move(job)); });
        for (const auto& face : faces->faces) {
            error.clear();
            if (!face->serve(server, error)) return false;
        }
        return true;
    };
    faces->server = ptzd::http::Server::start(config, faces->users, faces->routes, faces->sockets, error, attach);
    if (!faces->server) return nullptr;
    const std::vector<std::string> urls = faces->server->urls();
    for (std::size_t i = 0; i < urls.size(); ++i) std::fprintf(stderr, "ptzd: %slistening on %s\n", i == 0 ? "" : "also ", urls[i].c_str());
    return faces;
}

// On a line of the virtual camera, what the camera would have seen.
std::shared_ptr<void> show_virtual_camera(const ptzd::Config& config, ptzd::Controller& controller) {
    std::vector<std::string> shown;  // per line: "" for a real port, else how it is named
    bool any = false;
    for (const ptzd::LineConfig& line : config.lines) {
        const bool virtual_line = line.port.empty();
        any = any || virtual_line;
        shown.push_back(!virtual_line ? "" : config.lines.size() == 1 ? "virtual camera" : "virtual camera " + line.name);
    }
    if (!any) return nullptr;
    return controller.listen([shown](const ptzd::Event& event) {
        const auto* frame = std::get_if<ptzd::FrameSent>(&event);
        if (frame == nullptr || frame->line < 0 || static_cast<std::size_t>(frame->line) >= shown.size()) return;
        const std::string& name = shown[static_cast<std::size_t>(frame->line)];
        if (!name.empty()) std::fprintf(stderr, "ptzd: %s: %s  %s\n", name.c_str(), frame->hex.c_str(), frame->meaning.c_str());
    });
}

// The addresses the running configuration listens on, as written.
std::vector<std::string> listen_addresses(const ptzd::Config& config) {
    std::vector<std::string> out;
    for (const ptzd::ListenerConfig& listener : config.http.listeners) out.push_back(listener.address);
    return out;
}

// What ptzd runs, in the order it starts; it ends in the reverse order.
struct Running {
    // A process of its own that stops the cameras should ptzd die without
    // doing so.
    std::unique_ptr<ptzd::Guardian> guardian;
    // The virtual camera's encoder, before the controller: its cameras'
    // stream_uri and snapshot_uri name it.
    std::unique_ptr<ptzd::video::VirtualEncoders> encoders;
    std::unique_ptr<ptzd::Controller> controller;
    std::shared_ptr<void> shown;  // the virtual camera's frames, told
    std::shared_ptr<ptzd::onvif::Events> subscriptions;
    std::unique_ptr<Faces> faces;
};

// The controller on config, and what lives as long as it: the virtual
// camera told, its encoder listening, ONVIF's subscriptions.
bool start_controller(const ptzd::Config& config, Running& run, std::string& error) {
    run.controller = ptzd::Controller::start(config, error, run.guardian.get());
    if (!run.controller) return false;
    run.shown = show_virtual_camera(config, *run.controller);
    if (run.encoders) run.encoders->listen(*run.controller);
    run.subscriptions = ptzd::onvif::onvif_events(*run.controller);
    return true;
}

// A reload's file, read and checked as --check-config checks it (the
// listen addresses in use are this ptzd's own); nothing when it is not
// taken, having said why.
std::optional<ptzd::Config> reread(const std::string& path, const ptzd::Config& config) {
    std::optional<ptzd::Config> next = read_config(path);
    bool fatal = !next;
    for (const ptzd::Finding& finding : next ? ptzd::preflight(*next, true, listen_addresses(config)) : std::vector<ptzd::Finding>{}) {
        std::fprintf(stderr, "%s\n", ptzd::to_string(next->source, finding).c_str());
        fatal = fatal || finding.fatal;
    }
    if (!fatal) return next;
    std::fprintf(stderr, "ptzd: SIGHUP: %s is not taken; the running configuration stays\n", path.c_str());
    return std::nullopt;
}

// Another line or module: a new controller on next, once every camera on
// the old one has its stops; back on the running configuration (next
// becomes it) when the new one cannot start. False when neither starts.
bool replace_controller(ptzd::Config& next, const ptzd::Config& config, Running& run) {
    std::string ports;
    for (const ptzd::LineState& line : run.controller->lines()) ports += (ports.empty() ? "" : ", ") + line.port;
    std::fprintf(stderr, "ptzd: SIGHUP: another line or module: every camera on %s gets its stops first\n",
                 ports.c_str());
    run.shown.reset();
    run.subscriptions.reset();  // of the cameras that go
    run.controller->shut_down();
    run.controller.reset();
    std::string error;
    if (start_controller(next, run, error)) return true;
    std::fprintf(stderr, "ptzd: SIGHUP: %s; back to the running configuration\n", error.c_str());
    next = config;
    if (start_controller(next, run, error)) return true;
    std::fprintf(stderr, "ptzd: %s\n", error.c_str());
    return false;
}

// SIGHUP: the file read and checked again. A file that fails the check
// leaves everything as it runs. Otherwise the faces start afresh on it, and
// the controller takes it in place (cameras that keep moving keep moving);
// another line or module is a new controller, once every camera on the old
// one has its stops. False when ptzd cannot serve on.
bool reload(const std::string& path, ptzd::Config& config, Running& run) {
    if (path.empty()) {
        std::fprintf(stderr, "ptzd: SIGHUP: no --config to read again; the built-in default runs on\n");
        return true;
    }
    std::optional<ptzd::Config> next = reread(path, config);
    if (!next) return true;
    if (run.encoders) run.encoders->fill(*next);
    run.faces.reset();
    if (run.controller->same_line(*next)) {
        if (const ptzd::Outcome o = run.controller->reconfigure(*next); !o) {
            std::fprintf(stderr, "ptzd: SIGHUP: %s\n", o.message.c_str());
        }
    } else if (!replace_controller(*next, config, run)) {
        return false;
    }
    std::string error;
    run.faces = start_faces(*next, *run.controller, run.subscriptions, error);
    if (!run.faces) {
        std::fprintf(stderr, "ptzd: SIGHUP: %s; the listener goes on as it was\n", error.c_str());
        run.faces = start_faces(config, *run.controller, run.subscriptions, error);
        if (!run.faces) {
            std::fprintf(stderr, "ptzd: %s\n", error.c_str());
            return false;
        }
        return true;
    }
    config = *next;
    std::fprintf(stderr, "ptzd: SIGHUP: %s read again\n", path.c_str());
    return true;
}

// The configuration ptzd starts on: the file's, or without --config the
// built-in default. Nothing when the file fails its check (it said why).
std::optional<ptzd::Config> first_config(const std::string& path) {
    if (!path.empty()) return read_config(path);
    ptzd::Config config = ptzd::default_config();
    std::fprintf(stderr, "ptzd: no --config: the built-in default, the virtual camera with camera 1 on %s\n",
                 config.http.listeners.front().address.c_str());
    return config;
}

// --stop-cameras: the controller's start sends every camera both stops;
// the line held by another program (a ptzd that runs) is its owner's.
int stop_cameras(const ptzd::Config& config) {
    std::string error;
    std::unique_ptr<ptzd::Controller> once = ptzd::Controller::start(config, error);
    if (!once) {
        std::fprintf(stderr, "ptzd: --stop-cameras: %s\n", error.c_str());
        return 1;
    }
    const bool up = once->line().up;
    once->shut_down();
    std::fprintf(stderr, "ptzd: --stop-cameras: %s\n",
                 up ? "every camera got its stops" : ("the line is down: " + once->line().reason).c_str());
    return up ? 0 : 1;
}

// What would fail the start fails it here, before anything starts, in the
// words --check-config uses: the exit status when ptzd goes no further.
std::optional<int> checked(const ptzd::Config& config, bool check_only, const std::string& path) {
    bool fatal = false;
    for (const ptzd::Finding& finding : ptzd::preflight(config, check_only)) {
        std::fprintf(stderr, "%s\n", ptzd::to_string(config.source, finding).c_str());
        fatal = fatal || finding.fatal;
    }
    if (check_only) {
        if (fatal) return 2;
        std::printf("%s: good\n", path.c_str());
        return 0;
    }
    if (fatal) return 1;
    return std::nullopt;
}

// Each line's cameras and port, as ptzd starts.
void tell_lines(const ptzd::Config& config, const ptzd::Controller& controller) {
    for (const ptzd::LineState& line : controller.lines()) {
        const auto cameras = std::count_if(config.cameras.begin(), config.cameras.end(),
                                           [&](const ptzd::CameraConfig& c) { return c.line == line.line; });
        std::fprintf(stderr, "ptzd: %s%zu camera(s) on %s%s\n",
                     config.lines.size() == 1 ? "" : ("line " + line.name + ": ").c_str(),
                     static_cast<std::size_t>(cameras), line.port.c_str(), line.up ? "" : " (down, retrying)");
    }
}

// SIGTSTP: the cameras stop first, then ptzd is suspended as any job, and
// at SIGCONT it serves on.
void suspend(ptzd::Controller& controller) {
    const ptzd::Outcome stopped = controller.suspend();
    std::fprintf(stderr, "ptzd: %s: %s; suspended\n", strsignal(SIGTSTP),
                 stopped ? "every camera stopped" : ("a camera may still be moving: " + stopped.message).c_str());
    kill(getpid(), SIGSTOP);
    controller.resume();
    std::fprintf(stderr, "ptzd: continued\n");
}

// Everything ptzd runs, started on config: the guardian (before any
// thread), the shutdown signals' descriptor, the virtual camera's encoder,
// the controller and the faces. False when ptzd cannot start, having said
// why; signals is set once taken.
bool start_running(ptzd::Config& config, Running& run, int& signals) {
    std::string error;
    run.guardian = ptzd::Guardian::start(error);
    if (!run.guardian) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return false;
    }
    signals = shutdown_signals();
    if (signals < 0) {
        std::fprintf(stderr, "ptzd: signals: %s\n", std::strerror(errno));
        return false;
    }
    run.encoders = ptzd::video::VirtualEncoders::start(config, error);
    if (!run.encoders && !error.empty()) std::fprintf(stderr, "ptzd: %s\n", error.c_str());
    if (!start_controller(config, run, error)) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return false;
    }
    tell_lines(config, *run.controller);
    run.faces = start_faces(config, *run.controller, run.subscriptions, error);
    if (!run.faces) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Serves until a shutdown signal, which it returns (0: the descriptor
// failed), or -1 when a reload leaves nothing to serve with. Ctrl-Z in the
// terminal ptzd runs in: the cameras stop first, then ptzd is suspended as
// any job, and at SIGCONT it serves on. Between the two nothing but stops
// goes out; a command that waited through the suspension is refused. A
// button still held then moves its camera again at its next renewal.
int serve(int signals, const std::string& path, ptzd::Config& config, Running& run, const ptzd::Notifier& notifier) {
    for (;;) {
        const int signal_number = wait_for_signal(signals, *run.guardian, notifier);
        if (signal_number == SIGTSTP) {
            suspend(*run.controller);
        } else if (signal_number == SIGHUP) {
            if (!reload(path, config, run)) return -1;
        } else {
            return signal_number;
        }
    }
}

// Every camera's stops, then everything ends in the reverse order of its
// start.
void stop_running(int signal_number, Running& run) {
    std::fprintf(stderr, "ptzd: %s: stopping the cameras\n",
                 signal_number > 0 ? strsignal(signal_number) : "signal descriptor failed");
    run.controller->shut_down();
    run.guardian->goodbye();  // the stops are ptzd's own, sent or said
    run.faces.reset();
    run.subscriptions.reset();
    run.controller.reset();
    run.encoders.reset();
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (const auto status = parse_arguments(argc, argv, arguments)) return *status;
    // systemd's socket, taken before any thread (it clears the environment).
    const ptzd::Notifier notifier = ptzd::Notifier::from_environment();
    const bool check_only = arguments.check;
    // A state file the disk will not take is an error of that write, not
    // the end of ptzd (a file size limit sends SIGXFSZ).
    signal(SIGXFSZ, SIG_IGN);
    if (const int status = become_service_user(arguments.user, check_only); status != 0) return status;

    std::optional<ptzd::Config> config = first_config(arguments.config);
    if (!config) return 2;
    // The passwords are in memory from here on: no core file, no ptrace
    // by another process of the same user.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    if (arguments.stop_cameras) return stop_cameras(*config);

    if (const auto status = checked(*config, check_only, arguments.config)) return *status;

    Running run;
    int signals = -1;
    if (!start_running(*config, run, signals)) return 1;
    notifier.send("READY=1");
    const int signal_number = serve(signals, arguments.config, *config, run, notifier);
    if (signal_number < 0) return 1;
    notifier.send("STOPPING=1");
    stop_running(signal_number, run);
    close(signals);
    return 0;
}
