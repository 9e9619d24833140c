// The PTZ service. The camera has no position feedback, so it offers only
// continuous movement in the generic velocity spaces, presets and a home
// preset. Every movement it starts is a lease of the controller: it stops
// when the request's Timeout (or the configured default) lapses, whether or
// not the client ever sends Stop.
#include <algorithm>
#include <cmath>

#include "core/limits.hpp"
#include "families.hpp"
#include "service.hpp"

namespace ptzd::onvif {

namespace {

constexpr const char* pan_tilt_velocity_space = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr const char* zoom_velocity_space = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
// Velocities this close to 0 count as 0: a joystick at rest rarely reads 0.
constexpr double dead_zone = 0.05;
// Keeps a zero Timeout out and gives the advertised range its lower end.
constexpr std::chrono::milliseconds shortest_timeout{1};
constexpr int most_presets = limits::highest_preset;
constexpr std::size_t longest_preset_name = limits::longest_name;

// The controller's longest lease is the ceiling for the default, for a client's Timeout and for
// the range advertised to clients.
std::chrono::milliseconds longest_timeout(const Config& config) {
    return config.longest_lease;
}

// The configured value is held within the limits a client's Timeout has: with a longest lease of
// 10 s, a configured 60 s becomes 10 s. std::clamp requires the longest lease to be no shorter
// than 1 ms.
std::chrono::milliseconds default_timeout(const Config& config) {
    return std::clamp(config.onvif.timeout, shortest_timeout, longest_timeout(config));
}

void add_range(pugi::xml_node parent, const char* name, std::string_view min, std::string_view max) {
    auto range = add(parent, name);
    add(range, "tt:Min", min);
    add(range, "tt:Max", max);
}

// Used for the nodes and for the configuration options, so both advertise the same spaces. The
// range of -1 to 1 is the one read_velocity enforces, and the URIs are those it accepts.
void add_spaces(pugi::xml_node spaces) {
    auto pan_tilt = add(spaces, "tt:ContinuousPanTiltVelocitySpace");
    add(pan_tilt, "tt:URI", pan_tilt_velocity_space);
    add_range(pan_tilt, "tt:XRange", "-1", "1");
    add_range(pan_tilt, "tt:YRange", "-1", "1");
    auto zoom = add(spaces, "tt:ContinuousZoomVelocitySpace");
    add(zoom, "tt:URI", zoom_velocity_space);
    add_range(zoom, "tt:XRange", "-1", "1");
}

// The caller passes tours as whether there is a watch, so preset tours are advertised exactly when
// their handlers would not refuse them for want of one.
void add_node(pugi::xml_node parent, const char* name, const CameraConfig& camera, bool tours) {
    auto node = add_attribute(add(parent, name), "token", token("node", camera));
    // The home is not fixed because SetHomePosition can store it anew.
    add_attribute(node, "FixedHomePosition", "false");
    add_attribute(node, "GeoMove", "false");
    add(node, "tt:Name", camera_name(camera));
    add_spaces(add(node, "tt:SupportedPTZSpaces"));
    add(node, "tt:MaximumNumberOfPresets", std::to_string(most_presets));
    // The same test as home_camera makes, so a client told "true" will not be refused for lack of
    // a home.
    add(node, "tt:HomeSupported", camera.home_preset ? "true" : "false");
    if (tours) preset_tour_support(node);
}

Result no_token(std::string_view text) {
    return sender({"ter:InvalidArgVal", "ter:NoToken"}, "no preset " + xml_safe(text));
}

// A preset token: the camera's preset number, 1 to 255, as the device
// wrote it.
std::optional<int> preset_number(std::string_view text) {
    // At most three characters keeps the sum below from overflowing. Refusing a leading 0 rules
    // out preset 0 and gives each preset a single spelling: "7" is a token, "007" is not.
    if (text.empty() || text.size() > 3 || text.front() == '0') return std::nullopt;
    int number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Builds the number digit by digit: "128" gives 1, then 12, then 128.
        number = number * 10 + (c - '0');
    }
    // Three digits can still exceed the highest preset: "999" gets through the loop and is refused
    // here.
    return number <= most_presets ? std::optional(number) : std::nullopt;
}

// The presets a recorder sees of a camera: those stored (here or through
// ptzd's other faces) and its configured home_preset, "Home" until it is
// stored under a name of its own, so that a recorder that reads the
// presets once can recall the home too.
constexpr const char* home_name = "Home";
std::vector<Preset> listed_presets(const Call& call, const CameraConfig& camera) {
    auto presets = call.controller.presets(camera.id());
    // 0 stands for no configured home, as preset numbers start at 1.
    const int home = camera.home_preset.value_or(0);
    if (home && std::none_of(presets.begin(), presets.end(), [home](const Preset& p) { return p.number == home; })) {
        // Inserted before the first higher number, which keeps an ascending list ascending: with 1
        // and 5 stored and home 3, the client sees 1, 3, 5. If none is higher, the home goes at
        // the end.
        const auto at = std::find_if(presets.begin(), presets.end(), [home](const Preset& p) { return p.number > home; });
        presets.insert(at, Preset{home, home_name});
    }
    return presets;
}

// A preset this camera has.
std::optional<Preset> known_preset(const Call& call, const CameraConfig& camera, std::string_view text) {
    auto number = preset_number(text);
    if (!number) return std::nullopt;
    // Searches the list a client is shown, so a home that has not been stored yet is known too.
    // The preset is returned by value because the list is a temporary.
    for (auto& preset : listed_presets(call, camera))
        if (preset.number == *number) return preset;
    return std::nullopt;
}

// One axis group of a velocity: the element's coordinates in the generic
// space, each within [-1, 1].
Result read_velocity(pugi::xml_node element, const char* space, std::initializer_list<const char*> axes,
                     double* values) {
    // The space attribute is optional; when it is left out, the coordinates are taken to be in the
    // generic space.
    if (auto s = attribute(element, "space"); s && std::string_view(s.value()) != space)
        return sender({"ter:InvalidArgVal", "ter:SpaceNotSupported"}, "space " + xml_safe(s.value()) +
                                                                          " is not supported; use " + space);
    // Writes one value per axis through the pointer, so the caller's array must have room for as
    // many values as it names axes. On a fault the earlier axes may already be written; the
    // callers then return without using them.
    for (auto axis : axes) {
        auto value = parse_float(attribute(element, axis).value());
        if (!value)
            return sender({"ter:InvalidArgVal"}, xml_safe(local_name(element)) + " needs a number " + axis);
        if (std::fabs(*value) > 1.0)
            return sender({"ter:InvalidArgVal", "ter:InvalidVelocity"},
                          xml_safe(local_name(element)) + " " + axis + " must be within -1 and 1");
        *values++ = *value;
    }
    return {};
}

// The comparison is strict: 0.04 is rest and 0.05 already counts as movement.
int sign(double v) {
    return std::fabs(v) < dead_zone ? 0 : v > 0 ? 1 : -1;
}

// x > 0 is right, y > 0 is up; nothing when both rest in the dead zone.
// Otherwise the nearest of the eight directions by angle: sectors of 45°
// centred on each axis and diagonal, so a pan a little off its axis stays
// a pan.
std::optional<Direction> direction_of(double x, double y) {
    static constexpr Direction counterclockwise[8] = {Direction::right,     Direction::up_right,
                                                      Direction::up,        Direction::up_left,
                                                      Direction::left,      Direction::down_left,
                                                      Direction::down,      Direction::down_right};
    // Both axes must rest. With x 0.04 and y 0.06 the angle below is taken from both values as
    // they are.
    if (sign(x) == 0 && sign(y) == 0) return std::nullopt;
    constexpr double sector = M_PI / 4;
    // The angle in units of 45°, rounded, runs from -4 to 4, and adding 8 before the remainder
    // makes it a valid index. Straight down is -2 and becomes 6; straight left is 4 and stays 4. x
    // 1 with y 0.3 is about 17°, rounds to 0 and stays a pan to the right; y 0.5 is about 27°,
    // rounds to 1 and goes up and right.
    auto index = static_cast<long>(std::lround(std::atan2(y, x) / sector));
    return counterclockwise[static_cast<std::size_t>((index + 8) % 8)];
}

// The stronger axis sets the speed as a percentage, not the length of the vector: 0.6 and 0.3 give
// 60, and 0.5 on both axes gives 50. As a direction needs one axis outside the dead zone, a
// movement's speed is at least 5.
int speed_of(double x, double y) {
    return static_cast<int>(std::lround(std::min(1.0, std::max(std::fabs(x), std::fabs(y))) * 100));
}

// An unknown camera state, an idle lens and any lens action other than zooming all count as not
// zooming.
bool zooming(const std::optional<CameraState>& state) {
    return state && state->lens && (*state->lens == Lens::zoom_in || *state->lens == Lens::zoom_out);
}

Result read_timeout(const Call& call, Lease& lease) {
    // The lease is filled in before the element is looked for, so a request without a Timeout gets
    // the default.
    lease = Lease{default_timeout(call.config), true};
    auto element = child(call.in, ns::ptz, "Timeout");
    if (!element) return {};
    auto timeout = parse_duration(text_of(element));
    // Zero, negative and unreadable durations are refused, whereas too long a one is shortened
    // below.
    if (!timeout || *timeout < shortest_timeout)
        return sender({"ter:InvalidArgVal", "ter:TimeoutNotSupported"},
                      "Timeout must be a positive xs:duration, at most " +
                          format_duration(longest_timeout(call.config)));
    // A longer one is cut to the longest lease: the camera stops sooner.
    lease.length = std::min(*timeout, longest_timeout(call.config));
    return {};
}

// Everything in the request is read and checked before the single call.drive at the end, so a bad
// Zoom or Timeout cannot leave a movement started by the PanTilt beside it.
Result continuous_move(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    auto velocity = child(call.in, ns::ptz, "Velocity");
    if (!velocity) return sender({"ter:InvalidArgVal"}, "ContinuousMove needs a Velocity");
    auto pan_tilt = child(velocity, ns::schema, "PanTilt");
    auto zoom = child(velocity, ns::schema, "Zoom");
    double xy[2] = {0, 0}, z = 0;
    Lease lease;
    if (pan_tilt)
        if (auto fault = read_velocity(pan_tilt, pan_tilt_velocity_space, {"x", "y"}, xy)) return fault;
    if (zoom)
        if (auto fault = read_velocity(zoom, zoom_velocity_space, {"x"}, &z)) return fault;
    if (auto fault = read_timeout(call, lease)) return fault;

    // An axis group left out is left as it is; one at rest stops. Where
    // the protocol has one stop for movement and lens alike (its row says),
    // stopping one of them stops both: the stop goes first, then whatever
    // this request keeps running is started again. Else a zoom is stopped
    // by the lens's own.
    const CameraId address = camera->id();
    // One snapshot of the state serves both stop decisions. The stops here depend on what the
    // controller believes is running, unlike those of the Stop operation.
    const auto state = call.controller.camera(address);
    const host::Family* family = call.controller.family(address);
    // A camera with no known family is treated as having the single stop, so a zoom is then ended
    // by the general stop.
    const bool one_stop = family == nullptr || family->one_stop;
    // A resting Zoom asks for a stop only if a zoom is under way; otherwise, on a one-stop camera,
    // clients that send zoom 0 with each pan would have the pan interrupted every time.
    const bool stop_zoom = zoom && sign(z) == 0 && zooming(state);
    Drive drive;
    drive.direction = pan_tilt ? direction_of(xy[0], xy[1]) : std::nullopt;
    // Stop and direction may both be set. On a one-stop camera that is zooming, PanTilt x 1 with
    // Zoom 0 gives a stop, then a move right at speed 100. PanTilt at rest with Zoom 0.5, while
    // the camera moves, gives a stop and a zoom in.
    drive.stop = (pan_tilt && !drive.direction && state && state->moving) || (stop_zoom && one_stop);
    drive.lens_stop = stop_zoom && !one_stop;
    if (drive.direction) drive.speed = speed_of(xy[0], xy[1]);
    // The sign picks in or out; the size of the zoom velocity is not passed on, so 0.2 and 1 zoom
    // alike.
    if (zoom && sign(z) != 0) drive.lens = sign(z) > 0 ? Lens::zoom_in : Lens::zoom_out;
    call.drive(address, drive, lease);
    return {};
}

// Stop: PanTilt and Zoom each default to true. Always sends the stops asked
// for, whatever ptzd believes the camera is doing. (Where the protocol has
// one stop for movement and lens alike, stopping either stops both.)
Result stop(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    // The flags and the element names share their index, with PanTilt first; keep the two arrays
    // in step, as the drive below takes its stops by position.
    bool which[2] = {true, true};
    const char* names[2] = {"PanTilt", "Zoom"};
    for (int i = 0; i < 2; ++i) {
        auto element = child(call.in, ns::ptz, names[i]);
        // An element left out keeps its default of true, while one that is present but unreadable
        // is refused rather than taken as true.
        if (!element) continue;
        auto value = parse_boolean(text_of(element));
        if (!value) return sender({"ter:InvalidArgVal"}, std::string(names[i]) + " must be true or false");
        which[i] = *value;
    }
    Drive drive;
    drive.stop = which[0];
    drive.lens_stop = which[1];
    call.drive(camera->id(), drive, Lease{});
    return {};
}

// Answers both AbsoluteMove and RelativeMove. The profile is checked first, so a wrong token is
// reported as such and not as an unsupported space.
Result refuse_positioning(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    return sender({"ter:InvalidArgVal", "ter:SpaceNotSupported"},
                  "the camera reports no position: use ContinuousMove, presets or the home position");
}

// Reports what the controller holds about the camera; with no state known, both axis groups read
// IDLE. No position is written, in keeping with StatusPosition being false in the capabilities.
Result get_status(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    auto state = call.controller.camera(camera->id());
    auto status = add(call.out, "tptz:PTZStatus");
    auto move = add(status, "tt:MoveStatus");
    add(move, "tt:PanTilt", state && state->moving ? "MOVING" : "IDLE");
    add(move, "tt:Zoom", zooming(state) ? "MOVING" : "IDLE");
    add(status, "tt:UtcTime", format_date_time(std::chrono::system_clock::now()));
    return {};
}

Result get_presets(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    // The token is the number in plain decimal, the one spelling that preset_number accepts back.
    for (auto& preset : listed_presets(call, *camera)) {
        auto out = add_attribute(add(call.out, "tptz:Preset"), "token", std::to_string(preset.number));
        add(out, "tt:Name", preset.name);
    }
    return {};
}

Result set_preset(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    CameraId address = camera->id();
    auto name_element = child(call.in, ns::ptz, "PresetName");
    auto name = text_of(name_element);
    // The length is counted in bytes, so a name with multi-byte characters reaches the limit
    // sooner. A name that xml_safe would alter is refused rather than stored changed.
    if (name.size() > longest_preset_name || xml_safe(name) != name)
        return sender({"ter:InvalidArgVal", "ter:InvalidPresetName"},
                      "PresetName: at most " + std::to_string(longest_preset_name) + " printable characters");
    int number = 0;
    if (auto token_element = child(call.in, ns::ptz, "PresetToken")) {
        // A given token must be one the client could have seen in GetPresets; a client cannot pick
        // a free number of its own this way.
        auto preset = known_preset(call, *camera, text_of(token_element));
        if (!preset) return no_token(text_of(token_element));
        number = preset->number;
        // Storing over a preset without giving a name keeps the name it has.
        if (name.empty()) name = preset->name;
    } else {
        // A new preset takes the lowest free number; the home preset is
        // not handed out.
        auto taken = call.controller.presets(address);
        for (int n = 1; n <= most_presets && !number; ++n) {
            // The home is tested separately because it may not be among the stored presets. With 1
            // and 2 stored and home 3, the new preset is 4.
            bool used = n == camera->home_preset.value_or(0) ||
                        std::any_of(taken.begin(), taken.end(), [n](const Preset& p) { return p.number == n; });
            if (!used) number = n;
        }
        // Still 0 means that the loop found no free number.
        if (!number) return receiver({"ter:Action", "ter:TooManyPresets"}, "every preset number is taken");
    }
    if (name.empty()) name = "Preset " + std::to_string(number);
    // Names are compared with the list clients see, so "Home" is taken while an unstored home is
    // listed under it. The preset's own number is exempt, which lets it be stored again under the
    // same name. The generated "Preset 4" goes through this check too.
    for (auto& other : listed_presets(call, *camera))
        if (other.number != number && other.name == name)
            return sender({"ter:InvalidArgVal", "ter:PresetExist"},
                          "preset " + std::to_string(other.number) + " is already named " + xml_safe(name));
    // The position is whatever the camera points at when it stores, so a moving camera would keep
    // an arbitrary one. An unknown state does not block the request.
    auto state = call.controller.camera(address);
    if (state && state->moving)
        return receiver({"ter:Action", "ter:MovingPTZ"}, "a preset cannot be set while the camera moves");
    // The number, name and operator are copied because the step may run after this handler
    // returns; the controller is held by reference and must outlive the step.
    call.command([&controller = call.controller, address, number, name, who = call.who](Controller::Done done) {
        controller.store_preset(address, number, name, who, std::move(done));
    });
    add(call.out, "tptz:PresetToken", std::to_string(number));  // sent only once it is stored
    return {};
}

// The request's camera and the preset its PresetToken names, then what to
// do with them.
Result on_preset(Call& call, void (*command)(Controller&, const Operator&, CameraId camera, int number, Controller::Done)) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    auto text = text_of(child(call.in, ns::ptz, "PresetToken"));
    // Goes by the listed presets, so a recorder can recall the configured home before anyone has
    // stored it.
    auto preset = known_preset(call, *camera, text);
    if (!preset) return no_token(text);
    // The command is a plain function pointer, so the lambdas given to on_preset must capture
    // nothing; what they need arrives as arguments.
    call.command([&controller = call.controller, who = call.who, command, id = camera->id(),
                  number = preset->number](Controller::Done done) { command(controller, who, id, number, std::move(done)); });
    return {};
}

