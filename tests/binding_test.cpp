// Binding, the binding guard, the unsupported exports and the state that a
// load starts from.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "fixture.hpp"

namespace dorva::test {
namespace {

using BindingTest = ModuleTest;

TEST_F(BindingTest, FreshLoadIsUnboundAndWritesNothing) {
    StderrCapture err;
    EXPECT_EQ(m.set_move(0x4), -1);
    EXPECT_EQ(m.set_control(0x10), -1);
    EXPECT_EQ(m.preset_input(3), 3);
    EXPECT_EQ(m.preset_move(3), 1);
    EXPECT_EQ(m.menu(1), 1);
    EXPECT_EQ(m.autoscan(), 0);
    EXPECT_EQ(m.set_speed(45), 0);
    EXPECT_EQ(err.text(), "");

    // What was set unbound holds once bound: menu on, speed code 0x92.
    bind();
    EXPECT_EQ(line.drain(), Bytes{});
    EXPECT_EQ(m.set_move(0x9), 1);
    EXPECT_EQ(m.set_move(0x4), 1);
    EXPECT_EQ(line.drain(), concat({{0x03, 0x00, 0x06}, {0x03, 0x02, 0x92}}));
}

TEST(ModuleLoad, EachLoadStartsFromTheInitialState) {
    Pipe line;
    std::optional<Module> m(std::in_place);
    ASSERT_EQ(m->set_address(line.write_fd(), 3), 0);
    m->set_speed(100);
    m->menu(1);
    m.reset();  // dlclose: the instance is gone
    m.emplace();
    EXPECT_EQ(m->set_move(0x9), -1) << "unbound again";
    ASSERT_EQ(m->set_address(line.write_fd(), 3), 0);
    EXPECT_EQ(m->set_move(0x9), 1);
    EXPECT_EQ(line.drain(), concat({{0x03, 0x00, 0x06}, {0x03, 0x05, 0x80}}));
}

TEST_F(BindingTest, AcceptsDescriptorsFromZeroAndAddressesOneToHundred) {
    struct Row {
        std::int32_t fd, address, result;
    };
    const Row rows[] = {
        {5, 1, 0},    {5, 100, 0},      {5, 101, -1},      {5, 0, -1},      {-1, 1, -1},
        {0, 1, 0},    {5, -1, -1},      {5, INT_MAX, -1},  {5, INT_MIN, -1}, {INT_MIN, 50, -1},
        {INT_MAX, 50, 0},
    };
    for (const Row& row : rows) {
        Module fresh;
        SCOPED_TRACE(testing::Message() << "fd " << row.fd << " address " << row.address);
        EXPECT_EQ(fresh.set_address(row.fd, row.address), row.result);
        // Bound or not shows in the guard, without a byte on any descriptor
        // since set_speed sends nothing.
        EXPECT_EQ(fresh.set_speed(50), 0);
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
    EXPECT_EQ(m.set_move(0x4), 1);
    EXPECT_EQ(m.preset_move(1), 1);
    EXPECT_EQ(line.drain(), concat({{0x02, 0x02, 0x80}, {0x42, 0x01, 0x00}}));
    EXPECT_EQ(other.drain(), Bytes{});
}

TEST_F(BindingTest, RefusedFirstBindingLeavesTheModuleUnbound) {
    StderrCapture err;
    EXPECT_EQ(m.set_address(line.write_fd(), -1), -1);
    EXPECT_EQ(m.set_move(0x10), -1);
    EXPECT_EQ(m.set_control(0x10), -1);
    EXPECT_EQ(m.autoscan(), 0);
    EXPECT_EQ(m.preset_input(3), 3);
    EXPECT_EQ(line.drain(), Bytes{});
    EXPECT_EQ(err.text(), "");
}

TEST_F(BindingTest, RebindingMovesTheLineAndKeepsSpeedAndMenu) {
    Pipe second;
    bind(1);
    m.set_speed(45);
    m.menu(1);
    line.drain();
    ASSERT_EQ(m.set_address(second.write_fd(), 2), 0);
    EXPECT_EQ(m.set_move(0x9), 1);
    EXPECT_EQ(m.set_move(0x4), 1);
    EXPECT_EQ(second.drain(), concat({{0x02, 0x00, 0x06}, {0x02, 0x02, 0x92}}));
    EXPECT_EQ(line.drain(), Bytes{}) << "nothing is sent on rebinding";
    EXPECT_NE(fcntl(line.write_fd(), F_GETFD), -1) << "the old descriptor stays open";
}

// A daemon that closed stdin gets its serial port as descriptor 0.
TEST_F(BindingTest, DescriptorZeroIsWrittenLikeAnyOther) {
    DescriptorSwap stdin_is_the_port(0, line.write_fd());
    ASSERT_EQ(m.set_address(0, 1), 0);
    EXPECT_EQ(m.set_move(0x4), 1);
    EXPECT_EQ(m.set_move(0x400), 0);
    EXPECT_EQ(m.set_control(0x10), 1);
    EXPECT_EQ(m.set_control(0x1), 0);
    EXPECT_EQ(m.set_control(0), 1);
    EXPECT_EQ(m.menu(1), 1);
    EXPECT_EQ(m.preset_input(3), 3);
    EXPECT_EQ(line.drain(), concat({{0x01, 0x02, 0x80},
                                    {0x01, 0x00, 0x0A},
                                    {0x01, 0x10, 0xFF},
                                    {0x01, 0x00, 0xFF},
                                    {0x01, 0x00, 0x06},
                                    {0x41, 0x03, 0x00},
                                    {0x81, 0x03, 0x64}}));
}

TEST_F(BindingTest, DescriptorOneIsWritten) {
    DescriptorSwap stdout_is_the_port(1, line.write_fd());
    ASSERT_EQ(m.set_address(1, 7), 0);
    EXPECT_EQ(m.set_move(0), 1);
    EXPECT_EQ(line.drain(), (Bytes{0x07, 0x00, 0xFF}));
}

TEST_F(BindingTest, UnsupportedExportsRefuseInEveryStateAndChangeNothing) {
    StderrCapture err;
    for (const bool bound : {false, true}) {
        if (bound) bind();
        for (const auto& [name, fn] : m.unsupported) {
            for (const std::int32_t arg : {0, 1, -1, INT_MIN, INT_MAX}) {
                EXPECT_EQ(fn(arg), -1) << name << "(" << arg << ")";
            }
        }
    }
    EXPECT_EQ(line.drain(), Bytes{});
    EXPECT_EQ(m.set_move(0x9), 1);
    EXPECT_EQ(line.drain(), (Bytes{0x03, 0x05, 0x80})) << "speed and menu mode unchanged";
    EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace dorva::test
