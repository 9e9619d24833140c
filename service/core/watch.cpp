#include "watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "store.hpp"
#include "watch_record.hpp"

namespace ptzd {

namespace {

using Steady = std::chrono::steady_clock;

class SystemClock final : public WatchClock {
public:
    Steady::time_point now() const override { return Steady::now(); }
    UnixTime wall() const override { return static_cast<UnixTime>(std::time(nullptr)); }
};
const SystemClock system_clock;

Outcome refused(Status status, std::string message) { return {status, std::move(message)}; }

std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

const char* name_of(TourRun run) {
    switch (run) {
    case TourRun::none: return "none";
    case TourRun::running: return "running";
    case TourRun::paused: return "paused";
    }
    return "none";
}

std::string park_problem(const Park& park) {
    if (park.after_s < shortest_park_s || park.after_s > longest_park_s)
        return "after_s: must be " + std::to_string(shortest_park_s) + " to " + std::to_string(longest_park_s);
    if (park.preset && !park.tour.empty()) return "preset, tour: give one of the two, or neither";
    if (park.preset && (*park.preset < 1 || *park.preset > 255)) return "preset: must be 1 to 255";
    if (!park.tour.empty()) {
        if (std::string p = tour_name_problem(park.tour); !p.empty()) return "tour: " + p.substr(p.find(':') + 2);
    }
    return {};
}

Hand operator_hand(const CameraChanged& event, bool watch_recalling) {
    const std::string& why = event.why;
    if (why == "preset") return watch_recalling ? Hand::watch : Hand::control;
    if (why == "move" || why == "lens" || why == "menu on" || why == "menu off" || why == "autoscan")
        return Hand::control;
    // An operator's stop says whose it was ("stop by bob", "stop all by bob").
    const auto by = [&why](const char* what) { return why == what || why.rfind(std::string(what) + " by ", 0) == 0; };
    if (by("stop") || by("lens stop")) return Hand::stop;
    if (by("stop all")) return Hand::stop_all;
    // Control taken or a camera locked: an operator has it.
    if (why.rfind("control taken by ", 0) == 0 || why.rfind("locked by ", 0) == 0) return Hand::control;
    if (why == "lease lapsed" || why == "timed control ended") return Hand::ended;
    return Hand::other;
}

struct Watch::Impl {
    Impl(Controller& c, std::string d, Zone z, const WatchClock& k)
        : controller(c), dir(std::move(d)), zone(std::move(z)), clock(k) {}

    // What the controller's thread hands the runner.
    struct Note {
        CameraId camera;
        std::optional<int> line_down;  // the line that went down, for a line's note
        Hand hand = Hand::other;
        std::string why;
        bool busy = false;  // the camera moves by an operator's command
    };

    struct Running {
        std::string name;
        Tour tour;
        TourPass pass;
        Steady::time_point due;
        bool paused = false;
        bool again = false;             // the next step is the one it was at
        bool resume_when_idle = false;  // an operator paused it
        bool line_paused = false;
        std::string why;
        std::optional<std::size_t> schedule;  // the window that started it
    };

    struct Cam {
        WatchRecord record;
        bool writable = true;
        std::optional<Running> run;
        std::string ended;  // why the last tour ended
        Steady::time_point last_control;
        bool busy = false;
        bool parked = false;
        std::vector<UnixTime> checked;  // per schedule: the wall time looked at last
        std::vector<bool> in_window;
        std::set<std::string> told;  // skips already logged
        TourState said;
    };

    struct Recall {
        CameraId camera;
        int preset;
        std::string what;  // "tour 'night' step 2", "park", "schedule 1"
    };

    Controller& controller;
    const std::string dir;
    const Zone zone;
    const WatchClock& clock;

    mutable std::mutex mutex;  // guards cams and listeners
    std::map<CameraId, Cam> cams;
    std::vector<std::pair<int, Listener>> listeners;
    int next_listener = 0;
    std::mt19937 random{std::random_device{}()};

    std::mutex notes_mutex;  // guards notes, kicked, quit
    std::condition_variable wake;
    std::vector<Note> notes;
    bool kicked = false;
    bool quit = false;

    // The camera the runner recalls a preset of, as key_of() makes it; 0:
    // none.
    std::atomic<int> recalling{0};
    static int key_of(CameraId camera) { return camera.line * 1000 + camera.address; }
    // "3", or "north:3" with several lines.
    std::string id(CameraId camera) const { return controller.config().id_of(camera); }
    std::shared_ptr<void> listening;
    std::thread runner;

