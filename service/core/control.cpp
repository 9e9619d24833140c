/*
 * Decides who may drive a camera, from a map that keeps one holder per camera and the time that
 * hold ends. Claims and locks first ask decide, which only reads the map, and write a new holder
 * only if it allows them. A hold whose end has passed counts as none, yet its entry can stay in
 * the map until ended reports it and takes it off.
 */
#include "control.hpp"

#include <algorithm>
#include <ctime>

namespace ptzd {

Operator operator_named(const Config& config, const std::string& name) {
    Operator who;
    who.name = name;
    for (const UserConfig& user : config.users)
        if (user.name == name) who.priority = user.priority;
    return who;
}

Operator the_box(std::string what) {
    Operator box;
    box.face = std::move(what);
    box.gives_way = true;
    return box;
}

Control::Verdict Control::decide(int camera, const Operator& who, Clock::time_point now) const {
    Verdict verdict;
    const std::optional<Holder> held = holder(camera, now);
    // ptzd comes before the rules on name and priority: with its default priority it could
    // otherwise lose to a higher holder.
    if (who.is_ptzd()) {
        if (who.gives_way && held) verdict.refused = held;
        return verdict;
    }
    if (!held || held->name == who.name) return verdict;
    // Equal priority does not take over, and a lock counts no more than a claim: against a holder
    // of 5, locked or not, a caller of 6 takes the camera and another of 5 is refused.
    if (who.priority > held->priority) {
        verdict.taken_from = held;
    } else {
        verdict.refused = held;
    }
    return verdict;
}

Control::Verdict Control::claim(int camera, const Operator& who, Clock::duration busy, Clock::time_point now) {
    Verdict verdict = decide(camera, who, now);
    if (!verdict || who.is_ptzd()) return verdict;
    const Clock::time_point until = now + busy + limits_.hold;
    const auto it = holders_.find(camera);
    // Only a hold still alive is extended. An expired one is written afresh, or an old lock would
    // leave its locked flag on a plain claim.
    if (it != holders_.end() && it->second.name == who.name && it->second.until > now) {
        it->second.until = std::max(it->second.until, until);  // a lock keeps its end
    } else {
        holders_[camera] = Holder{who.name, who.priority, until, false};
    }
    return verdict;
}

void Control::stopped(int camera, Clock::time_point now) {
    const auto it = holders_.find(camera);
    if (it == holders_.end() || it->second.locked) return;
    // Only ever brings the end forward: with a hold time of 5 s, a control due to end at 15 s and
    // stopped at 4 s ends at 9 s.
    it->second.until = std::min(it->second.until, now + limits_.hold);
}

Control::Verdict Control::lock(int camera, const Operator& who, Clock::duration length, Clock::time_point now) {
    Verdict verdict = decide(camera, who, now);
    if (verdict && !who.is_ptzd()) holders_[camera] = Holder{who.name, who.priority, now + length, true};
    return verdict;
}

Control::Verdict Control::unlock(int camera, const Operator& who, Clock::time_point now) {
    const std::optional<Holder> held = holder(camera, now);
    if (!held || !held->locked) return {};
    Verdict verdict = decide(camera, who, now);
    verdict.taken_from.reset();  // released, not taken: the camera is free at once
    if (verdict) holders_.erase(camera);
    return verdict;
}

std::optional<Control::Holder> Control::holder(int camera, Clock::time_point now) const {
    const auto it = holders_.find(camera);
    // At until itself the hold is over; ended uses the same limit, so the two agree at each
    // instant.
    if (it == holders_.end() || it->second.until <= now) return std::nullopt;
    return it->second;
}

std::optional<Control::Clock::time_point> Control::next() const {
    std::optional<Clock::time_point> first;
    for (const auto& [camera, held] : holders_)
        if (!first || held.until < *first) first = held.until;
    return first;
}

std::vector<Control::Ended> Control::ended(Clock::time_point now) {
    std::vector<Ended> out;
    for (auto it = holders_.begin(); it != holders_.end();) {
        if (it->second.until > now) {
            ++it;
            continue;
        }
        out.push_back({it->first, it->second});
        it = holders_.erase(it);
    }
    return out;
}

std::chrono::system_clock::time_point wall_time(Control::Clock::time_point at, Control::Clock::time_point now,
                                                std::chrono::system_clock::time_point wall_now) {
    // Steady time has no calendar, so only the distance carries over: 3 s ahead of now at 10:42:10
    // gives 10:42:13.
    return wall_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - now);
}

std::string controlled_message(const std::string& camera, const Control::Holder& holder, Control::Clock::time_point now,
                               std::chrono::system_clock::time_point wall_now) {
    // A part of a second still to come counts as a whole one: the camera is
    // not free at the time shown.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::ceil<std::chrono::seconds>(wall_time(holder.until, now, wall_now)));
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[16] = "";
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    return "camera " + camera + " is controlled by " + holder.name + " (" +
           (holder.locked ? "locked until " : "until ") + clock + ")";
}

}  // namespace ptzd
