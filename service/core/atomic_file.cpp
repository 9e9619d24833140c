/*
 * Replaces a file in one step by filling a temporary sibling and renaming it over the target. The
 * data is synced before the rename and the directory after it, so the new name never points at
 * unsynced bytes. Each failing step puts its errno text in error and returns false.
 */
#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ptzd {

namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loops because write() may take only part of the text; an interrupted call is retried from the
// same offset, and empty text succeeds without a write.
bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool write_atomically(const std::string& dir, const std::string& path, std::string_view bytes, std::string& error) {
    // A fresh name, made here and nowhere else: a file or link someone
    // planted under the name is never followed nor written through.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        // For path "a" and process 12 the names run "a.tmp-12-0" to "a.tmp-12-99"; only EEXIST
        // moves on to the next.
        temporary = path + std::string(temporary_mark) + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = system_error("cannot write " + path);
        return false;
    }
    const bool written = write_all(fd, bytes) && fsync(fd) == 0;
    // Kept because close() may overwrite the errno that the message needs.
    const int saved_errno = errno;
    close(fd);
    if (!written) {
        errno = saved_errno;
        error = system_error("cannot write " + path);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = system_error("cannot rename " + temporary);
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself is durable only once the directory is.
    const int directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0 || fsync(directory) != 0) {
        error = system_error("cannot sync " + dir);
        if (directory >= 0) close(directory);
        return false;
    }
    close(directory);
    return true;
}

}  // namespace ptzd
