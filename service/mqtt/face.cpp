// The MQTT face: the broker's connection (client.cpp), the state and the
// discovery records published from the controller's and the watch's
// events, the commands read (commands.cpp) and carried out in their queue,
// and the cameras' pictures.
#include "mqtt.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "client.hpp"
#include "commands.hpp"
#include "core/atomic_file.hpp"
#include "rest/state_json.hpp"
#include "settings.hpp"
#include "snapshot/snapshot.hpp"
#include "topics.hpp"

namespace ptzd::mqtt {
namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Gives the word that reply() puts in its "status" field. The switch has no default, so a compiler
// can point out a Status added later. The return after it answers "failed" for a value outside the
// list.
const char* status_name(Status status) {
    switch (status) {
        case Status::ok: return "ok";
        case Status::no_such_camera: return "no_such_camera";
        case Status::bad_argument: return "bad_argument";
        case Status::line_down: return "line_down";
        case Status::failed: return "failed";
        case Status::stopping: return "stopping";
        case Status::not_kept: return "not_kept";
        case Status::controlled: return "controlled";
    }
    return "failed";
}

// The file of the state directory that lists the discovery records this
// box has published, so that those of cameras gone since are removed.
constexpr const char* discovery_file = "mqtt-discovery";

}  // namespace

// The cameras' pictures: fetched on a thread of their own (an encoder may
// take its time), each camera's at most once a second, and on their own
// every picture_every while the camera has a snapshot_uri.
class Pictures {
public:
    using Publish = std::function<void(CameraId, std::string)>;
    // A camera without a snapshot source gets no entry in due_, and loop() walks due_ alone, so it
    // is never fetched. The entries start at the present time, which makes a periodic first
    // picture due at once. The thread starts last because it reads these members immediately.
    Pictures(const Config& config, std::chrono::seconds every, Publish publish)
        : snapshots_(config), every_(every), publish_(std::move(publish)) {
        for (const CameraConfig& c : config.cameras)
            if (snapshots_.has(c.id())) due_[c.id()] = std::chrono::steady_clock::now();
        thread_ = std::thread([this] { loop(); });
    }
    // ending_ is set under the mutex so that loop() cannot miss it between its test and its wait.
    // The join lasts as long as a fetch already under way, and that picture is still handed to
    // publish_.
    ~Pictures() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool has(CameraId camera) const { return snapshots_.has(camera); }
    // Returns at once, so the I/O thread doesn't wait for an encoder. Repeated requests for a
    // camera before its fetch begins merge into one entry of the set.
    void ask(CameraId camera) {
        std::lock_guard lock(mutex_);
        asked_.insert(camera);
        wake_.notify_all();
    }

private:
    static constexpr std::chrono::seconds shortest{1};
    // Each pass picks the first camera in map order that is due and works out the earliest time at
    // which another pass is needed. With nothing due it sleeps until then or until ask() wakes it.
    // After a fetch it goes round again, so a second camera due at the same moment is found on a
    // later pass.
    void loop() {
        std::unique_lock lock(mutex_);
        while (!ending_) {
            const auto now = std::chrono::steady_clock::now();
            std::optional<CameraId> next;
            auto wake = now + std::chrono::hours(1);
            for (auto& [camera, due] : due_) {
                const bool asked = asked_.count(camera) != 0;
                // A request is served now or one second after the last fetch, whichever is later:
                // fetched at 10.0 s and asked at 10.3 s, it is due at 11.0 s. A camera never
                // fetched has the clock's epoch in last_, so its request is normally due at once.
                // With every_ at zero and no request, the time is an hour ahead and moves along
                // with now, so nothing is fetched unasked.
                const auto at = asked ? std::max(last_[camera] + shortest, now)
                                      : every_.count() > 0 ? due : now + std::chrono::hours(1);
                if (at <= now && !next) next = camera;
                wake = std::min(wake, at);
            }
            if (!next) {
                wake_.wait_until(lock, wake);
                continue;
            }
            // The request is removed before the fetch, not after, so one that arrives during the
            // fetch stays in the set and gets a newer picture.
            asked_.erase(*next);
            last_[*next] = now;
            // A fetch that was asked for also restarts the period: with every_ at 60 s, a request
            // served at second 20 moves the next periodic picture to second 80.
            due_[*next] = now + std::max<std::chrono::seconds>(every_, shortest);
            // The lock is let go for the fetch and the publishing, which may be slow; holding it
            // would block ask() and with it the I/O thread. A fetch without a picture publishes
            // nothing, and the camera waits for its next due time or request.
            lock.unlock();
            snapshot::Answer answer = snapshots_.get(*next);
            if (answer.picture) publish_(*next, answer.picture->body);
            lock.lock();
        }
    }
    snapshot::Snapshots snapshots_;
    std::chrono::seconds every_;
    Publish publish_;
    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    // The keys of due_ are fixed by the constructor, and loop() changes just their times. last_
    // gains an entry when a camera is first asked for or fetched.
    std::map<CameraId, std::chrono::steady_clock::time_point> due_, last_;
    std::set<CameraId> asked_;
    bool ending_ = false;
    std::thread thread_;
};