Result goto_preset(Call& call) {
    return on_preset(call, [](Controller& c, const Operator& who, CameraId camera, int number, Controller::Done done) {
        c.go_to_preset(camera, number, who, std::move(done));
    });
}

// Forgetting the home's stored entry does not take it off the client's list: listed_presets adds
// it again as "Home" for as long as it is configured.
Result remove_preset(Call& call) {
    return on_preset(call, [](Controller& c, const Operator& who, CameraId camera, int number, Controller::Done done) {
        c.forget_preset(camera, number, who, std::move(done));
    });
}

// Like profile_camera, with the added promise that home_preset has a value once the Result is
// empty; both home handlers dereference it on that ground.
Result home_camera(Call& call, const CameraConfig*& camera) {
    if (auto fault = profile_camera(call, camera)) return fault;
    if (camera->home_preset) return {};
    return sender({"ter:InvalidArgVal", "ter:NoHomePosition"},
                  "camera " + call.config.id_of(camera->id()) + " has no home_preset configured");
}

// The number comes from the configuration, not from the request, so no lookup among the presets is
// needed.
Result goto_home_position(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = home_camera(call, camera)) return fault;
    call.command([&controller = call.controller, who = call.who, id = camera->id(),
                  number = *camera->home_preset](Controller::Done done) {
        controller.go_to_preset(id, number, who, std::move(done));
    });
    return {};
}

