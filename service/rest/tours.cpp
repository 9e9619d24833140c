#include "tours.hpp"

#include <ctime>

#include "tour_commands.hpp"

namespace ptzd::rest {
namespace {

WatchAnswer failed(Status status, std::string message) { return {Outcome{status, std::move(message)}, nullptr, ""}; }
WatchAnswer answer(Json body) { return {Outcome{}, std::move(body), ""}; }
WatchAnswer not_allowed(const http::Request& request, const char* allow) {
    return {Outcome{Status::bad_argument, request.method + " is not allowed on " + request.path + " (" + allow + ")"},
            nullptr, allow};
}

Json tour_json(const std::string& name, const Tour& tour) {
    Json steps = Json::array();
    for (const TourStep& step : tour.steps) steps.push_back(Json{{"preset", step.preset}, {"dwell_s", step.dwell_s}});
    return Json{{"name", name}, {"steps", steps}, {"order", name_of(tour.order)}, {"rounds", tour.rounds}};
}

Json schedules_json(const std::vector<Schedule>& rules, const Zone& zone) {
    Json list = Json::array();
    for (const Schedule& rule : rules) {
        Json r{{"days", name_of_days(rule.days)}};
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

Json tours_json(Watch& watch, CameraId camera, const WatchRecord& record, const Config& config) {
    Json list = Json::array();
    for (const auto& [name, tour] : record.tours) list.push_back(tour_json(name, tour));
    return Json{{"tours", list}, {"state", tour_state_json(watch.state(camera), config)}};
}

}  // namespace

bool serve_watch(Watch& watch, const Config& config, const http::Request& request,
                 const std::vector<std::string>& segments, const std::function<Operator()>& caller,
                 std::function<void(WatchAnswer)> give) {
    if (segments.size() < 3 || segments[0] != "cameras") return false;
    const std::string& room = segments[2];
    if (room != "tours" && room != "park" && room != "schedules") return false;
    const auto camera = config.find(segments[1]);
    const auto record = camera ? watch.record(*camera) : std::nullopt;
    if (!record) return give(failed(Status::no_such_camera, "no such camera: " + segments[1])), true;
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    const auto nothing = [&]() -> std::optional<WatchAnswer> {
        const auto none = parse_nothing(request.body);
        if (!none.value) return failed(Status::bad_argument, none.error);
        return std::nullopt;
    };
    // The answer of a command, once the watch has carried it out (on the
    // I/O thread, after its line answered): made, or the refusal.
    const auto then = [&give](auto made) {
        return [give, made = std::move(made)](const Outcome& o) { give(o ? answer(made()) : WatchAnswer{o, nullptr, ""}); };
    };

    if (room == "park" || room == "schedules") {
        if (segments.size() != 3) return give(failed(Status::no_such_camera, "no such resource: " + request.path)), true;
        if (method == "GET") {
            give(answer(room == "park" ? Json{{"park", park_json(record->park)}}
                                       : schedules_json(record->schedules, watch.zone())));
            return true;
        }
        if (method != "PUT") return give(not_allowed(request, "GET, PUT")), true;
        if (room == "park") {
            const auto park = parse_park(request.body, record->park);
            if (!park.value) return give(failed(Status::bad_argument, park.error)), true;
            watch.set_park(*camera, *park.value, caller(), then([park = *park.value] { return Json{{"park", park_json(park)}}; }));
            return true;
        }
        const auto rules = parse_schedules(request.body);
        if (!rules.value) return give(failed(Status::bad_argument, rules.error)), true;
        watch.set_schedules(*camera, *rules.value, caller(),
                            then([&watch, rules = *rules.value] { return schedules_json(rules, watch.zone()); }));
        return true;
    }

    if (segments.size() == 3) {
        if (method != "GET") return give(not_allowed(request, "GET")), true;
        return give(answer(tours_json(watch, *camera, *record, config))), true;
    }
    const std::string& name = segments[3];
    if (std::string problem = tour_name_problem(name); !problem.empty())
        return give(failed(Status::bad_argument, problem)), true;
    if (segments.size() == 4) {
        if (method == "GET") {
            const auto it = record->tours.find(name);
            if (it == record->tours.end())
                return give(failed(Status::no_such_camera, "camera " + segments[1] + " has no tour '" + name + "'")), true;
            return give(answer(Json{{"tour", tour_json(name, it->second)}})), true;
        }
        if (method == "PUT") {
            const auto tour = parse_tour(request.body);
            if (!tour.value) return give(failed(Status::bad_argument, tour.error)), true;
            watch.put_tour(*camera, name, *tour.value, caller(),
                           then([name, tour = *tour.value] { return Json{{"tour", tour_json(name, tour)}}; }));
            return true;
        }
        if (method == "DELETE") {
            if (auto refused = nothing()) return give(std::move(*refused)), true;
            watch.remove_tour(*camera, name, caller(), then([&watch, &config, camera = *camera] {
                return tours_json(watch, camera, *watch.record(camera), config);
            }));
            return true;
        }
        return give(not_allowed(request, "GET, PUT, DELETE")), true;
    }
    if (segments.size() != 5) return give(failed(Status::no_such_camera, "no such resource: " + request.path)), true;
    const std::string& verb = segments[4];
    void (Watch::*act)(CameraId, const std::string&, const Operator&, Watch::Done) = nullptr;
    if (verb == "start") act = &Watch::start_tour;
    if (verb == "pause") act = &Watch::pause_tour;
    if (verb == "resume") act = &Watch::resume_tour;
    if (verb == "stop") act = &Watch::stop_tour;
    if (act == nullptr) return give(failed(Status::no_such_camera, "no such resource: " + request.path)), true;
    if (method != "POST") return give(not_allowed(request, "POST")), true;
    if (auto refused = nothing()) return give(std::move(*refused)), true;
    (watch.*act)(*camera, name, caller(), then([&watch, &config, camera = *camera] {
        return Json{{"state", tour_state_json(watch.state(camera), config)}};
    }));
    return true;
}

}  // namespace ptzd::rest
