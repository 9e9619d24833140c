// Lens controls: up to three frames per call, in the order of the pairs.
#include <cerrno>
#include <climits>

#include "fixture.hpp"

namespace dorva::test {
namespace {

using ControlsTest = ModuleTest;

const Bytes zoom_in{3, 0x10, 0xFF}, zoom_out{3, 0x20, 0xFF};
const Bytes focus_near{3, 0x80, 0xFF}, focus_far{3, 0x40, 0xFF};
const Bytes iris_open{3, 0x00, 0x01}, iris_close{3, 0x00, 0x00};

// All 27 combinations of the three pairs: none, first or second bit each.
TEST_F(ControlsTest, EveryCombinationOfThePairs) {
    struct Choice {
        std::int32_t bit;
        const Bytes* frame;
    };
    const Choice zoom[] = {{0, nullptr}, {0x10, &zoom_in}, {0x20, &zoom_out}};
    const Choice focus[] = {{0, nullptr}, {0x40, &focus_near}, {0x80, &focus_far}};
    const Choice iris[] = {{0, nullptr}, {0x200, &iris_open}, {0x100, &iris_close}};
    bind();
    for (const Choice& z : zoom) {
        for (const Choice& f : focus) {
            for (const Choice& i : iris) {
                const std::int32_t mask = z.bit | f.bit | i.bit;
                SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << mask);
                Bytes expected;
                for (const Bytes* frame : {z.frame, f.frame, i.frame}) {
                    if (frame != nullptr) expected = concat({expected, *frame});
                }
                if (mask == 0) expected = {3, 0x00, 0xFF};
                EXPECT_EQ(m.set_control(mask), 1);
                EXPECT_EQ(line.drain(), expected);
            }
        }
    }
}

// Both bits of a pair: zoom in, focus near and iris open win. Bits outside
// the pairs neither add nor change a frame.
TEST_F(ControlsTest, PrecedenceAndIgnoredBits) {
    struct Row {
        std::int32_t mask;
        Bytes frames;
        std::int32_t result;
    };
    const Row rows[] = {
        {0x30, zoom_in, 1},
        {0xC0, focus_near, 1},
        {0x300, iris_open, 1},
        {0x3F0, concat({zoom_in, focus_near, iris_open}), 1},
        {0x1A0, concat({zoom_out, focus_far, iris_close}), 1},
        {-1, concat({zoom_in, focus_near, iris_open}), 1},
        {0x8F0, concat({zoom_in, focus_near}), 1},
        {0x1010, zoom_in, 1},
        {0xF, {}, 0},
        {0x400, {}, 0},
        {0x800, {}, 0},
        {0xC00, {}, 0},
        {INT_MIN, {}, 0},
    };
    bind();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "mask " << row.mask);
        EXPECT_EQ(m.set_control(row.mask), row.result);
        EXPECT_EQ(line.drain(), row.frames);
    }
}

TEST_F(ControlsTest, SpeedAndMenuModeChangeNothingAndCallsRepeat) {
    bind();
    m.set_speed(100);
    m.menu(1);
    line.drain();
    EXPECT_EQ(m.set_control(PTZ_ZOOM_IN), 1);
    EXPECT_EQ(m.set_control(PTZ_ZOOM_IN), 1);
    EXPECT_EQ(m.set_control(0), 1);
    EXPECT_EQ(m.set_control(0), 1);
    EXPECT_EQ(line.drain(), concat({zoom_in, zoom_in, {3, 0, 0xFF}, {3, 0, 0xFF}}));
}

TEST_F(ControlsTest, AddressHundred) {
    bind(100);
    EXPECT_EQ(m.set_control(0x3F0), 1);
    EXPECT_EQ(line.drain(), concat({{0x64, 0x10, 0xFF}, {0x64, 0x80, 0xFF}, {0x64, 0x00, 0x01}}));
}

}  // namespace
}  // namespace dorva::test
