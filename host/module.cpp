#include "module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace host {

namespace {

std::string program_directory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::vector<std::string> default_candidates() {
    const std::string dir = program_directory();
    return {dir + "/libdorva.so", dir + "/" DORVA_BIN_TO_LIB "/libdorva.so"};
}

}  // namespace

bool load_module(const std::string& path, Module& module, std::string& error) {
    void* handle = nullptr;
    if (!path.empty()) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        module.path = path;
    } else {
        for (const std::string& candidate : default_candidates()) {
            char resolved[PATH_MAX];
            if (realpath(candidate.c_str(), resolved) != nullptr) {
                module.path = resolved;
                handle = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
                break;
            }
        }
        if (module.path.empty()) {  // leave it to the dynamic loader's path
            module.path = "libdorva.so";
            handle = dlopen("libdorva.so", RTLD_NOW | RTLD_LOCAL);
        }
    }
    if (handle == nullptr) {
        error = "cannot load module: " + std::string(dlerror());
        return false;
    }

    std::string missing;
    const auto find = [&](auto& member, const char* name) {
        member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(dlsym(handle, name));
        if (member == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
    };
    find(module.get_module_info, "ptz_get_module_info");
    find(module.get_module_config, "ptz_get_module_config");
    find(module.set_address, "ptz_set_address");
    find(module.set_speed, "ptz_set_speed");
    find(module.set_move, "ptz_set_move");
    find(module.set_control, "ptz_set_control");
    find(module.preset_input, "ptz_preset_input");
    find(module.preset_move, "ptz_preset_move");
    find(module.menu, "ptz_menu");
    find(module.autoscan, "ptz_autoscan");
    find(module.delay_usec, "delay_usec");
    // The rest of the interface is looked up too: a module without it was
    // built for another interface.
    void (*unsupported)() = nullptr;
    for (const char* name : {"ptz_tour_move", "ptz_wiper", "ptz_pump", "ptz_fan", "ptz_heater",
                             "ptz_power", "ptz_light", "ptz_aux", "ptz_alarm", "ptz_set_bypass"}) {
        find(unsupported, name);
    }
    if (!missing.empty()) {
        error = module.path + " is not a PTZ module: missing " + missing;
        dlclose(handle);
        return false;
    }
    return true;  // stays loaded until the program exits
}

}  // namespace host
