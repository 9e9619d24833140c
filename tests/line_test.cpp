// The sender: one byte per write, and what a failing write leaves behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fixture.hpp"

namespace dorva::test {
namespace {

using LineTest = ModuleTest;

TEST(Line, EachByteIsItsOwnWriteInOrder) {
    Module m;
    Pipe packets(true);
    ASSERT_EQ(m.set_address(packets.write_fd(), 3), 0);
    m.set_speed(45);
    EXPECT_EQ(m.set_move(0x4), 1);
    EXPECT_EQ(m.set_control(0x250), 1);
    EXPECT_EQ(packets.writes(),
              (std::vector<Bytes>{{0x03}, {0x02}, {0x92}, {0x03}, {0x10}, {0xFF},
                                  {0x03}, {0x80}, {0xFF}, {0x03}, {0x00}, {0x01}}));
}

// A failed write drops the rest of its frame, prints once, keeps errno, and
// the export reports it; no retry.
TEST(Line, FailedWriteCutsTheFrameAndIsReported) {
    struct Row {
        int failing_write;
        int attempts;
        Bytes on_line;
    };
    const Row rows[] = {{1, 1, {}}, {2, 2, {0x03}}, {3, 3, {0x03, 0x02}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "write " << row.failing_write << " fails");
        Module m;
        FailingFile port;
        ASSERT_EQ(m.set_address(port.fd(), 3), 0);
        expect_failed_writes(port.run(row.failing_write, false, [&] { return m.set_move(0x4); }),
                             1);
        EXPECT_EQ(port.attempts(), row.attempts);
        EXPECT_EQ(port.contents(), row.on_line);
    }
}

TEST_F(LineTest, NextCallAfterAFailureIsTriedAfresh) {
    FailingFile port;
    ASSERT_EQ(m.set_address(port.fd(), 3), 0);
    std::int32_t next = 0;
    expect_failed_writes(port.run(2, true,
                                  [&] {
                                      const std::int32_t failed = m.set_move(0x4);
                                      next = m.set_move(0);
                                      return failed;
                                  }),
                         1);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(port.contents(), (Bytes{0x03, 0x03, 0x00, 0xFF}));
}

TEST_F(LineTest, ClosedDescriptorFailsWithEbadf) {
    const int stale = fcntl(line.write_fd(), F_DUPFD_CLOEXEC, 200);
    ASSERT_EQ(close(stale), 0);
    ASSERT_EQ(fcntl(stale, F_GETFD), -1);
    ASSERT_EQ(errno, EBADF) << "the number must really be free";
    ASSERT_EQ(m.set_address(stale, 3), 0);
    StderrCapture err;
    errno = 0;
    EXPECT_EQ(m.set_move(0x4), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(m.preset_input(7), -1);
    EXPECT_EQ(err.text(), repeat(perror_line("write", EBADF), 3));
}

}  // namespace
}  // namespace dorva::test
