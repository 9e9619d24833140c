// The video process's reach into the file system, cut down with Landlock
// to what FFmpeg and the C library need to read (their libraries, the
// resolver's files, random numbers) and nothing to write: not the state
// directory, the configuration and its users, the serial devices, nor any
// other file ptzd's user may open. What a broken stream makes the process
// do cannot leave it.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "child.hpp"

namespace ptzd::video {
namespace {

constexpr std::uint64_t every_right =  // the file system rights of Landlock's first version
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr std::uint64_t reading = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// What may be read; a path that does not exist here is left out.
constexpr const char* readable[] = {
    "/usr", "/lib", "/lib64", "/lib32",  // the libraries, FFmpeg's and the resolver's modules
    "/etc/ld.so.cache", "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/gai.conf",
    "/etc/host.conf", "/etc/services", "/etc/protocols", "/etc/localtime", "/etc/ssl",
    "/dev/urandom", "/sys/devices/system/cpu",
};

}  // namespace

bool confine() {
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = every_right;
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) {
        // An older kernel, or Landlock turned off: the process runs as it
        // was started (no descriptor of ptzd's, no privilege to gain).
        std::fprintf(stderr, "ptzd-video: no Landlock in this kernel (%s): its files are not confined\n",
                     std::strerror(errno));
        return false;
    }
    for (const char* path : readable) {
        const int fd = open(path, O_PATH | O_CLOEXEC);
        if (fd < 0) continue;
        landlock_path_beneath_attr rule{};
        rule.allowed_access = reading;
        rule.parent_fd = fd;
        // A file (not a directory) takes no directory right.
        if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
            rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
            syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        }
        close(fd);
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const bool confined = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    if (!confined) std::fprintf(stderr, "ptzd-video: Landlock refused: %s\n", std::strerror(errno));
    close(ruleset);
    return confined;
}

}  // namespace ptzd::video
