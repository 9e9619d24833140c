// A PTZ module loaded the way any host loads one: dlopen, then every
// export of the interface looked up by name.
#pragma once

#include <string>

#include "ptz_module.h"

namespace host {

struct Module {
    decltype(&::ptz_get_module_info) get_module_info = nullptr;
    decltype(&::ptz_get_module_config) get_module_config = nullptr;
    decltype(&::ptz_set_address) set_address = nullptr;
    decltype(&::ptz_set_speed) set_speed = nullptr;
    decltype(&::ptz_set_move) set_move = nullptr;
    decltype(&::ptz_set_control) set_control = nullptr;
    decltype(&::ptz_preset_input) preset_input = nullptr;
    decltype(&::ptz_preset_move) preset_move = nullptr;
    decltype(&::ptz_menu) menu = nullptr;
    decltype(&::ptz_autoscan) autoscan = nullptr;
    decltype(&::delay_usec) delay_usec = nullptr;
    std::string path;  // what was loaded
};

// Loads the module at path, or, for an empty path, the libdorva.so beside
// this program (build tree) or in its installed library directory. On
// failure returns false with a one-line reason in error: what did not
// load, or which exports are missing.
bool load_module(const std::string& path, Module& module, std::string& error);

}  // namespace host
