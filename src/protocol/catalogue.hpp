// The DORVA frame catalogue: every byte the module puts on the line, named
// once. A frame is three bytes, [address, command, data], with no start
// byte, length or checksum. Constants only, so a decoder can share them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ptz_module.h"

namespace dorva {

using Frame = std::array<std::uint8_t, 3>;

inline constexpr std::int32_t first_camera_address = 1;
inline constexpr std::int32_t last_camera_address = 100;

// The address byte is the camera address plus one of these, modulo 256:
// plain for every command, the two others only in the preset frames.
enum class AddressForm : std::uint8_t {
    plain = 0x00,
    preset = 0x40,        // recall, and the first frame of a store
    preset_store = 0x80,  // the second frame of a store
};

// The address byte of a camera in a form, cut to 8 bits.
constexpr std::uint8_t address_byte_of(std::int32_t camera, AddressForm form) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(camera) +
                                     static_cast<std::uint32_t>(form));
}

// Host mask bits of ptz_set_move, as the header names them. Up wins over
// down, left over right.
namespace move_bit {
inline constexpr std::uint32_t left = PTZ_MOVE_LEFT;
inline constexpr std::uint32_t right = PTZ_MOVE_RIGHT;
inline constexpr std::uint32_t up = PTZ_MOVE_UP;
inline constexpr std::uint32_t down = PTZ_MOVE_DOWN;
inline constexpr std::uint32_t autoscan = PTZ_MOVE_AUTOSCAN;  // only as the whole mask
inline constexpr std::uint32_t stop = PTZ_MOVE_STOP;          // only as the whole mask
}  // namespace move_bit

// Host mask bits of ptz_set_control, three pairs of opposed lens controls.
namespace control_bit {
inline constexpr std::uint32_t zoom_in = PTZ_ZOOM_IN;        // wins over zoom_out
inline constexpr std::uint32_t zoom_out = PTZ_ZOOM_OUT;
inline constexpr std::uint32_t focus_near = PTZ_FOCUS_NEAR;  // wins over focus_far
inline constexpr std::uint32_t focus_far = PTZ_FOCUS_FAR;
inline constexpr std::uint32_t iris_close = PTZ_IRIS_CLOSE;
inline constexpr std::uint32_t iris_open = PTZ_IRIS_OPEN;    // wins over iris_close
}  // namespace control_bit

// Command bytes. Movement codes combine one vertical and one horizontal
// bit; with movement the data byte is the speed code.
namespace command {
inline constexpr std::uint8_t function = 0x00;  // the data byte names it
inline constexpr std::uint8_t down = 0x01;
inline constexpr std::uint8_t up = 0x02;
inline constexpr std::uint8_t left = 0x04;
inline constexpr std::uint8_t right = 0x08;
inline constexpr std::uint8_t zoom_in = 0x10;
inline constexpr std::uint8_t zoom_out = 0x20;
inline constexpr std::uint8_t focus_far = 0x40;
inline constexpr std::uint8_t focus_near = 0x80;
}  // namespace command

// Data bytes of the command 0x00, and of the zoom and focus commands.
namespace function {
inline constexpr std::uint8_t stop = 0xFF;
inline constexpr std::uint8_t autoscan = 0x0A;
inline constexpr std::uint8_t menu_on = 0x06;
inline constexpr std::uint8_t menu_off = 0x03;
inline constexpr std::uint8_t iris_open = 0x01;
inline constexpr std::uint8_t iris_close = 0x00;
inline constexpr std::uint8_t lens = 0xFF;  // data byte of zoom and focus
}  // namespace function

// A preset frame carries the preset number's low byte as its command and
// 0x00 as data. Storing adds a second frame, whose bytes depend on whether
// the whole 32-bit number, taken as unsigned, is at most 16.
namespace preset {
inline constexpr std::uint8_t data = 0x00;
inline constexpr std::uint32_t last_low = 16;
inline constexpr std::uint8_t low_command = 0x03;
inline constexpr std::uint8_t low_data = 0x64;
inline constexpr std::uint8_t high_command = 0x00;
inline constexpr std::uint8_t high_data = 0x00;
}  // namespace preset

// Speed: host values 0..100 fall into eight bands, each closed by its
// bound; level n is sent as 0x80 + 9n, the level twice in bits 5-3, 2-0.
inline constexpr std::array<std::uint32_t, 8> speed_band_top = {10, 30, 50, 60,
                                                                70, 80, 90, 100};
constexpr std::uint8_t speed_code_of_level(std::size_t level) {
    return static_cast<std::uint8_t>(0x80U + 9U * level);
}

}  // namespace dorva