// The face's state and the work of its threads. The I/O thread runs io and owns the client and the
// publishing state; the queue's thread runs submit(), and the pictures' thread fetches images.
// Results and events from other threads reach the I/O thread through asio::post, which is why the
// maps and sets below need no mutex.
struct Face::Impl : std::enable_shared_from_this<Impl> {
    Impl(const Config& c, const Settings& s, Controller& ctl, Watch* w, std::string v)
        : config(c), settings(s), controller(ctl), watch(w), version(std::move(v)),
          who(operator_named(c, s.as.empty() ? "mqtt" : s.as)), refresh(io) {
        // Each command's line in the audit trail names the face and the broker it came through.
        who.face = "MQTT";
        who.from = settings.broker;
    }

    // Set before the threads start, read-only after.
    Config config;
    Settings settings;
    Controller& controller;
    Watch* watch;
    std::string version;
    Operator who;

    // The hint of 1 tells Asio that a single thread runs the handlers. Posting from other threads
    // is still allowed, and the face depends on that.
    asio::io_context io{1};
    std::optional<Client> client;  // I/O thread
    std::unique_ptr<Queue> queue;
    std::unique_ptr<Pictures> pictures;
    // What listen() returned, held while the face wants events and given up first in ~Face. The
    // type is void because nothing here looks inside.
    std::shared_ptr<void> hearing_controller, hearing_watch;
    std::thread thread;

    // I/O thread only.
    std::map<std::string, std::string> published;  // retained topics sent on this connection
    std::map<CameraId, std::string> last_preset;   // the select's option last recalled
    std::set<CameraId> dirty;                        // to publish again
    bool flush_posted = false;
    std::set<std::string> discovered;               // discovery topics with a record on the broker
    asio::steady_timer refresh;

    std::string prefix() const { return settings.topic + "/cmd/"; }

    // Sends a retained record if it differs from the last one sent on this connection, so callers
    // can publish a camera's whole state each time and cause traffic just for what changed. An
    // empty payload is remembered like any other, so a removal repeated by later calls goes out
    // once per connection.
    void publish_retained(const std::string& topic, const std::string& payload) {
        auto it = published.find(topic);
        if (it != published.end() && it->second == payload) return;
        published[topic] = payload;
        client->publish(topic, payload, true);
    }

    // Events are not retained: they tell of a moment, and a client that subscribes later should
    // not take an old one for news.
    void event(const Json& body) {
        client->publish(settings.topic + "/event", body.dump(), false);
    }

