// Speed bands and the frame of every movement mask.
#include <cerrno>
#include <climits>

#include "fixture.hpp"

namespace dorva::test {
namespace {

using MovementTest = ModuleTest;

// The speed code shows as the data byte of the next movement frame.
TEST_F(MovementTest, SpeedBandsAtEveryBound) {
    // Each row sets a speed, then moves up, because the code can be seen only in a movement frame.
    // The rows share one module, so a refused speed shows the code left by the row before it.
    struct Row {
        std::int32_t speed;
        std::int32_t result;
        std::uint8_t code;
    };
    // Both ends of each band are listed: 10 still gives 0x80 and 11 already gives 0x89. The eight
    // codes lie 9 apart, so level 2 is 0x80 + 2 * 9 = 0x92.
    const Row rows[] = {
        {0, 0, 0x80},   {10, 0, 0x80},  {11, 0, 0x89},  {30, 0, 0x89},  {31, 0, 0x92},
        {50, 0, 0x92},  {51, 0, 0x9B},  {60, 0, 0x9B},  {61, 0, 0xA4},  {70, 0, 0xA4},
        {71, 0, 0xAD},  {80, 0, 0xAD},  {81, 0, 0xB6},  {90, 0, 0xB6},  {91, 0, 0xBF},
        {100, 0, 0xBF}, {45, 0, 0x92},  {101, -1, 0x92}, {500, -1, 0x92}, {-1, -1, 0x92},
        {INT_MIN, -1, 0x92}, {INT_MAX, -1, 0x92},
    };
    bind();
    for (const Row& row : rows) {  // each refused row follows 45 and keeps 0x92
        SCOPED_TRACE(testing::Message() << "speed " << row.speed);
        EXPECT_EQ(m.set_speed(row.speed), row.result);
        EXPECT_EQ(m.set_move(PTZ_MOVE_UP), 1);
        EXPECT_EQ(line.drain(), (Bytes{0x03, 0x02, row.code}));
    }
}

// The sixteen combinations of the movement bits, in normal and menu mode.
TEST_F(MovementTest, SixteenCombinationsInBothModes) {
    // The two frames differ only for down with left or right and without up, the masks 0x9, 0xA
    // and 0xB. There menu mode sends its on or off key instead of a diagonal.
    struct Row {
        std::int32_t mask;
        Bytes normal, menu;
    };
    const std::uint8_t s = 0x92;
    // Opposite bits do not cancel: left wins over right and up over down. Mask 0xB (down, left,
    // right) therefore acts as 0x9: 0x05 in normal mode, the key 0x06 in menu mode.
    const Row rows[] = {
        {0x0, {3, 0x00, 0xFF}, {3, 0x00, 0xFF}}, {0x1, {3, 0x04, s}, {3, 0x04, s}},
        {0x2, {3, 0x08, s}, {3, 0x08, s}},       {0x3, {3, 0x04, s}, {3, 0x04, s}},
        {0x4, {3, 0x02, s}, {3, 0x02, s}},       {0x5, {3, 0x06, s}, {3, 0x06, s}},
        {0x6, {3, 0x0A, s}, {3, 0x0A, s}},       {0x7, {3, 0x06, s}, {3, 0x06, s}},
        {0x8, {3, 0x01, s}, {3, 0x01, s}},       {0x9, {3, 0x05, s}, {3, 0x00, 0x06}},
        {0xA, {3, 0x09, s}, {3, 0x00, 0x03}},    {0xB, {3, 0x05, s}, {3, 0x00, 0x06}},
        {0xC, {3, 0x02, s}, {3, 0x02, s}},       {0xD, {3, 0x06, s}, {3, 0x06, s}},
        {0xE, {3, 0x0A, s}, {3, 0x0A, s}},       {0xF, {3, 0x06, s}, {3, 0x06, s}},
    };
    bind();
    m.set_speed(45);
    for (const bool menu : {false, true}) {
        m.menu(menu ? 1 : 0);
        // Takes away the frame that the menu call itself sent, which would otherwise be read as
        // part of the first row's frame.
        line.drain();
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << "mask " << row.mask << (menu ? " menu" : ""));
            EXPECT_EQ(m.set_move(row.mask), 1);
            EXPECT_EQ(line.drain(), menu ? row.menu : row.normal);
        }
    }
    // The menu-off key leaves menu mode on; only ptz_menu switches it.
    EXPECT_EQ(m.set_move(PTZ_MOVE_DOWN | PTZ_MOVE_LEFT), 1);
    EXPECT_EQ(line.drain(), (Bytes{3, 0x00, 0x06}));
}

