// The MQTT face of a ptzd built without libmosquitto: a file with [mqtt]
// is refused, saying why, as the start would be.
#include "mqtt.hpp"

#include "core/face_table.hpp"

namespace ptzd::mqtt {

bool built() { return false; }

void check(const Config& config, std::vector<ConfigProblem>& problems) {
    const auto found = config.face_tables.find("mqtt");
    if (found == config.face_tables.end()) return;
    problems.push_back({"mqtt", reading::line_of(*found->second->table),
                        "this ptzd is built without MQTT (libmosquitto-dev was missing)"});
}

std::unique_ptr<Face> Face::start(const Config& config, Controller&, Watch*, const std::string&, std::string& error) {
    error.clear();
    if (config.face_tables.count("mqtt") != 0) error = "mqtt: this ptzd is built without MQTT";
    return nullptr;
}

Face::~Face() = default;

}  // namespace ptzd::mqtt