    // published is emptied first because the broker may have lost its records while the connection
    // was down; left filled, it would make publish_retained() skip them as already sent. The
    // discovery records, then every camera's state, therefore go out in full.
    void connected() {
        std::fprintf(stderr, "ptzd: mqtt: connected to %s as %s\n", settings.broker.c_str(), settings.client_id.c_str());
        published.clear();
        client->subscribe(prefix() + "#");
        client->publish(status_topic(settings), "online", true);
        publish_discovery();
        for (const CameraConfig& c : config.cameras) dirty.insert(c.id());
        flush();
    }

    // Builds the full set of records each time and compares it with what was there before, so
    // additions, changes and removals take the same path. Without a connection it leaves
    // discovered untouched, and connected() calls it again.
    void publish_discovery() {
        if (!client->connected()) return;
        std::vector<Retained> records;
        if (settings.discovery) records = box_discovery(settings, config, version);
        const ModuleInfo module = controller.module_info();
        // With discovery off the loop gets an empty list, so now stays empty and the code below
        // treats every known record as gone.
        for (const CameraConfig& c : settings.discovery ? config.cameras : std::vector<CameraConfig>{}) {
            CameraView view{controller.presets(c.id()), {}, module, version};
            if (watch != nullptr)
                if (auto record = watch->record(c.id()))
                    for (const auto& [name, tour] : record->tours) view.tours.push_back(name);
            for (Retained& r : camera_discovery(settings, config, c, view)) records.push_back(std::move(r));
        }
        std::set<std::string> now;
        for (const Retained& r : records) {
            now.insert(r.topic);
            publish_retained(r.topic, r.payload);
        }
        // Those of cameras, presets and tours gone, and every one once
        // discovery is turned off (or its prefix or the client id changed):
        // an empty retained record removes the entity.
        std::set<std::string> gone = discovered;
        // discovered covers this run, and the file covers earlier runs. If the file lists records
        // for cameras 1 and 2 and the configuration now has just camera 1, those of camera 2 are
        // absent from now and are emptied.
        for (const std::string& topic : kept_discovery()) gone.insert(topic);
        for (const std::string& topic : gone)
            if (now.count(topic) == 0) publish_retained(topic, "");
        // The file is written when the set of topics changes, not when a payload does, so the
        // refresh every five seconds normally causes no write.
        if (now != discovered) keep_discovery(now);
        discovered = now;
    }

    // A missing or unreadable file gives an empty set, as does a configuration without a state
    // directory.
    std::set<std::string> kept_discovery() const {
        std::set<std::string> topics;
        if (config.state_dir.empty()) return topics;
        std::ifstream in(config.state_dir + "/" + discovery_file);
        std::string line;
        static constexpr std::string_view config_level = "/config";
        while (std::getline(in, line)) {
            // Lines from the file become topics to publish an empty record on, so they are
            // filtered first. A line must end in "/config" with something before it, and must hold
            // neither + nor #, which MQTT allows in subscriptions but not in a published topic.
            const bool record = line.size() > config_level.size() && line.find_first_of("+#") == std::string::npos &&
                                line.compare(line.size() - config_level.size(), config_level.size(), config_level) == 0;
            if (record) topics.insert(line);
        }
        return topics;
    }

    // Writes one topic per line, the form kept_discovery() reads. A failure is logged and
    // publishing goes on, since the file matters just for removals after a restart.
    void keep_discovery(const std::set<std::string>& topics) const {
        if (config.state_dir.empty()) return;
        std::string text;
        for (const std::string& t : topics) text += t + "\n";
        std::string error;
        if (!write_atomically(config.state_dir, config.state_dir + "/" + discovery_file, text, error))
            std::fprintf(stderr, "ptzd: mqtt: %s\n", error.c_str());
    }

    // Gathers changes: however many marks come before the posted flush runs, one flush serves them
    // all. A line with five cameras going down marks five and posts once. The flag is cleared
    // before flush(), so a later mark posts again.
    void mark(CameraId camera) {
        dirty.insert(camera);
        if (flush_posted) return;
        flush_posted = true;
        asio::post(io, [this] {
            flush_posted = false;
            flush();
        });
    }

