// Putting frames on the line.
#pragma once

#include <cstdint>

#include "module/state.hpp"
#include "protocol/catalogue.hpp"

namespace dorva {

// Writes the frame to port_fd, one byte per write(). 3 written; 0 not bound
// (nothing written); -1 a write failed: "write" was printed, errno is the
// write's, and the rest of the frame is dropped. Never retries.
int send_frame(const Frame& frame);

// The bound camera's address byte in the given form, wrapped to 8 bits.
inline std::uint8_t address_byte(AddressForm form = AddressForm::plain) {
    return address_byte_of(camera_address, form);
}

// A command 0x00 frame: stop, auto scan, the menu keys, iris.
inline Frame function_frame(std::uint8_t function) {
    return {address_byte(), command::function, function};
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
    std::int32_t result(std::int32_t ordinary) const { return failed_ ? -1 : ordinary; }

private:
    int frames_ = 0;
    bool failed_ = false;
};

}  // namespace dorva
