/*
 * Turns the raw bytes of a burst into text and an order for each three-byte frame. decode_burst
 * cuts the burst into frames and collects each frame's possible readings with readings_of; only
 * then does meaning judge each frame beside its neighbours, because a store spans two frames. A
 * frame can fit several cameras, so readings are kept as candidates until the command and data
 * bytes, or a neighbour, decide between them. describe_frame takes the same path for a lone frame,
 * and describe_burst prints what decode_burst returns. No state is kept between calls, so a store
 * split over two bursts is not joined.
 */
#include "decoder.hpp"

#include <cstdio>

#include "protocol/catalogue.hpp"

namespace host {

using dorva::AddressForm;
using dorva::Frame;
namespace command = dorva::command;
namespace function = dorva::function;
namespace preset = dorva::preset;

namespace {

std::string hex(std::uint8_t byte) {
    // Two hex digits and the terminating zero need three bytes, so the text is never cut.
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

// The low three bits give a candidate level, and the whole byte must then equal the code of that
// level. 92 masks to 2 and is level 2's code; 12 also masks to 2 but is reported as an unknown
// speed byte.
std::string speed_text(std::uint8_t data) {
    const int level = data & 0x07;
    if (data == dorva::speed_code_of_level(static_cast<std::size_t>(level))) {
        return "speed level " + std::to_string(level);
    }
    return "unknown speed byte " + hex(data);
}

using Kind = Order::Kind;

const char* movement_name(std::uint8_t code) {
    switch (code) {
        case command::up: return "up";
        case command::down: return "down";
        case command::left: return "left";
        case command::right: return "right";
        case command::up | command::left: return "up-left";
        case command::up | command::right: return "up-right";
        case command::down | command::left: return "down-left";
        case command::down | command::right: return "down-right";
        default: return nullptr;
    }
}

// The menu frames are also the menu keys: in menu mode the module sends
// down-left and down-right as these, and the line cannot tell them apart.
struct Named {
    // Null when the byte was not recognised; callers test this rather than kind.
    const char* name;
    Kind kind;
};
Named function_name(std::uint8_t data) {
    switch (data) {
        case function::stop: return {"stop", Kind::stop};
        case function::autoscan: return {"auto scan", Kind::autoscan};
        case function::menu_on: return {"menu on, or down-left in menu mode", Kind::menu_on};
        case function::menu_off: return {"menu off, or down-right in menu mode", Kind::menu_off};
        case function::iris_open: return {"iris open", Kind::iris_open};
        case function::iris_close: return {"iris close", Kind::iris_close};
        default: return {nullptr, Kind::none};
    }
}

Named lens_name(std::uint8_t code) {
    switch (code) {
        case command::zoom_in: return {"zoom in", Kind::zoom_in};
        case command::zoom_out: return {"zoom out", Kind::zoom_out};
        case command::focus_near: return {"focus near", Kind::focus_near};
        case command::focus_far: return {"focus far", Kind::focus_far};
        default: return {nullptr, Kind::none};
    }
}

// What the command and data bytes say in the plain form; known is false
// for a command or data byte that no frame has.
struct Plain {
    bool known;
    std::string text;
    Order order = {};
};
// Reads command and data as if the address were in the plain form. A move stays known even when
// its speed byte is not, and its order then carries the low three bits as the level.
Plain plain_meaning(const Frame& f) {
    if (f[1] == command::function) {
        if (const Named named = function_name(f[2]); named.name) return {true, named.name, {named.kind}};
        return {false, "unknown data byte " + hex(f[2]) + " of command 00"};
    }
    if (const char* move = movement_name(f[1])) {
        // Reached only for codes movement_name accepts, so up with left gives pan -1 and tilt 1.
        const int pan = (f[1] & command::left) ? -1 : (f[1] & command::right) ? 1 : 0;
        const int tilt = (f[1] & command::up) ? 1 : (f[1] & command::down) ? -1 : 0;
        return {true, std::string(move) + ", " + speed_text(f[2]), {Kind::move, pan, tilt, f[2] & 0x07}};
    }
    if (const Named lens = lens_name(f[1]); lens.name) {
        // A lens command counts only with its own data byte. With another one it stays unknown,
        // which lets a preset reading of the same bytes stand alone in the text.
        if (f[2] == function::lens) return {true, lens.name, {lens.kind}};
        return {false, "unknown data byte " + hex(f[2]) + " of " + lens.name};
    }
    return {false, "unknown command " + hex(f[1])};
}

// The ways of reading a frame: which camera, in which address form. The
// address byte alone does not say; the command and data bytes rule some
// readings out.
enum class Shape { plain, preset, store_tail };
struct Reading {
    Shape shape;
    int camera;
};

bool is_camera(int camera) {
    return camera >= dorva::first_camera_address && camera <= dorva::last_camera_address;
}

bool is_store_tail(const Frame& f) {
    return (f[1] == preset::low_command && f[2] == preset::low_data) ||
           (f[1] == preset::high_command && f[2] == preset::high_data);
}

// Collects candidates in a fixed order, plain first, and that order later decides which camera and
// order the frame reports. Address byte 67 gives camera 67 in the plain form and camera 3 in the
// preset form, if the data byte is the preset one. The result is empty when no form yields a
// wanted camera.
std::vector<Reading> readings_of(const Frame& f, int only_camera) {
    std::vector<Reading> out;
    const auto add = [&](Shape shape, AddressForm form, bool fits) {
        // The camera whose address byte in this form is f[0], modulo 256.
        const int camera = static_cast<std::uint8_t>(f[0] - static_cast<std::uint8_t>(form));
        if (fits && is_camera(camera) && (only_camera == 0 || camera == only_camera)) {
            out.push_back({shape, camera});
        }
    };
    // No condition on the command here: plain_meaning judges it later, so an unknown command can
    // still be reported under its camera.
    add(Shape::plain, AddressForm::plain, true);
    add(Shape::preset, AddressForm::preset, f[2] == preset::data);
    add(Shape::store_tail, AddressForm::preset_store, is_store_tail(f));
    return out;
}

// A frame of a burst with its readings.
struct Read {
    Frame f;
    std::vector<Reading> readings;
};

bool has(const Read* read, Shape shape, int camera) {
    if (read == nullptr) return false;
    for (const Reading& r : read->readings) {
        if (r.shape == shape && r.camera == camera) return true;
    }
    return false;
}

std::string who(int camera) { return "camera " + std::to_string(camera) + ": "; }

// The meaning of one frame, next to its neighbours in the burst (null at
// either end).
FrameMeaning meaning(const Read& mine, const Read* previous, const Read* next, int only_camera) {
    const Frame& f = mine.f;
    // The two frames of a store belong together.
    for (const Reading& r : mine.readings) {
        // Pairing is tried before any reading alone, so a matching neighbour settles an otherwise
        // ambiguous frame. The camera must be the same in both frames.
        if (r.shape == Shape::preset && has(next, Shape::store_tail, r.camera)) {
            return {r.camera, who(r.camera) + "store preset " + std::to_string(f[1]) + " (1 of 2)", std::nullopt,
                    {Kind::store, 0, 0, 0, f[1]}};
        }
        // The order is left at none, so a host acting on orders stores once, at the first frame.
        if (r.shape == Shape::store_tail && has(previous, Shape::preset, r.camera)) {
            return {r.camera,
                    who(r.camera) + "store preset " + std::to_string(previous->f[1]) + " (2 of 2)"};
        }
    }
    std::vector<FrameMeaning> known;
    // Camera 0 marks it as unset, since is_camera admits no such address.
    FrameMeaning unknown{0, ""};  // the plain reading, when no command fits
    for (const Reading& r : mine.readings) {
        switch (r.shape) {
            case Shape::plain: {
                const Plain plain = plain_meaning(f);
                FrameMeaning text{r.camera, who(r.camera) + plain.text, std::nullopt, plain.order};
                if (plain.known) {
                    known.push_back(std::move(text));
                } else {
                    unknown = std::move(text);
                }
                break;
            }
            case Shape::preset:
                known.push_back({r.camera, who(r.camera) + "go to preset " + std::to_string(f[1]), std::nullopt,
                                 {Kind::recall, 0, 0, 0, f[1]}});
                break;
            case Shape::store_tail:
                known.push_back(
                    {r.camera, who(r.camera) + "store tail without its preset frame (presets " +
                                   (f[1] == preset::low_command ? "0-16)" : "above 16)")});
                break;
        }
    }
    if (known.empty()) {
        // An unknown command is reported only when no other reading made sense.
        if (unknown.camera != 0) return {unknown.camera, unknown.text};
        if (only_camera != 0) return {0, "not a frame for camera " + std::to_string(only_camera)};
        return {0, "no camera's frame (address byte " + hex(f[0]) + ")"};
    }
    FrameMeaning out = known.front();
    for (std::size_t i = 1; i < known.size(); ++i) out.text += ", or " + known[i].text;
    // Counting known alone is not enough: an unknown plain reading for another camera also leaves
    // the recall in doubt. Naming a camera in decode_burst removes the other cameras' readings, so
    // recalled can then be set.
    if (known.size() == 1 && mine.readings.size() == 1 && mine.readings.front().shape == Shape::preset) {
        out.recalled = f[1];
    }
    return out;
}

}  // namespace

std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : " ") + hex(bytes[i]);
    return out;
}

