// The info action: what was loaded, and the line it drives.
#pragma once

#include "line.hpp"
#include "module.hpp"

namespace ptzctl {

void print_info(const host::Module& module, const host::Line& line,
                const host::LineSettings& settings, int camera);

}  // namespace ptzctl
