/*
 * Runs a child process with its standard output and error joined in one pipe, and lets a test wait
 * on what it says or how it ends. Nothing reads the pipe in the background: each waiting call
 * polls, first moving what has arrived into one growing text, then testing it against a deadline.
 * Searches therefore cover everything said since the start, not just what is new.
 */
#include "program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ptzd::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Program::Program(std::vector<std::string> args) {
    std::istringstream launcher(PTZD_LAUNCHER);
    std::vector<std::string> words;
    for (std::string w; launcher >> w;) words.push_back(w);
    words.insert(words.end(), args.begin(), args.end());
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        // The limit outlasts the exec, so a program that crashes leaves no core file.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when the exec failed; _exit skips the exit handlers and stdio buffers
        // copied from the test process.
        _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    // Only the reading end stops blocking; the child's writes still wait when the pipe is full.
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

Program::~Program() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
}

bool Program::said(const std::string& pattern, std::chrono::milliseconds timeout) {
    const std::regex re(pattern);
    const auto until = Clock::now() + timeout;
    for (;;) {
        read_some();
        if (std::regex_search(text_, re)) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool Program::said_times(const std::string& text, std::size_t times, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        read_some();
        std::size_t found = 0;
        // Matches do not overlap: "aa" is found twice in "aaaa", not three times.
        for (auto at = text_.find(text); at != std::string::npos; at = text_.find(text, at + text.size())) ++found;
        if (found >= times) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

int Program::exit_status(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        read_some();  // a full pipe would hold it from its end
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the pid may be reused, so the destructor must not signal it.
            pid_ = -1;
            // Picks up what was written between the last read and the exit.
            read_some();
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() > until) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

const std::string& Program::text() {
    read_some();
    return text_;
}

void Program::read_some() {
    char buffer[4096];
    // Ends at an empty pipe (EAGAIN) as well as at its end.
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(n));
}

Ran run_ptzd(const std::string& arguments) {
    std::vector<std::string> words{PTZD_PATH};
    std::istringstream split(arguments);
    for (std::string w; split >> w;) words.push_back(w);
    Program ptzd(words);
    int status = ptzd.exit_status(20s);
    if (status < 0) {
        kill(ptzd.pid(), SIGINT);
        // Gives it time to finish and say its last words.
        ptzd.exit_status(20s);
        status = 124;
    }
    return {status, ptzd.text()};
}

}  // namespace ptzd::test
