// A camera's tours, park and schedules as the text of its file in the
// state directory ("watch-3.toml"), and back. Pure; any thread.
#pragma once

#include <string>

#include "watch.hpp"

namespace ptzd {

std::string format_watch(int camera, const WatchRecord& record);
// False with a reason naming the key when the text is not a record this
// program would write (each tour, park and schedule checked as an edit is).
bool parse_watch(const std::string& text, const std::string& path, WatchRecord& record, std::string& why);

}  // namespace ptzd
