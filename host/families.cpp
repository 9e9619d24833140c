#include "families.hpp"

#include <cstdio>
#include <cstring>
#include <tuple>

#include "protocol/catalogue.hpp"

namespace host {

static_assert(families[0].frame_size == std::tuple_size_v<dorva::Frame>, "the DORVA row holds the module's own frames");

namespace {

// The protocol field as text fit for a message: a module's record is
// outside input, so every byte that is not printable ASCII is shown as \xNN.
std::string shown(const char* field, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size && field[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(field[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

const Family* family_of(const ptz_module_info& info, std::string& error) {
    const std::size_t length = strnlen(info.protocol, sizeof info.protocol);
    std::string known;
    for (const Family& family : families) {
        if (std::strlen(family.protocol) == length && std::memcmp(family.protocol, info.protocol, length) == 0) {
            return &family;
        }
        known += (known.empty() ? "" : ", ") + std::string(family.protocol);
    }
    error = "the module speaks the protocol \"" + shown(info.protocol, sizeof info.protocol) +
            "\", which this host does not know (it knows " + known + ")";
    return nullptr;
}

}  // namespace host