Result set_home_position(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = home_camera(call, camera)) return fault;
    // The same rule as in set_preset: a position is not stored while the camera moves.
    auto state = call.controller.camera(camera->id());
    if (state && state->moving)
        return receiver({"ter:Action", "ter:MovingPTZ"}, "the home position cannot be set while the camera moves");
    // Looks up the name the home goes by, so that storing a new position does not rename it. An
    // unstored home is found under "Home", and the fallback below covers a configured number that
    // the lookup does not accept.
    auto known = known_preset(call, *camera, std::to_string(*camera->home_preset));
    call.command([&controller = call.controller, id = camera->id(), number = *camera->home_preset,
                  name = known ? known->name : std::string(home_name), who = call.who](Controller::Done done) {
        controller.store_preset(id, number, name, who, std::move(done));
    });
    return {};
}

// One node per configured camera, in the order of the configuration.
Result get_nodes(Call& call) {
    for (auto& camera : call.config.cameras) add_node(call.out, "tptz:PTZNode", camera, call.watch != nullptr);
    return {};
}

Result get_node(Call& call) {
    auto text = text_of(child(call.in, ns::ptz, "NodeToken"));
    // Resolves the token that add_node wrote, hence the same "node" prefix; a PTZ configuration's
    // NodeToken leads here as well.
    auto camera = camera_of(call.config, "node", text);
    if (!camera) return sender({"ter:InvalidArgVal", "ter:NoEntity"}, "no PTZ node " + xml_safe(text));
    add_node(call.out, "tptz:PTZNode", *camera, call.watch != nullptr);
    return {};
}

