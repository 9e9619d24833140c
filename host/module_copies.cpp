#include "module_copies.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

bool read_whole(const char* path, std::string& bytes, std::string& error) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot read the module ") + path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    const int saved = errno;
    close(fd);
    if (n < 0) {
        error = std::string("cannot read the module ") + path + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

}  // namespace

ModuleCopies::~ModuleCopies() {
    // The instances stay mapped until the process ends (the module has no
    // destructor to run); only the descriptors go.
    for (const int fd : copies_) close(fd);
}

bool ModuleCopies::open(const std::string& path, std::string& error) {
    if (!load_module(path, original_, error)) return false;
    // The file the loader really took, wherever its search found it.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(original_.set_move), &info) == 0 ||
        info.dli_fname == nullptr) {
        error = "cannot tell which file " + original_.path + " was loaded from";
        return false;
    }
    return read_whole(info.dli_fname, file_, error);
}

bool ModuleCopies::instance(Module& module, std::string& error) {
    const int fd = memfd_create("libdorva instance", MFD_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot make a module instance: memfd_create: ") + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < file_.size()) {
        const ssize_t n = write(fd, file_.data() + done, file_.size() - done);
        if (n <= 0) {
            error = std::string("cannot make a module instance: ") + std::strerror(errno);
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The descriptor stays open: its name is how the loader tells this
    // instance from the next, and a reused number would hand back an old
    // instance.
    if (!load_module("/proc/self/fd/" + std::to_string(fd), module, error)) {
        close(fd);
        return false;
    }
    copies_.push_back(fd);
    module.path = original_.path;
    return true;
}

}  // namespace host
