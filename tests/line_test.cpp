// The sender: one byte per write, and what a failing write leaves behind.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "fixture.hpp"

namespace dorva::test {
namespace {

using LineTest = ModuleTest;

// Every kind of frame goes out one byte per write, in order; the packet
// pipe keeps each write apart.
TEST(Line, EachByteIsItsOwnWrite) {
    Module m;
    Pipe packets(true);
    ASSERT_EQ(m.set_address(packets.write_fd(), 3), 0);
    m.set_speed(45);
    struct Row {
        const char* what;
        std::function<std::int32_t()> call;
        std::vector<Bytes> writes;
    };
    const Row rows[] = {
        {"set_move(up)", [&] { return m.set_move(PTZ_MOVE_UP); }, {{0x03}, {0x02}, {0x92}}},
        {"set_control(zoom in, focus near, iris open)",
         [&] { return m.set_control(PTZ_ZOOM_IN | PTZ_FOCUS_NEAR | PTZ_IRIS_OPEN); },
         {{0x03}, {0x10}, {0xFF}, {0x03}, {0x80}, {0xFF}, {0x03}, {0x00}, {0x01}}},
        {"preset_input(3)", [&] { return m.preset_input(3); },
         {{0x43}, {0x03}, {0x00}, {0x83}, {0x03}, {0x64}}},
        {"preset_move(3)", [&] { return m.preset_move(3); }, {{0x43}, {0x03}, {0x00}}},
        {"menu(1)", [&] { return m.menu(1); }, {{0x03}, {0x00}, {0x06}}},
        {"autoscan()", [&] { return m.autoscan(); }, {{0x03}, {0x00}, {0x0A}}},
    };
    for (const Row& row : rows) {
        row.call();
        EXPECT_EQ(packets.writes(), row.writes) << row.what;
    }
}

// Every sending export reports a failed write with -1, errno EFBIG and one
// "write" line per failed frame. A failed write drops the rest of its frame
// and nothing is retried, but every frame of the call is still tried; the
// store's two frames, the three lens frames, and the menu mode follows the
// request all the same.
TEST_F(LineTest, FailedWritesAreReportedByEveryExport) {
    struct Row {
        const char* what;
        std::function<std::int32_t()> call;
        int failing_write;
        bool once;  // only that write fails, the later ones go through
        int attempts;
        Bytes on_line;
        int messages;
    };
    const Bytes zoom_in{3, 0x10, 0xFF}, focus_near{3, 0x80, 0xFF}, iris_open{3, 0x00, 0x01};
    const auto move = [&](std::int32_t mask) { return [this, mask] { return m.set_move(mask); }; };
    const auto control = [&](std::int32_t mask) {
        return [this, mask] { return m.set_control(mask); };
    };
    const std::int32_t three_lenses = PTZ_ZOOM_IN | PTZ_FOCUS_NEAR | PTZ_IRIS_OPEN;
    const Row rows[] = {
        {"move, first byte fails", move(PTZ_MOVE_UP), 1, false, 1, {}, 1},
        {"move, second byte fails", move(PTZ_MOVE_UP), 2, false, 2, {0x03}, 1},
        {"move, third byte fails", move(PTZ_MOVE_UP), 3, false, 3, {0x03, 0x02}, 1},
        {"auto scan mask", move(PTZ_MOVE_AUTOSCAN), 1, false, 1, {}, 1},
        {"stop mask 0", move(0), 1, false, 1, {}, 1},
        {"stop mask 0x800", move(PTZ_MOVE_STOP), 1, false, 1, {}, 1},
        {"down-left", move(PTZ_MOVE_DOWN | PTZ_MOVE_LEFT), 1, false, 1, {}, 1},
        {"mask without movement bits", move(PTZ_ZOOM_IN), 1, false, 1, {}, 1},
        {"lens, every write fails", control(three_lenses), 1, false, 3, {}, 3},
        {"lens, second write fails", control(three_lenses), 2, true, 8,
         concat({{3}, focus_near, iris_open}), 1},
        {"lens, fifth write fails", control(three_lenses), 5, true, 8,
         concat({zoom_in, {3}, iris_open}), 1},
        {"lens stop, every write fails", control(0), 1, false, 1, {}, 1},
        {"store, every write fails", [&] { return m.preset_input(3); }, 1, false, 2, {}, 2},
        {"store, first frame cut", [&] { return m.preset_input(3); }, 3, true, 6,
         {0x43, 0x03, 0x83, 0x03, 0x64}, 1},
        {"recall", [&] { return m.preset_move(3); }, 1, false, 1, {}, 1},
        {"menu on", [&] { return m.menu(1); }, 2, false, 2, {0x03}, 1},
        {"autoscan", [&] { return m.autoscan(); }, 1, false, 1, {}, 1},
    };
    FailingFile port;
    ASSERT_EQ(m.set_address(port.fd(), 3), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        expect_failed_writes(port.run(row.failing_write, row.once, row.call), row.messages);
        EXPECT_EQ(port.attempts(), row.attempts);
        EXPECT_EQ(port.contents(), row.on_line);
    }
    // The menu-on call failed on the line, yet menu mode is on.
    ASSERT_EQ(m.set_address(line.write_fd(), 3), 0);
    expect_speed_and_menu(m, line, 0x80, true);
}

TEST_F(LineTest, NextCallAfterAFailureIsTriedAfresh) {
    FailingFile port;
    ASSERT_EQ(m.set_address(port.fd(), 3), 0);
    std::int32_t next = 0;
    expect_failed_writes(port.run(2, true,
                                  [&] {
                                      const std::int32_t failed = m.set_move(PTZ_MOVE_UP);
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
    EXPECT_EQ(m.set_move(PTZ_MOVE_UP), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(m.preset_input(7), -1);
    EXPECT_EQ(err.text(), repeat(perror_line("write", EBADF), 3));
}

// write() calls this thread has made, failed ones included, as the kernel
// counts them.
long write_calls() {
    FILE* io = std::fopen("/proc/thread-self/io", "r");
    if (io == nullptr) return -1;
    char line[128];
    long count = -1;
    while (std::fgets(line, sizeof line, io) != nullptr) {
        if (std::strncmp(line, "syscw:", 6) == 0) count = std::atol(line + 6);
    }
    std::fclose(io);
    return count;
}

// Under valgrind the kernel counts valgrind's write() calls, not ours.
bool under_valgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

long write_calls_during(const std::function<void()>& fn) {
    const long before = write_calls();
    fn();
    return write_calls() - before;
}

// The watchdog of the next test: a timer signal that empties the line.
volatile sig_atomic_t line_emptied = 0;
int line_to_empty = -1;

void empty_the_line(int) {
    std::uint8_t buffer[4096];
    while (read(line_to_empty, buffer, sizeof buffer) > 0) {
    }
    line_emptied = 1;
}

// A full line whose descriptor does not block: each frame's first write
// fails with EAGAIN and the frame is dropped like any failed one. Nothing
// waits for room or tries again: exactly one write per frame, as the kernel
// counts them, and a line that a timer signal empties half a second into
// the call gets nothing more.
TEST_F(LineTest, FullNonBlockingLineIsNotRetried) {
    ASSERT_EQ(fcntl(line.write_fd(), F_SETFL, O_NONBLOCK), 0);
    const std::uint8_t filler = 0xEE;
    const std::vector<std::uint8_t> page(4096, filler);
    long filled = 0;
    for (ssize_t n; (n = write(line.write_fd(), page.data(), page.size())) > 0;) filled += n;
    while (write(line.write_fd(), &filler, 1) == 1) ++filled;
    ASSERT_EQ(errno, EAGAIN);
    bind();

    StderrCapture err;
    line_to_empty = line.read_fd();
    line_emptied = 0;
    struct sigaction action {}, saved {};
    action.sa_handler = empty_the_line;  // no SA_RESTART: a wait ends with EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &saved);
    const itimerval watchdog{{0, 0}, {0, 500000}}, off{};
    setitimer(ITIMER_REAL, &watchdog, nullptr);
    errno = 0;
    const std::int32_t result = m.set_control(PTZ_ZOOM_IN | PTZ_FOCUS_NEAR | PTZ_IRIS_OPEN);
    const int error = errno;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    const std::string messages = err.text();

    EXPECT_EQ(line_emptied, 0) << "the call waited for room on the line";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_EQ(messages, repeat(perror_line("write", EAGAIN), 3));

    // The same call again, counted: with stderr open for reading only, the
    // messages fail before the kernel counts them, and what is left are the
    // module's own write() calls.
    if (line_emptied == 0 && write_calls() >= 0 && !under_valgrind()) {
        const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::fflush(stderr);
        long writes = 0;
        {
            const DescriptorSwap messages_go_nowhere(2, read_only);
            writes = write_calls_during(
                [&] { m.set_control(PTZ_ZOOM_IN | PTZ_FOCUS_NEAR | PTZ_IRIS_OPEN); });
        }
        close(read_only);
        EXPECT_EQ(writes, 3) << "write() calls, one per frame";
    }

    const Bytes left = line.drain();
    EXPECT_EQ(static_cast<long>(left.size()), line_emptied != 0 ? 0 : filled);
    EXPECT_EQ(std::count(left.begin(), left.end(), filler), static_cast<long>(left.size()))
        << "only the filler is on the line";
}

// The host reads errno after a -1, so the sender restores it after perror.
// Whether perror changes errno depends on what stderr is: glibc's leaves it
// alone on a socket, changes it on a write-only pipe only the first time in
// a process, and always when its own write fails, as on /dev/full (ENOSPC).
// The test tries all three and insists that perror did change errno here.
TEST_F(LineTest, ErrnoIsTheWritesWhateverStderrIs) {
    FailingFile port;
    ASSERT_EQ(m.set_address(port.fd(), 3), 0);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    bool perror_changed_errno = false;
    for (const char* stderr_is : {"a pipe", "a socket", "/dev/full"}) {
        SCOPED_TRACE(testing::Message() << "stderr is " << stderr_is);
        std::optional<StderrCapture> err;
        std::optional<DescriptorSwap> on_full;
        if (std::strcmp(stderr_is, "/dev/full") == 0) {
            std::fflush(stderr);
            on_full.emplace(2, full);
        } else {
            err.emplace(std::strcmp(stderr_is, "a pipe") == 0 ? StderrCapture::Kind::pipe
                                                              : StderrCapture::Kind::socket);
        }
        errno = EFBIG;
        std::perror("write");
        perror_changed_errno = perror_changed_errno || errno != EFBIG;
        port.arm(1, false);
        errno = 0;
        const std::int32_t result = m.set_move(PTZ_MOVE_UP);
        const int error = errno;
        port.disarm();
        on_full.reset();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, EFBIG);
        if (err) {
            EXPECT_EQ(err->text(), repeat(perror_line("write", EFBIG), 2));
        }
    }
    close(full);
    EXPECT_TRUE(perror_changed_errno) << "no stderr here on which perror changes errno";
}

}  // namespace
}  // namespace dorva::test
