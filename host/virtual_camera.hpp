// The virtual camera's body: where it points and what its lens does, moved
// by the frames it receives as a DORVA dome moves (the decoder says what
// each frame means), and the picture it would see from there, with a mark
// in each picture that a test or a benchmark reads back: the position and
// the time it was drawn.
//
// Thread safety: none; one owner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "decoder.hpp"

namespace host {

struct Pose {
    double pan = 0;    // degrees, [0, 360)
    double tilt = 0;   // degrees, tilt_lowest..tilt_highest
    double zoom = 1;   // 1..zoom_longest
    double focus = 0;  // -1..1, 0 sharp
    double iris = 0;   // -1..1, 0 as the scene wants
    bool menu = false;
    int menu_row = 0;  // 0..menu_rows-1
    bool scanning = false;
    bool moving = false;  // pan, tilt, zoom, focus or iris on the way
};

// Degrees per second of each speed level, slowest first.
inline constexpr double pan_speed_of_level[8] = {2, 5, 10, 20, 30, 45, 60, 90};
inline constexpr double tilt_lowest = -90;
inline constexpr double tilt_highest = 10;
inline constexpr double zoom_longest = 20;
inline constexpr double zoom_doublings_per_second = 1.5;  // the zoom's speed, in factors of two
inline constexpr double focus_per_second = 0.5;
inline constexpr double iris_per_second = 0.5;
inline constexpr double scan_speed = 20;     // degrees per second, to the right
inline constexpr double recall_speed = 120;  // degrees per second, of a preset recalled
inline constexpr int menu_rows = 6;

class VirtualCamera {
public:
    explicit VirtualCamera(int address) : address_(address) {}

    // Bytes that arrived together at t (seconds on a steady clock): the
    // frames for this camera's address are obeyed, the rest ignored.
    void receive(const std::vector<std::uint8_t>& burst, double t);
    void obey(const Order& order, double t);
    // Where it is at t (not before the last call).
    const Pose& at(double t);

private:
    void advance(double dt);
    int address_;
    double now_ = 0;
    Pose pose_;
    int pan_dir_ = 0;
    int tilt_dir_ = 0;
    int level_ = 0;
    int zoom_dir_ = 0;
    int focus_dir_ = 0;
    int iris_dir_ = 0;
    std::optional<Pose> target_;  // a preset on the way
    std::map<int, Pose> presets_;
};

// The mark: 16 bytes drawn as 128 black or white blocks across the top of
// the picture (two rows of 64, most significant bit first). Bytes 0 and 1
// are mark_magic; then pan in hundredths of a degree (2 bytes), tilt in
// hundredths plus 9000 (2), zoom in hundredths (2), focus in hundredths
// plus 128 (1), flags (1: menu, 2: scanning, 4: moving), the time it was
// drawn in milliseconds of the Unix epoch modulo 2^32 (4), a sequence
// number modulo 256 (1), and the xor of the 15 bytes before.
inline constexpr std::uint8_t mark_magic[2] = {0xD0, 0x5A};
inline constexpr int mark_columns = 64;
struct Mark {
    double pan = 0;
    double tilt = 0;
    double zoom = 1;
    double focus = 0;
    bool menu = false;
    bool scanning = false;
    bool moving = false;
    std::uint32_t time_ms = 0;
    std::uint8_t sequence = 0;
};
// The height of the mark's two rows in a picture this wide.
int mark_height(int width);

// A picture in YUV 4:2:0 (planar, full planes, even width and height).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, u, v;
    Picture(int w, int h)
        : width(w), height(h), y(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)),
          u(static_cast<std::size_t>(w / 2) * static_cast<std::size_t>(h / 2)), v(u.size()) {}
};
// What the camera sees from pose: a panorama of sky, a skyline and ground
// in colours that change with the direction, blurred as far as the focus
// is off, brighter or darker with the iris, the menu over it when shown, a
// line of text with the position, and the mark.
void draw(const Pose& pose, std::uint32_t time_ms, std::uint8_t sequence, Picture& picture);
// The mark read back from a picture's luma; nothing when it is not there
// whole (wrong magic or check byte).
std::optional<Mark> read_mark(const std::uint8_t* luma, int width, int height, int stride);

}  // namespace host
