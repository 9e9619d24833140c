// The virtual camera's far end, for a host that does not read it: what
// the module sends there is read and dropped on a thread of its own, so
// that the pseudo-terminal never fills up and blocks a write.
#pragma once

#include <thread>

namespace host {

class Drain {
public:
    explicit Drain(int fd);  // fd: Line::camera_fd(), kept open by its owner
    ~Drain();                // the thread ends at once
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

private:
    void run() const;
    int fd_;
    int wake_;
    std::thread thread_;
};

}  // namespace host
