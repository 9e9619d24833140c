// Keys from a terminal in raw mode, whole: a byte, or a named key for the
// escape sequences that are bound; every other sequence is swallowed.
#pragma once

#include <deque>
#include <string>

namespace ptzctl {

namespace key {
enum : int {
    gone = -1,  // end of input, the terminal hung up, or a signal
    up = 256,
    down,
    left,
    right,
    home,
    end,
    page_up,
    page_down,
    escape,  // Esc alone, after a short pause
};
}  // namespace key

class KeyReader {
public:
    explicit KeyReader(int fd) : fd_(fd) {}
    // Waits for the next key.
    int next();

private:
    bool fill();  // false when the terminal is gone or a signal came
    void take(const std::string& chunk);
    int fd_;
    bool pasting_ = false;
    std::deque<int> keys_;
};

}  // namespace ptzctl
