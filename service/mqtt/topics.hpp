// The face's topics and Home Assistant's discovery records: pure, from the
// settings, the configuration and what the box knows of each camera.
//
// Under the prefix P (topic, "ptzd/<client_id>"):
//   P/status                       online | offline (retained; offline is the last will)
//   P/camera/<id>/state            the camera's whole state as JSON (retained)
//   P/camera/<id>/moving           ON | OFF, and line, park, tour/<name> likewise (retained)
//   P/camera/<id>/controlled_by    who controls it, empty for nobody (retained)
//   P/camera/<id>/preset           the last preset recalled, as "2: Door" (retained)
//   P/camera/<id>/picture          the camera's still picture (JPEG or PNG bytes)
//   P/event                        what happens, as JSON (not retained)
//   P/cmd/<id>/<command>, P/cmd/stop_all   commands in (QoS 1)
//   P/reply                        each command's outcome, as JSON
// <id> is the camera's id as REST names it: "3", or "north:3" with lines.
#pragma once

#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/controller.hpp"
#include "settings.hpp"

namespace ptzd::mqtt {

// The topic of camera's part ("state", "moving", ...), or of its command.
std::string camera_topic(const Settings& s, const Config& config, CameraId camera, const std::string& part);
std::string command_topic(const Settings& s, const Config& config, CameraId camera, const std::string& command);
std::string status_topic(const Settings& s);

// A camera's lasting id: the box's, then the camera's line and address;
// a camera of the first line has the id it had while the box had one line
// ("ptzd-gate_3", "ptzd-gate_south_3"), so a move to several lines keeps
// its entities.
std::string camera_uid(const Settings& s, const Config& config, const CameraConfig& camera);

// A preset as the select shows it, and back: "2: Door", or "2".
std::string preset_option(const Preset& preset);

// What the discovery records of one camera say besides the configuration.
struct CameraView {
    std::vector<Preset> presets;
    std::vector<std::string> tours;  // by name
    ModuleInfo module;
    std::string version;  // ptzd's
};

struct Retained {
    std::string topic;
    std::string payload;
};

// The box's own device (Stop all for every camera).
std::vector<Retained> box_discovery(const Settings& s, const Config& config, const std::string& version);
// Every entity of one camera.
std::vector<Retained> camera_discovery(const Settings& s, const Config& config, const CameraConfig& camera,
                                       const CameraView& view);

}  // namespace ptzd::mqtt
