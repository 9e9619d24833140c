// /api/...: one table of method, path pattern and handler. A path that
// matches no pattern is 404; one that matches with another method is 405.
#include "rest.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core/limits.hpp"
#include "operators.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/thumbnails.hpp"
#include "state_json.hpp"
#include "tours.hpp"

namespace ptzd::rest {
namespace {

using http::Request;
using http::Response;

// Dumps compactly, and replaces bytes that are not valid UTF-8 rather than throwing. That matters
// because error texts repeat parts of the request, such as its path, which a client can fill with
// any bytes.
Response json_response(int status, const Json& body) {
    Response response;
    response.status = status;
    response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

Response error(int status, const std::string& message) { return json_response(status, Json{{"error", message}}); }

// Maps the outcome of a command to an HTTP status. A lost line and a stopping service share 503,
// and a camera under someone else's control is 409, so a client can tell them from a malformed
// request (400).
int status_of(Status status) {
    switch (status) {
    case Status::ok: return 200;
    case Status::no_such_camera: return 404;
    case Status::bad_argument: return 400;
    case Status::line_down:
    case Status::stopping: return 503;
    case Status::failed: return 500;
    case Status::not_kept: return 507;
    case Status::controlled: return 409;
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // can warn when a new Status is not handled.
    return 500;
}

// Splits at slashes and drops empty pieces, so "/api//cameras/" and "/api/cameras" both give
// "api", "cameras". An empty path or "/" gives an empty list.
std::vector<std::string> segments_of(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further slash, find gives npos and min cuts it to the path's length, so the
        // last piece is taken too. For "/api/cameras" (12 characters) the last end is 12, start
        // becomes 13 and the loop stops.
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A decimal number of at most three digits, else nothing.
std::optional<int> small_number(const std::string& text) {
    // The length limit also keeps stoi below from throwing: only 0 to 999 can reach it. "007"
    // passes as 7; "-1", "+1" and "1000" give nothing.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

// What a handler gets: the request, the camera and the preset number its
// path named (0 when it names none).
struct Call {
    // A reference, good only while the handler runs. Anything that answers later must copy what it
    // needs out of the Call first, as the reply() functions do.
    const Request& request;
    CameraId camera;
    int preset = 0;
    http::Respond respond;  // the answer of a command that needs the line
};

// Routes a request to its handler and shapes the answers. Commands go to the controller and are
// answered from callbacks that hold a bare this, so the object must outlive every callback it has
// handed out.
class Api {
public:
    // The thumbnails of all lines are built and matched with the stored presets before the
    // listener is registered, because the listener indexes thumbnails_ by line and may be called
    // as soon as it is there.
    Api(Controller& controller, std::shared_ptr<http::Users> users, Watch* watch)
        : controller_(controller), users_(std::move(users)), watch_(watch),
          limits_{controller.config().default_lease, controller.config().longest_lease},
          snapshots_(controller.config()), operators_(controller.config(), [&controller] {
              // The names that control a camera now, which Operators compares with "console " and
              // a number. It is called while Operators holds its mutex, so nothing in here may
              // call operators_.
              std::set<std::string> names;
              for (const CameraState& camera : controller.cameras())
                  if (!camera.controlled_by.empty()) names.insert(camera.controlled_by);
              return names;
          }) {
        const Config& config = controller.config();
        for (std::size_t line = 0; line < config.lines.size(); ++line) {
            thumbnails_.push_back(std::make_unique<snapshot::Thumbnails>(config, static_cast<int>(line), snapshots_));
            // The presets this line has, as pairs of camera address and preset number: a camera at
            // address 3 with presets 1 and 4 gives (3, 1) and (3, 4). Addresses count within one
            // line, hence one set per line.
            std::set<std::pair<int, int>> stored;
            for (const CameraConfig& camera : config.cameras) {
                if (camera.line != static_cast<int>(line)) continue;
                for (const auto& preset : controller.presets(camera.id())) stored.emplace(camera.address, preset.number);
            }
            thumbnails_.back()->keep_only(stored);
        }
        // Each preset stored or forgotten: its thumbnail taken or removed.
        thumbnail_taker_ = controller.listen([this](const Event& event) {
            // The controller sends other events too; get_if gives null for those and they are
            // passed over.
            if (const auto* preset = std::get_if<PresetChanged>(&event)) {
                // An event for a line outside the table is ignored. The sign is tested first,
                // since the line is an int and the index is unsigned.
                if (preset->line < 0 || static_cast<std::size_t>(preset->line) >= thumbnails_.size()) return;
                snapshot::Thumbnails& kept = *thumbnails_[static_cast<std::size_t>(preset->line)];
                if (preset->stored) kept.stored(preset->camera, preset->number);
                else kept.forgotten(preset->camera, preset->number);
            }
        });
    }

    // The answer now, or (a command for the line) through respond later.
    void serve(const Request& request, http::Respond respond);
    // Ends every picture stream at once (the listener goes).
    void release() { snapshots_.release(); }
    // at() throws for a line that has no entry, so pass only a camera of a configured line;
    // route() has looked up the camera before a handler gets it.
    snapshot::Thumbnails& thumbnails_of(CameraId camera) const { return *thumbnails_.at(static_cast<std::size_t>(camera.line)); }
    Response login(const Request& request);
    Response logout(const Request& request);
    Response session(const Request& request);

private:
    // A handler answers at once (returns the answer), or hands a command
    // to the line and answers through call.respond (returns nothing).
    using Handler = std::optional<Response> (Api::*)(const Call&);
    // One row of the table. The pattern holds the path's pieces after "api", and a row matches
    // only a path with just as many pieces.
    struct Entry {
        const char* method;
        std::vector<const char*> pattern;  // "{camera}" and "{preset}" stand for numbers
        Handler handler;
    };
    // Sets later when the answer comes through respond; the Response returned then is blank and
    // must not be sent.
    Response route(const Request& request, http::Respond& respond, bool& later);
    static const std::vector<Entry>& table();

    std::optional<Response> cameras(const Call&);
    std::optional<Response> camera(const Call&);
    std::optional<Response> move(const Call&);
    std::optional<Response> stop(const Call&);
    std::optional<Response> lens(const Call&);
    std::optional<Response> lens_stop(const Call&);
    std::optional<Response> presets(const Call&);
    std::optional<Response> store_preset(const Call&);
    std::optional<Response> store_preset_again(const Call&);
    std::optional<Response> rename_preset(const Call&);
    std::optional<Response> forget_preset(const Call&);
    std::optional<Response> go_to_preset(const Call&);
    std::optional<Response> menu(const Call&);
    std::optional<Response> autoscan(const Call&);
    std::optional<Response> stop_all(const Call&);
    std::optional<Response> lock(const Call&);
    std::optional<Response> unlock(const Call&);
    std::optional<Response> snapshot(const Call&);
    std::optional<Response> thumbnail(const Call&);
    // Returns an answer when no stream is joined, and nothing when respond will be called from the
    // callback of watch().
    std::optional<Response> relayed(CameraId camera, bool head, const http::Respond& respond);
    static Response picture_response(const snapshot::Picture& picture);

    // The camera's state after a command that went well, or the command's error.
    Response answer(const Outcome& outcome, CameraId camera);
    // Hands the answer of a command to call.respond: the camera's state, or
    // what made (its outcome) gives.
    Controller::Done reply(const Call& call);
    // For answers other than the camera's state. made is called only after a good outcome and may
    // run after the handler has returned, so it must own the values it uses.
    template <class Make>
    Controller::Done reply(const Call& call, Make made);
    Json camera_state(CameraId camera) const;
    Response presets_of(CameraId camera) const;

    Controller& controller_;
    std::shared_ptr<http::Users> users_;
    Watch* watch_;  // tours, park and schedules; null: none
    Limits limits_;
    // The thumbnails are constructed with it, so it stays declared ahead of them: members are
    // built in this order and destroyed in reverse.
    snapshot::Snapshots snapshots_;
    Operators operators_;
    // Per line, filled before thumbnail_taker_ listens; read alone after.
    std::vector<std::unique_ptr<snapshot::Thumbnails>> thumbnails_;
    std::shared_ptr<void> thumbnail_taker_;  // hears each preset stored or forgotten; goes first
};

// Built once, on first use, and read alone after that, so worker threads share it without a lock.
// The first row with matching path and method wins; the order of the rows is also the order of the
// methods in an Allow header.
const std::vector<Api::Entry>& Api::table() {
    static const std::vector<Entry> entries = {
        {"GET", {"cameras"}, &Api::cameras},
        {"GET", {"cameras", "{camera}"}, &Api::camera},
        {"POST", {"cameras", "{camera}", "move"}, &Api::move},
        {"POST", {"cameras", "{camera}", "stop"}, &Api::stop},
        {"POST", {"cameras", "{camera}", "lens"}, &Api::lens},
        {"POST", {"cameras", "{camera}", "lens-stop"}, &Api::lens_stop},
        {"GET", {"cameras", "{camera}", "snapshot"}, &Api::snapshot},
        {"GET", {"cameras", "{camera}", "presets"}, &Api::presets},
        {"PUT", {"cameras", "{camera}", "presets", "{preset}"}, &Api::store_preset},
        {"PATCH", {"cameras", "{camera}", "presets", "{preset}"}, &Api::rename_preset},
        {"DELETE", {"cameras", "{camera}", "presets", "{preset}"}, &Api::forget_preset},
        {"POST", {"cameras", "{camera}", "presets", "{preset}", "store"}, &Api::store_preset_again},
        {"POST", {"cameras", "{camera}", "presets", "{preset}", "go"}, &Api::go_to_preset},
        {"GET", {"cameras", "{camera}", "presets", "{preset}", "thumbnail"}, &Api::thumbnail},
        {"POST", {"cameras", "{camera}", "menu"}, &Api::menu},
        {"POST", {"cameras", "{camera}", "autoscan"}, &Api::autoscan},
        {"POST", {"stop"}, &Api::stop_all},
        {"POST", {"cameras", "{camera}", "lock"}, &Api::lock},
        {"DELETE", {"cameras", "{camera}", "lock"}, &Api::unlock},
    };
    return entries;
}

// Each request must be answered once. route() works with copies of respond, so the original is
// still usable here when the answer is ready at once; with later set, one of those copies answers
// instead.
void Api::serve(const Request& request, http::Respond respond) {
    bool later = false;
    Response now = route(request, respond, later);
    if (!later) respond(std::move(now));
}

// Offers the path to the watch first, then looks for a row of the table, and only then reads the
// camera and preset numbers. Text that is no valid number therefore still matches a pattern, and a
// wrong method on an unknown camera is 405, not 404.
Response Api::route(const Request& request, http::Respond& respond, bool& later) {
    auto segments = segments_of(request.path);
    if (segments.empty() || segments.front() != "api") return error(404, "no such resource: " + request.path);
    segments.erase(segments.begin());
    // Tours, park and schedules: the watch's own room (tours.cpp).
    if (watch_ != nullptr) {
        // Holds its own copy of respond, so it does not depend on this call's argument. A filled
        // allow marks a path the watch knows under another method: that is 405 with an Allow
        // header, whatever the outcome's status says.
        const auto give = [respond](const WatchAnswer& answer) {
            if (answer.outcome) return respond(json_response(200, answer.body));
            Response response = error(answer.allow.empty() ? status_of(answer.outcome.status) : 405,
                                      answer.outcome.message);
            if (!answer.allow.empty()) response.headers.emplace_back("Allow", answer.allow);
            respond(std::move(response));
        };
        // True means the watch has taken the request and answers through give, so the table must
        // not be tried as well. The operator is passed as a function because of() has effects: it
        // counts a use of the page's token and may give it a number.
        if (serve_watch(*watch_, controller_.config(), request, segments, [&] { return operators_.of(request); }, give)) {
            later = true;
            return {};
        }
    }
    // HEAD is looked up as GET. request.method itself keeps HEAD, which snapshot() reads to avoid
    // joining a stream.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    // Collects the methods of the rows whose path matches but whose method does not; it is used
    // only when no row matches in full.
    std::string allowed;
    for (const auto& entry : table()) {
        if (entry.pattern.size() != segments.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < segments.size() && same; ++i) {
            // A string_view, so that == below compares the text; two plain char pointers would be
            // compared by address. A placeholder accepts any piece at this stage.
            const std::string_view part = entry.pattern[i];
            same = part.front() == '{' || part == segments[i];
        }
        if (!same) continue;
        if (entry.method != method) {
            allowed += (allowed.empty() ? "" : ", ") + std::string(entry.method);
            continue;
        }
        // The Call gets a copy of respond, so the caller's stays whole when a number below is
        // refused and the error is returned at once.
        Call call{request, {}, 0, respond};
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const std::string_view part = entry.pattern[i];
            if (part == "{camera}") {
                // "north:3", or "3" while there is one line.
                const auto camera = controller_.config().find(segments[i]);
                // The text must name a configured camera, and the controller must have a state for
                // it. Handlers can therefore take call.camera as known.
                if (!camera || !controller_.camera(*camera)) return error(404, "no such camera: " + segments[i]);
                call.camera = *camera;
            } else if (part == "{preset}") {
                const auto number = small_number(segments[i]);
                // Two steps: small_number refuses what is not one to three digits, is_preset what
                // is out of range. Either way the client gets 400 with the permitted range.
                if (!number || !limits::is_preset(*number))
                    return error(400, "preset: must be a number from " + limits::preset_range());
                call.preset = *number;
            }
        }
        auto answered = (this->*entry.handler)(call);
        // An empty result means the handler has passed the command on and the answer comes through
        // respond; the blank Response below is then dropped by serve().
        later = !answered;
        return answered ? std::move(*answered) : Response{};
    }
    // The path exists under other methods. GET on /api/cameras/3/presets/4, for instance, is
    // answered with "PUT, PATCH, DELETE" in the Allow header.
    if (!allowed.empty()) {
        Response response = error(405, request.method + " is not allowed on " + request.path + " (" + allowed + ")");
        response.headers.emplace_back("Allow", allowed);
        return response;
    }
    return error(404, "no such resource: " + request.path);
}

// Gives JSON null when the controller has no state for the camera, so callers need no check of
// their own.
Json Api::camera_state(CameraId camera) const {
    const auto state = controller_.camera(camera);
    if (!state) return nullptr;
    return camera_json(*state, controller_.config(), line_up(controller_, state->line));
}

// The state is read when the outcome comes in, not when the command was given, so the client sees
// the camera as it is after the command.
Response Api::answer(const Outcome& outcome, CameraId camera) {
    if (!outcome) return error(status_of(outcome.status), outcome.message);
    return json_response(200, Json{{"camera", camera_state(camera)}});
}

// Copies respond and the camera out of the Call, which lives on the stack of route() and is gone
// by the time a line has answered.
Controller::Done Api::reply(const Call& call) {
    return [this, respond = call.respond, camera = call.camera](const Outcome& o) { respond(answer(o, camera)); };
}

template <class Make>
Controller::Done Api::reply(const Call& call, Make made) {
    return [respond = call.respond, made = std::move(made)](const Outcome& o) {
        respond(o ? made() : error(status_of(o.status), o.message));
    };
}

std::optional<Response> Api::cameras(const Call&) { return json_response(200, state_json(controller_)); }

std::optional<Response> Api::camera(const Call& call) { return json_response(200, camera_state(call.camera)); }

// The pattern of all the command handlers: check the body, answer 400 at once if it is wrong, else
// hand the command to the controller with the operator and a reply, and return nothing so that
// serve() waits. A refused body reaches neither the controller nor operators_.
std::optional<Response> Api::move(const Call& call) {
    const auto command = parse_move(call.request.body, limits_);
    if (!command.value) return error(400, command.error);
    controller_.move(call.camera, command.value->direction, command.value->speed, command.value->lease,
                     operators_.of(call.request), command.value->store_speed, reply(call));
    return std::nullopt;
}

std::optional<Response> Api::stop(const Call& call) {
    const auto nothing = parse_nothing(call.request.body);
    if (!nothing.value) return error(400, nothing.error);
    controller_.stop(call.camera, operators_.of(call.request), reply(call));
    return std::nullopt;
}

std::optional<Response> Api::lens(const Call& call) {
    const auto command = parse_lens(call.request.body, limits_);
    if (!command.value) return error(400, command.error);
    controller_.lens(call.camera, command.value->control, command.value->lease, operators_.of(call.request), reply(call));
    return std::nullopt;
}

std::optional<Response> Api::lens_stop(const Call& call) {
    const auto nothing = parse_nothing(call.request.body);
    if (!nothing.value) return error(400, nothing.error);
    controller_.lens_stop(call.camera, operators_.of(call.request), reply(call));
    return std::nullopt;
}

std::optional<Response> Api::presets(const Call& call) { return presets_of(call.camera); }

// The whole preset list of one camera, each with whether a thumbnail is there, so a page need not
// ask for pictures that do not exist. Serves both the GET and the answer to a deletion.
Response Api::presets_of(CameraId camera) const {
    Json list = Json::array();
    for (const auto& preset : controller_.presets(camera))
        list.push_back(Json{{"number", preset.number}, {"name", preset.name},
                            {"thumbnail", thumbnails_of(camera).has(camera.address, preset.number)}});
    return json_response(200, Json{{"presets", list}});
}

std::optional<Response> Api::store_preset(const Call& call) {
    const auto name = parse_preset_name(call.request.body);
    if (!name.value) return error(400, name.error);
    // The name is used twice: once for the command and once, copied into the lambda, for the
    // answer, because the parsed body ends with this function.
    controller_.store_preset(call.camera, call.preset, name.value->name, operators_.of(call.request),
                             reply(call, [number = call.preset, name = name.value->name] {
                                 return json_response(200, Json{{"preset", Json{{"number", number}, {"name", name}}}});
                             }));
    return std::nullopt;
}

// POST .../store: the position stored, as PUT does; without a name the
// preset keeps the one it has ("Preset 4" for a new one).
std::optional<Response> Api::store_preset_again(const Call& call) {
    // A body that parse_nothing accepts means "keep the name". Any other body is left to
    // store_preset below, which reads it as a name or answers 400.
    if (parse_nothing(call.request.body).value) {
        std::string name = "Preset " + std::to_string(call.preset);
        // Replaces the default with the name of the preset of this number, if the camera has one.
        for (const auto& preset : controller_.presets(call.camera))
            if (preset.number == call.preset) name = preset.name;
        controller_.store_preset(call.camera, call.preset, name, operators_.of(call.request),
                                 reply(call, [number = call.preset, name] {
                                     return json_response(200, Json{{"preset", Json{{"number", number}, {"name", name}}}});
                                 }));
        return std::nullopt;
    }
    return store_preset(call);
}

// PATCH: a new name only; nothing is sent to the camera.
std::optional<Response> Api::rename_preset(const Call& call) {
    const auto name = parse_preset_name(call.request.body);
    if (!name.value) return error(400, name.error);
    controller_.rename_preset(call.camera, call.preset, name.value->name, operators_.of(call.request),
                              reply(call, [number = call.preset, name = name.value->name] {
                                  return json_response(200, Json{{"preset", Json{{"number", number}, {"name", name}}}});
                              }));
    return std::nullopt;
}

// Answers with the camera's preset list instead of its state. The list is read in the callback,
// after the controller has reported success.
std::optional<Response> Api::forget_preset(const Call& call) {
    const auto nothing = parse_nothing(call.request.body);
    if (!nothing.value) return error(400, nothing.error);
    controller_.forget_preset(call.camera, call.preset, operators_.of(call.request),
                              reply(call, [this, camera = call.camera] { return presets_of(camera); }));
    return std::nullopt;
}

std::optional<Response> Api::go_to_preset(const Call& call) {
    const auto nothing = parse_nothing(call.request.body);
    if (!nothing.value) return error(400, nothing.error);
    controller_.go_to_preset(call.camera, call.preset, operators_.of(call.request), reply(call));
    return std::nullopt;
}

std::optional<Response> Api::menu(const Call& call) {
    const auto command = parse_menu(call.request.body);
    if (!command.value) return error(400, command.error);
    controller_.menu(call.camera, command.value->on, operators_.of(call.request), reply(call));
    return std::nullopt;
}

std::optional<Response> Api::autoscan(const Call& call) {
    const auto nothing = parse_nothing(call.request.body);
    if (!nothing.value) return error(400, nothing.error);
    controller_.autoscan(call.camera, operators_.of(call.request), reply(call));
    return std::nullopt;
}

// The path names no camera, so call.camera is only a default value here. The answer is therefore
// the state of all cameras; the plain reply(call) would look up that default.
std::optional<Response> Api::stop_all(const Call& call) {
    const auto nothing = parse_nothing(call.request.body);
    if (!nothing.value) return error(400, nothing.error);
    controller_.stop_all(operators_.of(call.request),
                         reply(call, [this] { return json_response(200, state_json(controller_)); }));
    return std::nullopt;
}

std::optional<Response> Api::lock(const Call& call) {
    // The configured limit in whole seconds; the cast drops any fraction, so 90.5 seconds would
    // count as 90.
    const auto longest = std::chrono::duration_cast<std::chrono::seconds>(controller_.config().control.longest_lock);
    const auto command = parse_lock(call.request.body, longest);
    if (!command.value) return error(400, command.error);
    controller_.lock(call.camera, command.value->length, operators_.of(call.request), reply(call));
    return std::nullopt;
}

std::optional<Response> Api::unlock(const Call& call) {
    const auto nothing = parse_nothing(call.request.body);
    if (!nothing.value) return error(400, nothing.error);
    controller_.unlock(call.camera, operators_.of(call.request), reply(call));
    return std::nullopt;
}

// The camera's picture as its encoder last gave it (at most 200 ms old),
// never cached by the browser: the console asks again for a new one. An
// encoder's MJPEG stream is relayed as one, unless ?still asks for one
// picture. The encoder is asked with asynchronous I/O on the I/O thread.
std::optional<Response> Api::snapshot(const Call& call) {
    // With & at both ends, a parameter is found as a whole wherever it stands: "still" becomes
    // "&still&", while "distill" does not match. Only the name counts, so "still=0" asks for one
    // picture as well.
    const std::string query = "&" + call.request.query + "&";
    const bool still = query.find("&still&") != std::string::npos || query.find("&still=") != std::string::npos;
    const bool head = call.request.method == "HEAD";
    const auto executor = http::io_executor();
    if (!executor) {  // a handler called without a listener: the picture alone
        const snapshot::Answer answer = snapshots_.get(call.camera);
        // The picture is read only at status 200; with any other status the answer's error text is
        // used.
        return answer.status != 200 ? error(answer.status, answer.error) : picture_response(*answer.picture);
    }
    // An encoder already known to stream is relayed directly, without fetching a single picture
    // first.
    if (!still && snapshots_.streams(call.camera)) return relayed(call.camera, head, call.respond);
    // The callback may run after this function has returned, so it holds copies of the camera,
    // both flags and respond, and nothing of the Call.
    snapshots_.get(call.camera, *executor,
                   [this, camera = call.camera, head, still, respond = call.respond](const snapshot::Answer& answer) {
                       if (answer.status != 200) return respond(error(answer.status, answer.error));
                       // streams() can say no above and the picture still turn out to come from a
                       // stream. The request then changes over to the relay, so the client gets
                       // the same form either way.
                       if (!still && answer.picture->streamed) {
                           // relayed() returns a value only when it has not joined a stream, for
                           // HEAD or without an executor. Otherwise it calls respond itself, and
                           // answering here too would answer twice.
                           if (auto now = relayed(camera, head, respond)) respond(std::move(*now));
                           return;
                       }
                       respond(picture_response(*answer.picture));
                   });
    return std::nullopt;
}

Response Api::picture_response(const snapshot::Picture& picture) {
    Response response;
    response.content_type = picture.type;
    response.body = picture.body;
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// The camera's stream, each part as it is handed on, until it ends, the
// client goes, or ptzd stops. The I/O thread.
std::optional<Response> Api::relayed(CameraId camera, bool head, const http::Respond& respond) {
    Response response;
    response.content_type = snapshot::relay_content_type();
    // HEAD: the form alone (the console asks it), no stream joined.
    response.pull = [](const http::Piece& give) { give(std::nullopt); };
    if (head) return response;
    const auto executor = http::io_executor();
    if (!executor) return error(503, "no listener relays streams");
    snapshots_.watch(camera, *executor,
                     [response, respond](std::unique_ptr<snapshot::Viewer> joined, int status, const std::string& why) mutable {
                         // Without a viewer nothing was joined, so the client gets a plain JSON
                         // error with the status and reason given, not an empty stream.
                         if (!joined) return respond(error(status, why));
                         // Shared, because a lambda holding a unique_ptr could not be copied. All
                         // copies of pull use the same viewer and the same ended flag, and the
                         // viewer goes with the last of them.
                         const std::shared_ptr<snapshot::Viewer> viewer = std::move(joined);
                         auto ended = std::make_shared<bool>(false);
                         response.pull = [viewer, ended](const http::Piece& give) {
                             // The end takes two pulls: the one that gets no part from the viewer
                             // gives the closing piece, and the next one gives the empty value.
                             // After that the viewer is not asked again.
                             if (*ended) return give(std::nullopt);
                             viewer->next([give, ended](const std::shared_ptr<const snapshot::Picture>& part) {
                                 if (part) return give(snapshot::relay_part(*part));
                                 *ended = true;
                                 // The flag is set before this call because give may lead straight
                                 // to the next pull, which must already find the stream ended.
                                 give(snapshot::relay_end());
                             });
                         };
                         // Moves the captured response out, which is why the lambda is mutable; it
                         // can answer only once.
                         respond(std::move(response));
                     });
    return std::nullopt;
}

// The picture taken as the preset was stored.
std::optional<Response> Api::thumbnail(const Call& call) {
    // The key is the camera's address on its line and the preset number, the same pair the event
    // listener uses when a preset is stored or forgotten.
    auto picture = thumbnails_of(call.camera).get(call.camera.address, call.preset);
    if (!picture) {
        return error(404, "preset " + std::to_string(call.preset) + " of camera " + controller_.config().id_of(call.camera) +
                              " has no thumbnail");
    }
    Response response;
    response.content_type = picture->type;
    response.body = std::move(picture->body);
    // The browser may keep the picture but must ask again before using it, because storing the
    // preset anew changes the picture under the same URL. Live pictures use no-store instead.
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

// user is null when nobody is signed in; users_required tells a page whether it has to show a
// login at all.
Json session_json(const std::optional<std::string>& user, bool required) {
    return Json{{"user", user ? Json(*user) : Json(nullptr)}, {"users_required", required}};
}

// Checks in a fixed order: the body, whether users exist, the address's penalty, then the
// password. A session is opened only after all of them.
Response Api::login(const Request& request) {
    const auto login = parse_login(request.body);
    if (!login.value) return error(400, login.error);
    // Without configured users any well-formed login succeeds, but opens no session and sets no
    // cookie.
    if (!users_->any()) return json_response(200, session_json(std::nullopt, false));
    // Asked before the password is checked, so during the penalty even the right password is
    // refused and no attempt is evaluated.
    if (users_->penalised(request.remote)) {
        return json_response(401, Json{{"error", "failed logins from this address: wait a moment, then try again"},
                                       {"users_required", true}});
    }
    if (!users_->check(login.value->name, login.value->password, request.remote)) {
        return json_response(401, Json{{"error", "wrong name or password"}, {"users_required", true}});
    }
    Response response = json_response(200, session_json(login.value->name, true));
    // The cookie is built with request.tls, so it can differ between encrypted and plain
    // connections.
    response.headers.emplace_back("Set-Cookie", http::session_cookie(users_->open_session(login.value->name), request.tls));
    return response;
}

// Succeeds without a session too: a missing cookie only skips the closing, and the browser is told
// to drop its cookie in either case.
Response Api::logout(const Request& request) {
    const auto nothing = parse_nothing(request.body);
    if (!nothing.value) return error(400, nothing.error);
    if (const auto token = http::cookie(request, http::session_cookie_name)) users_->close_session(*token);
    Response response = json_response(200, session_json(std::nullopt, users_->any()));
    response.headers.emplace_back("Set-Cookie", http::ended_session_cookie(request.tls));
    return response;
}

// operator: the caller as the control of a camera names them.
Response Api::session(const Request& request) {
    // Without users, the caller is named by the page's token or the address, for instance "console
    // 2". Asking for the session therefore already gives a new page its number.
    if (!users_->any()) {
        Json out = session_json(std::nullopt, false);
        const Operator who = operators_.of(request);
        out["operator"] = who.name;
        out["priority"] = who.priority;
        return json_response(200, out);
    }
    const auto token = http::cookie(request, http::session_cookie_name);
    // A missing cookie and a token without a session both end as no user, and so as 401 below.
    const auto user = token ? users_->session_user(*token) : std::nullopt;
    if (!user) {
        Json out{{"error", "login required"}, {"users_required", true}};
        // A session ptzd ended says why, for the page to tell its operator.
        if (const auto why = token ? users_->session_ended(*token) : std::nullopt) out["ended"] = *why;
        return json_response(401, out);
    }
    Json out = session_json(user, true);
    // The name comes from the session's cookie, so the operator is looked up by that name directly
    // and not through operators_, which goes by request.user.
    const Operator who = operator_named(controller_.config(), *user);
    out["operator"] = who.name;
    out["priority"] = who.priority;
    return json_response(200, out);
}

}  // namespace

// All routes share one Api and keep it alive through their copies of the pointer. Login, logout
// and session have routes of their own because the table of paths does not list them.
std::vector<http::Route> rest_routes(Controller& controller, std::shared_ptr<http::Users> users, Watch* watch) {
    auto api = std::make_shared<Api>(controller, std::move(users), watch);
    auto route = [&](const char* method, const char* prefix, http::Access access,
                     Response (Api::*handle)(const Request&)) {
        http::Route out;
        out.method = method;
        out.prefix = prefix;
        out.access = access;
        // Every method but GET changes state; the listener checks their Origin.
        out.body_limit = std::size_t{4} * 1024;
        // These handlers return their answer directly and never go through serve(), so they must
        // not wait for a camera's line.
        out.handle = [api, handle](const Request& request) { return ((*api).*handle)(request); };
        return out;
    };
    http::Route api_route;
    // No method is set here: the table decides on methods itself, which lets it answer 405 with
    // the permitted ones.
    api_route.prefix = "/api/";
    api_route.body_limit = std::size_t{4} * 1024;
    api_route.answer = [api](const Request& request, http::Respond respond) { api->serve(request, std::move(respond)); };
    // A picture is fetched from the camera's encoder, which may take its
    // time; also a relayed stream of one: a long wait.
    api_route.long_wait = [](const Request& request) {
        const std::string_view path = request.path;
        // "/snapshot" has 9 characters. The length is tested first because substr would throw if
        // the subtraction wrapped on a shorter path.
        return (request.method == "GET" || request.method == "HEAD") && path.size() > 9 &&
               path.substr(path.size() - 9) == "/snapshot";
    };
    api_route.release = [api] { api->release(); };
    return {
        std::move(api_route),
        route("POST", "/api/login", http::Access::open, &Api::login),
        route("POST", "/api/logout", http::Access::open, &Api::logout),
        route("GET", "/api/session", http::Access::open, &Api::session),
    };
}

}  // namespace ptzd::rest
