// A PTZ module loaded the way any host loads one: dlopen, then every
// export of the interface looked up by name.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "ptz_module.h"

namespace host {

// One export of the interface that the module answers with -1.
struct Unsupported {
    const char* name;
    std::int32_t (*call)(std::int32_t) = nullptr;
};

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
    // The rest of the interface, in the header's order. A host calls none
    // of them, but a module without them was built for another interface.
    std::array<Unsupported, 10> unsupported = {{{"ptz_tour_move"},
                                                {"ptz_wiper"},
                                                {"ptz_pump"},
                                                {"ptz_fan"},
                                                {"ptz_heater"},
                                                {"ptz_power"},
                                                {"ptz_light"},
                                                {"ptz_aux"},
                                                {"ptz_alarm"},
                                                {"ptz_set_bypass"}}};
    std::string path;       // what was loaded
    void* handle = nullptr;  // the loader's handle, for unload_module
};

// The 21 exports of the interface with their names: the one list by which
// every host resolves a module. visit(member, name) for each.
template <typename Visit>
void each_export(Module& m, Visit&& visit) {
    visit(m.get_module_info, "ptz_get_module_info");
    visit(m.get_module_config, "ptz_get_module_config");
    visit(m.set_address, "ptz_set_address");
    visit(m.set_speed, "ptz_set_speed");
    visit(m.set_move, "ptz_set_move");
    visit(m.set_control, "ptz_set_control");
    visit(m.preset_input, "ptz_preset_input");
    visit(m.preset_move, "ptz_preset_move");
    visit(m.menu, "ptz_menu");
    visit(m.autoscan, "ptz_autoscan");
    visit(m.delay_usec, "delay_usec");
    for (Unsupported& export_ : m.unsupported) visit(export_.call, export_.name);
}

// Opens a library for load_module and gives its handle, or null with the
// reason in dlerror(). Each handle is one instance of the module, with its
// own binding and state: a host that drives several cameras opens each
// instance apart, with dlmopen(LM_ID_NEWLM, ...) or from distinct paths,
// since dlopen of a path already loaded gives the same instance again.
using Opener = std::function<void*(const char* path)>;

// dlopen(path, RTLD_NOW | RTLD_LOCAL).
void* open_local(const char* path);

// Loads the module at path, or, for an empty path, the libdorva.so beside
// this program (build tree) or in the installed module directory
// (lib/<triplet>/dorva beside bin/), with open. On failure returns false
// with a one-line reason in error: what did not load, or which exports are
// missing.
bool load_module(const std::string& path, Module& module, std::string& error,
                 const Opener& open = open_local);

// Closes what load_module opened; the exports are gone after it.
void unload_module(Module& module);

}  // namespace host
