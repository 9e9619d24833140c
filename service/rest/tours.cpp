/*
 * Routes requests for a camera's tours, park and schedules to the watch and turns the results into
 * answers. serve_watch decides whether a path belongs here, finds the camera and its record, and
 * passes them on in a WatchCall to the function for that path. Reads and refusals call give at
 * once. Changes and tour commands go to the watch with a completion from answer_when_done, which
 * calls give once the outcome is known. Such completions may outlive the request, so they hold
 * copies of what they need, or references to the watch and configuration.
 */
#include "tours.hpp"

#include <ctime>

#include "tour_commands.hpp"

namespace ptzd::rest {
namespace {

WatchAnswer failed(Status status, std::string message) { return {Outcome{status, std::move(message)}, nullptr, ""}; }
WatchAnswer answer(Json body) { return {Outcome{}, std::move(body), ""}; }
// The permitted methods go both into the message and into allow, which marks this answer apart
// from other bad arguments.
WatchAnswer not_allowed(const http::Request& request, const char* allow) {
    return {Outcome{Status::bad_argument, request.method + " is not allowed on " + request.path + " (" + allow + ")"},
            nullptr, allow};
}

// Uses the field names parse_tour reads, plus the name, which a request gives in its path instead
// of its body.
Json tour_json(const std::string& name, const Tour& tour) {
    Json steps = Json::array();
    for (const TourStep& step : tour.steps) steps.push_back(Json{{"preset", step.preset}, {"dwell_s", step.dwell_s}});
    return Json{{"name", name}, {"steps", steps}, {"order", name_of(tour.order)}, {"rounds", tour.rounds}};
}

Json schedules_json(const std::vector<Schedule>& rules, const Zone& zone) {
    Json list = Json::array();
    for (const Schedule& rule : rules) {
        Json r{{"days", name_of_days(rule.days)}};
        // An end time makes it a from/to rule; without one it is a single moment under at. These
        // are the two forms parse_schedules accepts.
        if (rule.until_minute) {
            r["from"] = name_of_minute(rule.at_minute);
            r["to"] = name_of_minute(*rule.until_minute);
        } else {
            r["at"] = name_of_minute(rule.at_minute);
        }
        if (rule.preset) r["preset"] = *rule.preset;
        if (!rule.tour.empty()) r["tour"] = rule.tour;
        list.push_back(r);
    }
    return Json{{"schedules", list}, {"timezone", zone.description()}};
}

// The tours come from the record passed in, but the running state is asked of the watch at the
// time of the call.
Json tours_json(Watch& watch, CameraId camera, const WatchRecord& record, const Config& config) {
    Json list = Json::array();
    for (const auto& [name, tour] : record.tours) list.push_back(tour_json(name, tour));
    return Json{{"tours", list}, {"state", tour_state_json(watch.state(camera), config)}};
}

}  // namespace

namespace {

// One request to the watch's room, its camera found.
struct WatchCall {
    // The references point at serve_watch's arguments and locals, so a WatchCall is good only
    // during that call. A completion must not capture it, only copies or the longer-lived watch
    // and config.
    Watch& watch;
    const Config& config;
    const http::Request& request;
    const std::vector<std::string>& segments;
    const std::function<Operator()>& caller;
    const std::function<void(WatchAnswer)>& give;
    CameraId camera;
    const WatchRecord& record;
    std::string method;  // HEAD as GET
};

// The answer of a command, once the watch has carried it out: made, or
// the refusal. It runs on the I/O thread after the camera's line answered,
// and only while the listener runs (a watch detached as the faces go drops
// it): the watch and the configuration it reads outlive the listener.
template <typename Made>
Watch::Done answer_when_done(const std::function<void(WatchAnswer)>& give, Made made) {
    // give is copied into the completion, since the reference may be gone by the time it runs.
    // made is called only on success and only then, so an answer that reads the watch shows the
    // state after the command.
    return [give, made = std::move(made)](const Outcome& o) { give(o ? answer(made()) : WatchAnswer{o, nullptr, ""}); };
}

// A command that takes no body: the refusal of one that came with one.
std::optional<WatchAnswer> body_refused(const http::Request& request) {
    // An empty optional returned from here means the request may go on.
    const auto none = parse_nothing(request.body);
    if (!none.value) return failed(Status::bad_argument, none.error);
    return std::nullopt;
}

// .../park and .../schedules: GET, or PUT asked of the camera's control.
void serve_park_or_schedules(const WatchCall& c) {
    const bool park = c.segments[2] == "park";
    // These two rooms have nothing below them, so a longer path such as cameras/3/park/x is
    // refused before the method is looked at.
    if (c.segments.size() != 3) return c.give(failed(Status::no_such_camera, "no such resource: " + c.request.path));
    if (c.method == "GET")
        return c.give(answer(park ? Json{{"park", park_json(c.record.park)}}
                                  : schedules_json(c.record.schedules, c.watch.zone())));
    if (c.method != "PUT") return c.give(not_allowed(c.request, "GET, PUT"));
    if (park) {
        // The recorded park is the starting point, so fields left out of the body keep their
        // present values.
        const auto parsed = parse_park(c.request.body, c.record.park);
        if (!parsed.value) return c.give(failed(Status::bad_argument, parsed.error));
        // The completion keeps its own copy of the parsed park and answers with it, as parsed is
        // gone once this function returns.
        return c.watch.set_park(c.camera, *parsed.value, c.caller(), answer_when_done(c.give, [park = *parsed.value] {
            return Json{{"park", park_json(park)}};
        }));
    }
    const auto rules = parse_schedules(c.request.body);
    if (!rules.value) return c.give(failed(Status::bad_argument, rules.error));
    // &watch = c.watch binds to the watch itself, not to the member of c, so it stays good after c
    // is gone.
    c.watch.set_schedules(c.camera, *rules.value, c.caller(),
                          answer_when_done(c.give, [&watch = c.watch, rules = *rules.value] {
                              return schedules_json(rules, watch.zone());
                          }));
}

// .../tours/{name}: GET, PUT (the tour changed) or DELETE.
void serve_tour(const WatchCall& c, const std::string& name) {
    if (c.method == "GET") {
        // record is a copy taken for this request, so the iterator needs to last only until the
        // answer is built.
        const auto it = c.record.tours.find(name);
        if (it == c.record.tours.end())
            return c.give(failed(Status::no_such_camera, "camera " + c.segments[1] + " has no tour '" + name + "'"));
        return c.give(answer(Json{{"tour", tour_json(name, it->second)}}));
    }
    // The name comes from the path and was checked in serve_watch before this call; the body
    // supplies the rest.
    if (c.method == "PUT") {
        const auto tour = parse_tour(c.request.body);
        if (!tour.value) return c.give(failed(Status::bad_argument, tour.error));
        return c.watch.put_tour(c.camera, name, *tour.value, c.caller(),
                                answer_when_done(c.give, [name, tour = *tour.value] {
                                    return Json{{"tour", tour_json(name, tour)}};
                                }));
    }
    if (c.method != "DELETE") return c.give(not_allowed(c.request, "GET, PUT, DELETE"));
    if (auto refused = body_refused(c.request)) return c.give(std::move(*refused));
    c.watch.remove_tour(c.camera, name, c.caller(),
                        answer_when_done(c.give, [&watch = c.watch, &config = c.config, camera = c.camera] {
                            // The record is fetched again here, because the one in c was taken
                            // before the removal and still lists the tour.
                            return tours_json(watch, camera, *watch.record(camera), config);
                        }));
}

// POST .../tours/{name}/start, pause, resume or stop.
void serve_tour_command(const WatchCall& c, const std::string& name, const std::string& verb) {
    // The four commands share one signature, so a member pointer picks the command and the checks
    // and completion are written once. It stays null for an unknown verb.
    void (Watch::*act)(CameraId, const std::string&, const Operator&, Watch::Done) = nullptr;
    if (verb == "start") act = &Watch::start_tour;
    if (verb == "pause") act = &Watch::pause_tour;
    if (verb == "resume") act = &Watch::resume_tour;
    if (verb == "stop") act = &Watch::stop_tour;
    // Tested before the method: a GET on an unknown verb is told there is no such resource, while
    // a GET on start is told to use POST.
    if (act == nullptr) return c.give(failed(Status::no_such_camera, "no such resource: " + c.request.path));
    if (c.method != "POST") return c.give(not_allowed(c.request, "POST"));
    if (auto refused = body_refused(c.request)) return c.give(std::move(*refused));
    (c.watch.*act)(c.camera, name, c.caller(),
                   answer_when_done(c.give, [&watch = c.watch, &config = c.config, camera = c.camera] {
                       return Json{{"state", tour_state_json(watch.state(camera), config)}};
                   }));
}

}  // namespace

bool serve_watch(Watch& watch, const Config& config, const http::Request& request,
                 const std::vector<std::string>& segments, const std::function<Operator()>& caller,
                 const std::function<void(WatchAnswer)>& give) {
    // The length is tested first, as the lines below index segments up to 2. Returning false
    // leaves give uncalled, so the caller can still answer the request itself.
    if (segments.size() < 3 || segments[0] != "cameras") return false;
    const std::string& room = segments[2];
    if (room != "tours" && room != "park" && room != "schedules") return false;
    const auto camera = config.find(segments[1]);
    // An identifier that is not configured and a camera without a record end in the same refusal.
    const auto record = camera ? watch.record(*camera) : std::nullopt;
    // give returns nothing, so the comma supplies the true that marks the path as taken, even
    // though the answer is a failure.
    if (!record) return give(failed(Status::no_such_camera, "no such camera: " + segments[1])), true;
    // HEAD is handled as GET from here on, while request.method keeps the original word for
    // refusal messages. *record lives in this function, which is why it may be referred to only
    // until serve_watch returns.
    const WatchCall call{watch,   config, request, segments, caller, give, *camera, *record,
                         request.method == "HEAD" ? "GET" : request.method};
    if (room != "tours") return serve_park_or_schedules(call), true;
    if (segments.size() == 3) {
        if (call.method != "GET") return give(not_allowed(request, "GET")), true;
        return give(answer(tours_json(watch, *camera, *record, config))), true;
    }
    const std::string& name = segments[3];
    // Checked before the path branches further, so a bad name is refused in the same way for
    // reads, edits and commands.
    if (std::string problem = tour_name_problem(name); !problem.empty())
        return give(failed(Status::bad_argument, problem)), true;
    if (segments.size() == 4) return serve_tour(call, name), true;
    // Five segments is the longest path, as in cameras/3/tours/night/start, where segments[4] is
    // the verb.
    if (segments.size() != 5) return give(failed(Status::no_such_camera, "no such resource: " + request.path)), true;
    serve_tour_command(call, name, segments[4]);
    return true;
}

}  // namespace ptzd::rest
