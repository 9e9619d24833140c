/*
 * Keeps each camera's speed and preset names in a TOML file of its own. Store::open comes first:
 * it readies the directory and sets the names from which load and save build their paths. load
 * reads and checks a file, and moves a corrupt one out of the way; save writes the record whole
 * through write_atomically. save does not look at the writable flag load sets, so the caller has
 * to remember it and not save when it is false.
 */
#include "store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include <toml++/toml.h>

#include "atomic_file.hpp"
#include "toml_text.hpp"

namespace ptzd {

namespace {

// Reads errno, so it has to follow the failed call with no other system call between.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The record as a TOML text; names are quoted by the formatter.
std::string format(int camera, const CameraRecord& record) {
    toml::table presets;
    for (const auto& [number, name] : record.presets) presets.insert(std::to_string(number), name);
    toml::table root;
    root.insert("speed", record.speed);
    root.insert("presets", std::move(presets));
    std::ostringstream out;
    out << "# camera " << camera << ": kept by ptzd, rewritten whole on each change\n"
        << toml::toml_formatter(root) << "\n";
    return out.str();
}

// False when the text is not a record this program wrote.
bool parse(const std::string& text, const std::string& path, CameraRecord& record,
           std::string& why) {
    // Keys that are absent leave the record's defaults. On failure the record may already hold
    // what came before the bad key, so the caller must drop it.
    const auto parsed = parse_toml(text, path, why);
    if (!parsed) return false;
    const toml::table& root = *parsed;
    for (auto&& [key, node] : root) {
        if (key.str() == "speed") {
            const auto* v = node.as_integer();
            if (v == nullptr || !limits::is_speed(v->get())) {
                why = "speed is not " + limits::speed_range();
                return false;
            }
            record.speed = static_cast<int>(v->get());
        } else if (key.str() == "presets" && node.is_table()) {
            for (auto&& [number, name] : *node.as_table()) {
                char* end = nullptr;
                const std::string digits(number.str());
                const long n = std::strtol(digits.c_str(), &end, 10);
                // For "3x" strtol gives 3 and stops at the x, so the text must also end where the
                // number does.
                if (digits.empty() || *end != '\0' || !limits::is_preset(n) || !name.is_string()) {
                    why = "preset \"" + digits + "\" is not a number " + limits::preset_range() + " with a name";
                    return false;
                }
                record.presets[static_cast<int>(n)] = name.as_string()->get();
            }
        } else {
            why = "unknown key " + std::string(key.str());
            return false;
        }
    }
    return true;
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

}  // namespace

// The stamp counts whole seconds, so a second file in the same second gets "-2", then "-3"; rename
// would otherwise replace the earlier one. An empty result means the rename failed, with errno
// left for the caller's message.
std::string set_aside(const std::string& path) {
    std::string aside = path + ".corrupt-" + utc_stamp();
    for (int i = 2; access(aside.c_str(), F_OK) == 0; ++i) {
        aside = path + ".corrupt-" + utc_stamp() + "-" + std::to_string(i);
    }
    return rename(path.c_str(), aside.c_str()) == 0 ? aside : std::string();
}

// Has to build the same name as Store::path_of: address 5 gives camera-5.toml with one line or a
// line out of range, and camera-north-5.toml on line "north" of several.
std::string state_file(const Config& config, int line, int address) {
    const bool one = config.lines.size() == 1 || line < 0 || line >= static_cast<int>(config.lines.size());
    return "camera-" + (one ? "" : config.lines[static_cast<std::size_t>(line)].name + "-") + std::to_string(address) +
           ".toml";
}

bool Store::open(const std::string& dir, const std::string& line, bool first, std::string& error) {
    line_ = line;
    first_ = first;
    dir_ = dir;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = system_error("state_dir " + dir);
        return false;
    }
    // mkdir reports EEXIST for a plain file too, so the type is checked here.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "state_dir " + dir + " is not a directory";
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        error = system_error("state_dir " + dir);
        return false;
    }
    // What a write killed before its rename left: never a record.
    if (DIR* listing = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            // Another line's store in this process may be writing its own.
            const bool ours = name.find(".tmp-" + std::to_string(getpid()) + "-") != std::string::npos;
            if ((name.rfind("camera-", 0) == 0 || name.rfind("watch-", 0) == 0) && name.find(".toml.tmp") != std::string::npos &&
                !ours) {
                unlinkat(dirfd(listing), name.c_str(), 0);
            }
        }
        closedir(listing);
    }
    return true;
}

std::string Store::path_of(int camera) const {
    return dir_ + "/camera-" + (line_.empty() ? "" : line_ + "-") + std::to_string(camera) + ".toml";
}

CameraRecord Store::load(int camera, std::string& note, bool& writable) const {
    note.clear();
    writable = true;
    const std::string path = path_of(camera);
    // The box had one line: its cameras are the first line's now.
    const std::string before = dir_ + "/camera-" + std::to_string(camera) + ".toml";
    // Just the first line claims the old name, and just when its own file is absent, so a newer
    // record is not replaced: for line "north", camera-5.toml becomes camera-north-5.toml. errno
    // is tested before the second access can change it.
    if (first_ && !line_.empty() && access(path.c_str(), F_OK) != 0 && errno == ENOENT &&
        access(before.c_str(), F_OK) == 0) {
        if (rename(before.c_str(), path.c_str()) == 0) {
            std::fprintf(stderr, "ptzd: camera %s:%d takes over camera %d's state from the time of one line: "
                         "renamed %s to %s\n", line_.c_str(), camera, camera, before.c_str(), path.c_str());
        }
    }
    CameraRecord record;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Never write over what cannot be read: it holds names a person gave.
        if (errno != ENOENT) {
            note = system_error("cannot read " + path) + "; camera " + std::to_string(camera) +
                   " starts afresh and its file is left as it is and not written";
            writable = false;
        }
        return record;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reads before testing the size, so n tells afterwards how the loop ended: 0 for the whole
    // file read, negative for an error, positive for more than 1 MiB.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < std::size_t{1024} * 1024) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    std::string why;
    if (n == 0 && parse(text, path, record, why)) return record;
    if (n != 0) why = n < 0 ? std::strerror(errno) : "larger than 1 MiB";

    // Never overwrite what cannot be read: a person may want it back.
    const std::string aside = set_aside(path);
    // With the old file moved, writable stays true and the next save makes a new file at path.
    if (!aside.empty()) {
        note = path + " is corrupt (" + why + "): set aside as " + aside + "; camera " +
               std::to_string(camera) + " starts with speed 50 and no preset names";
    } else {
        note = path + " is corrupt (" + why + ") and cannot be set aside (" +
               std::strerror(errno) + "); it is left as it is and not written";
        writable = false;
    }
    // Not record, which parse may have filled in part.
    return CameraRecord{};
}

bool Store::save(int camera, const CameraRecord& record, std::string& error) const {
    return write_atomically(dir_, path_of(camera), format(camera, record), error);
}

}  // namespace ptzd