Result get_configurations(Call& call) {
    for (auto& camera : call.config.cameras)
        ptz_configuration(call.out, "tptz:PTZConfiguration", camera, call.config);
    return {};
}

// The element's name is a parameter because the two requests call their token differently. The
// fault is set just when the result is null, so callers test the pointer and then return the
// fault.
const CameraConfig* configuration_camera(const Call& call, const char* element, Result& fault) {
    auto text = text_of(child(call.in, ns::ptz, element));
    auto camera = camera_of(call.config, "ptz", text);
    if (!camera) fault = sender({"ter:InvalidArgVal", "ter:NoConfig"}, "no PTZ configuration " + xml_safe(text));
    return camera;
}

Result get_configuration(Call& call) {
    Result fault;
    auto camera = configuration_camera(call, "PTZConfigurationToken", fault);
    if (!camera) return fault;
    ptz_configuration(call.out, "tptz:PTZConfiguration", *camera, call.config);
    return {};
}

Result get_configuration_options(Call& call) {
    Result fault;
    auto camera = configuration_camera(call, "ConfigurationToken", fault);
    if (!camera) return fault;
    auto options = add(call.out, "tptz:PTZConfigurationOptions");
    add_spaces(add(options, "tt:Spaces"));
    // The range runs from 1 ms to the longest lease. The upper end is where read_timeout cuts a
    // longer value, so a client that stays within it gets the timeout it asked for.
    add_range(options, "tt:PTZTimeout", format_duration(shortest_timeout),
              format_duration(longest_timeout(call.config)));
    return {};
}

