// A table of the configuration file that a face reads itself ([mqtt]):
// load_config keeps it whole, as parsed, and the face reads it with the
// same reader, so its problems read "FILE:LINE: mqtt.KEY: TEXT" as every
// other key's.
#pragma once

#include <memory>

#include <toml++/toml.h>

#include "config.hpp"
#include "config_reader.hpp"

namespace ptzd {

struct FaceTable {
    std::shared_ptr<const toml::table> file;  // the whole file, as parsed
    const toml::table* table = nullptr;        // the face's, within it
};

}  // namespace ptzd
