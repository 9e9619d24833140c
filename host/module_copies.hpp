// One module instance per camera. The module keeps one binding, speed and
// menu mode per loaded instance, so each camera gets its own. dlopen of a
// path already loaded gives back the same instance, and dlmopen namespaces
// run out after about fifteen; so each instance is a private copy of the
// module's file in memory (memfd), opened through /proc/self/fd. The copies
// share the one C library of the process; an instance costs its own pages
// and one descriptor, and every camera address 1..100 fits.
//
// Thread safety: none; one thread at a time (in ptzd, a line's, or its
// start before the thread runs).
#pragma once

#include <string>
#include <vector>

#include "module.hpp"

namespace host {

class ModuleCopies {
public:
    ModuleCopies() = default;
    ~ModuleCopies();
    ModuleCopies(const ModuleCopies&) = delete;
    ModuleCopies& operator=(const ModuleCopies&) = delete;

    // Loads the module at path (empty: the installed one) as load_module
    // does; that first instance answers the description records.
    bool open(const std::string& path, std::string& error);
    const Module& original() const { return original_; }

    // A further instance of the same file, with state of its own.
    bool instance(Module& module, std::string& error);

private:
    Module original_;
    std::string file_;            // the module's bytes
    std::vector<int> copies_;     // memfds: kept open while their instance lives
};

}  // namespace host