// Each profile has its one PTZ configuration.
Result get_compatible_configurations(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    ptz_configuration(call.out, "tptz:PTZConfiguration", *camera, call.config);
    return {};
}

// The attributes come from ptz_capabilities, which is visible outside this file, so other answers
// that include them can say the same.
Result get_service_capabilities(Call& call) {
    ptz_capabilities(call.out, "tptz:Capabilities");
    return {};
}

// SetConfiguration, AbsoluteMove and RelativeMove are listed although they are refused, so that a
// client gets a fault from a handler that knows the operation.
constexpr Operation operations[] = {
    {ns::ptz, "GetServiceCapabilities", "tptz", true, get_service_capabilities},
    {ns::ptz, "GetNodes", "tptz", false, get_nodes},
    {ns::ptz, "GetNode", "tptz", false, get_node},
    {ns::ptz, "GetConfigurations", "tptz", false, get_configurations},
    {ns::ptz, "GetConfiguration", "tptz", false, get_configuration},
    {ns::ptz, "GetConfigurationOptions", "tptz", false, get_configuration_options},
    {ns::ptz, "GetCompatibleConfigurations", "tptz", false, get_compatible_configurations},
    {ns::ptz, "SetConfiguration", "tptz", false, refuse_change},
    {ns::ptz, "ContinuousMove", "tptz", false, continuous_move},
    {ns::ptz, "Stop", "tptz", false, stop},
    {ns::ptz, "AbsoluteMove", "tptz", false, refuse_positioning},
    {ns::ptz, "RelativeMove", "tptz", false, refuse_positioning},
    {ns::ptz, "GetStatus", "tptz", false, get_status},
    {ns::ptz, "GetPresets", "tptz", false, get_presets},
    {ns::ptz, "SetPreset", "tptz", false, set_preset},
    {ns::ptz, "GotoPreset", "tptz", false, goto_preset},
    {ns::ptz, "RemovePreset", "tptz", false, remove_preset},
    {ns::ptz, "GotoHomePosition", "tptz", false, goto_home_position},
    {ns::ptz, "SetHomePosition", "tptz", false, set_home_position},
};

}  // namespace

