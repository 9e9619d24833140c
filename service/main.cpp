// ptzd: the camera service. Reads its configuration, starts the controller
// (which owns the line and the cameras) and the faces over HTTP, and on
// SIGTERM, SIGINT, SIGHUP or SIGQUIT stops every camera before it exits;
// SIGTSTP stops every camera before it is suspended.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/controller.hpp"
#include "core/guardian.hpp"
#include "http/server.hpp"
#include "onvif/onvif.hpp"
#include "rest/rest.hpp"
#include "web/web.hpp"

namespace {

constexpr const char* usage =
    "usage: ptzd [--config FILE]\n"
    "       ptzd --check-config FILE\n"
    "       ptzd --help | --version\n"
    "\n"
    "The camera service: owns one serial line and the cameras on it, and\n"
    "serves them over HTTP (REST, events, web console, ONVIF).\n"
    "\n"
    "  --config FILE        the TOML configuration to run with\n"
    "  --check-config FILE  check the file: exit 0 when it is good, 2 with\n"
    "                       one \"FILE:LINE: KEY: TEXT\" line per problem\n"
    "Without --config: the built-in virtual camera, camera 1, on\n"
    "127.0.0.1:8080.\n"
    "\n"
    "SIGTERM, SIGINT, SIGHUP, SIGQUIT: every camera that may be moving gets its\n"
    "stops, then ptzd exits with 0. SIGTSTP: every camera gets its stop, then\n"
    "ptzd is suspended until SIGCONT. Exit status 1: it could not start; 2: the\n"
    "command line or the configuration is wrong.\n";

// Prints what is wrong with the file; nothing when it is good.
std::optional<ptzd::Config> read_config(const std::string& path) {
    std::vector<ptzd::ConfigProblem> problems;
    auto config = ptzd::load_config(path, problems);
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

int wait_for_signal(int fd) {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t n = read(fd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno != EINTR) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_path;
    bool check_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("ptzd %s\n", PTZD_VERSION);
            return 0;
        }
        if ((arg == "--config" || arg == "--check-config") && i + 1 < argc && config_path.empty()) {
            check_only = arg == "--check-config";
            config_path = argv[++i];
            continue;
        }
        std::fprintf(stderr, "ptzd: %s: not understood\n%s", arg.c_str(), usage);
        return 2;
    }

    std::string error;
    std::optional<ptzd::Config> config;
    if (config_path.empty()) {
        config = ptzd::default_config();
        std::fprintf(stderr,
                     "ptzd: no --config: the built-in default, the virtual camera with camera 1 "
                     "on %s\n",
                     config->listen.c_str());
    } else {
        config = read_config(config_path);
        if (!config) return 2;
        if (check_only) {
            std::printf("%s: good\n", config_path.c_str());
            return 0;
        }
    }

    // Before any thread: a process of its own that stops the cameras should
    // ptzd die without doing so.
    std::unique_ptr<ptzd::Guardian> guardian = ptzd::Guardian::start(error);
    if (!guardian) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 1;
    }
    const int signals = shutdown_signals();
    if (signals < 0) {
        std::fprintf(stderr, "ptzd: signals: %s\n", std::strerror(errno));
        return 1;
    }

    std::unique_ptr<ptzd::Controller> controller = ptzd::Controller::start(*config, error, guardian.get());
    if (!controller) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 1;
    }
    std::shared_ptr<void> shown;
    if (config->port.empty()) {
        // With the virtual camera, what the camera would have seen.
        shown = controller->listen([](const ptzd::Event& event) {
            if (const auto* frame = std::get_if<ptzd::FrameSent>(&event)) {
                std::fprintf(stderr, "ptzd: virtual camera: %s  %s\n", frame->hex.c_str(),
                             frame->meaning.c_str());
            }
        });
    }
    const ptzd::LineState line = controller->line();
    std::fprintf(stderr, "ptzd: %zu camera(s) on %s%s\n", config->cameras.size(), line.port.c_str(),
                 line.up ? "" : " (down, retrying)");

    // The faces over HTTP. They call the controller, so they go first at the end.
    auto users = std::make_shared<ptzd::http::Users>(config->users);
    std::vector<ptzd::http::Route> routes = ptzd::rest::rest_routes(*controller, users);
    for (auto& route : ptzd::web::web_routes(*config)) routes.push_back(std::move(route));
    for (auto& route : ptzd::onvif::onvif_routes(*controller, users)) routes.push_back(std::move(route));
    std::vector<ptzd::http::SocketRoute> sockets{ptzd::rest::events_route(*controller)};
    std::unique_ptr<ptzd::http::Server> server =
        ptzd::http::Server::start(*config, users, routes, sockets, error);
    if (!server) {
        std::fprintf(stderr, "ptzd: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "ptzd: listening on %s://%s\n", config->tls_certificate.empty() ? "http" : "https",
                 server->address().c_str());
    // WS-Discovery: not being found is no reason not to serve.
    std::unique_ptr<ptzd::onvif::Discovery> discovery;
    if (config->discovery) {
        discovery = ptzd::onvif::Discovery::start(*config, server->address(), error);
        if (!discovery) std::fprintf(stderr, "ptzd: %s; going on without discovery\n", error.c_str());
    }

    // Ctrl-Z in the terminal ptzd runs in: the cameras stop first, then ptzd
    // is suspended as any job, and at SIGCONT it serves on. Between the two
    // nothing but stops goes out; a command that waited through the
    // suspension is refused. A button still held then moves its camera
    // again at its next renewal.
    int signal_number = 0;
    while ((signal_number = wait_for_signal(signals)) == SIGTSTP) {
        const ptzd::Outcome stopped = controller->suspend();
        std::fprintf(stderr, "ptzd: %s: %s; suspended\n", strsignal(SIGTSTP),
                     stopped ? "every camera stopped"
                             : ("a camera may still be moving: " + stopped.message).c_str());
        kill(getpid(), SIGSTOP);
        controller->resume();
        std::fprintf(stderr, "ptzd: continued\n");
    }
    std::fprintf(stderr, "ptzd: %s: stopping the cameras\n",
                 signal_number > 0 ? strsignal(signal_number) : "signal descriptor failed");
    controller->shut_down();
    guardian->goodbye();  // the stops are ptzd's own, sent or said
    discovery.reset();  // Bye
    server.reset();
    routes.clear();
    sockets.clear();
    controller.reset();
    close(signals);
    return 0;
}
