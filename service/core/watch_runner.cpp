// The watch's runner: tours step by step, park, schedules, and what the
// controller's events say of who acts.
#include <cstdio>

#include "watch_impl.hpp"

namespace ptzd {

namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

void WatchImpl::begin(CameraId camera, Cam& cam, const std::string& name, std::optional<std::size_t> schedule,
                        const Operator& by) {
    const auto it = cam.record.tours.find(name);
    if (it == cam.record.tours.end()) {
        const std::string key = "no tour " + name;
        if (cam.told.insert(key).second)
            std::fprintf(stderr, "ptzd: camera %s: tour %s is not defined; not started\n", id(camera).c_str(), quoted(name).c_str());
        return;
    }
    cam.run.emplace(Running{name, by, it->second, TourPass(it->second, random()), clock.now(), false, false, false,
                            false, "", schedule});
    cam.ended.clear();
}

void WatchImpl::end(Cam& cam, const std::string& why) {
    cam.run.reset();
    cam.ended = why;
}

void WatchImpl::go_on(Running& run) {
    run.paused = false;
    run.line_paused = false;
    run.resume_when_idle = false;
    run.why.clear();
    run.due = clock.now();
}

bool WatchImpl::stored(CameraId camera, int preset) const {
    for (const Preset& p : controller.presets(camera))
        if (p.number == preset) return true;
    return false;
}

void WatchImpl::steps(CameraId camera, Cam& cam, Steady::time_point now, std::vector<Recall>& todo) {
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
        // The recall is the tour's owner's, named for the log by the step
        // ("alice (tour 'night' step 2)", "ptzd (park: tour 'night' step 2)").
        Operator who = run.by;
        who.face = who.gives_way ? who.face + ": " + what : what;
        who.from.clear();
        todo.push_back({camera, step.preset, what, who, std::chrono::seconds(step.dwell_s)});
        run.due = now + std::chrono::seconds(step.dwell_s);
        return;
    }
}

bool WatchImpl::operator_holds(const Cam& cam, Steady::time_point now) const {
    return cam.busy || now - cam.last_control < std::chrono::seconds(cam.record.park.after_s);
}

std::optional<Steady::time_point> WatchImpl::park_time(const Cam& cam) const {
    const Park& p = cam.record.park;
    if (!p.on || cam.parked || cam.busy) return std::nullopt;
    if (cam.run && (!cam.run->paused || !cam.run->resume_when_idle)) return std::nullopt;
    if (!cam.run && p.tour.empty() && !p.preset) return std::nullopt;
    return cam.last_control + std::chrono::seconds(p.after_s);
}

void WatchImpl::park(CameraId camera, Cam& cam, Steady::time_point now, std::vector<Recall>& todo) {
    const Park& p = cam.record.park;
    const auto due = park_time(cam);
    if (!due || now < *due || !controller.line().up) return;
    // Park acts for the box: while an operator controls the camera (or
    // has it locked) it waits for another idle time; a paused tour goes on
    // under its owner's control, so their own hold is no bar to it.
    const auto state = controller.camera(camera);
    const bool owners = cam.run && !cam.run->by.is_ptzd() && state && state->controlled_by == cam.run->by.name;
    if (state && !state->controlled_by.empty() && !owners) {
        cam.last_control = now;
        return;
    }
    if (cam.run) {
        go_on(*cam.run);
    } else if (!p.tour.empty()) {
        begin(camera, cam, p.tour, std::nullopt, the_box("park"));
    } else if (p.preset) {
        todo.push_back({camera, *p.preset, "park", the_box("park")});
    }
    cam.parked = true;
}

