// The virtual camera's body follows the frames it receives as a dome
// would, and the mark it draws in each picture reads back as where it is.
// The frames are written as a line carries them; the decoder says what
// each means.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "virtual_camera.hpp"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    return out;
}

// At t, the burst arrives (empty: none); then the camera must be there.
struct Step {
    double t;
    const char* burst;
    double pan, tilt, zoom, focus;
    bool moving, scanning, menu;
    int menu_row;
};

// Speed level 7 pans 90 degrees a second, level 2 10; the zoom doubles
// 1.5 times a second, the focus moves 0.5 a second; a recall goes at 120
// degrees a second; auto scan pans right at 20.
const Step steps[] = {
    {0.0, "01 08 BF", 0, 0, 1, 0, true, false, false, 0},        // right, level 7
    {1.0, "", 90, 0, 1, 0, true, false, false, 0},
    {1.0, "01 00 FF", 90, 0, 1, 0, false, false, false, 0},      // stop
    {2.0, "02 04 BF", 90, 0, 1, 0, false, false, false, 0},      // another camera's left: not ours
    {2.0, "01 02 92", 90, 0, 1, 0, true, false, false, 0},       // up, level 2
    {2.5, "", 90, 5, 1, 0, true, false, false, 0},
    {4.0, "01 00 FF", 90, 10, 1, 0, false, false, false, 0},     // held at the top
    {4.0, "41 03 00 81 03 64", 90, 10, 1, 0, false, false, false, 0},  // store preset 3
    {4.0, "01 04 BF", 90, 10, 1, 0, true, false, false, 0},      // left, level 7
    {5.0, "01 00 FF", 0, 10, 1, 0, false, false, false, 0},
    {5.0, "41 03 00", 0, 10, 1, 0, true, false, false, 0},       // recall 3
    {5.5, "", 60, 10, 1, 0, true, false, false, 0},
    {6.0, "", 90, 10, 1, 0, false, false, false, 0},             // there
    {6.0, "41 09 00", 90, 10, 1, 0, false, false, false, 0},     // a preset never stored: nothing
    {6.0, "01 10 FF", 90, 10, 1, 0, true, false, false, 0},      // zoom in
    {7.0, "01 00 FF", 90, 10, 2.828, 0, false, false, false, 0},
    {7.0, "01 40 FF", 90, 10, 2.828, 0, true, false, false, 0},  // focus far
    {8.0, "01 00 FF", 90, 10, 2.828, 0.5, false, false, false, 0},
    {8.0, "01 00 0A", 90, 10, 2.828, 0.5, true, true, false, 0}, // auto scan
    {9.0, "01 00 FF", 110, 10, 2.828, 0.5, false, false, false, 0},
    {9.0, "01 00 06", 110, 10, 2.828, 0.5, false, false, true, 0},  // menu on
    {9.5, "01 01 92", 110, 10, 2.828, 0.5, false, false, true, 1},  // down walks the menu
    {10.0, "01 00 03", 110, 10, 2.828, 0.5, false, false, false, 1},  // menu off
    {10.0, "41 03 00", 110, 10, 2.828, 0.5, true, false, false, 1},   // recall 3 again
    {11.0, "", 90, 10, 1, 0, false, false, false, 1},
};

TEST(VirtualCamera, FollowsPanTiltZoomFocusPresetsScanAndMenuFrames) {
    host::VirtualCamera camera(1);
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.t) + " s, after \"" + step.burst + "\"");
        if (*step.burst != '\0') camera.receive(bytes_of(step.burst), step.t);
        const host::Pose& pose = camera.at(step.t);
        EXPECT_NEAR(pose.pan, step.pan, 0.01);
        EXPECT_NEAR(pose.tilt, step.tilt, 0.01);
        EXPECT_NEAR(pose.zoom, step.zoom, 0.01);
        EXPECT_NEAR(pose.focus, step.focus, 0.01);
        EXPECT_EQ(pose.moving, step.moving);
        EXPECT_EQ(pose.scanning, step.scanning);
        EXPECT_EQ(pose.menu, step.menu);
        EXPECT_EQ(pose.menu_row, step.menu_row);
    }
}

TEST(VirtualCamera, EachFramesOrderIsTheDecodersReading) {
    // The one reading of what a frame asks, as the printed meaning says it.
    const struct {
        const char* hex;
        host::Order::Kind kind;
        const char* text;
    } frames[] = {
        {"01 0A 9B", host::Order::Kind::move, "camera 1: up-right, speed level 3"},
        {"01 20 FF", host::Order::Kind::zoom_out, "camera 1: zoom out"},
        {"01 00 01", host::Order::Kind::iris_open, "camera 1: iris open"},
        {"41 07 00", host::Order::Kind::recall, "camera 1: go to preset 7"},
        {"01 33 00", host::Order::Kind::none, "camera 1: unknown command 33"},
    };
    for (const auto& f : frames) {
        const auto decoded = host::decode_burst(bytes_of(f.hex), 1);
        ASSERT_EQ(decoded.size(), 1U);
        EXPECT_EQ(decoded[0].meaning.text, f.text);
        EXPECT_EQ(decoded[0].meaning.order.kind, f.kind) << f.hex;
    }
    const auto store = host::decode_burst(bytes_of("41 03 00 81 03 64"), 1);
    EXPECT_EQ(store[0].meaning.order.kind, host::Order::Kind::store);
    EXPECT_EQ(store[0].meaning.order.preset, 3);
    EXPECT_EQ(store[1].meaning.order.kind, host::Order::Kind::none);
    const auto move = host::decode_burst(bytes_of("01 0A 9B"), 1)[0].meaning.order;
    EXPECT_EQ(move.pan, 1);
    EXPECT_EQ(move.tilt, 1);
    EXPECT_EQ(move.level, 3);
}

TEST(VirtualCamera, TheMarkReadsBackAsThePoseAndTime) {
    const host::Pose poses[] = {
        {},
        {359.99, -90, 20, -1, 0, true, 2, false, true},
        {123.45, 6.78, 3.5, 0.6, 0.4, false, 0, true, true},  // blurred and brighter: the mark is not
    };
    for (const int width : {320, 1280}) {
        host::Picture picture(width, width * 9 / 16);
        for (const host::Pose& pose : poses) {
            host::draw(pose, 0xDEADBEEF, 42, picture);
            const auto mark = host::read_mark(picture.y.data(), picture.width, picture.height, picture.width);
            ASSERT_TRUE(mark.has_value()) << width << " px, pan " << pose.pan;
            EXPECT_NEAR(mark->pan, std::fmod(std::round(pose.pan * 100), 36000) / 100, 0.005);
            EXPECT_NEAR(mark->tilt, pose.tilt, 0.005);
            EXPECT_NEAR(mark->zoom, pose.zoom, 0.005);
            EXPECT_NEAR(mark->focus, pose.focus, 0.005);
            EXPECT_EQ(mark->menu, pose.menu);
            EXPECT_EQ(mark->scanning, pose.scanning);
            EXPECT_EQ(mark->moving, pose.moving);
            EXPECT_EQ(mark->time_ms, 0xDEADBEEFU);
            EXPECT_EQ(mark->sequence, 42);
        }
        // A picture without a mark has none.
        std::fill(picture.y.begin(), picture.y.end(), std::uint8_t{235});
        EXPECT_FALSE(host::read_mark(picture.y.data(), picture.width, picture.height, picture.width).has_value());
    }
}

}  // namespace
