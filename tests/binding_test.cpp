// Binding, the binding guard, the unsupported exports and the state that a
// load starts from.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <optional>
#include <vector>

#include "fixture.hpp"

namespace dorva::test {
namespace {

using BindingTest = ModuleTest;

// Unbound, from load and after a refused first binding: movement and lens
// refuse before they look at their argument, presets, menu and auto scan
// answer their ordinary results, nothing is written and nothing printed.
// What was set meanwhile holds once bound: menu on, speed code 0x92.
TEST_F(BindingTest, UnboundModuleAnswersAndWritesNothing) {
    struct Row {
        const char* what;
        std::function<std::int32_t()> call;
        std::int32_t result;
    };
    const Row rows[] = {
        {"set_move(0)", [&] { return m.set_move(0); }, -1},
        {"set_move(up)", [&] { return m.set_move(PTZ_MOVE_UP); }, -1},
        {"set_move(autoscan)", [&] { return m.set_move(PTZ_MOVE_AUTOSCAN); }, -1},
        {"set_move(stop)", [&] { return m.set_move(PTZ_MOVE_STOP); }, -1},
        {"set_move(-1)", [&] { return m.set_move(-1); }, -1},
        {"set_control(0)", [&] { return m.set_control(0); }, -1},
        {"set_control(0x1)", [&] { return m.set_control(0x1); }, -1},
        {"set_control(zoom in)", [&] { return m.set_control(PTZ_ZOOM_IN); }, -1},
        {"preset_input(3)", [&] { return m.preset_input(3); }, 3},
        {"preset_move(3)", [&] { return m.preset_move(3); }, 1},
        {"menu(1)", [&] { return m.menu(1); }, 1},
        {"autoscan()", [&] { return m.autoscan(); }, 0},
        {"set_speed(45)", [&] { return m.set_speed(45); }, 0},
    };
    StderrCapture err;
    for (const char* state : {"from load", "after a refused binding"}) {
        for (const Row& row : rows) {
            EXPECT_EQ(row.call(), row.result) << row.what << ", " << state;
        }
        EXPECT_EQ(m.set_address(line.write_fd(), -1), -1);
    }
    EXPECT_EQ(err.text(), "");
    bind();
    EXPECT_EQ(line.drain(), Bytes{});
    expect_speed_and_menu(m, line, 0x92, true);
}

TEST(ModuleLoad, EachLoadStartsFromTheInitialState) {
    Pipe line;
    std::optional<Module> m(std::in_place);
    ASSERT_EQ(m->set_address(line.write_fd(), 3), 0);
    m->set_speed(100);
    m->menu(1);
    m.reset();  // dlclose: the instance is gone
    m.emplace();
    line.drain();
    EXPECT_EQ(m->set_move(PTZ_MOVE_DOWN | PTZ_MOVE_LEFT), -1) << "unbound again";
    ASSERT_EQ(m->set_address(line.write_fd(), 3), 0);
    expect_speed_and_menu(*m, line, 0x80, false);
}

// What the binding does shows on the line: after an accepted binding the
// stop frame goes to its descriptor (57 and 0 are pipes here, INT_MAX is no
// open descriptor and fails), after a refused one the module is unbound.
TEST(Binding, AcceptsDescriptorsFromZeroAndAddressesOneToHundred) {
    struct Row {
        std::int32_t fd, address;
        bool accepted;
    };
    const Row rows[] = {
        {57, 1, true},       {57, 100, true},     {57, 101, false}, {57, 0, false},
        {-1, 1, false},      {0, 1, true},        {57, -1, false},  {57, INT_MAX, false},
        {57, INT_MIN, false}, {INT_MIN, 50, false}, {INT_MAX, 50, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "fd " << row.fd << " address " << row.address);
        Module fresh;
        Pipe port;
        std::optional<DescriptorSwap> swap;
        const bool open = row.fd == 0 || row.fd == 57;
        if (open) swap.emplace(row.fd, port.write_fd());
        EXPECT_EQ(fresh.set_address(row.fd, row.address), row.accepted ? 0 : -1);
        StderrCapture err;
        const std::int32_t stop = fresh.set_move(0);
        const std::string messages = err.text();
        swap.reset();
        const Bytes sent = port.drain();
        if (!row.accepted) {
            EXPECT_EQ(stop, -1);
            EXPECT_EQ(sent, Bytes{});
            EXPECT_EQ(messages, "");
        } else if (open) {
            EXPECT_EQ(stop, 1);
            EXPECT_EQ(sent, (Bytes{static_cast<std::uint8_t>(row.address), 0x00, 0xFF}));
            EXPECT_EQ(messages, "");
        } else {
            EXPECT_EQ(stop, -1);
            EXPECT_EQ(messages, perror_line("write", EBADF));
        }
    }
}

TEST_F(BindingTest, RefusedBindingKeepsThePreviousOne) {
    Pipe other;
    bind(2);
    for (const auto& [fd, address] : {std::pair{other.write_fd(), 0},
                                      {other.write_fd(), -1},
                                      {other.write_fd(), INT_MIN},
                                      {other.write_fd(), 101},
                                      {-1, 5}}) {
        EXPECT_EQ(m.set_address(fd, address), -1);
    }
    EXPECT_EQ(m.set_move(PTZ_MOVE_UP), 1);
    EXPECT_EQ(m.preset_move(1), 1);
    EXPECT_EQ(line.drain(), concat({{0x02, 0x02, 0x80}, {0x42, 0x01, 0x00}}));
    EXPECT_EQ(other.drain(), Bytes{});
}

TEST_F(BindingTest, RebindingMovesTheLineAndKeepsSpeedAndMenu) {
    Pipe second;
    bind(1);
    m.set_speed(45);
    m.menu(1);
    line.drain();
    ASSERT_EQ(m.set_address(second.write_fd(), 2), 0);
    expect_speed_and_menu(m, second, 0x92, true, 2);
    EXPECT_EQ(line.drain(), Bytes{}) << "nothing is sent on rebinding";
    EXPECT_NE(fcntl(line.write_fd(), F_GETFD), -1) << "the old descriptor stays open";
}

// A daemon that closed stdin gets its serial port as descriptor 0; stdout
// may be the port too. Both are written like any other descriptor.
TEST(Binding, DescriptorsZeroAndOneAreWrittenLikeAnyOther) {
    for (const int fd : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "descriptor " << fd);
        Module m;
        Pipe port;
        std::int32_t results[7];
        {
            const DescriptorSwap port_is_the_descriptor(fd, port.write_fd());
            ASSERT_EQ(m.set_address(fd, 1), 0);
            results[0] = m.set_move(PTZ_MOVE_UP);
            results[1] = m.set_move(PTZ_MOVE_AUTOSCAN);
            results[2] = m.set_control(PTZ_ZOOM_IN);
            results[3] = m.set_control(0x1);
            results[4] = m.set_control(0);
            results[5] = m.menu(1);
            results[6] = m.preset_input(3);
        }
        EXPECT_EQ(std::vector<std::int32_t>(results, results + 7),
                  (std::vector<std::int32_t>{1, 0, 1, 0, 1, 1, 3}));
        EXPECT_EQ(port.drain(), concat({{0x01, 0x02, 0x80},
                                        {0x01, 0x00, 0x0A},
                                        {0x01, 0x10, 0xFF},
                                        {0x01, 0x00, 0xFF},
                                        {0x01, 0x00, 0x06},
                                        {0x41, 0x03, 0x00},
                                        {0x81, 0x03, 0x64}}));
    }
}

// Called unbound and bound, after a speed and the menu were set: each
// refuses, and binding, speed code and menu mode survive them all.
TEST_F(BindingTest, UnsupportedExportsRefuseInEveryStateAndChangeNothing) {
    StderrCapture err;
    m.set_speed(45);
    m.menu(1);
    for (const bool bound : {false, true}) {
        if (bound) bind();
        for (const auto& [name, fn] : m.unsupported) {
            for (const std::int32_t arg : {0, 1, -1, INT_MIN, INT_MAX}) {
                EXPECT_EQ(fn(arg), -1) << name << "(" << arg << ")";
            }
        }
    }
    EXPECT_EQ(line.drain(), Bytes{});
    expect_speed_and_menu(m, line, 0x92, true);
    EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace dorva::test
