// The PTZ service's preset tours, over ptzd's watch: a preset tour is one
// of the camera's tours, its token the tour's name. A tour's spots are
// presets only (the camera reports no position), each with its StayTime;
// StartingCondition carries the direction, RandomPresetOrder and the
// rounds (RecurringTime, left out or 0 for ever).
#include <algorithm>

#include "service.hpp"

namespace ptzd::onvif {

namespace {

// Turns the watch's stored tours into ONVIF preset tours and a client's edits back into tours. A
// request enters through the operations table, and its handler first settles which camera is meant
// and that a watch exists. Reads work on copies of the watch's record and run state and write
// straight into the answer. Changes are checked in full against those copies, then queued through
// call.command, so a refused request has queued nothing. A handler returns an empty Result for
// success and a fault otherwise.
constexpr std::chrono::seconds new_spot_stay{10};

// Every handler here calls this before it touches call.watch, which is null when ptzd runs without
// one. The profile is checked first, so an unknown one gets its own fault even then. The camera
// pointer may be used once the returned Result is empty.
Result no_tours(const Call& call, const CameraConfig*& camera) {
    if (auto fault = profile_camera(call, camera)) return fault;
    if (call.watch == nullptr) return receiver({"ter:ActionNotSupported"}, "preset tours are not offered");
    return {};
}

// The token is the client's own text, so it goes through xml_safe before it is put into the fault.
Result no_tour(std::string_view token) {
    return sender({"ter:InvalidArgVal", "ter:NoToken"}, "no preset tour " + xml_safe(token));
}

// Shared by the refusals of a tour's content. The reason may quote names or tokens from the
// request, hence xml_safe here rather than at each caller.
Result invalid(const std::string& why) { return sender({"ter:InvalidArgVal", "ter:InvalidPresetTour"}, xml_safe(why)); }

// The watch's commands as the answer's steps: what asks the camera's
// control waits on its line, never on the I/O thread.
using TourCommand = void (Watch::*)(CameraId, const std::string&, const Operator&, Watch::Done);
// The lambda copies the watch pointer, the name and the operator instead of holding on to the call
// or the handler's locals, because the step may run after the handler has returned. The member
// pointer lets start, resume, stop, pause and remove share this one path.
void tour_command(Call& call, TourCommand act, CameraId camera, const std::string& name) {
    call.command([watch = call.watch, act, camera, name, who = call.who](Controller::Done done) {
        (watch->*act)(camera, name, who, std::move(done));
    });
}
// Storing needs the tour itself as well, so it does not fit TourCommand. The tour is captured by
// value, since the caller's is a local.
void put_tour(Call& call, CameraId camera, const std::string& name, const Tour& tour) {
    call.command([watch = call.watch, camera, name, tour, who = call.who](Controller::Done done) {
        watch->put_tour(camera, name, tour, who, std::move(done));
    });
}

// The tour the request's PresetTourToken names, with its name.
const Tour* tour_of(const Call& call, CameraId camera, WatchRecord& record, std::string& name) {
    // The name is handed back even when no tour matches, because the callers quote it in their
    // fault.
    name = text_of(child(call.in, ns::ptz, "PresetTourToken"));
    // The returned pointer points into this record, so the caller owns the record and must keep
    // it, unchanged, for as long as it uses the tour. The dereference relies on the watch having a
    // record for any camera that profile_camera accepts.
    record = *call.watch->record(camera);
    const auto it = record.tours.find(name);
    return it == record.tours.end() ? nullptr : &it->second;
}

// Writes a stored step under either element name, TourSpot or CurrentTourSpot, so both have the
// same shape. The preset number in decimal is the token that read_tour_spot compares against.
void add_spot(pugi::xml_node parent, const char* name, const TourStep& step) {
    auto spot = add(parent, name);
    add(add(spot, "tt:PresetDetail"), "tt:PresetToken", std::to_string(step.preset));
    add(spot, "tt:StayTime", format_duration(std::chrono::seconds(step.dwell_s)));
}

// The state belongs to the camera, not to this tour: it names at most one tour, and the others are
// reported Idle. With "night" paused, "night" reads Paused and "day" reads Idle.
void add_tour(pugi::xml_node parent, const char* element, const std::string& name, const Tour& tour,
              const TourState& state) {
    auto out = add_attribute(add(parent, element), "token", name);
    add(out, "tt:Name", name);
    auto status = add(out, "tt:Status");
    const bool this_one = state.tour == name;
    add(status, "tt:State", !this_one ? "Idle" : state.run == TourRun::paused ? "Paused" : "Touring");
    // State and record are read from the watch separately, so a step index may belong to a longer
    // form of the tour. The bounds test leaves the current spot out in that case instead of
    // reading past the end.
    if (this_one && state.step && *state.step < tour.steps.size()) add_spot(status, "tt:CurrentTourSpot", tour.steps[*state.step]);
    add(out, "tt:AutoStart", "false");
    auto condition = add(out, "tt:StartingCondition");
    // A random tour is written with RandomPresetOrder true and Direction Forward. Read back, the
    // random flag wins, so the order survives the round trip.
    add_attribute(condition, "RandomPresetOrder", tour.order == TourOrder::random ? "true" : "false");
    // 0 rounds means for ever, which is expressed by leaving the element out.
    if (tour.rounds != 0) add(condition, "tt:RecurringTime", std::to_string(tour.rounds));
    add(condition, "tt:Direction", tour.order == TourOrder::backward ? "Backward" : "Forward");
    for (const TourStep& step : tour.steps) add_spot(out, "tt:TourSpot", step);
}

Result get_preset_tours(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = no_tours(call, camera)) return fault;
    // One state is read for the whole list, so no two tours of an answer can both be shown as
    // running.
    const TourState state = call.watch->state(camera->id());
    const WatchRecord record = *call.watch->record(camera->id());
    for (const auto& [name, tour] : record.tours)
        add_tour(call.out, "tptz:PresetTour", name, tour, state);
    return {};
}

Result get_preset_tour(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = no_tours(call, camera)) return fault;
    WatchRecord record;
    std::string name;
    // The record is declared out here so that it outlives the tour pointer taken from it.
    const Tour* tour = tour_of(call, camera->id(), record, name);
    if (tour == nullptr) return no_tour(name);
    add_tour(call.out, "tptz:PresetTour", name, *tour, call.watch->state(camera->id()));
    return {};
}

