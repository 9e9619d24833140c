// Test fixtures: the module loaded as a host loads it, and real
// descriptors for it to write to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "module.hpp"
#include "ptz_module.h"

namespace dorva::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh instance of the built library, loaded as every host loads it
// (host::load_module: dlopen, every export resolved by name), closed on
// destruction so the next load starts from scratch.
class Module : public host::Module {
public:
    Module();
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
};

// A pipe standing in for the serial line; the test drains the read end.
// In packet mode every write() stays a packet of its own on the pipe, so
// writes() shows how the bytes were handed to the kernel.
class Pipe {
public:
    explicit Pipe(bool packets = false);
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int write_fd() const { return fds_[1]; }
    int read_fd() const { return fds_[0]; }  // does not block
    Bytes drain();               // everything written so far
    std::vector<Bytes> writes();  // the same, one entry per write (packet mode)

private:
    int fds_[2];
};

// Captures what is written to descriptor 2 between construction and text(),
// on a pipe (write-only at our end) or a socket (read-write). glibc's perror
// changes errno on the first and not on the second.
class StderrCapture {
public:
    enum class Kind { pipe, socket };
    explicit StderrCapture(Kind kind = Kind::pipe);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text();  // ends the capture

private:
    int saved_ = -1;
    int read_fd_ = -1;
};

// Puts another descriptor in place of a given number (0 for a host that
// closed stdin) until destruction.
class DescriptorSwap {
public:
    DescriptorSwap(int number, int replacement);
    ~DescriptorSwap();
    DescriptorSwap(const DescriptorSwap&) = delete;
    DescriptorSwap& operator=(const DescriptorSwap&) = delete;

private:
    int number_;
    int saved_;
};

// A regular file whose writes fail with EFBIG from a chosen write on, by way
// of RLIMIT_FSIZE. With once set, only that write fails: the SIGXFSZ that
// the failure raises lifts the limit again. Stderr must be captured on a
// pipe while armed, since the limit binds every regular file.
class FailingFile {
public:
    FailingFile();
    ~FailingFile();
    FailingFile(const FailingFile&) = delete;
    FailingFile& operator=(const FailingFile&) = delete;
    // What one export call left behind: its result, errno, and stderr.
    struct Outcome {
        std::int32_t result;
        int error;
        std::string messages;
    };
    int fd() const { return fd_; }
    void arm(int first_failing_write, bool once);  // writes counted from 1
    void disarm();
    // Arms, makes the call with stderr on a pipe, disarms.
    Outcome run(int first_failing_write, bool once, const std::function<std::int32_t()>& call);
    Bytes contents() const;
    int attempts() const;  // writes tried since arm(): bytes kept + failures

private:
    int fd_ = -1;
};

// "write: File too large\n" and the like, as perror prints it.
std::string perror_line(const char* what, int error);
// n copies of a line.
std::string repeat(const std::string& line, int n);
// Frames joined into the bytes on the line.
Bytes concat(std::initializer_list<Bytes> frames);

}  // namespace dorva::test