    // Without a connection the marks stay in dirty. A camera that the configuration or the
    // controller doesn't know is skipped, and its mark is dropped with the others. The lines are
    // read once, so all cameras of one flush show the same line state.
    void flush() {
        if (!client->connected()) return;
        const auto lines = controller.lines();
        for (const CameraId id : dirty) {
            const CameraConfig* c = config.camera(id);
            const auto state = controller.camera(id);
            if (c == nullptr || !state) continue;
            publish_camera(*c, *state, lines);
        }
        dirty.clear();
    }

    // Publishes a camera's state twice over: as one JSON record, and as plain values on topics of
    // their own for clients that don't parse JSON. Both come from the same state passed in, and
    // publish_retained() drops the parts that haven't changed.
    void publish_camera(const CameraConfig& c, const CameraState& state, const std::vector<LineState>& lines) {
        const CameraId id = c.id();
        const auto topic = [&](const std::string& part) { return camera_topic(settings, config, id, part); };
        // The index is checked before use, and a line that isn't in the list counts as down. The
        // cast would turn a negative index into a huge one, which the comparison also rejects.
        const bool line_up = static_cast<std::size_t>(c.line) < lines.size() && lines[static_cast<std::size_t>(c.line)].up;
        const bool moving = state.moving.has_value() || state.lens.has_value();
        // Values that don't apply are sent as null instead of being left out, so readers find the
        // same keys each time. The tour and park keys are the exception: they need a watch, and
        // park also needs a record.
        Json body{{"camera", config.id_of(id)},
                  {"name", c.name},
                  {"moving", moving},
                  {"direction", state.moving ? Json(name_of(*state.moving)) : Json(nullptr)},
                  {"lens", state.lens ? Json(name_of(*state.lens)) : Json(nullptr)},
                  {"speed", state.speed},
                  {"preset", last_preset.count(id) ? Json(last_preset[id]) : Json(nullptr)},
                  {"controlled_by", state.controlled_by.empty() ? Json(nullptr) : Json(state.controlled_by)},
                  {"controlled_until", state.controlled_until ? Json(rest::utc_text(*state.controlled_until)) : Json(nullptr)},
                  {"locked", state.locked},
                  {"line", line_up ? "up" : "down"}};
        std::map<std::string, bool> tours;
        bool park = false;
        if (watch != nullptr) {
            const TourState run = watch->state(id);
            body["tour"] = Json{{"run", name_of(run.run)}, {"name", run.tour.empty() ? Json(nullptr) : Json(run.tour)},
                                {"why", run.why}};
            if (auto record = watch->record(id)) {
                for (const auto& [name, tour] : record->tours)
                    tours[name] = run.run == TourRun::running && run.tour == name;
                park = record->park.on;
                body["park"] = rest::park_json(record->park);
            }
        }
        publish_retained(topic("state"), body.dump());
        publish_retained(topic("moving"), moving ? "ON" : "OFF");
        publish_retained(topic("line"), line_up ? "ON" : "OFF");
        publish_retained(topic("controlled_by"), state.controlled_by);
        publish_retained(topic("preset"), last_preset.count(id) ? last_preset[id] : "");
        publish_retained(topic("park"), park ? "ON" : "OFF");
        const std::string tour_prefix = topic("tour/");
        for (const auto& [name, running] : tours) publish_retained(tour_prefix + name, running ? "ON" : "OFF");
        // A tour removed: its retained state goes too.
        std::vector<std::string> stale;
        // The map is sorted, so the topics that begin with this camera's tour prefix lie together:
        // lower_bound finds the first and the loop stops at the first without the prefix. If
        // "night" was published and is no longer in tours, its topic is emptied. Payloads already
        // empty are passed over.
        for (auto it = published.lower_bound(tour_prefix); it != published.end() && it->first.rfind(tour_prefix, 0) == 0; ++it)
            if (tours.count(it->first.substr(tour_prefix.size())) == 0 && !it->second.empty()) stale.push_back(it->first);
        for (const std::string& t : stale) publish_retained(t, "");
    }

