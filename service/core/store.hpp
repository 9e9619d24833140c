// What ptzd must not forget across restarts: each camera's last speed and
// its preset names, one small file per camera in the state directory.
// Every write is atomic (a temporary file under a fresh name, created
// exclusively and never through a link; fsync, rename, fsync of the
// directory), so a kill at any moment leaves either the old file or the
// new one.
#pragma once

#include <map>
#include <string>

namespace ptzd {

struct CameraRecord {
    int speed = 50;
    std::map<int, std::string> presets;  // number 1..255 -> name
};

class Store {
public:
    // dir must exist or be creatable; false with a reason otherwise.
    // Removes what writes killed before their rename left behind.
    bool open(const std::string& dir, std::string& error);

    // The camera's record, or the defaults when it has none yet. A file
    // that cannot be read as a record is set aside under a new name (never
    // overwritten) and note says so; note is empty otherwise. writable
    // false: a file that cannot be read, or a corrupt file that could not
    // be set aside, must not be saved over.
    CameraRecord load(int camera, std::string& note, bool& writable) const;

    bool save(int camera, const CameraRecord& record, std::string& error) const;

    std::string path_of(int camera) const;

private:
    std::string dir_;
};

// Writes text to path as Store::save writes a record (a fresh temporary
// name in dir, fsync, rename, fsync of dir): a kill leaves the old file or
// the new one. False with a reason. Any thread; one writer per path.
bool save_atomically(const std::string& dir, const std::string& path, const std::string& text, std::string& error);

// Renames a file that cannot be read as what it should hold to
// "PATH.corrupt-STAMP", never over another; the new name, or empty (errno
// says why) when it cannot.
std::string set_aside(const std::string& path);

}  // namespace ptzd
