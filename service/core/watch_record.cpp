/*
 * Turns one camera's tours, park and schedules into TOML text and reads that text back. Writing
 * builds a tree of tables and prints it under a one-line header. Reading walks the same tree
 * downwards: the root's keys are checked first, then park, each tour and each schedule go through
 * their own parser, which checks keys and types before handing the filled value to its rule check.
 * The parsers share one reason string through a small key reader, so the first failure stops the
 * read and its message carries the full path of the key.
 */
#include "watch_record.hpp"

#include <sstream>

#include <toml++/toml.h>

#include "limits.hpp"
#include "toml_text.hpp"

namespace ptzd {

// Empty means the park is acceptable; otherwise the text starts with the key at fault, so
// parse_park can put "park." in front of it. Both ends of the after_s range are allowed.
std::string park_problem(const Park& park) {
    if (park.after_s < shortest_park_s || park.after_s > longest_park_s)
        return "after_s: must be " + std::to_string(shortest_park_s) + " to " + std::to_string(longest_park_s);
    if (park.preset && !park.tour.empty()) return "preset, tour: give one of the two, or neither";
    if (park.preset && !limits::is_preset(*park.preset)) return "preset: must be " + limits::preset_range();
    if (!park.tour.empty()) {
        // The name check words its problem as "key: reason". Its key is cut off up to and
        // including the colon and space, so that the message names this table's key, tour.
        if (std::string p = tour_name_problem(park.tour); !p.empty()) return "tour: " + p.substr(p.find(':') + 2);
    }
    return {};
}

// Optional values are written only when set, because parse_watch takes the presence of a preset
// key as the preset being set.
std::string format_watch(int camera, const WatchRecord& record) {
    toml::table park{{"after_s", record.park.after_s}, {"on", record.park.on}};
    if (record.park.preset) park.insert("preset", *record.park.preset);
    if (!record.park.tour.empty()) park.insert("tour", record.park.tour);
    toml::table tours;
    for (const auto& [name, tour] : record.tours) {
        toml::array steps;
        for (const TourStep& step : tour.steps) steps.push_back(toml::table{{"preset", step.preset}, {"dwell_s", step.dwell_s}});
        tours.insert(name, toml::table{{"order", name_of(tour.order)}, {"rounds", tour.rounds}, {"steps", std::move(steps)}});
    }
    toml::array schedules;
    for (const Schedule& rule : record.schedules) {
        toml::table t{{"days", name_of_days(rule.days)}};
        // A window is written as from and to, a single start as at, never both: parse_schedule
        // refuses a rule that has at together with from.
        if (rule.until_minute) {
            t.insert("from", name_of_minute(rule.at_minute));
            t.insert("to", name_of_minute(*rule.until_minute));
        } else {
            t.insert("at", name_of_minute(rule.at_minute));
        }
        if (rule.preset) t.insert("preset", *rule.preset);
        if (!rule.tour.empty()) t.insert("tour", rule.tour);
        schedules.push_back(std::move(t));
    }
    toml::table root{{"park", std::move(park)}, {"tours", std::move(tours)}, {"schedules", std::move(schedules)}};
    std::ostringstream out;
    // The first line is a TOML comment, so reading the text back skips it.
    out << "# camera " << camera << ": tours, park and schedules, kept by ptzd, rewritten whole on each change\n"
        << toml::toml_formatter(root) << "\n";
    return out.str();
}

namespace {

// Reads one table's keys into fields; the first problem wins.
class Fields {
public:
    // Keeps references to the table and to the caller's reason, so both must outlive this object.
    // The prefix in where ends with its own dot, or is empty at the root.
    Fields(const toml::table& table, std::string where, std::string& why) : table_(table), where_(std::move(where)), why_(why) {}
    bool only(std::initializer_list<const char*> keys) {
        for (auto&& [key, node] : table_) {
            bool known = false;
            for (const char* k : keys) known = known || key.str() == k;
            if (!known) return fail(std::string(key.str()), "unknown key");
        }
        return true;
    }
    // An absent optional key leaves out as it was, so the field's default stands. The bounds are
    // tested on the 64-bit value before the cast, so narrowing to int cannot change it.
    bool integer(const char* key, int& out, bool required) {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return required ? fail(key, "missing") : true;
        const auto* v = node->as_integer();
        if (v == nullptr || v->get() < -1000000 || v->get() > 1000000) return fail(key, "not a whole number");
        out = static_cast<int>(v->get());
        return true;
    }
    bool text(const char* key, std::string& out, bool required) {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return required ? fail(key, "missing") : true;
        if (!node->is_string()) return fail(key, "not a string");
        out = node->as_string()->get();
        return true;
    }
    // Returns false so that callers can report and leave in one statement. A reason already in why
    // is kept, so why must be empty when parsing starts or an old message would remain.
    bool fail(const std::string& key, const std::string& text) {
        if (why_.empty()) why_ = where_ + key + ": " + text;
        return false;
    }
    // For messages that already begin with their key: "preset: must be ..." from park_problem
    // comes out as "park.preset: must be ...".
    bool problem(const std::string& text) {
        if (why_.empty()) why_ = where_ + text;
        return false;
    }

private:
    const toml::table& table_;
    std::string where_;
    std::string& why_;
};

bool parse_park(const toml::table& t, Park& park, std::string& why) {
    Fields f(t, "park.", why);
    if (!f.only({"after_s", "on", "preset", "tour"})) return false;
    int preset = 0;
    if (!f.integer("after_s", park.after_s, true) || !f.text("tour", park.tour, false)) return false;
    // Presence is tested first because integer() fills a plain int and would leave 0 for an absent
    // key, which must stay an empty optional instead.
    if (t.contains("preset")) {
        if (!f.integer("preset", preset, true)) return false;
        park.preset = preset;
    }
    const auto* on = t.get("on");
    if (on == nullptr || !on->is_boolean()) return f.fail("on", "not true or false");
    park.on = on->as_boolean()->get();
    const std::string problem = park_problem(park);
    return problem.empty() || f.problem(problem);
}

bool parse_tour(const toml::table& t, const std::string& name, Tour& tour, std::string& why) {
    Fields f(t, "tours." + name + ".", why);
    if (!tour_name_problem(name).empty()) return f.problem("not a tour name");
    if (!f.only({"order", "rounds", "steps"})) return false;
    std::string order;
    if (!f.text("order", order, true) || !f.integer("rounds", tour.rounds, true)) return false;
    const auto o = tour_order_named(order);
    if (!o) return f.fail("order", "not forward, backward or random");
    tour.order = *o;
    // Null covers both a missing key and a value of another type. An empty list passes here and is
    // left to tour_problem.
    const toml::array* steps = t.get_as<toml::array>("steps");
    if (steps == nullptr) return f.fail("steps", "not a list");
    for (std::size_t i = 0; i < steps->size(); ++i) {
        const toml::table* s = (*steps)[i].as_table();
        if (s == nullptr) return f.fail("steps[" + std::to_string(i) + "]", "not a table");
        TourStep step;
        // Each step gets its own reader so its index is in the path, counted from 0: a second step
        // without a dwell time gives "tours.night.steps[1].dwell_s: missing".
        Fields g(*s, "tours." + name + ".steps[" + std::to_string(i) + "].", why);
        if (!g.only({"preset", "dwell_s"}) || !g.integer("preset", step.preset, true) ||
            !g.integer("dwell_s", step.dwell_s, true))
            return false;
        tour.steps.push_back(step);
    }
    const std::string problem = tour_problem(tour);
    return problem.empty() || f.problem(problem);
}

bool parse_schedule(const toml::table& t, std::size_t index, Schedule& rule, std::string& why) {
    Fields f(t, "schedules[" + std::to_string(index) + "].", why);
    if (!f.only({"days", "at", "from", "to", "preset", "tour"})) return false;
    std::string days, at, from, to;
    if (!f.text("days", days, true) || !f.text("at", at, false) || !f.text("from", from, false) ||
        !f.text("to", to, false) || !f.text("tour", rule.tour, false))
        return false;
    const auto d = days_named(days);
    if (!d) return f.fail("days", "not days such as mon-fri");
    rule.days = *d;
    const auto start = minute_named(at.empty() ? from : at);
    // The two empty() results are equal when both at and from are given or neither is, so exactly
    // one start gets through.
    if (!start || at.empty() == from.empty()) return f.problem("give at, or from and to, as HH:MM");
    rule.at_minute = *start;
    if (!from.empty()) {
        const auto end = minute_named(to);
        if (!end) return f.fail("to", "not HH:MM");
        rule.until_minute = *end;
    }
    if (t.contains("preset")) {
        int preset = 0;
        if (!f.integer("preset", preset, true)) return false;
        rule.preset = preset;
    }
    // Checked last, since it judges the rule as a whole and needs the days, times and target
    // already filled in.
    const std::string problem = schedule_problem(rule);
    return problem.empty() || f.problem(problem);
}

}  // namespace

// Fills record in place, so after false it may hold the parts read before the problem. Schedules
// are appended and tours merged by name, so pass a fresh record. An absent section leaves its part
// untouched.
bool parse_watch(const std::string& text, const std::string& path, WatchRecord& record, std::string& why) {
    const auto parsed = parse_toml(text, path, why);
    if (!parsed) return false;
    const toml::table& root = *parsed;
    Fields f(root, "", why);
    if (!f.only({"park", "tours", "schedules"})) return false;
    if (const auto* park = root.get_as<toml::table>("park"); park != nullptr && !parse_park(*park, record.park, why))
        return false;
    if (const auto* tours = root.get_as<toml::table>("tours")) {
        for (auto&& [name, node] : *tours) {
            Tour tour;
            const toml::table* t = node.as_table();
            if (t == nullptr) return f.fail("tours." + std::string(name.str()), "not a table");
            if (!parse_tour(*t, std::string(name.str()), tour, why)) return false;
            record.tours[std::string(name.str())] = tour;
        }
        // Counted after the loop, so a problem inside a tour is reported before the excess;
        // exactly most_tours is still accepted.
        if (record.tours.size() > most_tours) return f.fail("tours", "more than " + std::to_string(most_tours));
    }
    if (const auto* schedules = root.get_as<toml::array>("schedules")) {
        for (std::size_t i = 0; i < schedules->size(); ++i) {
            Schedule rule;
            const toml::table* t = (*schedules)[i].as_table();
            if (t == nullptr) return f.fail("schedules[" + std::to_string(i) + "]", "not a table");
            if (!parse_schedule(*t, i, rule, why)) return false;
            record.schedules.push_back(rule);
        }
        if (record.schedules.size() > most_schedules) return f.fail("schedules", "more than " + std::to_string(most_schedules));
    }
    return true;
}

}  // namespace ptzd