    // The controller's event, on the I/O thread.
    void heard(const Event& e) {
        if (const auto* frame = std::get_if<FrameSent>(&e)) {
            if (!frame->recalled) return;
            const CameraId id{frame->line, frame->camera};
            // The option starts as the bare number and is replaced by the preset's option text if
            // the controller lists that preset, so recalling an unlisted preset 7 gives "7".
            std::string option = std::to_string(*frame->recalled);
            for (const Preset& p : controller.presets(id))
                if (p.number == *frame->recalled) option = preset_option(p);
            last_preset[id] = option;
            event(Json{{"event", "preset_invoked"}, {"camera", config.id_of(id)}, {"preset", *frame->recalled},
                       {"option", option}});
            mark(id);
        } else if (const auto* changed = std::get_if<CameraChanged>(&e)) {
            const CameraId id{changed->state.line, changed->state.address};
            static constexpr std::string_view taken = "control taken by ";
            // The controller tells of a takeover just in the text of why, so this prefix must
            // match its wording exactly. What follows it is the name sent as "by"; any other
            // reason leads to a state update without this event.
            if (changed->why.rfind(taken, 0) == 0) {
                event(Json{{"event", "control_taken"}, {"camera", config.id_of(id)},
                           {"by", changed->why.substr(taken.size())}});
            }
            mark(id);
        } else if (const auto* line = std::get_if<LineChanged>(&e)) {
            event(Json{{"event", line->state.up ? "line_up" : "line_down"}, {"line", line->state.name},
                       {"reason", line->state.reason}});
            for (const CameraConfig& c : config.cameras)
                if (c.line == line->state.line) mark(c.id());
        } else if (const auto* preset = std::get_if<PresetChanged>(&e)) {
            mark(CameraId{preset->line, preset->camera});
            // The camera's discovery records are built from its presets, so a changed preset may
            // alter them as well as the state.
            publish_discovery();
        }
    }

    // A message on a command topic, on the I/O thread.
    void message(const std::string& topic, std::string_view payload, bool retained) {
        if (topic.rfind(prefix(), 0) != 0) return;
        const std::string below = topic.substr(prefix().size());
        if (retained) {
            // A retained command would be carried out again at every
            // connection: the broker is told to forget it, and nothing else
            // is done.
            client->publish(topic, "", true);
            reply(below, Outcome{Status::bad_argument, "retained: a command is never kept on the broker (send it "
                                                       "without the retain flag)"});
            return;
        }
        // read_command() is pure and cannot ask the controller itself, so the camera's presets are
        // fetched for it. A topic that names no camera, such as "stop_all", goes with an empty
        // list.
        std::vector<Preset> presets;
        if (auto camera = camera_of(config, below)) presets = controller.presets(*camera);
        Reading r = read_command(config, below, payload, presets,
                                 rest::Limits{config.default_lease, config.longest_lease});
        if (!r.command) {
            reply(below, Outcome{r.status, r.error});
            return;
        }
        // Pictures bypass the queue, so a slow encoder doesn't hold up camera commands. The reply
        // says that the request was accepted; the picture follows later on its own topic, and a
        // failed fetch brings no second reply.
        if (r.command->verb == Verb::picture) {
            if (!pictures || !pictures->has(r.command->camera)) {
                reply(below, Outcome{Status::no_such_camera, "camera " + config.id_of(r.command->camera) + " has no snapshot_uri"});
                return;
            }
            pictures->ask(r.command->camera);
            reply(below, Outcome{});
            return;
        }
        queue->push(std::move(*r.command));
    }

    // Takes the topic without the command prefix and puts it back: "3/move" is reported as
    // prefix() + "3/move", so a sender can match the reply to its command. A message is included
    // when there is one.
    void reply(const std::string& below, const Outcome& outcome) {
        Json body{{"topic", prefix() + below}, {"ok", static_cast<bool>(outcome)}, {"status", status_name(outcome.status)}};
        if (!outcome.message.empty()) body["message"] = outcome.message;
        client->publish(settings.topic + "/reply", body.dump(), false);
    }