    // "watch-3.toml", or with several lines "watch-north-3.toml".
    std::string path_of(CameraId camera) const {
        const Config& config = controller.config();
        const bool one = config.lines.size() == 1;
        return dir + "/watch-" + (one ? "" : config.lines.at(static_cast<std::size_t>(camera.line)).name + "-") +
               std::to_string(camera.address) + ".toml";
    }

    void kick() {
        {
            std::lock_guard lock(notes_mutex);
            kicked = true;
        }
        wake.notify_one();
    }

    // ---- kept ----

    void load(CameraId camera, Cam& cam) {
        if (dir.empty()) return;
        const std::string path = path_of(camera);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) {
                std::fprintf(stderr, "ptzd: cannot read %s: %s; camera %s has no tours, park or schedules, and the file is not written\n",
                             path.c_str(), std::strerror(errno), id(camera).c_str());
                cam.writable = false;
            }
            return;
        }
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < std::size_t{1024} * 1024)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        std::string why = n < 0 ? std::strerror(errno) : n > 0 ? "larger than 1 MiB" : "";
        WatchRecord record;
        if (why.empty() && parse_watch(text, path, record, why)) {
            cam.record = std::move(record);
            return;
        }
        const std::string aside = set_aside(path);
        if (aside.empty()) {
            std::fprintf(stderr, "ptzd: %s is corrupt (%s) and cannot be set aside (%s); it is left as it is and not written\n",
                         path.c_str(), why.c_str(), std::strerror(errno));
            cam.writable = false;
        } else {
            std::fprintf(stderr, "ptzd: %s is corrupt (%s): set aside as %s; camera %s starts with no tours, park or schedules\n",
                         path.c_str(), why.c_str(), aside.c_str(), id(camera).c_str());
        }
    }

    // Writes the camera's record as change makes it, then takes it: on a
    // failed write nothing changes.
    template <typename Change>
    Outcome keep(CameraId camera, Change change) {
        const auto it = cams.find(camera);
        if (it == cams.end()) return refused(Status::no_such_camera, "no such camera: " + id(camera));
        WatchRecord next = it->second.record;
        if (Outcome o = change(next); !o) return o;
        if (!dir.empty()) {
            if (!it->second.writable)
                return refused(Status::not_kept, "state: " + path_of(camera) + " cannot be read and is left for a person to look at");
            std::string error;
            if (!save_atomically(dir, path_of(camera), format_watch(camera.address, next), error))
                return refused(Status::not_kept, "state: " + error);
        }
        it->second.record = std::move(next);
        return {};
    }

    // ---- what is said ----

    TourState state_of(CameraId camera, const Cam& cam) const {
        TourState s;
        s.camera = camera;
        if (!cam.run) {
            s.why = cam.ended;
            return s;
        }
        const Running& r = *cam.run;
        s.run = r.paused ? TourRun::paused : TourRun::running;
        s.tour = r.name;
        s.step = r.pass.current();
        if (s.step) s.preset = r.tour.steps[*s.step].preset;
        s.round = r.pass.round();
        s.why = r.paused ? r.why : "";
        return s;
    }

    void tell(CameraId camera, Cam& cam) {
        const TourState now = state_of(camera, cam);
        const TourState& was = cam.said;
        if (now.run == was.run && now.tour == was.tour && now.step == was.step && now.round == was.round &&
            now.why == was.why)
            return;
        cam.said = now;
        for (const auto& [id, listener] : listeners) listener(now);
    }

    // ---- tours ----

    void begin(CameraId camera, Cam& cam, const std::string& name, std::optional<std::size_t> schedule) {
        const auto it = cam.record.tours.find(name);
        if (it == cam.record.tours.end()) {
            const std::string key = "no tour " + name;
            if (cam.told.insert(key).second)
                std::fprintf(stderr, "ptzd: camera %s: tour %s is not defined; not started\n", id(camera).c_str(), quoted(name).c_str());
            return;
        }
        cam.run.emplace(Running{name, it->second, TourPass(it->second, random()), clock.now(), false, false, false,
                                false, "", schedule});
        cam.ended.clear();
    }

    void end(Cam& cam, const std::string& why) {
        cam.run.reset();
        cam.ended = why;
    }

    static void pause(Running& run, const std::string& why, bool resume_when_idle) {
        if (run.paused) return;
        run.paused = true;
        run.again = true;
        run.why = why;
        run.resume_when_idle = resume_when_idle;
    }

    void go_on(Running& run) {
        run.paused = false;
        run.line_paused = false;
        run.resume_when_idle = false;
        run.why.clear();
        run.due = clock.now();
    }

    bool stored(CameraId camera, int preset) const {
        for (const Preset& p : controller.presets(camera))
            if (p.number == preset) return true;
        return false;
    }

    // The tour's steps that are due, as recalls; an unknown preset is
    // skipped (said once), a tour with none it can recall pauses.
    void steps(CameraId camera, Cam& cam, Steady::time_point now, std::vector<Recall>& todo) {
        for (std::size_t tries = 0; cam.run && !cam.run->paused && now >= cam.run->due; ++tries) {
            Running& run = *cam.run;
            if (tries > run.tour.steps.size()) {
                pause(run, "no stored preset", false);
                std::fprintf(stderr, "ptzd: camera %s: tour %s has no preset the camera has stored; paused\n",
                             id(camera).c_str(), quoted(run.name).c_str());
                return;
            }
            const std::optional<std::size_t> index = run.again && run.pass.current() ? run.pass.current() : run.pass.next();
            run.again = false;
            if (!index) {
                end(cam, "rounds done");
                return;
            }
            const TourStep& step = run.tour.steps[*index];
            const std::string what = "tour " + quoted(run.name) + " step " + std::to_string(*index + 1);
            if (!stored(camera, step.preset)) {
                if (cam.told.insert(what + "/" + std::to_string(step.preset)).second)
                    std::fprintf(stderr, "ptzd: camera %s: %s: preset %d is not stored; skipped\n", id(camera).c_str(),
                                 what.c_str(), step.preset);
                continue;
            }
            todo.push_back({camera, step.preset, what});
            run.due = now + std::chrono::seconds(step.dwell_s);
            return;
        }
    }

    // ---- park and schedules ----

    bool operator_holds(const Cam& cam, Steady::time_point now) const {
        return cam.busy || now - cam.last_control < std::chrono::seconds(cam.record.park.after_s);
    }

    // When park has something to do next: a tour an operator paused to
    // resume, or a park preset or tour; nothing while a tour runs, one
    // paused by a person's word waits for theirs, and once parked it waits
    // for the next control.
    std::optional<Steady::time_point> park_time(const Cam& cam) const {
        const Park& p = cam.record.park;
        if (!p.on || cam.parked || cam.busy) return std::nullopt;
        if (cam.run && (!cam.run->paused || !cam.run->resume_when_idle)) return std::nullopt;
        if (!cam.run && p.tour.empty() && !p.preset) return std::nullopt;
        return cam.last_control + std::chrono::seconds(p.after_s);
    }

    void park(CameraId camera, Cam& cam, Steady::time_point now, std::vector<Recall>& todo) {
        const Park& p = cam.record.park;
        const auto due = park_time(cam);
        if (!due || now < *due || !controller.line().up) return;
        if (cam.run) {
            go_on(*cam.run);
        } else if (!p.tour.empty()) {
            begin(camera, cam, p.tour, std::nullopt);
        } else if (p.preset) {
            todo.push_back({camera, *p.preset, "park"});
        }
        cam.parked = true;
    }

    void schedules(CameraId camera, Cam& cam, UnixTime wall, std::vector<Recall>& todo) {
        const auto& rules = cam.record.schedules;
        cam.checked.resize(rules.size(), wall);
        cam.in_window.resize(rules.size(), false);
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const Schedule& rule = rules[i];
            if (rule.until_minute) {
                const bool inside = window_at(rule, wall, zone).has_value();
                if (inside && !cam.in_window[i]) {
                    begin(camera, cam, rule.tour, i);
                    // It gives way to an operator as a tour does.
                    if (cam.run && operator_holds(cam, clock.now())) pause(*cam.run, "operator", true);
                } else if (!inside && cam.in_window[i] && cam.run && cam.run->schedule == i) {
                    end(cam, "schedule ended");
                }
                cam.in_window[i] = inside;
                continue;
            }
            const auto due = next_start(rule, cam.checked[i], zone);
            cam.checked[i] = std::max(cam.checked[i], wall);
            if (!due || *due > wall) continue;
            if (operator_holds(cam, clock.now())) {
                std::fprintf(stderr, "ptzd: camera %s: schedule %zu (at %s) skipped: an operator has the camera\n",
                             id(camera).c_str(), i + 1, name_of_minute(rule.at_minute).c_str());
                continue;
            }
            if (rule.preset) {
                if (cam.run) end(cam, "schedule");
                todo.push_back({camera, *rule.preset, "schedule " + std::to_string(i + 1)});
            } else {
                begin(camera, cam, rule.tour, std::nullopt);
            }
        }
    }

    // When the runner must look again: the soonest dwell, park or schedule.
    Steady::time_point next_look(Steady::time_point now, UnixTime wall) const {
        Steady::time_point next = now + clock.longest_wait();
        const auto consider = [&](Steady::time_point t) { next = std::min(next, std::max(t, now)); };
        // A park that waits for the line waits for its "line back".
        const bool line_up = controller.line().up;
        for (const auto& [camera, cam] : cams) {
            if (cam.run && !cam.run->paused) consider(cam.run->due);
            if (const auto t = park_time(cam); t && line_up) consider(*t);
            for (std::size_t i = 0; i < cam.record.schedules.size() && i < cam.checked.size(); ++i) {
                const Schedule& rule = cam.record.schedules[i];
                std::optional<UnixTime> t = next_start(rule, wall, zone);
                if (const auto w = window_at(rule, wall, zone)) t = w->end;
                if (t) consider(now + std::chrono::seconds(*t - wall));
            }
        }
        return next;
    }

    // ---- the controller's events ----

    void heard(const Event& event) {
        Note note;
        if (const auto* changed = std::get_if<CameraChanged>(&event)) {
            int camera = key_of({changed->state.line, changed->state.address});
            const bool mine = changed->why == "preset" && recalling.compare_exchange_strong(camera, 0);
            note.camera = CameraId(changed->state.line, changed->state.address);
            note.hand = operator_hand(*changed, mine);
            note.why = changed->why;
            // Moving, or in its menu (where a recall would be a menu key).
            note.busy = changed->state.moving.has_value() || changed->state.lens.has_value() ||
                        changed->state.autoscan || changed->state.menu;
        } else if (const auto* line = std::get_if<LineChanged>(&event)) {
            if (line->state.up) return;  // tours go on at each camera's "line back", after its stops
            note.why = "line down";
            note.line_down = line->state.line;
        } else {
            return;
        }
        {
            std::lock_guard lock(notes_mutex);
            notes.push_back(std::move(note));
        }
        wake.notify_one();
    }

    void take(const Note& note, Steady::time_point now) {
        if (note.line_down) {  // the line went down
            for (auto& [camera, cam] : cams) {
                if (camera.line != *note.line_down) continue;
                if (cam.run && !cam.run->paused) {
                    pause(*cam.run, "line down", false);
                    cam.run->line_paused = true;
                }
                tell(camera, cam);
            }
            return;
        }
        const auto it = cams.find(note.camera);
        if (it == cams.end()) return;
        Cam& cam = it->second;
        switch (note.hand) {
        case Hand::watch: return;
        case Hand::other:
            if (note.why == "line back" && cam.run && cam.run->line_paused) go_on(*cam.run);
            cam.busy = note.busy;
            break;
        case Hand::control:
            cam.busy = note.busy;
            cam.last_control = now;
            cam.parked = false;
            if (cam.run) pause(*cam.run, "operator: " + note.why, true);
            break;
        case Hand::stop:
        case Hand::ended:
            cam.busy = false;
            cam.last_control = now;
            cam.parked = false;
            break;
        case Hand::stop_all:
            cam.busy = false;
            cam.last_control = now;
            cam.parked = false;
            if (cam.run) pause(*cam.run, "stop all", false);
            break;
        }
        tell(note.camera, cam);
    }

    // ---- the runner ----

    void run() {
        for (;;) {
            std::vector<Note> got;
            std::vector<Recall> todo;
            Steady::time_point next;
            {
                std::lock_guard lock(mutex);
                const Steady::time_point now = clock.now();
                const UnixTime wall = clock.wall();
                {
                    std::lock_guard notes_lock(notes_mutex);
                    if (quit) return;
                    got.swap(notes);
                    kicked = false;
                }
                for (const Note& note : got) take(note, now);
                for (auto& [camera, cam] : cams) {
                    schedules(camera, cam, wall, todo);
                    park(camera, cam, now, todo);
                    steps(camera, cam, now, todo);
                    tell(camera, cam);
                }
                next = next_look(now, wall);
            }
            for (const Recall& r : todo) recall(r);
            std::unique_lock lock(notes_mutex);
            if (!todo.empty()) continue;  // look again at once: time has passed
            // Real time, in steps no longer than the clock allows.
            const auto real = std::min<Steady::duration>(next - clock.now(), clock.longest_wait());
            wake.wait_for(lock, std::max<Steady::duration>(real, Steady::duration::zero()),
                          [this] { return quit || kicked || !notes.empty(); });
            if (quit) return;
        }
    }

    void recall(const Recall& r) {
        recalling = key_of(r.camera);
        const Outcome o = controller.go_to_preset(r.camera, r.preset);
        recalling = 0;
        if (!o && o.status != Status::stopping)
            std::fprintf(stderr, "ptzd: camera %s: %s: preset %d not recalled: %s\n", id(r.camera).c_str(), r.what.c_str(),
                         r.preset, o.message.c_str());
    }

    template <typename Act>
    Outcome on_tour(CameraId camera, const std::string& name, Act act) {
        std::lock_guard lock(mutex);
        const auto it = cams.find(camera);
        if (it == cams.end()) return refused(Status::no_such_camera, "no such camera: " + id(camera));
        Cam& cam = it->second;
        if (cam.record.tours.count(name) == 0)
            return refused(Status::no_such_camera, "camera " + id(camera) + " has no tour " + quoted(name));
        Outcome o = act(cam);
        tell(camera, cam);
        if (o) kick();
        return o;
    }
};