// Reads exactly three bytes, which the caller must supply. Without neighbours, the first frame of
// a store reads as a recall.
FrameMeaning describe_frame(const std::uint8_t* frame) {
    const Frame f{frame[0], frame[1], frame[2]};
    return meaning({f, readings_of(f, 0)}, nullptr, nullptr, 0);
}

std::vector<DecodedFrame> decode_burst(const std::vector<std::uint8_t>& bytes, int camera) {
    std::vector<Read> frames;
    std::size_t at = 0;
    // Adding to at, rather than subtracting from the size, avoids unsigned wrap on bursts under
    // three bytes. Seven bytes give frames at 0 and 3 and leave one byte over.
    for (; at + 3 <= bytes.size(); at += 3) {
        const Frame f{bytes[at], bytes[at + 1], bytes[at + 2]};
        frames.push_back({f, readings_of(f, camera)});
    }
    std::vector<DecodedFrame> decoded;
    // A second pass, because meaning looks at the next frame too. The vector no longer grows here,
    // so the neighbour pointers stay valid.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Read* previous = i > 0 ? &frames[i - 1] : nullptr;
        const Read* next = i + 1 < frames.size() ? &frames[i + 1] : nullptr;
        decoded.push_back({hex_bytes(frames[i].f.data(), 3), meaning(frames[i], previous, next, camera)});
    }
    if (at < bytes.size()) {
        const std::size_t left = bytes.size() - at;
        decoded.push_back({hex_bytes(bytes.data() + at, left),
                           {0, "cut frame (" + std::to_string(left) + (left == 1 ? " byte)" : " bytes)")}});
    }
    return decoded;
}

std::vector<std::string> describe_burst(const std::vector<std::uint8_t>& bytes, int camera) {
    std::vector<std::string> lines;
    for (const DecodedFrame& frame : decode_burst(bytes, camera)) lines.push_back(frame.hex + "  " + frame.meaning.text);
    return lines;
}

}  // namespace host
