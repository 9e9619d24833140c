#include <cstddef>

#include "ptz_module.h"

// The host reads these records at fixed offsets; any drift breaks it.
static_assert(offsetof(ptz_module_info, name) == 0);
static_assert(offsetof(ptz_module_info, version) == 50);
static_assert(offsetof(ptz_module_info, protocol) == 60);
static_assert(sizeof(ptz_module_config) == 72);
static_assert(offsetof(ptz_module_config, line_speed) == 0);
static_assert(offsetof(ptz_module_config, character_size) == 4);
static_assert(offsetof(ptz_module_config, host_words) == 8);

namespace {

// Writes the text and its zero byte, and nothing behind them.
template <std::size_t Field, std::size_t Text>
void put_text(char (&field)[Field], const char (&text)[Text]) {
    static_assert(Text <= Field, "text does not fit its field");
    for (std::size_t i = 0; i < Text; ++i) {
        field[i] = text[i];
    }
}

// 9600 baud, 8 data bits, as the termios values B9600 and CS8; the other
// words belong to the host's own record layout.
constexpr ptz_module_config line_config = {
    13, 48, {0, 4, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

}  // namespace

extern "C" void ptz_get_module_info(ptz_module_info* info) {
    if (info == nullptr) {
        return;
    }
    put_text(info->name, "P/T/Z Module");
    put_text(info->version, "1.00");
    put_text(info->protocol, "DORVA");
}

extern "C" ptz_module_config* ptz_get_module_config(ptz_module_config* config) {
    if (config != nullptr) {
        *config = line_config;
    }
    return config;
}
