/*
 * Finds the video program, starts it on two pipes and later kills and reaps it. start_process
 * hands the caller the write end of the child's input and the read end of its output in a Process,
 * which end_process later takes back, closing what is open and setting the fields to -1. A caller
 * that closes or hands on a descriptor must set its field to -1 first, or end_process closes that
 * number again.
 */
#include "video/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ptzd::video {

std::string video_program() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    for (const std::string& candidate : {dir + "ptzd-video", dir + PTZD_SBIN_TO_LIBEXEC "/ptzd-video"}) {
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::optional<Process> start_process(const std::string& program, const std::vector<std::string>& arguments,
                                     int descriptor3, std::string& error) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return std::nullopt;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
    // The actions run in the order added: the copies made by dup2 lack the close-on-exec flag, and
    // this must come after them to spare 0 to 2, or 0 to 3.
    posix_spawn_file_actions_addclosefrom_np(&actions, descriptor3 >= 0 ? 4 : 3);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While our copy of out[1] stayed open, reading out[0] would never meet end of file.
    close(in[0]);
    close(out[1]);
    if (failed != 0) {
        error = program + ": " + std::strerror(failed);
        close(in[1]);
        close(out[0]);
        return std::nullopt;
    }
    return Process{pid, in[1], out[0]};
}

int end_process(Process& process) {
    if (process.input >= 0) close(process.input);
    if (process.output >= 0) close(process.output);
    process.input = process.output = -1;
    if (process.pid <= 0) return -1;
    // A process that has already exited keeps its own status until reaped, so exit status 3 still
    // comes back as 3.
    kill(process.pid, SIGKILL);
    int status = 0;
    while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
    }
    process.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ptzd::video