Watch::Watch(Controller& controller, const std::string& state_dir, Zone zone, const WatchClock* clock)
    : impl_(std::make_shared<Impl>(controller, state_dir, std::move(zone), clock ? *clock : system_clock)) {
    Impl& d = *impl_;
    const auto now = d.clock.now();
    for (const CameraState& camera : controller.cameras()) {
        const CameraId id(camera.line, camera.address);
        Impl::Cam& cam = d.cams[id];
        cam.last_control = now;  // idle from start-up on
        d.load(id, cam);
        cam.said.camera = id;
        for (const auto& [name, tour] : cam.record.tours)
            for (std::size_t i = 0; i < tour.steps.size(); ++i)
                if (!d.stored(id, tour.steps[i].preset))
                    std::fprintf(stderr, "ptzd: camera %s: tour %s step %zu: preset %d is not stored; kept, and skipped while it is not\n",
                                 d.id(id).c_str(), quoted(name).c_str(), i + 1, tour.steps[i].preset);
    }
    std::weak_ptr<Impl> weak = impl_;
    d.listening = controller.listen([weak](const Event& event) {
        if (auto impl = weak.lock()) impl->heard(event);
    });
    d.runner = std::thread([&d] { d.run(); });
}

Watch::~Watch() {
    {
        std::lock_guard lock(impl_->notes_mutex);
        impl_->quit = true;
    }
    impl_->wake.notify_one();
    impl_->runner.join();
    impl_->listening.reset();
}