Result get_preset_tour_options(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = no_tours(call, camera)) return fault;
    // The token is optional: without it the options are for the camera as a whole. A given one
    // must name an existing tour, though the options do not differ from tour to tour.
    if (auto token = child(call.in, ns::ptz, "PresetTourToken")) {
        WatchRecord record;
        std::string name;
        if (tour_of(call, camera->id(), record, name) == nullptr) return no_tour(name);
    }
    auto options = add(call.out, "tptz:Options");
    add(options, "tt:AutoStart", "false");
    auto condition = add(options, "tt:StartingCondition");
    auto rounds = add(condition, "tt:RecurringTime");
    // 0 is offered because read_starting_condition takes it as for ever. These limits, and the
    // StayTime ones below, are the constants that reading a tour enforces, so a client that keeps
    // to them is not refused for its numbers.
    add(rounds, "tt:Min", "0");
    add(rounds, "tt:Max", std::to_string(most_tour_rounds));
    add(condition, "tt:Direction", "Forward");
    add(condition, "tt:Direction", "Backward");
    auto spot = add(options, "tt:TourSpot");
    auto detail = add(spot, "tt:PresetDetail");
    for (const Preset& preset : call.controller.presets(camera->id()))
        add(detail, "tt:PresetToken", std::to_string(preset.number));
    // Home is offered under the condition on which read_tour_spot accepts it.
    if (camera->home_preset) add(detail, "tt:Home", "true");
    auto stay = add(spot, "tt:StayTime");
    add(stay, "tt:Min", format_duration(std::chrono::seconds(shortest_dwell_s)));
    add(stay, "tt:Max", format_duration(std::chrono::seconds(longest_dwell_s)));
    return {};
}

