// What ptzd must not forget across restarts: each camera's last speed and
// its preset names, one small file per camera in the state directory.
// Every write is atomic (a temporary file under a fresh name, created
// exclusively and never through a link; fsync, rename, fsync of the
// directory), so a kill at any moment leaves either the old file or the
// new one.
//
// Thread safety: a Store holds only its directory's name and is read
// alone after open(); load() and save() may run on any thread, and the
// keeper (keeper.hpp) never runs two of one camera's at once.
#pragma once

#include <map>
#include <string>

#include "config.hpp"

namespace ptzd {

struct CameraRecord {
    int speed = 50;
    std::map<int, std::string> presets;  // number 1..255 -> name
};

// A camera's file in the state directory: "camera-3.toml" while the box
// has one line, "camera-north-3.toml" for camera 3 of line north of several.
std::string state_file(const Config& config, int line, int address);

class Store {
public:
    // dir must exist or be creatable; false with a reason otherwise.
    // Removes what writes killed before their rename left behind.
    // line: the line's name in its files' names, empty with one line.
    // first: the first of several lines, whose cameras' files from the
    // time of one line are taken over (renamed once) when they load.
    bool open(const std::string& dir, const std::string& line, bool first, std::string& error);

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
    std::string line_;
    bool first_ = false;
};


// Renames a file that cannot be read as what it should hold to
// "PATH.corrupt-STAMP", never over another; the new name, or empty (errno
// says why) when it cannot.
std::string set_aside(const std::string& path);

}  // namespace ptzd