Outcome Watch::put_tour(CameraId camera, const std::string& name, const Tour& tour) {
    if (std::string p = tour_name_problem(name); !p.empty()) return refused(Status::bad_argument, p);
    if (std::string p = tour_problem(tour); !p.empty()) return refused(Status::bad_argument, p);
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    Outcome o = d.keep(camera, [&](WatchRecord& r) -> Outcome {
        if (r.tours.count(name) == 0 && r.tours.size() >= most_tours)
            return refused(Status::bad_argument, "name: camera " + d.id(camera) + " has " +
                                                     std::to_string(most_tours) + " tours already");
        r.tours[name] = tour;
        return {};
    });
    if (!o) return o;
    Impl::Cam& cam = d.cams[camera];
    cam.told.clear();
    // A tour changed while it runs starts again from its beginning.
    if (cam.run && cam.run->name == name) {
        const bool paused = cam.run->paused;
        const auto schedule = cam.run->schedule;
        d.begin(camera, cam, name, schedule);
        if (paused) Impl::pause(*cam.run, "changed", false);
    }
    d.tell(camera, cam);
    d.kick();
    return {};
}

Outcome Watch::remove_tour(CameraId camera, const std::string& name) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    Outcome o = d.keep(camera, [&](WatchRecord& r) -> Outcome {
        if (r.tours.erase(name) == 0)
            return refused(Status::no_such_camera, "camera " + d.id(camera) + " has no tour " + quoted(name));
        return {};
    });
    if (!o) return o;
    Impl::Cam& cam = d.cams[camera];
    if (cam.run && cam.run->name == name) d.end(cam, "removed");
    d.tell(camera, cam);
    return {};
}