// A new tour, "tour1", "tour2", ...: one spot (the camera's first stored
// preset, or its home), for ModifyPresetTour to fill; a tour is never empty.
Result create_preset_tour(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = no_tours(call, camera)) return fault;
    const WatchRecord record = *call.watch->record(camera->id());
    // Tested before a name is sought and anything is queued. The record is a copy, so the count is
    // that of the moment of the request.
    if (record.tours.size() >= most_tours)
        return sender({"ter:InvalidArgVal", "ter:TooManyPresetTours"},
                      "camera " + call.config.id_of(camera->id()) + " has " + std::to_string(most_tours) + " tours");
    std::string name;
    // Takes the lowest free number: with "tour1" and "tour3" stored, the new one is "tour2". The
    // search ends after at most one try more than there are tours.
    for (std::size_t n = 1; name.empty(); ++n)
        if (record.tours.count("tour" + std::to_string(n)) == 0) name = "tour" + std::to_string(n);
    const auto presets = call.controller.presets(camera->id());
    // The first listed preset, else the home, else number 1 when the camera has neither, so that
    // the tour has its one spot in any case.
    const int first = presets.empty() ? camera->home_preset.value_or(1) : presets.front().number;
    // One step of ten seconds, forward, with 0 rounds, that is for ever.
    const Tour tour{{{first, static_cast<int>(new_spot_stay.count())}}, TourOrder::forward, 0};
    put_tour(call, camera->id(), name, tour);
    add(call.out, "tptz:PresetTourToken", name);
    return {};
}

// A StartingCondition: the order of the spots and the rounds.
Result read_starting_condition(pugi::xml_node condition, Tour& tour) {
    if (auto random = attribute(condition, "RandomPresetOrder")) {
        // Text that is no boolean is refused; a plain false leaves the order to Direction.
        const auto value = parse_boolean(random.value());
        if (!value) return invalid("RandomPresetOrder must be true or false");
        if (*value) tour.order = TourOrder::random;
    }
    // Random order has no direction, so once it is set Direction is not read at all, not even to
    // check its text.
    if (auto direction = child(condition, ns::schema, "Direction"); direction && tour.order != TourOrder::random) {
        const std::string text = text_of(direction);
        if (text != "Forward" && text != "Backward") return invalid("Direction must be Forward or Backward");
        tour.order = text == "Backward" ? TourOrder::backward : TourOrder::forward;
    }
    if (auto recurring = child(condition, ns::schema, "RecurringTime")) {
        const std::string text = text_of(recurring);
        // At most six digits keeps std::stoi from throwing: 999999 fits an int and is then refused
        // by the limit if too high. Signs, spaces and an empty element fail here, and the test
        // below does not call std::stoi for them.
        const bool digits = !text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoi(text) > most_tour_rounds)
            return invalid("RecurringTime must be 0 (for ever) to " + std::to_string(most_tour_rounds));
        tour.rounds = std::stoi(text);
    }
    if (child(condition, ns::schema, "RecurringDuration")) return invalid("RecurringDuration is not supported; use RecurringTime");
    return {};
}