void WatchImpl::schedules(CameraId camera, Cam& cam, UnixTime wall, std::vector<Recall>& todo) {
    const auto& rules = cam.record.schedules;
    cam.checked.resize(rules.size(), wall);
    cam.in_window.resize(rules.size(), false);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Schedule& rule = rules[i];
        if (rule.until_minute) {
            const bool inside = window_at(rule, wall, zone).has_value();
            if (inside && !cam.in_window[i]) {
                begin(camera, cam, rule.tour, i, the_box("schedule " + std::to_string(i + 1)));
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
        const std::string what = "schedule " + std::to_string(i + 1);
        if (rule.preset) {
            if (cam.run) end(cam, "schedule");
            todo.push_back({camera, *rule.preset, what, the_box(what)});
        } else {
            begin(camera, cam, rule.tour, std::nullopt, the_box(what));
        }
    }
}

bool WatchImpl::next_look(Steady::time_point now, UnixTime wall, Steady::time_point& next) const {
    next = now + clock.longest_wait();
    bool any = false;
    const auto consider = [&](Steady::time_point t) {
        next = std::min(next, std::max(t, now));
        any = true;
    };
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
    return any;
}

void WatchImpl::heard(const Event& event) {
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
        note.holder = changed->state.controlled_by;
    } else if (const auto* line = std::get_if<LineChanged>(&event)) {
        if (line->state.up) return;  // tours go on at each camera's "line back", after its stops
        note.why = "line down";
        note.line_down = line->state.line;
    } else {
        return;
    }
    std::lock_guard lock(notes_mutex);
    notes.push_back(std::move(note));
    wake_runner();
}

void WatchImpl::take(const Note& note, Steady::time_point now) {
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
        // The tour's owner taking or locking the camera it runs under their control: it goes on.
        if (cam.run && !(owns_control(*cam.run, note))) pause(*cam.run, "operator: " + note.why, true);
        break;
    case Hand::stop:
        // A stop stops the tour too: it waits for a resume. A tour an
        // operator's command paused already stays as it was (the stop
        // that ends their move).
        cam.busy = false;
        cam.last_control = now;
        cam.parked = false;
        // A lens stop is a stop alike: "stop by bob" either way (the
        // console's Stop sends both, in no fixed order).
        if (cam.run) pause(*cam.run, note.why.rfind("lens ", 0) == 0 ? note.why.substr(5) : note.why, false);
        break;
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

void WatchImpl::run() {
    for (;;) {
        std::vector<Note> got;
        std::vector<Recall> todo;
        Steady::time_point next;
        bool due = false;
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
            due = next_look(now, wall, next);
        }
        for (const Recall& r : todo) recall(r);
        std::unique_lock lock(notes_mutex);
        if (!todo.empty()) continue;  // look again at once: time has passed
        if (!due) {
            // Nothing can fall due before a note or an edit comes: the
            // thread ends when none has come for a while.
            if (!wake.wait_for(lock, runner_linger, [this] { return quit || kicked || !notes.empty(); })) {
                running = false;
                return;
            }
            if (quit) return;
            continue;
        }
        // Real time, in steps no longer than the clock allows.
        const auto real = std::min<Steady::duration>(next - clock.now(), clock.longest_wait());
        wake.wait_for(lock, std::max<Steady::duration>(real, Steady::duration::zero()),
                      [this] { return quit || kicked || !notes.empty(); });
        if (quit) return;
    }
}

void WatchImpl::recall(const Recall& r) {
    recalling = key_of(r.camera);
    const Outcome o = controller.go_to_preset(r.camera, r.preset, r.who, r.busy);
    recalling = 0;
    // The controller said it in the log. An operator has the camera: the
    // tour gives way as to their command, park waits for the next idle time.
    if (o.status != Status::controlled) return;
    std::lock_guard lock(mutex);
    const auto it = cams.find(r.camera);
    if (it == cams.end()) return;
    Cam& cam = it->second;
    cam.last_control = clock.now();
    cam.parked = false;
    if (cam.run && !cam.run->paused) pause(*cam.run, o.message, true);
    tell(r.camera, cam);
}

}  // namespace ptzd