    // Runs on the queue's thread: the one place the face calls a command
    // of the controller or the watch that waits for the line.
    Outcome submit(const Command& c) {
        // Each command passes who, so the controller and the watch know which operator it is for.
        // The result goes back through the queue's answer callback, which posts it to the I/O
        // thread.
        switch (c.verb) {
            case Verb::stop: return controller.stop(c.camera, who);
            case Verb::stop_all: return controller.stop_all(who);
            case Verb::move: return controller.move(c.camera, c.move.direction, c.move.speed, c.move.lease, who);
            case Verb::lens: return controller.lens(c.camera, c.lens.control, c.lens.lease, who);
            case Verb::preset: return controller.go_to_preset(c.camera, c.preset, who);
            case Verb::home: {
                const CameraConfig* camera = config.camera(c.camera);
                if (camera == nullptr || !camera->home_preset)
                    return Outcome{Status::no_such_camera, "camera " + config.id_of(c.camera) + " has no home_preset"};
                return controller.go_to_preset(c.camera, *camera->home_preset, who);
            }
            case Verb::store: return controller.store_preset(c.camera, c.preset, c.name, who);
            case Verb::tour:
                if (watch == nullptr) return Outcome{Status::failed, "no tours on this box"};
                return c.on ? watch->start_tour(c.camera, c.name, who) : watch->stop_tour(c.camera, c.name, who);
            case Verb::park: {
                if (watch == nullptr) return Outcome{Status::failed, "no park on this box"};
                auto record = watch->record(c.camera);
                if (!record) return Outcome{Status::no_such_camera, "no camera " + config.id_of(c.camera)};
                // The current settings are copied and just the switch is changed, because
                // set_park() takes a whole Park; a fresh one would lose the camera's other park
                // settings.
                Park park = record->park;
                park.on = c.on;
                Outcome o = watch->set_park(c.camera, park, who);
                // dirty belongs to the I/O thread, so the mark is posted. It is posted whatever
                // the outcome, and publishing again after a refusal sends nothing if the state is
                // unchanged.
                asio::post(io, [this, id = c.camera] { mark(id); });
                return o;
            }
            // message() handles pictures before the queue, so this case exists to complete the
            // switch and ends in the failure below.
            case Verb::picture: break;
        }
        return Outcome{Status::failed, "not a command of the queue"};
    }

    void tick_refresh() {
        // What no event tells (a tour added, a control that ran out)
        // is published within this; only what changed goes out.
        refresh.expires_after(std::chrono::seconds(5));
        // A cancelled wait arrives with an error code and ends the chain; ~Face uses this.
        // Otherwise the handler arms the timer again after its work, so two refreshes never
        // overlap.
        refresh.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            publish_discovery();
            for (const CameraConfig& c : config.cameras) dirty.insert(c.id());
            flush();
            tick_refresh();
        });
    }
};

bool built() { return true; }

// Reads the settings for the problems found on the way and drops the result. start() uses the same
// reader, so both judge a configuration alike.
void check(const Config& config, std::vector<ConfigProblem>& problems) { read_settings(config, problems); }

