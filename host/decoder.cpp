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

std::string speed_text(std::uint8_t data) {
    const int level = data & 0x07;
    if (data == dorva::speed_code_of_level(static_cast<std::size_t>(level))) {
        return "speed level " + std::to_string(level);
    }
    char text[32];
    std::snprintf(text, sizeof text, "unknown speed byte %02X", data);
    return text;
}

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

const char* function_name(std::uint8_t data) {
    switch (data) {
        case function::stop: return "stop";
        case function::autoscan: return "auto scan";
        case function::menu_on: return "menu on";
        case function::menu_off: return "menu off";
        case function::iris_open: return "iris open";
        case function::iris_close: return "iris close";
        default: return nullptr;
    }
}

const char* lens_name(std::uint8_t code) {
    switch (code) {
        case command::zoom_in: return "zoom in";
        case command::zoom_out: return "zoom out";
        case command::focus_near: return "focus near";
        case command::focus_far: return "focus far";
        default: return nullptr;
    }
}

bool is_preset_frame(const Frame& f, int camera) {
    return f[0] == dorva::address_byte_of(camera, AddressForm::preset) && f[2] == preset::data;
}

bool is_store_tail(const Frame& f, int camera) {
    return f[0] == dorva::address_byte_of(camera, AddressForm::preset_store) &&
           ((f[1] == preset::low_command && f[2] == preset::low_data) ||
            (f[1] == preset::high_command && f[2] == preset::high_data));
}

// The meaning of one frame; a preset frame followed by a store tail is the
// first half of a store.
std::string meaning(const Frame& f, const Frame* next, const Frame* previous, int camera) {
    const std::string who = "camera " + std::to_string(camera) + ": ";
    if (f[0] == dorva::address_byte_of(camera, AddressForm::plain)) {
        if (f[1] == command::function) {
            if (const char* name = function_name(f[2])) return who + name;
        } else if (const char* move = movement_name(f[1])) {
            return who + move + ", " + speed_text(f[2]);
        } else if (const char* lens = lens_name(f[1]); lens && f[2] == function::lens) {
            return who + lens;
        }
    }
    if (is_preset_frame(f, camera)) {
        const std::string number = std::to_string(f[1]);
        if (next != nullptr && is_store_tail(*next, camera)) {
            return who + "store preset " + number + " (1 of 2)";
        }
        return who + "go to preset " + number;
    }
    if (is_store_tail(f, camera)) {
        const bool low = f[1] == preset::low_command;
        if (previous != nullptr && is_preset_frame(*previous, camera)) {
            return who + "store preset " + std::to_string((*previous)[1]) + " (2 of 2)";
        }
        return who + "store tail without its preset frame (" +
               (low ? "presets 0-16" : "presets above 16") + ")";
    }
    return "not a frame for camera " + std::to_string(camera);
}

}  // namespace

std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
    std::string out;
    char cell[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += cell;
    }
    return out;
}

std::vector<std::string> describe_burst(const std::vector<std::uint8_t>& bytes, int camera) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) frames.push_back({bytes[at], bytes[at + 1], bytes[at + 2]});
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame* next = i + 1 < frames.size() ? &frames[i + 1] : nullptr;
        const Frame* previous = i > 0 ? &frames[i - 1] : nullptr;
        lines.push_back(hex_bytes(frames[i].data(), 3) + "  " +
                        meaning(frames[i], next, previous, camera));
    }
    if (at < bytes.size()) {
        const std::size_t left = bytes.size() - at;
        lines.push_back(hex_bytes(bytes.data() + at, left) + "  cut frame (" +
                        std::to_string(left) + (left == 1 ? " byte)" : " bytes)"));
    }
    return lines;
}

}  // namespace host