Outcome Watch::start_tour(CameraId camera, const std::string& name) {
    Impl& d = *impl_;
    return d.on_tour(camera, name, [&](Impl::Cam& cam) -> Outcome {
        d.begin(camera, cam, name, std::nullopt);
        return {};
    });
}

Outcome Watch::pause_tour(CameraId camera, const std::string& name) {
    Impl& d = *impl_;
    return d.on_tour(camera, name, [&](Impl::Cam& cam) -> Outcome {
        if (!cam.run || cam.run->name != name)
            return refused(Status::bad_argument, "tour " + quoted(name) + " is not running on camera " + d.id(camera));
        Impl::pause(*cam.run, "paused", false);
        return {};
    });
}

Outcome Watch::resume_tour(CameraId camera, const std::string& name) {
    Impl& d = *impl_;
    return d.on_tour(camera, name, [&](Impl::Cam& cam) -> Outcome {
        if (!cam.run || cam.run->name != name || !cam.run->paused)
            return refused(Status::bad_argument, "tour " + quoted(name) + " is not paused on camera " + d.id(camera));
        d.go_on(*cam.run);
        return {};
    });
}

Outcome Watch::stop_tour(CameraId camera, const std::string& name) {
    Impl& d = *impl_;
    return d.on_tour(camera, name, [&](Impl::Cam& cam) -> Outcome {
        if (!cam.run || cam.run->name != name)
            return refused(Status::bad_argument, "tour " + quoted(name) + " is not running on camera " + d.id(camera));
        d.end(cam, "stopped");
        return {};
    });
}