// A null result has two meanings, told apart by error: with text the face could not start, and
// with error empty the configuration has no settings for it. Just the first problem is reported.
std::unique_ptr<Face> Face::start(const Config& config, Controller& controller, Watch* watch,
                                  const std::string& version, std::string& error) {
    error.clear();
    std::vector<ConfigProblem> problems;
    const std::optional<Settings> settings = read_settings(config, problems);
    if (!problems.empty()) {
        error = "mqtt: " + to_string(config.source, problems.front());
        return nullptr;
    }
    if (!settings) return nullptr;
    std::unique_ptr<Face> face(new Face());
    auto impl = std::make_shared<Impl>(config, *settings, controller, watch, version);
    face->impl_ = impl;
    Impl* i = impl.get();
    i->client.emplace(i->io, *settings, status_topic(*settings),
                      Client::Callbacks{[i] { i->connected(); },
                                        [i](const std::string& why) {
                                            std::fprintf(stderr, "ptzd: mqtt: %s: %s\n", i->settings.broker.c_str(), why.c_str());
                                        },
                                        [i](const std::string& topic, std::string_view payload, bool retained) {
                                            i->message(topic, payload, retained);
                                        }});
    if (!i->client->start(error)) return nullptr;
    // Both callbacks may run outside the I/O thread, so the answer is posted instead of touching
    // the client directly. The queue must exist before the I/O thread starts, because message()
    // uses it without a check.
    i->queue = std::make_unique<Queue>([i](const Command& c) { return i->submit(c); },
                                       [i](const Command& c, const Outcome& o) {
                                           asio::post(i->io, [i, topic = c.topic, o] { i->reply(topic, o); });
                                       });
    // Without a snapshot_uri on any camera there is no pictures thread, and pictures stays null;
    // message() tests for that.
    if (std::any_of(config.cameras.begin(), config.cameras.end(), [](const CameraConfig& c) { return !c.snapshot_uri.empty(); })) {
        i->pictures = std::make_unique<Pictures>(config, settings->picture_every, [i](CameraId camera, std::string bytes) {
            asio::post(i->io, [i, camera, bytes = std::move(bytes)] {
                i->client->publish(camera_topic(i->settings, i->config, camera, "picture"), bytes, false);
            });
        });
    }
    std::weak_ptr<Impl> weak = impl;
    // The listener holds a weak pointer so that it doesn't keep the Impl alive. The posted handler
    // carries a plain pointer: it is stored in io, which the Impl owns, and a shared pointer there
    // would make the Impl own itself.
    i->hearing_controller = controller.listen([weak](const Event& e) {
        if (auto self = weak.lock()) asio::post(self->io, [self = self.get(), e] { self->heard(e); });
    });
    if (watch != nullptr) {
        i->hearing_watch = watch->listen([weak](const TourState& s) {
            if (auto self = weak.lock()) asio::post(self->io, [self = self.get(), camera = s.camera] { self->mark(camera); });
        });
    }
    i->tick_refresh();
    i->thread = std::thread([i] {
        // An exception from a handler leaves run(), which may then be called again without a
        // restart, so one bad message doesn't end the thread. A normal return, as after io.stop(),
        // ends it.
        for (;;) {
            try {
                i->io.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "ptzd: mqtt: %s\n", e.what());
            }
        }
    });
    // The joined string is a temporary that lasts until the end of the whole call, so its c_str()
    // is still valid while fprintf reads it.
    std::fprintf(stderr, "ptzd: mqtt: %s, topics under %s%s\n", settings->broker.c_str(), settings->topic.c_str(),
                 settings->discovery ? (", discovery under " + settings->discovery_prefix).c_str() : "");
    return face;
}

Face::~Face() {
    if (!impl_) return;
    Impl* i = impl_.get();
    i->hearing_controller.reset();
    i->hearing_watch.reset();
    i->queue.reset();     // the command under way ends first
    i->pictures.reset();
    // The goodbye on the I/O thread, which alone touches the client; if
    // it cannot be handed over, the loop ends without it (the will says
    // offline).
    try {
        asio::post(i->io, [i] {
            i->client->stop(status_topic(i->settings), "offline");
            i->refresh.cancel();
            i->io.stop();
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ptzd: mqtt: %s\n", e.what());
        i->io.stop();
    }
    // The thread doesn't exist if start() gave up when the client failed to start; the destructor
    // runs then too, and the goodbye posted above is discarded with io.
    if (i->thread.joinable()) {
        try {
            i->thread.join();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ptzd: mqtt: %s\n", e.what());
        }
    }
    // The client goes after the join, when no handler can be using it, and while io, on which it
    // was built, still exists.
    i->client.reset();
}

}  // namespace ptzd::mqtt
