// The keeper: what ptzd writes to its state directory, and when. A preset
// name is written (and fsynced) before its command answers, and made in
// memory only once it is on the disk; a new speed is worth keeping but not
// worth a command's wait, so it is written behind, at most once a second a
// camera, by a writer thread that is there only while something is due.
// The same thread writes the presets' changes the controller hands it
// (write_then), so that the disk never holds up a stop.
//
// Thread safety: write() and flush() may be called from any thread but the
// controller's; later() and write_then() from any thread. A camera's file is read,
// written and changed as one step under its own lock, so no camera ever
// waits for another's write.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "outcome.hpp"
#include "store.hpp"

namespace ptzd {

class Keeper {
public:
    using Presets = std::map<int, std::string>;
    // What memory holds of a camera, or nothing once it is no longer
    // configured; writable false for a file that could not be read.
    struct Current {
        CameraRecord record;
        bool writable = true;
    };
    using Read = std::function<std::optional<Current>(int address)>;
    using Adopt = std::function<void(int address, Presets presets)>;

    // store null: nothing is kept, changes are made in memory alone.
    Keeper(Store* store, Read read, Adopt adopt);
    ~Keeper();  // flush()
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Writes the camera's record with its presets changed by change, then
    // adopts them; on a failed write nothing changes (not_kept).
    Outcome write(int address, const std::function<void(Presets&)>& change = {});
    // As write(), on the writer thread (at once without a state directory);
    // done hears the outcome there.
    void write_then(int address, std::function<void(Presets&)> change, std::function<void(Outcome)> done);
    // The camera's speed changed: written behind.
    void later(int address);
    // Writes every speed still due, now (at shutdown).
    void flush();

private:
    void write_behind();
    void wake_writer();  // under mutex_
    struct Change {
        int address = 0;
        std::function<void(Presets&)> change;
        std::function<void(Outcome)> done;
    };

    Store* store_;
    Read read_;
    Adopt adopt_;
    std::array<std::mutex, 101> files_;  // one per camera address

    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::set<int> due_;
    std::vector<Change> changes_;  // in the order they came
    std::map<int, std::chrono::steady_clock::time_point> written_;
    bool running_ = false;
    bool flushing_ = false;
    std::thread writer_;
};

}  // namespace ptzd
