#include "state_json.hpp"

#include <ctime>

namespace ptzd::rest {
namespace {

// "2026-12-22T18:44:16Z"
std::string utc_text(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::ceil<std::chrono::seconds>(at));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32] = "";
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

Json line_json(const LineState& line) {
    return Json{{"up", line.up}, {"port", line.port}, {"reason", line.reason}};
}

Json camera_json(const CameraState& camera, const Config& config, bool line_up) {
    const CameraConfig* configured = config.camera(camera.address);
    Json out{{"address", camera.address}, {"name", camera.name}};
    out["moving"] = camera.moving ? Json(name_of(*camera.moving)) : Json(nullptr);
    out["lens"] = camera.lens ? Json(name_of(*camera.lens)) : Json(nullptr);
    out["speed"] = camera.speed;
    out["menu"] = camera.menu;
    out["autoscan"] = camera.autoscan;
    out["line_up"] = line_up;
    out["home_preset"] = configured && configured->home_preset ? Json(*configured->home_preset) : Json(nullptr);
    out["has_stream"] = configured && !configured->stream_uri.empty();
    out["has_snapshot"] = configured && !configured->snapshot_uri.empty();
    out["controlled_by"] = camera.controlled_by.empty() ? Json(nullptr) : Json(camera.controlled_by);
    out["controlled_until"] = camera.controlled_until ? Json(utc_text(*camera.controlled_until)) : Json(nullptr);
    out["locked"] = camera.locked;
    return out;
}

Json state_json(const Controller& controller) {
    const LineState line = controller.line();
    Json cameras = Json::array();
    for (const auto& camera : controller.cameras()) cameras.push_back(camera_json(camera, controller.config(), line.up));
    return Json{{"line", line_json(line)}, {"cameras", cameras}};
}

}  // namespace ptzd::rest
