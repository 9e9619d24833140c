/*
 * Builds the JSON text of camera, line, tour and park state from plain state structs. state_json
 * is the top of it: it reads the controller's lines and cameras, then hands each one to line_json
 * or camera_json. Apart from state_json and line_up, which query the controller, the functions
 * depend on their arguments alone. Absent values are written as null so that their keys stay in
 * place, while line names and camera ids appear only when several lines exist.
 */
#include "state_json.hpp"

#include <ctime>

namespace ptzd::rest {
std::string utc_text(std::time_t seconds) {
    // gmtime_r fills this local struct rather than a shared static one, so calls on different
    // threads do not disturb each other.
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32] = "";
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string utc_text(std::chrono::system_clock::time_point at) {
    // Rounds up before the conversion, as to_time_t alone may drop the fraction: 18:44:15.2
    // becomes 18:44:16, and an exact 18:44:15 stays as it is.
    return utc_text(std::chrono::system_clock::to_time_t(std::chrono::ceil<std::chrono::seconds>(at)));
}

Json line_json(const LineState& line, bool named) {
    Json out{{"up", line.up}, {"port", line.port}, {"reason", line.reason}};
    if (named) out["name"] = line.name;
    return out;
}

Json camera_json(const CameraState& camera, const Config& config, bool line_up) {
    const CameraId id(camera.line, camera.address);
    // Null when the configuration has no such camera; the home preset is then null and both has_
    // flags are false.
    const CameraConfig* configured = config.camera(id);
    Json out{{"address", camera.address}, {"name", camera.name}};
    // With several lines an address alone names no camera: its id does.
    if (config.lines.size() > 1 && static_cast<std::size_t>(camera.line) < config.lines.size()) {
        out["id"] = config.id_of(id);
        out["line"] = config.lines[static_cast<std::size_t>(camera.line)].name;
    }
    out["moving"] = camera.moving ? Json(name_of(*camera.moving)) : Json(nullptr);
    out["lens"] = camera.lens ? Json(name_of(*camera.lens)) : Json(nullptr);
    out["speed"] = camera.speed;
    out["menu"] = camera.menu;
    out["autoscan"] = camera.autoscan;
    out["line_up"] = line_up;
    // A camera that was moving when its line went down: its stop could not
    // go out, and it goes out first thing when the line is back.
    out["may_be_moving"] = !line_up && (camera.moving || camera.lens || camera.autoscan);
    out["home_preset"] = configured && configured->home_preset ? Json(*configured->home_preset) : Json(nullptr);
    // Only whether an address is set is told here, not the address itself.
    out["has_stream"] = configured && !configured->stream_uri.empty();
    out["has_snapshot"] = configured && !configured->snapshot_uri.empty();
    out["controlled_by"] = camera.controlled_by.empty() ? Json(nullptr) : Json(camera.controlled_by);
    out["controlled_until"] = camera.controlled_until ? Json(utc_text(*camera.controlled_until)) : Json(nullptr);
    out["locked"] = camera.locked;
    // The priority means something only beside a holder, so it is null whenever controlled_by is.
    out["controlled_priority"] = camera.controlled_by.empty() ? Json(nullptr) : Json(camera.controlled_priority);
    return out;
}

bool line_up(const Controller& controller, int line) {
    const std::vector<LineState> lines = controller.lines();
    // The range is tested before the index is used: an unknown or negative line counts as down.
    return line >= 0 && static_cast<std::size_t>(line) < lines.size() && lines[static_cast<std::size_t>(line)].up;
}

Json state_json(const Controller& controller) {
    // Read once, so that all cameras and the line objects below are judged by the same copy. The
    // list must not be empty, because front() is taken from it.
    const std::vector<LineState> lines = controller.lines();
    Json cameras = Json::array();
    for (const auto& camera : controller.cameras()) {
        // A negative line turns into a huge size_t here, fails the comparison and counts as down.
        const bool up = static_cast<std::size_t>(camera.line) < lines.size() && lines[static_cast<std::size_t>(camera.line)].up;
        cameras.push_back(camera_json(camera, controller.config(), up));
    }
    Json out{{"line", line_json(lines.front())}};
    if (lines.size() > 1) {
        Json all = Json::array();
        for (const LineState& line : lines) all.push_back(line_json(line, true));
        out["lines"] = all;
    }
    out["cameras"] = cameras;
    return out;
}

Json tour_state_json(const TourState& s, const Config& config) {
    Json out{{"camera", s.camera.address}};
    // With several lines an address alone names no camera: its id does.
    if (config.lines.size() > 1) out["id"] = config.id_of(s.camera);
    out["run"] = name_of(s.run);
    out["tour"] = s.tour.empty() ? Json(nullptr) : Json(s.tour);
    // The state counts steps from 0 and the JSON from 1: a stored 0 is shown as 1.
    out["step"] = s.step ? Json(*s.step + 1) : Json(nullptr);
    out["preset"] = s.preset ? Json(*s.preset) : Json(nullptr);
    out["round"] = s.round;
    out["why"] = s.why;
    // Set to null first so that the key exists, and keeps its place, when there is no time to
    // resume.
    out["resumes_at"] = nullptr;
    if (s.resumes_at) out["resumes_at"] = utc_text(static_cast<std::time_t>(*s.resumes_at));
    out["by"] = s.by.empty() ? Json(nullptr) : Json(s.by);
    return out;
}

Json park_json(const Park& park) {
    return Json{{"preset", park.preset ? Json(*park.preset) : Json(nullptr)},
                {"tour", park.tour.empty() ? Json(nullptr) : Json(park.tour)},
                {"after_s", park.after_s},
                {"on", park.on}};
}

}  // namespace ptzd::rest
