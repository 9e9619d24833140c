// Each preset's thumbnail: the camera's picture taken just after the preset
// was stored, kept in a directory of its own in state_dir
// ("thumbnails/camera-5-preset-2.jpg") so that a restart keeps it. Storing
// a preset again takes a new one; forgetting it removes it; a new name
// leaves it be (it belongs to the number).
//
// Bounds: a picture larger than largest_thumbnail is not kept, nor one that
// would take all thumbnails together past all_thumbnails; in either case
// the preset has none (an older one of it goes, since it shows another
// position) and the log says why. A picture that cannot be had is logged
// once, and the store it followed stands.
//
// Thread safety: every public member may be called from any thread.
// stored() and forgotten() return at once; the pictures are taken on a
// thread of this room's own while any wait (it ends with the last), one
// after another in the order asked, through
// the snapshot room (its rate, timeout and caps). The files and what is
// known of them are guarded by one mutex; a forget that comes while its
// preset's picture is on its way wins over it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "snapshot/fetch.hpp"
#include "snapshot/snapshot.hpp"

namespace ptzd::snapshot {

inline constexpr std::size_t largest_thumbnail = std::size_t{512} * 1024;
inline constexpr std::size_t all_thumbnails = std::size_t{32} * 1024 * 1024;
inline constexpr std::size_t most_waiting_thumbnails = 64;  // pictures asked for and not yet taken

class Thumbnails {
public:
    // The thumbnails of line's cameras (cameras below are its addresses),
    // in state_dir/thumbnails, or with several lines in
    // state_dir/thumbnails/LINE. No state_dir: nothing is kept and nothing
    // fails. A directory that cannot be made or used is logged once, and no
    // thumbnails are kept.
    Thumbnails(const Config& config, int line, Snapshots& snapshots);
    ~Thumbnails();  // the picture being taken is waited for; those waiting are dropped
    Thumbnails(const Thumbnails&) = delete;
    Thumbnails& operator=(const Thumbnails&) = delete;

    void stored(int camera, int number);
    void forgotten(int camera, int number);
    // Removes the thumbnails of every preset that is not among these
    // (camera, number) pairs: of a camera no longer configured, or a preset
    // forgotten while ptzd did not run.
    void keep_only(const std::set<std::pair<int, int>>& presets);

    bool has(int camera, int number) const;
    std::optional<Picture> get(int camera, int number) const;

private:
    using Key = std::pair<int, int>;  // camera, preset number
    struct Kept {
        std::string type;  // "image/jpeg", "image/png"
        std::size_t size = 0;
    };
    struct Job {
        Key key;
        unsigned long generation = 0;  // of the key when asked
    };

    void run();
    void take(const Job& job);
    void scan();
    void remove(const Key& key);                    // under mutex_
    std::string path_of(const Key& key, const std::string& type) const;

    Snapshots& snapshots_;
    int line_ = 0;  // whose cameras
    std::string dir_;  // empty: no thumbnails; set in the constructor only

    mutable std::mutex mutex_;
    std::map<Key, Kept> kept_;              // what is on disk
    std::size_t total_ = 0;                 // their sizes added up
    std::map<Key, unsigned long> generation_;  // bumped by each forget
    std::deque<Job> waiting_;
    bool ending_ = false;
    bool running_ = false;  // thread_ takes pictures; guarded by mutex_
    std::thread thread_;    // while pictures wait
};

}  // namespace ptzd::snapshot
