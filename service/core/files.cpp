/*
 * Turns a file's owner, group and mode bits into text for messages and into yes-or-no answers,
 * measured against the process's effective ids.
 */
#include "files.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace ptzd {

std::string user_name(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    // A failed lookup, such as a record too long for the buffer, ends in the number just as an
    // unknown id does.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

std::string running_as() { return user_name(geteuid()) + ":" + group_name(getegid()); }

std::string mode_and_owner(const struct stat& st) {
    char octal[8];
    // The mask drops the file type bits: st_mode 0100640 prints as "0640".
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(octal) + " " + user_name(st.st_uid) + ":" + group_name(st.st_gid);
}

bool read_by_others(const struct stat& st) {
    return (st.st_mode & S_IROTH) != 0 || ((st.st_mode & S_IRGRP) != 0 && st.st_gid != getegid());
}

// Unlike reading, ptzd's own group counts here too: 0660 gives true whatever the group.
bool written_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool owned_by_root_or_us(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

}  // namespace ptzd