// One TourSpot: a stored preset (or the home) and how long it stays there.
Result read_tour_spot(const Call& call, const CameraConfig& camera, const std::vector<Preset>& presets,
                      pugi::xml_node spot, TourStep& step) {
    auto detail = child(spot, ns::schema, "PresetDetail");
    // Preset 0 stands for "not found yet", as preset numbers start at 1. The stay is the
    // ten-second default until a StayTime replaces it.
    step = TourStep{0, static_cast<int>(new_spot_stay.count())};
    if (auto token = child(detail, ns::schema, "PresetToken")) {
        const std::string text = text_of(token);
        // Tokens are compared as text, so "07" does not match preset 7, and no number has to be
        // parsed from the client's text.
        for (const Preset& p : presets)
            if (std::to_string(p.number) == text) step.preset = p.number;
        if (step.preset == 0) return invalid("TourSpot: no preset " + text);
    } else if (auto home = child(detail, ns::schema, "Home"); home && parse_boolean(text_of(home)) == true) {
        if (!camera.home_preset) return invalid("TourSpot: camera " + call.config.id_of(camera.id()) + " has no home");
        step.preset = *camera.home_preset;
    } else if (child(detail, ns::schema, "PTZPosition")) {
        return sender({"ter:InvalidArgVal", "ter:SpaceNotSupported"}, "the camera reports no position: use presets");
    } else {
        return invalid("TourSpot: PresetDetail needs a PresetToken");
    }
    // The duration counts milliseconds and a tour keeps whole seconds: PT20S is 20000 and gives
    // 20, while PT1.5S is 1500, leaves 500 over and is refused rather than rounded. An absent
    // StayTime keeps the default.
    if (auto stay = child(spot, ns::schema, "StayTime")) {
        const auto duration = parse_duration(text_of(stay));
        if (!duration || *duration < std::chrono::seconds(shortest_dwell_s) || *duration > std::chrono::seconds(longest_dwell_s) ||
            duration->count() % 1000 != 0)
            return invalid("StayTime must be whole seconds from " + format_duration(std::chrono::seconds(shortest_dwell_s)) +
                           " to " + format_duration(std::chrono::seconds(longest_dwell_s)));
        step.dwell_s = static_cast<int>(duration->count() / 1000);
    }
    return {};
}

// The PresetTour's condition and spots as a tour of the camera's.
Result read_preset_tour(const Call& call, const CameraConfig& camera, pugi::xml_node in, Tour& tour) {
    // Comparing the optional with false refuses both true and text that is no boolean; an absent
    // AutoStart or a clear false passes.
    if (auto auto_start = child(in, ns::schema, "AutoStart"); auto_start && parse_boolean(text_of(auto_start)) != false)
        return invalid("AutoStart: this device starts tours by schedule or park, not by AutoStart");
    if (auto condition = child(in, ns::schema, "StartingCondition"))
        if (auto fault = read_starting_condition(condition, tour)) return fault;
    // Read once, so that all spots of the request are checked against the same list.
    const auto presets = call.controller.presets(camera.id());
    for (auto spot = in.first_child(); spot; spot = spot.next_sibling()) {
        // The siblings are walked in document order, which becomes the tour's order; elements
        // other than TourSpot are skipped.
        if (!is(spot, ns::schema, "TourSpot")) continue;
        // Tested before the push, so the spot one past the limit is refused and the list does not
        // grow beyond it.
        if (tour.steps.size() == most_tour_steps)
            return sender({"ter:InvalidArgVal", "ter:TooManyPresets"}, "at most " + std::to_string(most_tour_steps) + " TourSpots");
        TourStep step;
        if (auto fault = read_tour_spot(call, camera, presets, spot, step)) return fault;
        tour.steps.push_back(step);
    }
    if (tour.steps.empty()) return invalid("a preset tour needs one TourSpot or more");
    // The last word belongs to tour_problem, which sees the tour as a whole; an empty string means
    // it has no objection.
    if (std::string problem = tour_problem(tour); !problem.empty()) return invalid(problem);
    return {};
}