Outcome Watch::set_park(CameraId camera, const Park& park) {
    if (std::string p = park_problem(park); !p.empty()) return refused(Status::bad_argument, p);
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    Outcome o = d.keep(camera, [&](WatchRecord& r) -> Outcome {
        r.park = park;
        return {};
    });
    if (o) d.kick();
    return o;
}

Outcome Watch::set_schedules(CameraId camera, const std::vector<Schedule>& schedules) {
    if (schedules.size() > most_schedules)
        return refused(Status::bad_argument, "schedules: at most " + std::to_string(most_schedules));
    for (std::size_t i = 0; i < schedules.size(); ++i) {
        if (std::string p = schedule_problem(schedules[i]); !p.empty())
            return refused(Status::bad_argument, "schedules[" + std::to_string(i) + "]." + p);
        if (!schedules[i].tour.empty()) {
            if (std::string p = tour_name_problem(schedules[i].tour); !p.empty())
                return refused(Status::bad_argument, "schedules[" + std::to_string(i) + "].tour: " + p.substr(p.find(':') + 2));
        }
    }
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    Outcome o = d.keep(camera, [&](WatchRecord& r) -> Outcome {
        r.schedules = schedules;
        return {};
    });
    if (!o) return o;
    Impl::Cam& cam = d.cams[camera];
    cam.checked.assign(schedules.size(), d.clock.wall());
    cam.in_window.assign(schedules.size(), false);
    d.kick();
    return {};
}

std::optional<WatchRecord> Watch::record(CameraId camera) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->cams.find(camera);
    if (it == impl_->cams.end()) return std::nullopt;
    return it->second.record;
}

TourState Watch::state(CameraId camera) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->cams.find(camera);
    if (it == impl_->cams.end()) {
        TourState none;
        none.camera = camera;
        return none;
    }
    return impl_->state_of(camera, it->second);
}

const Zone& Watch::zone() const { return impl_->zone; }

std::shared_ptr<void> Watch::listen(Listener listener) {
    std::lock_guard lock(impl_->mutex);
    const int id = impl_->next_listener++;
    impl_->listeners.emplace_back(id, std::move(listener));
    std::weak_ptr<Impl> weak = impl_;
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto impl = weak.lock()) {
            std::lock_guard lock(impl->mutex);
            std::erase_if(impl->listeners, [id](const auto& entry) { return entry.first == id; });
        }
    });
}

}  // namespace ptzd
