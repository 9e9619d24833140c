/*
 * Prints the loaded module's name, version, path and protocol, then the line with its settings and
 * the camera number, taking the module's part from a record that the module fills in.
 */
#include "info.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace ptzctl {

namespace {

// The record's texts need not end in a NUL inside their fields.
std::string field(const char* text, std::size_t size) { return {text, strnlen(text, size)}; }

}  // namespace

void print_info(const host::Module& module, const host::Line& line,
                const host::LineSettings& settings, int camera) {
    // Zeroed first, so a text the module leaves unset prints as empty.
    ptz_module_info info{};
    module.get_module_info(&info);
    std::printf("module:   %s %s (%s)\nprotocol: %s\nline:     %s on %s\n",
                field(info.name, sizeof info.name).c_str(),
                field(info.version, sizeof info.version).c_str(), module.path.c_str(),
                field(info.protocol, sizeof info.protocol).c_str(),
                host::describe(settings).c_str(), line.name().c_str());
    std::printf("camera:   %d%s\n", camera, line.camera_fd() >= 0 ? " (virtual camera)" : "");
    std::fflush(stdout);
}

}  // namespace ptzctl
