// Presets, menu mode and auto scan.
#include <cerrno>
#include <climits>
#include <functional>

#include "fixture.hpp"

namespace dorva::test {
namespace {

using PresetsTest = ModuleTest;

// Recall uses address + 0x40, the second frame of a store address + 0x80.
TEST_F(PresetsTest, AddressFormsAcrossTheRange) {
    struct Row {
        std::int32_t address;
        std::uint8_t plain, preset, store;
    };
    const Row rows[] = {{1, 0x01, 0x41, 0x81},
                        {63, 0x3F, 0x7F, 0xBF},
                        {64, 0x40, 0x80, 0xC0},
                        {65, 0x41, 0x81, 0xC1},
                        {100, 0x64, 0xA4, 0xE4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "camera " << row.address);
        bind(row.address);
        EXPECT_EQ(m.preset_input(5), 5);
        EXPECT_EQ(m.preset_move(5), 1);
        EXPECT_EQ(m.menu(1), 1);
        EXPECT_EQ(m.autoscan(), 0);
        EXPECT_EQ(line.drain(), concat({{row.preset, 0x05, 0x00},
                                        {row.store, 0x03, 0x64},
                                        {row.preset, 0x05, 0x00},
                                        {row.plain, 0x00, 0x06},
                                        {row.plain, 0x00, 0x0A}}));
    }
}

// Recall of preset 0 on camera 65 is, on the line, the tail of a high
// preset store on camera 1: the protocol's forms overlap.
TEST_F(PresetsTest, FormsOverlapBetweenCamerasSixtyFourApart) {
    bind(65);
    m.preset_move(0);
    const Bytes recall = line.drain();
    bind(1);
    m.preset_input(17);
    const Bytes store = line.drain();
    EXPECT_EQ(recall, (Bytes{0x81, 0x00, 0x00}));
    EXPECT_EQ(Bytes(store.begin() + 3, store.end()), recall);
}

// The store threshold is taken on the whole 32-bit number, unsigned; only
// the low byte travels.
TEST_F(PresetsTest, StoreThresholdOnTheWholeNumber) {
    struct Row {
        std::int32_t preset;
        std::uint8_t sent;
        bool low;
    };
    const Row rows[] = {{0, 0x00, true},     {1, 0x01, true},     {16, 0x10, true},
                        {17, 0x11, false},   {255, 0xFF, false},  {256, 0x00, false},
                        {272, 0x10, false},  {300, 0x2C, false},  {-1, 0xFF, false},
                        {INT_MIN, 0x00, false}, {INT_MAX, 0xFF, false}};
    bind(100);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "preset " << row.preset);
        EXPECT_EQ(m.preset_input(row.preset), row.preset);
        EXPECT_EQ(line.drain(), concat({{0xA4, row.sent, 0x00},
                                        row.low ? Bytes{0xE4, 0x03, 0x64} : Bytes{0xE4, 0, 0}}));
        EXPECT_EQ(m.preset_move(row.preset), 1);
        EXPECT_EQ(line.drain(), (Bytes{0xA4, row.sent, 0x00}));
    }
}

// Any non-zero word switches the menu on, 256 (low byte zero) included.
TEST_F(PresetsTest, MenuFollowsEveryCallAndDrivesTheMovementKeys) {
    struct Row {
        std::int32_t on;
        std::uint8_t data;  // 0x06 on, 0x03 off
    };
    const Row rows[] = {{1, 0x06}, {1, 0x06}, {0, 0x03}, {256, 0x06},
                        {0, 0x03}, {-1, 0x06}, {INT_MIN, 0x06}, {0, 0x03}};
    bind();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "menu " << row.on);
        EXPECT_EQ(m.menu(row.on), 1);
        EXPECT_EQ(m.set_move(PTZ_MOVE_DOWN | PTZ_MOVE_LEFT), 1);
        const Bytes key = row.data == 0x06 ? Bytes{3, 0x00, 0x06} : Bytes{3, 0x05, 0x80};
        EXPECT_EQ(line.drain(), concat({{3, 0x00, row.data}, key}));
    }
}

TEST_F(PresetsTest, AutoscanLeavesMenuModeAndSpeedAlone) {
    bind();
    m.menu(1);
    m.set_speed(100);
    line.drain();
    EXPECT_EQ(m.autoscan(), 0);
    EXPECT_EQ(line.drain(), (Bytes{3, 0x00, 0x0A}));
    expect_speed_and_menu(m, line, 0xBF, true);
}

}  // namespace
}  // namespace dorva::test
