// Putting frames on the line.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "module/state.hpp"
#include "protocol/catalogue.hpp"

namespace dorva {

// The end of a frame whose write failed: prints "write" with the reason,
// leaves errno as the write set it, and gives -1.
[[gnu::cold]] int write_failed();

// Writes the frame to the bound descriptor, one byte per write(), as the
// camera's receivers expect. 3 written; 0 not bound (nothing written); -1 a
// write failed: "write" was printed, errno is the write's, and the rest of
// the frame is dropped. Never retries. Descriptor 0 is a port like any
// other; only the unbound module (-1) stays silent. The one place that
// touches the descriptor; inline, so a call's frames cost their writes and
// little more.
inline int send_frame(const Frame& frame) {
    if (state.port_fd < 0) {
        return 0;
    }
    const auto put = [](const std::uint8_t& byte) { return write(state.port_fd, &byte, 1) >= 0; };
    if (put(frame[0]) && put(frame[1]) && put(frame[2])) {
        return 3;
    }
    return write_failed();
}

// The bound camera's address byte in the given form, wrapped to 8 bits.
inline std::uint8_t address_byte(const State& s, AddressForm form = AddressForm::plain) {
    return address_byte_of(s.camera_address, form);
}

// A command 0x00 frame: stop, auto scan, the menu keys, iris.
inline Frame function_frame(const State& s, std::uint8_t function) {
    return {address_byte(s), command::function, function};
}

// The frames of one export call. Each frame is sent whatever became of
// the ones before; the call's result turns into -1 if any write failed.
class Transmission {
public:
    void send(const Frame& frame) {
        ++frames_;
        failed_ = (send_frame(frame) < 0) || failed_;
    }
    int frames() const { return frames_; }
    std::int32_t result(std::int32_t ordinary) const { return failed_ ? refused : ordinary; }

private:
    int frames_ = 0;
    bool failed_ = false;
};

}  // namespace dorva
