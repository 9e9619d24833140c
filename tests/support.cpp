/*
 * Puts real kernel descriptors under the module's calls and collects the bytes, errno and stderr
 * text they leave behind. FailingFile::run joins the pieces: it captures stderr, arms the size
 * limit, makes the call, saves errno, disarms and reads the captured text, in that order.
 * Descriptor 2, the file size limit, the SIGXFSZ handler and its two flags belong to the whole
 * process, so only one FailingFile can be armed at a time.
 */
#include "support.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace dorva::test {

namespace {

// Reads errno, so it has to be called right after the system call that failed.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "test fixture: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

}  // namespace

Module::Module() {
    std::string error;
    if (!host::load_module(DORVA_LIBRARY_PATH, *this, error)) {
        std::fprintf(stderr, "test fixture: %s\n", error.c_str());
        std::abort();
    }
}

Module::~Module() { host::unload_module(*this); }

Pipe::Pipe(bool packets) {
    if (pipe2(fds_, O_CLOEXEC | (packets ? O_DIRECT : 0)) != 0) fail("pipe");
    // The write end stays open in this object, so a blocking read on an empty pipe would hang;
    // this way it returns -1 and writes() stops.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
}

Pipe::~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
}

std::vector<Bytes> Pipe::writes() {
    std::vector<Bytes> out;
    std::uint8_t buffer[256];
    for (;;) {
        // In packet mode one read returns at most one packet, so packets have to fit in the 256
        // bytes.
        const ssize_t n = read(fds_[0], buffer, sizeof buffer);
        if (n <= 0) break;
        out.emplace_back(buffer, buffer + n);
    }
    return out;
}

Bytes Pipe::drain() {
    Bytes out;
    for (const Bytes& chunk : writes()) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

StderrCapture::StderrCapture(Kind kind) {
    int fds[2];
    if (kind == Kind::pipe ? pipe2(fds, O_CLOEXEC) != 0
                           : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        fail("stderr capture");
    }
    // Empties text buffered earlier into the old stderr, keeping it out of the capture.
    std::fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 10);
    dup2(fds[1], 2);
    // Leaves descriptor 2 as the write end, so restoring it in text() brings the reader to end of
    // file.
    close(fds[1]);
    read_fd_ = fds[0];
}

std::string StderrCapture::text() {
    std::string out;
    // A second call, such as the destructor's, finds the capture ended and returns nothing.
    if (saved_ < 0) return out;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    char buffer[256];
    ssize_t n;
    while ((n = read(read_fd_, buffer, sizeof buffer)) > 0) out.append(buffer, buffer + n);
    close(read_fd_);
    return out;
}

StderrCapture::~StderrCapture() { text(); }

DescriptorSwap::DescriptorSwap(int number, int replacement)
    : number_(number), saved_(fcntl(number, F_DUPFD_CLOEXEC, 10)) {
    dup2(replacement, number);
}

DescriptorSwap::~DescriptorSwap() {
    // saved_ is -1 when the number was not open before the swap; closing it then restores that
    // state.
    if (saved_ >= 0) {
        dup2(saved_, number_);
        close(saved_);
    } else {
        close(number_);
    }
}

namespace {

volatile sig_atomic_t xfsz_signals = 0;
volatile sig_atomic_t lift_on_signal = 0;

void on_xfsz(int) {
    xfsz_signals = xfsz_signals + 1;
    if (lift_on_signal != 0) {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &unlimited);
    }
}

}  // namespace

FailingFile::FailingFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/dorva-port-XXXXXX";
    fd_ = mkstemp(path.data());
    if (fd_ < 0) fail("mkstemp");
    unlink(path.c_str());
}

FailingFile::~FailingFile() {
    disarm();
    close(fd_);
}

void FailingFile::arm(int first_failing_write, bool once) {
    struct sigaction action {};
    action.sa_handler = on_xfsz;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
    xfsz_signals = 0;
    lift_on_signal = once ? 1 : 0;
    ftruncate(fd_, 0);
    lseek(fd_, 0, SEEK_SET);
    // The limit counts bytes, so the module is expected to write one byte at a time: with 3, two
    // bytes fit and the third write fails. The hard limit stays infinite so that the soft one can
    // be raised again.
    const rlimit limit{static_cast<rlim_t>(first_failing_write - 1), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit");
}

void FailingFile::disarm() {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &unlimited);
}

FailingFile::Outcome FailingFile::run(int first_failing_write, bool once,
                                      const std::function<std::int32_t()>& call) {
    StderrCapture err;
    arm(first_failing_write, once);
    errno = 0;
    const std::int32_t result = call();
    // Saved first, since disarm() and text() make system calls that may change errno.
    const int error = errno;
    disarm();
    return {result, error, err.text()};
}

Bytes FailingFile::contents() const {
    Bytes out(256);
    const ssize_t n = pread(fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Each one-byte write either left a byte in the file or raised SIGXFSZ.
int FailingFile::attempts() const { return static_cast<int>(contents().size()) + xfsz_signals; }

std::string perror_line(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error) + "\n";
}

std::string repeat(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

Bytes concat(std::initializer_list<Bytes> frames) {
    Bytes out;
    for (const Bytes& frame : frames) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

}  // namespace dorva::test
