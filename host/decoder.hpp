// What a DORVA camera makes of the bytes on its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// What a frame asks a camera to do, for a host that plays the camera (the
// virtual camera) rather than printing it. kind none: nothing a camera
// does (the second frame of a store, a frame of no camera, an unknown
// command). A frame that reads two ways is the order of its first reading.
struct Order {
    enum class Kind : std::uint8_t {
        none, move, stop, zoom_in, zoom_out, focus_near, focus_far, iris_open, iris_close,
        autoscan, menu_on, menu_off, recall, store,
    };
    Kind kind = Kind::none;
    int pan = 0;    // move: -1 left, 1 right, 0 neither
    int tilt = 0;   // move: 1 up, -1 down, 0 neither
    int level = 0;  // move: speed level 0..7
    int preset = 0; // recall, store
};

// One frame read alone: the camera it is for (0 when it is no camera's)
// and what it asks, e.g. {1, "camera 1: up, speed level 2"}. Frames carry
// no form of their own: a preset frame of camera 3 has the address byte
// of camera 67, so a frame that means something for two cameras is named
// for both, "camera 67: iris close, or camera 3: go to preset 0", and
// camera is the first of them.
struct FrameMeaning {
    int camera;
    std::string text;
    // The preset the frame recalls, when that is its one reading (a
    // preset frame alone, not the first of a store).
    std::optional<int> recalled = std::nullopt;
    Order order = {};
};
FrameMeaning describe_frame(const std::uint8_t* frame);

// A frame of a burst, taken apart: its bytes in hex ("01 02 92", or the
// bytes left over of a cut frame) and its meaning as above.
struct DecodedFrame {
    std::string hex;
    FrameMeaning meaning;
};
// As describe_burst, frame by frame.
std::vector<DecodedFrame> decode_burst(const std::vector<std::uint8_t>& bytes, int camera);

// One printed line per frame: the bytes in upper-case hex, two blanks, and
// their meaning, e.g. "01 02 92  camera 1: up, speed level 2". Frames have
// no start byte, so a burst (bytes that arrived without a pause) is read in
// threes from its start; bytes left over at its end are shown as a cut
// frame. A preset frame followed by a store tail of the same camera is
// one store. camera 0 reads every camera's frames; 1 to 100 reads that
// camera's alone, and names the rest "not a frame for camera N".
std::vector<std::string> describe_burst(const std::vector<std::uint8_t>& bytes, int camera);

// "01 02 92"
std::string hex_bytes(const std::uint8_t* bytes, std::size_t count);

}  // namespace host