// The "ptz" token is what configuration_camera resolves, and NodeToken repeats the token from
// add_node, which ties a configuration to its node. The timeout shown is the one read_timeout
// applies when a request has none.
void ptz_configuration(pugi::xml_node parent, const char* name, const CameraConfig& camera, const Config& config) {
    auto out = add_attribute(add(parent, name), "token", token("ptz", camera));
    add(out, "tt:Name", camera_name(camera));
    add(out, "tt:UseCount", "1");
    add(out, "tt:NodeToken", token("node", camera));
    add(out, "tt:DefaultContinuousPanTiltVelocitySpace", pan_tilt_velocity_space);
    add(out, "tt:DefaultContinuousZoomVelocitySpace", zoom_velocity_space);
    add(out, "tt:DefaultPTZTimeout", format_duration(default_timeout(config)));
}

// Keep these flags in line with the handlers: MoveStatus is true because get_status reports
// movement, and StatusPosition is false because it has no position to give.
void ptz_capabilities(pugi::xml_node parent, const char* name) {
    auto out = add(parent, name);
    add_attributes(out, {"EFlip", "Reverse"}, "false");
    add_attributes(out, {"GetCompatibleConfigurations", "MoveStatus"}, "true");
    add_attribute(out, "StatusPosition", "false");
}

// The span refers to the constant table above, which lives as long as the program.
std::span<const Operation> ptz_operations() {
    return operations;
}

}  // namespace ptzd::onvif
