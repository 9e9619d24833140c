/*
 * Reports commands and camera events on standard error, one line each, naming who acted, from
 * where and, for commands, how it ended. Both entry points compose the full text before handing it
 * to line().
 */
#include "audit.hpp"

#include <cstdio>

namespace ptzd {

namespace {

std::string where(const Operator& who) {
    // Either part may be missing; when both are, the result is empty and the callers leave out the
    // brackets.
    if (who.face.empty()) return who.from.empty() ? std::string() : "from " + who.from;
    return who.from.empty() ? who.face : who.face + " from " + who.from;
}

const char* outcome_word(Status status) {
    switch (status) {
    case Status::ok: return "done";
    case Status::controlled:
    case Status::bad_argument:
    case Status::no_such_camera:
    case Status::stopping: return "refused";
    case Status::line_down:
    case Status::failed:
    case Status::not_kept: return "failed";
    }
    // With no default above, a compiler can warn about an unlisted Status; such a value reads as
    // failed.
    return "failed";
}

// One line, one write: lines of two threads never mix.
void line(const std::string& text) { std::fprintf(stderr, "ptzd: %s\n", text.c_str()); }

}  // namespace

std::string who_and_where(const Operator& who) {
    const std::string name = who.is_ptzd() ? "ptzd" : who.name;
    const std::string place = where(who);
    return place.empty() ? name : name + " (" + place + ")";
}

void audit(const std::string& camera, const std::string& what, const Operator& who, const Outcome& outcome) {
    std::string text = (camera.empty() ? "" : "camera " + camera + ": ") + what + " by " + who_and_where(who) + ": " + outcome_word(outcome.status);
    // The message is added only when the outcome tests false.
    if (!outcome) text += ": " + outcome.message;
    line(text);
}

void audit_event(const std::string& camera, const std::string& event, const Operator& who) {
    const std::string place = where(who);
    line("camera " + camera + ": " + event + (place.empty() ? "" : " (" + place + ")"));
}

}  // namespace ptzd