Result modify_preset_tour(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = no_tours(call, camera)) return fault;
    // The request replaces the tour outright. It is read into a fresh Tour, so nothing of the
    // stored one carries over where the client leaves an element out.
    auto in = child(call.in, ns::ptz, "PresetTour");
    if (!in) return invalid("ModifyPresetTour needs a PresetTour");
    const std::string name = attribute(in, "token").value();
    const WatchRecord record = *call.watch->record(camera->id());
    if (record.tours.count(name) == 0) return no_tour(name);
    Tour tour;
    if (auto fault = read_preset_tour(call, *camera, in, tour)) return fault;
    // A tour's name is its token, here as on every face of ptzd: a new Name
    // renames it (the next GetPresetTours lists it under that token).
    const std::string renamed = text_of(child(in, ns::schema, "Name"));
    // An absent or unchanged Name stores over the same token. The comma returns an empty Result
    // after put_tour, which itself returns nothing.
    if (renamed.empty() || renamed == name) return put_tour(call, camera->id(), name, tour), Result{};
    if (std::string problem = tour_name_problem(renamed); !problem.empty()) return invalid("Name: " + problem);
    if (record.tours.count(renamed)) return invalid("Name: camera " + call.config.id_of(camera->id()) + " has a tour " + renamed);
    // The run state refers to a tour by name, and a paused tour still counts as running here.
    if (call.watch->state(camera->id()).tour == name) return invalid("Name: a tour is renamed only while it does not run; stop it first");
    // The tour is queued under its new name before the removal of the old one; keep this order, so
    // that the definition is not dropped before its replacement has been asked for.
    put_tour(call, camera->id(), renamed, tour);
    tour_command(call, &Watch::remove_tour, camera->id(), name);
    return {};
}

Result operate_preset_tour(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = no_tours(call, camera)) return fault;
    WatchRecord record;
    std::string name;
    if (tour_of(call, camera->id(), record, name) == nullptr) return no_tour(name);
    const std::string operation = text_of(child(call.in, ns::ptz, "Operation"));
    const TourState state = call.watch->state(camera->id());
    const bool this_one = state.tour == name;
    if (operation == "Start") {
        // Start again a paused tour where it was; any other, from its start.
        const TourCommand act = this_one && state.run == TourRun::paused ? TourCommand{&Watch::resume_tour}
                                                                          : TourCommand{&Watch::start_tour};
        tour_command(call, act, camera->id(), name);
    } else if (operation == "Stop") {
        // Stopping a tour that is not running succeeds without a command, so a repeated Stop does
        // no harm and another running tour is left alone.
        if (this_one) tour_command(call, &Watch::stop_tour, camera->id(), name);
    } else if (operation == "Pause") {
        // Unlike Stop, Pause on a tour that is not the current one is an error, since there is
        // nothing to resume later.
        if (!this_one) return receiver({"ter:InvalidArgVal", "ter:ActivationFailed"}, "preset tour " + xml_safe(name) + " is not running");
        tour_command(call, &Watch::pause_tour, camera->id(), name);
    } else {
        return invalid("Operation must be Start, Stop or Pause");
    }
    return {};
}

Result remove_preset_tour(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = no_tours(call, camera)) return fault;
    WatchRecord record;
    std::string name;
    if (tour_of(call, camera->id(), record, name) == nullptr) return no_tour(name);
    tour_command(call, &Watch::remove_tour, camera->id(), name);
    return {};
}

// Pairs each request's name with its handler. The table has static storage, so the span handed out
// below stays valid.
constexpr Operation operations[] = {
    {ns::ptz, "GetPresetTours", "tptz", false, get_preset_tours},
    {ns::ptz, "GetPresetTour", "tptz", false, get_preset_tour},
    {ns::ptz, "GetPresetTourOptions", "tptz", false, get_preset_tour_options},
    {ns::ptz, "CreatePresetTour", "tptz", false, create_preset_tour},
    {ns::ptz, "ModifyPresetTour", "tptz", false, modify_preset_tour},
    {ns::ptz, "OperatePresetTour", "tptz", false, operate_preset_tour},
    {ns::ptz, "RemovePresetTour", "tptz", false, remove_preset_tour},
};

}  // namespace

std::span<const Operation> preset_tour_operations() { return operations; }

// Called for a PTZ node when there is a watch, the condition on which no_tours lets a request
// through. The operations named are the three that operate_preset_tour accepts.
void preset_tour_support(pugi::xml_node node) {
    auto supported = add(add(node, "tt:Extension"), "tt:SupportedPresetTour");
    add(supported, "tt:MaximumNumberOfPresetTours", std::to_string(most_tours));
    for (const char* operation : {"Start", "Stop", "Pause"}) add(supported, "tt:PTZPresetTourOperation", operation);
}

}  // namespace ptzd::onvif