// 0x400 and 0x800 count only as the whole mask; other bits add nothing.
TEST_F(MovementTest, SpecialMasks) {
    struct Row {
        std::int32_t mask;
        Bytes frame;
        std::int32_t result;
    };
    // A non-zero mask without left, up or down falls through to right (0x08), as 0x10, 0xC00 and
    // INT_MIN show. -1 has all bits set, so left and up win and give 0x06. Only the lone 0x400
    // answers 0.
    const Row rows[] = {
        {0x800, {3, 0x00, 0xFF}, 1},  {0x400, {3, 0x00, 0x0A}, 0}, {0xC00, {3, 0x08, 0x92}, 1},
        {0x401, {3, 0x04, 0x92}, 1},  {0x801, {3, 0x04, 0x92}, 1}, {0x804, {3, 0x02, 0x92}, 1},
        {0x809, {3, 0x05, 0x92}, 1},  {0x10, {3, 0x08, 0x92}, 1},  {0x200, {3, 0x08, 0x92}, 1},
        {0x1000, {3, 0x08, 0x92}, 1}, {-1, {3, 0x06, 0x92}, 1},    {INT_MIN, {3, 0x08, 0x92}, 1},
    };
    bind();
    m.set_speed(45);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "mask " << row.mask);
        EXPECT_EQ(m.set_move(row.mask), row.result);
        EXPECT_EQ(line.drain(), row.frame);
    }
}

// The stream is compared once at the end, so a frame left out or sent twice shifts the rest. No
// speed is set, hence the code 0x80.
TEST_F(MovementTest, RepeatedMasksSendTheirFrameEachTime) {
    bind();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(m.set_move(0), 1);
        EXPECT_EQ(m.set_move(PTZ_MOVE_LEFT), 1);
    }
    EXPECT_EQ(line.drain(),
              concat({{3, 0, 0xFF}, {3, 0x04, 0x80}, {3, 0, 0xFF}, {3, 0x04, 0x80}}));
}

// Ten calls give eight frames, since set_speed sends nothing itself. The refused 500 leaves 0x92
// in force, and after menu(1) down-left repeats the very bytes of the menu-on frame.
TEST_F(MovementTest, SequenceFromLoad) {
    bind();
    EXPECT_EQ(m.set_move(PTZ_MOVE_UP), 1);
    EXPECT_EQ(m.set_speed(45), 0);
    EXPECT_EQ(m.set_move(PTZ_MOVE_UP), 1);
    EXPECT_EQ(m.set_speed(500), -1);
    EXPECT_EQ(m.set_move(PTZ_MOVE_DOWN | PTZ_MOVE_LEFT), 1);
    EXPECT_EQ(m.menu(1), 1);
    EXPECT_EQ(m.set_move(PTZ_MOVE_DOWN | PTZ_MOVE_LEFT), 1);
    EXPECT_EQ(m.set_move(PTZ_MOVE_DOWN | PTZ_MOVE_RIGHT), 1);
    EXPECT_EQ(m.set_move(0), 1);
    EXPECT_EQ(m.set_move(0xB), 1);
    EXPECT_EQ(line.drain(), concat({{3, 0x02, 0x80},
                                    {3, 0x02, 0x92},
                                    {3, 0x05, 0x92},
                                    {3, 0x00, 0x06},
                                    {3, 0x00, 0x06},
                                    {3, 0x00, 0x03},
                                    {3, 0x00, 0xFF},
                                    {3, 0x00, 0x06}}));
}

}  // namespace
}  // namespace dorva::test
