/*
 * Finds the module's library, loads it through the given opener and fills a Module with the
 * addresses of its exports. load_module and unload_module walk the same list, each_export, to set
 * and to clear the pointers. handle is stored only when no export is missing, so a non-null handle
 * marks a loaded module.
 */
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
    // readlink adds no terminating null, so the length it returned bounds the string.
    std::string exe(path, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::vector<std::string> default_candidates() {
    const std::string dir = program_directory();
    return {dir + "/libdorva.so", dir + "/" DORVA_BIN_TO_MODULEDIR "/libdorva.so"};
}

// The path to load for an empty --module: the first candidate that exists,
// else the bare name for the dynamic loader's own search.
std::string default_path() {
    for (const std::string& candidate : default_candidates()) {
        char resolved[PATH_MAX];
        if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
    }
    return "libdorva.so";
}

}  // namespace

void* open_local(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

bool load_module(const std::string& path, Module& module, std::string& error,
                 const Opener& open) {
    module.path = path.empty() ? default_path() : path;
    void* handle = open(module.path.c_str());
    if (handle == nullptr) {
        const char* why = dlerror();
        // dlerror may have nothing to tell when the opener failed for a reason of its own; the
        // path is then shown instead.
        error = "cannot load module: " + std::string(why != nullptr ? why : module.path);
        return false;
    }

    std::string missing;
    each_export(module, [&](auto& member, const char* name) {
        member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(dlsym(handle, name));
        // Goes on after a miss, so that the error names every missing export at once.
        if (member == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
    });
    if (!missing.empty()) {
        error = module.path + " is not a PTZ module: missing " + missing;
        dlclose(handle);
        return false;
    }
    module.handle = handle;
    return true;
}

void unload_module(Module& module) {
    if (module.handle == nullptr) return;
    // Cleared before the library is closed, so that no pointer is left to code that may be
    // unmapped.
    each_export(module, [](auto& member, const char*) { member = nullptr; });
    dlclose(module.handle);
    module.handle = nullptr;
}

}  // namespace host
