// The rule ptzd holds the files it trusts to (its configuration, the TLS
// key, the module and the directories on its way): who may read them and
// who may write them, judged against the user and group ptzd runs as.
// Pure functions of a stat and the process's own ids; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace ptzd {

// "root", or the number when the system knows no name for it.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

// The user and group ptzd runs as: "ptzd:ptzd".
std::string running_as();

// "0640 root:ptzd", for messages.
std::string mode_and_owner(const struct stat& st);

// Others than its owner may read it: anyone at all, or a group that is not
// ptzd's own (root:ptzd 0640, Debian's way with a daemon's secrets, is
// private).
bool read_by_others(const struct stat& st);

// Others than its owner may change it: its group or anyone.
bool written_by_others(const struct stat& st);

// Owned by root or by the user ptzd runs as: no one else's to change.
bool owned_by_root_or_us(const struct stat& st);

}  // namespace ptzd
