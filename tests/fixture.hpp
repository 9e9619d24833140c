// The usual test setting: a freshly loaded module and a pipe as its line.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "support.hpp"

namespace dorva::test {

class ModuleTest : public ::testing::Test {
protected:
    // Binds the module to the pipe; 3 is the camera of most tables.
    void bind(std::int32_t address = 3) { ASSERT_EQ(m.set_address(line.write_fd(), address), 0); }

    Module m;
    Pipe line;
};

// The protocol state as the next two movement frames show it: down-left
// (0x9) is the menu-on key while menu mode is on and a movement frame with
// the speed code otherwise; up (0x4) carries the speed code. The module must
// be bound to port for camera, and the port drained.
inline void expect_speed_and_menu(const host::Module& m, Pipe& port, std::uint8_t speed_code,
                                  bool menu, std::uint8_t camera = 3) {
    EXPECT_EQ(m.set_move(PTZ_MOVE_DOWN | PTZ_MOVE_LEFT), 1);
    EXPECT_EQ(m.set_move(PTZ_MOVE_UP), 1);
    const Bytes key = menu ? Bytes{camera, 0x00, 0x06} : Bytes{camera, 0x05, speed_code};
    EXPECT_EQ(port.drain(), concat({key, {camera, 0x02, speed_code}}))
        << "speed code 0x" << std::hex << int{speed_code} << (menu ? ", menu on" : ", menu off");
}

// A call that met failing writes: -1, errno EFBIG, one "write" line each.
inline void expect_failed_writes(const FailingFile::Outcome& outcome, int messages) {
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.error, EFBIG);
    EXPECT_EQ(outcome.messages, repeat(perror_line("write", EFBIG), messages));
}

// Bytes print as hex in failure messages.
inline std::string hex(const Bytes& bytes) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 3 == 0 && i > 0 ? " | " : i > 0 ? " " : "") << std::hex << std::uppercase
            << std::setw(2) << std::setfill('0') << static_cast<int>(bytes[i]);
    }
    out << ']';
    return out.str();
}

}  // namespace dorva::test

namespace std {
// Lets gtest print byte vectors as frames.
inline void PrintTo(const vector<uint8_t>& bytes, ostream* os) { *os << dorva::test::hex(bytes); }
}  // namespace std
