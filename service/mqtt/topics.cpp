/*
 * Builds the topic names and the retained discovery records through which Home Assistant learns of
 * the box and its cameras. box_discovery and camera_discovery describe a device once as JSON, then
 * pass each entity's own keys to Entities::add, which adds the shared ones and files the record
 * under its config topic. CameraEntities binds one camera to that, so that movement_entities and
 * state_entities name only what differs. Nothing is sent or remembered here: the same input gives
 * the same records, and the ids in them must stay the same for Home Assistant to recognise its
 * entities.
 */
#include "topics.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>

namespace ptzd::mqtt {
namespace {

using Json = nlohmann::json;

// The camera's part of its entities' ids: "3", or "south_3" beyond the
// first line.
std::string camera_part(const CameraConfig& camera, const Config& config) {
    // The first line's cameras carry no line name. For the others at() throws if the camera's line
    // is not in config.lines.
    if (camera.line == 0) return std::to_string(camera.address);
    return config.lines.at(static_cast<std::size_t>(camera.line)).name + "_" + std::to_string(camera.address);
}

// A tour's name in an id: '_' and '.' (which tour names may hold) as
// "_5f" and "_2e", so that no two names meet.
std::string escaped(const std::string& name) {
    // '_' has to be escaped along with '.', because it starts an escape: "a." becomes "a_2e", and
    // a tour really named "a_2e" becomes "a_5f2e".
    std::string out;
    for (const char c : name) {
        if (c == '_' || c == '.') {
            // Room for '_', two hex digits and the closing NUL.
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Home Assistant makes entity ids of lower-case letters, digits and '_'.
std::string entity_slug(const std::string& uid) {
    // "ptzd-gate_3_up" becomes "ptzd_gate_3_up". Different uids can meet here ("a-b" and "a_b"),
    // which is why the slug serves only as the suggested entity id, while unique_id keeps the
    // exact uid.
    std::string out;
    for (const char c : uid) out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '_';
    return out;
}

std::string manufacturer(const Config& config) {
    return config.onvif.manufacturer.empty() ? "libdorva" : config.onvif.manufacturer;
}

// Collects the records of one device. It holds the settings by reference, so it must not outlive
// them; the functions below use it as a local and hand back out.
struct Entities {
    const Settings& s;
    std::vector<Retained> out;

    // One entity: its component, its id after the device's, and its keys.
    void add(const char* component, const std::string& device_uid, const std::string& device_part,
             const std::string& object, const std::string& name, const Json& device, Json keys) {
        // With the device "ptzd-gate_3" and the object "up" the uid is "ptzd-gate_3_up". Home
        // Assistant remembers an entity by it, so a changed object makes a new entity and orphans
        // the old one.
        const std::string uid = device_uid + "_" + object;
        keys["name"] = name;
        keys["unique_id"] = uid;
        keys["default_entity_id"] = std::string(component) + "." + entity_slug(uid);
        keys["device"] = device;
        // Each entity hangs on the box's one status topic, so all of them turn unavailable
        // together when "offline" appears there, be it from a clean end or as the last will.
        keys["availability"] = Json::array({Json{{"topic", status_topic(s)},
                                                 {"payload_available", "online"},
                                                 {"payload_not_available", "offline"}}});
        // The client id is already a level of the topic, so the object id carries the camera's
        // part alone: ".../button/ptzd-gate/3_up/config" for a camera,
        // ".../button/ptzd-gate/stop_all/config" for the box, whose part is empty. A record
        // retained on the same topic later replaces this one.
        const std::string object_id = device_part.empty() ? object : device_part + "_" + object;
        out.push_back({s.discovery_prefix + "/" + component + "/" + s.client_id + "/" + object_id + "/config",
                       keys.dump()});
    }
};

// object goes into the unique ids and topics and should stay as it is; name and icon are for
// display and may change freely. The payload's word comes from name_of(direction), not from
// object.
constexpr struct {
    const char* object;
    const char* name;
    Direction direction;
    const char* icon;
} direction_buttons[] = {
    {"up", "Up", Direction::up, "mdi:arrow-up"},
    {"down", "Down", Direction::down, "mdi:arrow-down"},
    {"left", "Left", Direction::left, "mdi:arrow-left"},
    {"right", "Right", Direction::right, "mdi:arrow-right"},
    {"up_left", "Up left", Direction::up_left, "mdi:arrow-top-left"},
    {"up_right", "Up right", Direction::up_right, "mdi:arrow-top-right"},
    {"down_left", "Down left", Direction::down_left, "mdi:arrow-bottom-left"},
    {"down_right", "Down right", Direction::down_right, "mdi:arrow-bottom-right"},
};

}  // namespace

std::string status_topic(const Settings& s) { return s.topic + "/status"; }

std::string camera_topic(const Settings& s, const Config& config, CameraId camera, const std::string& part) {
    return s.topic + "/camera/" + config.id_of(camera) + "/" + part;
}

// Commands have a branch of their own beside "/camera/", so a subscription to "cmd/#" under the
// prefix does not bring back the states the face publishes.
std::string command_topic(const Settings& s, const Config& config, CameraId camera, const std::string& command) {
    return s.topic + "/cmd/" + config.id_of(camera) + "/" + command;
}

// With client id "ptzd-gate", address 3 on the first line gives "ptzd-gate_3". This is both the
// device's identifier and the start of its entities' unique ids.
std::string camera_uid(const Settings& s, const Config& config, const CameraConfig& camera) {
    return s.client_id + "_" + camera_part(camera, config);
}

// The number leads, so two presets with one name still make different options, "2: Door" and "3:
// Door", and the number can be read off the front.
std::string preset_option(const Preset& preset) {
    return preset.name.empty() ? std::to_string(preset.number) : std::to_string(preset.number) + ": " + preset.name;
}

// The box's identifier is the bare client id, the value each camera's device names in via_device;
// change one and the cameras lose their link to the box.
std::vector<Retained> box_discovery(const Settings& s, const Config& config, const std::string& version) {
    Entities e{s, {}};
    const Json device{{"identifiers", Json::array({s.client_id})},
                      {"name", "ptzd " + s.client_id},
                      {"model", "ptzd"},
                      {"sw_version", version},
                      {"manufacturer", manufacturer(config)}};
    e.add("button", s.client_id, "", "stop_all", "Stop all", device,
          Json{{"command_topic", s.topic + "/cmd/stop_all"}, {"payload_press", "PRESS"}, {"qos", 1}, {"icon", "mdi:stop"}});
    return e.out;
}

namespace {

// One camera's entities, under its device.
struct CameraEntities {
    // References to the arguments of camera_discovery, valid while that call runs; do not keep a
    // CameraEntities beyond it.
    const Settings& s;
    const Config& config;
    const CameraConfig& camera;
    CameraId id;
    std::string uid;
    std::string part;
    Json device;
    Entities e;

    // keys is taken by value and moved on, since Entities::add completes that same object.
    void add(const char* component, const std::string& object, const std::string& name, Json keys) {
        e.add(component, uid, part, object, name, device, std::move(keys));
    }
    std::string command(const std::string& what) const { return command_topic(s, config, id, what); }
    std::string state(const std::string& what) const { return camera_topic(s, config, id, what); }
    // A button that moves for button_move.
    void timed_button(const std::string& object, const std::string& name, const std::string& what, const char* field,
                      const char* value, const char* icon) {
        // payload_press is itself JSON, dumped to a string inside the record, so a press sends
        // that text as it is: {"direction":"up","duration_ms":500}. The duration is fixed in the
        // record, so a new button_move takes effect once the records are published again.
        add("button", object, name,
            Json{{"command_topic", command(what)},
                 {"payload_press", Json{{field, value}, {"duration_ms", s.button_move.count()}}.dump()},
                 {"qos", 1},
                 {"icon", icon}});
    }
    void button(const std::string& object, const std::string& name, const std::string& topic, const char* icon) {
        add("button", object, name, Json{{"command_topic", topic}, {"payload_press", "PRESS"}, {"qos", 1}, {"icon", icon}});
    }
};

// The device a camera's entities belong to: the camera, via the box.
Json camera_device(const Settings& s, const Config& config, const CameraConfig& camera, const CameraView& view,
                   const std::string& uid) {
    // A module without a name gives the plain model text, which avoids a bare " ()". The device is
    // found again by uid, so its name and model can change without making a second device.
    Json device{{"identifiers", Json::array({uid})},
                {"name", camera.name.empty() ? "Camera " + config.id_of(camera.id()) : camera.name},
                {"model", view.module.name.empty() ? "PTZ camera" : view.module.name + " (" + view.module.protocol + ")"},
                {"manufacturer", manufacturer(config)},
                {"via_device", s.client_id}};
    // Left out when unknown, so that no empty version is shown.
    if (!view.module.version.empty()) device["sw_version"] = view.module.version;
    return device;
}

// What moves the camera: its presets, the eight directions, the lens, its
// stops and home.
void movement_entities(CameraEntities& c, const CameraView& view) {
    // A camera without presets gets no select, as there would be nothing to choose.
    if (!view.presets.empty()) {
        Json options = Json::array();
        // Home Assistant takes a select's state only if it is one of its options, so the text
        // published on the preset topic has to come from preset_option as well.
        for (const Preset& p : view.presets) options.push_back(preset_option(p));
        c.add("select", "preset", "Preset",
              Json{{"command_topic", c.command("preset")}, {"state_topic", c.state("preset")}, {"options", options},
                   {"qos", 1}, {"icon", "mdi:map-marker"}});
    }
    for (const auto& b : direction_buttons) c.timed_button(b.object, b.name, "move", "direction", name_of(b.direction), b.icon);
    // The zoom buttons share the timed form but go to the "lens" command with a "control" field,
    // where the directions go to "move" with "direction".
    c.timed_button("zoom_in", "Zoom in", "lens", "control", name_of(Lens::zoom_in), "mdi:magnify-plus");
    c.timed_button("zoom_out", "Zoom out", "lens", "control", name_of(Lens::zoom_out), "mdi:magnify-minus");
    c.button("stop", "Stop", c.command("stop"), "mdi:stop");
    if (c.camera.home_preset) c.button("home", "Home", c.command("home"), "mdi:home");
    // The same topic as the box's own button: pressed under one camera it still stops them all,
    // unlike "Stop" above.
    c.button("stop_all", "Stop all", c.s.topic + "/cmd/stop_all", "mdi:stop-circle");
}

// What the camera shows: moving, its line, who controls it, its tours and
// park, its picture.
void state_entities(CameraEntities& c, const CameraView& view) {
    // A binary_sensor has no command topic. ON and OFF must match the published payloads exactly.
    c.add("binary_sensor", "moving", "Moving",
          Json{{"state_topic", c.state("moving")}, {"payload_on", "ON"}, {"payload_off", "OFF"}, {"device_class", "moving"}});
    c.add("binary_sensor", "line", "Line",
          Json{{"state_topic", c.state("line")}, {"payload_on", "ON"}, {"payload_off", "OFF"},
               {"device_class", "connectivity"}, {"entity_category", "diagnostic"}});
    c.add("sensor", "controlled_by", "Controlled by", Json{{"state_topic", c.state("controlled_by")}, {"icon", "mdi:account-lock"}});
    for (const std::string& tour : view.tours) {
        // The name is escaped in the id but stands as it is in the topics: the tour "night.1" has
        // the object "tour_night_2e1" and the topic part "tour/night.1".
        c.add("switch", "tour_" + escaped(tour), "Tour " + tour,
              Json{{"command_topic", c.command("tour/" + tour)}, {"state_topic", c.state("tour/" + tour)},
                   {"payload_on", "ON"}, {"payload_off", "OFF"}, {"qos", 1}, {"icon", "mdi:map-marker-path"}});
    }
    c.add("switch", "park", "Park",
          Json{{"command_topic", c.command("park")}, {"state_topic", c.state("park")},
               {"payload_on", "ON"}, {"payload_off", "OFF"}, {"qos", 1}, {"icon", "mdi:parking"}});
    // Without a snapshot_uri there is no picture to fetch, so no picture entity is offered.
    if (!c.camera.snapshot_uri.empty()) c.add("camera", "picture", "Picture", Json{{"topic", c.state("picture")}});
}

}  // namespace

// The presets, tours and module are those of view at the time of the call, so a change in them
// needs a new call and the records published again.
std::vector<Retained> camera_discovery(const Settings& s, const Config& config, const CameraConfig& camera,
                                       const CameraView& view) {
    const std::string uid = camera_uid(s, config, camera);
    // Filled in the order of the fields; the Entities at the end starts empty and gathers the
    // records of both calls below.
    CameraEntities c{s, config, camera, camera.id(), uid, camera_part(camera, config),
                     camera_device(s, config, camera, view, uid), Entities{s, {}}};
    movement_entities(c, view);
    state_entities(c, view);
    return c.e.out;
}

}  // namespace ptzd::mqtt
