/*
 * Keeps one picture per preset on disk, with an index in memory of each file's type and size.
 * Storing a preset queues a job; a thread started on demand works through the queue, asks for the
 * camera's current picture and writes it if the limits allow. Forgetting a preset raises its
 * generation number, which voids jobs queued earlier. One mutex guards index, queue and
 * generations, and is released while the encoder is asked. Without a usable directory dir_ stays
 * empty, and nothing is queued or kept.
 */
#include "snapshot/thumbnails.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/limits.hpp"

namespace ptzd::snapshot {
namespace {

// The file name's ending for each picture type the snapshot room gives.
struct Ending {
    std::string_view type;
    std::string_view suffix;
};
// Works both ways: type to suffix when writing, suffix to type when the directory is read at
// start. A new type therefore needs a suffix of its own.
constexpr std::array<Ending, 2> endings{{{"image/jpeg", ".jpg"}, {"image/png", ".png"}}};

// Null for a type not in the table; take() refuses such pictures.
const Ending* ending_of_type(std::string_view type) {
    for (const Ending& e : endings)
        if (e.type == type) return &e;
    return nullptr;
}

// "camera-5-preset-2.jpg" read back; nothing for any other name.
std::optional<std::pair<std::pair<int, int>, const Ending*>> parsed_name(const std::string& name) {
    int camera = 0;
    int number = 0;
    int used = 0;
    // %n is not counted in the result, so 2 means both numbers were read. For
    // "camera-5-preset-2.jpg" used becomes 17 and the rest is ".jpg". A number of four digits
    // stops the match at its fourth.
    if (std::sscanf(name.c_str(), "camera-%3d-preset-%3d%n", &camera, &number, &used) != 2) return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(static_cast<std::size_t>(used));
    for (const Ending& e : endings) {
        // Building the name again refuses spellings that sscanf lets through:
        // "camera-05-preset-2.jpg" reads as 5 and 2 but is rebuilt without the zero. Each preset
        // thus has exactly one name per type.
        if (rest == e.suffix && limits::is_preset(number) && camera >= 0 &&
            name == "camera-" + std::to_string(camera) + "-preset-" + std::to_string(number) + std::string(e.suffix))
            return std::make_pair(std::make_pair(camera, number), &e);
    }
    return std::nullopt;
}

std::string describe(int camera, int number) {
    return "thumbnail of preset " + std::to_string(number) + " of camera " + std::to_string(camera);
}

// The box had one line, whose thumbnails lay in thumbnails/ itself: its
// cameras are the first line's now (as their state files are), and so are
// these, moved into that line's directory. One there already stays.
void adopt_from_one_line(const std::string& from, const std::string& to) {
    DIR* listing = opendir(from.c_str());
    if (listing == nullptr) return;
    int moved = 0;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat st {};
        // Links are not followed, so a link with a fitting name is no regular file and stays where
        // it is. The lines' own directories fail the name test.
        if (!parsed_name(name) || fstatat(dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        std::string target = to;
        target += "/";
        target += name;
        // Moved only when the target is known to be missing, because rename would replace a file
        // already there. Any other error from access counts as present.
        if (access(target.c_str(), F_OK) == 0 || errno != ENOENT) continue;
        std::string source = from;
        source += "/";
        source += name;
        if (rename(source.c_str(), target.c_str()) == 0) {
            ++moved;
        } else {
            std::fprintf(stderr, "ptzd: %s/%s cannot be moved to %s: %s\n", from.c_str(), name.c_str(), to.c_str(),
                         std::strerror(errno));
        }
    }
    closedir(listing);
    if (moved > 0) {
        std::fprintf(stderr, "ptzd: %d thumbnail(s) from the time of one line moved from %s to %s\n", moved, from.c_str(),
                     to.c_str());
    }
}

}  // namespace

// dir_ is set only after every check has passed; an early return leaves it empty, which the other
// methods take as thumbnails being off.
Thumbnails::Thumbnails(const Config& config, int line, Snapshots& snapshots) : snapshots_(snapshots), line_(line) {
    if (config.state_dir.empty()) return;
    // With several lines each has a directory of its own in thumbnails/.
    std::string dir = config.state_dir + "/thumbnails";
    if (config.lines.size() > 1) {
        // mkdir makes one level at a time, so the shared parent has to exist before the line's own
        // directory.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "ptzd: %s: %s; presets get no thumbnails\n", dir.c_str(), std::strerror(errno));
            return;
        }
        dir += "/" + config.lines.at(static_cast<std::size_t>(line)).name;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "ptzd: %s: %s; presets get no thumbnails\n", dir.c_str(), std::strerror(errno));
        return;
    }
    struct stat st {};
    // EEXIST above may also mean a file or a link of that name. lstat looks at the entry itself,
    // so a link to a directory is refused too.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "ptzd: %s is not a directory ptzd can write; presets get no thumbnails\n", dir.c_str());
        return;
    }
    dir_ = dir;
    // Before the scan, so that the files moved here are counted with the rest.
    if (config.lines.size() > 1 && line == 0) adopt_from_one_line(config.state_dir + "/thumbnails", dir_);
    scan();
}

Thumbnails::~Thumbnails() {
    {
        std::lock_guard lock(mutex_);
        // With the queue emptied and this set, the thread stops after the job it is on.
        ending_ = true;
        waiting_.clear();
    }
    // Outside the lock, since the thread needs the mutex to finish. It may take as long as the
    // picture being fetched.
    if (thread_.joinable()) thread_.join();
}

// What the directory holds: the thumbnails it has, counted against the
// bound; what a killed write left, and what is no thumbnail, removed.
void Thumbnails::scan() {
    DIR* listing = opendir(dir_.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const auto parsed = parsed_name(name);
        // The tests run in order, so st is read only once fstatat has filled it. If a preset has
        // both a .jpg and a .png, the one listed first is kept and the other removed; a file that
        // would push the total over the bound goes as well.
        const bool usable = parsed && fstatat(dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= largest_thumbnail &&
                            kept_.count(parsed->first) == 0 &&
                            total_ + static_cast<std::size_t>(st.st_size) <= all_thumbnails;
        if (!usable) {
            // Leftovers of an interrupted write are removed without a message.
            if (name.find(temporary_mark) == std::string::npos)
                std::fprintf(stderr, "ptzd: %s/%s is no thumbnail ptzd keeps: removed\n", dir_.c_str(), name.c_str());
            unlinkat(dirfd(listing), name.c_str(), 0);
            continue;
        }
        kept_[parsed->first] = Kept{std::string(parsed->second->type), static_cast<std::size_t>(st.st_size)};
        total_ += static_cast<std::size_t>(st.st_size);
    }
    closedir(listing);
}

std::string Thumbnails::path_of(const Key& key, const std::string& type) const {
    // The .bin fallback is not reached from the calls here: types in the index come from the
    // table, and take() checks a new one before asking for its path.
    const Ending* ending = ending_of_type(type);
    return dir_ + "/camera-" + std::to_string(key.first) + "-preset-" + std::to_string(key.second) +
           std::string(ending ? ending->suffix : ".bin");
}

// The caller holds the mutex. The index entry and its bytes go even if the unlink fails.
void Thumbnails::remove(const Key& key) {
    const auto it = kept_.find(key);
    if (it == kept_.end()) return;
    unlink(path_of(key, it->second.type).c_str());
    total_ -= it->second.size;
    kept_.erase(it);
}

void Thumbnails::stored(int camera, int number) {
    if (dir_.empty() || !snapshots_.has(CameraId(line_, camera))) return;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= most_waiting_thumbnails) {
            std::fprintf(stderr, "ptzd: %s not taken: %zu pictures wait already\n", describe(camera, number).c_str(),
                         waiting_.size());
            // The preset's earlier picture goes too, so a full queue leaves it with no thumbnail
            // instead of one taken before this store.
            remove({camera, number});
            return;
        }
        // The generation is 0 for a preset seen for the first time. Storing does not raise it, so
        // two quick stores queue two jobs, and the later picture replaces the earlier.
        waiting_.push_back(Job{{camera, number}, generation_[{camera, number}]});
        if (!running_) {
            // Assigning to a thread that is still joinable would end the program. The wait is
            // short: running_ was cleared under this mutex as the old thread's last step.
            if (thread_.joinable()) thread_.join();  // the last one, ended
            running_ = true;
            thread_ = std::thread([this] { run(); });
        }
    }
}

void Thumbnails::forgotten(int camera, int number) {
    if (dir_.empty()) return;
    std::lock_guard lock(mutex_);
    // A job queued with generation 0 finds 1 when its picture arrives and drops it, while a store
    // made after this queues with 1 and is kept.
    ++generation_[{camera, number}];
    remove({camera, number});
}

void Thumbnails::keep_only(const std::set<std::pair<int, int>>& presets) {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        // Copied, and the iterator moved on, before remove() erases the entry both came from.
        // Generations stay as they are, so queued jobs still go ahead.
        const Key key = (it++)->first;
        if (presets.count(key) == 0) remove(key);
    }
}

bool Thumbnails::has(int camera, int number) const {
    std::lock_guard lock(mutex_);
    return kept_.count({camera, number}) != 0;
}

std::optional<Picture> Thumbnails::get(int camera, int number) const {
    // Held until the file is read, so take() cannot replace or delete it in between.
    std::lock_guard lock(mutex_);
    const auto it = kept_.find({camera, number});
    if (it == kept_.end()) return std::nullopt;
    const int fd = ::open(path_of(it->first, it->second.type).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Picture picture{it->second.type, {}};
    struct stat st {};
    // Checked again, since the file may have changed after it was indexed. One that fails leaves
    // the body empty, which gives no picture.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= largest_thumbnail) {
        picture.body.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < picture.body.size()) {
            const ssize_t n = read(fd, picture.body.data() + done, picture.body.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Cuts off the zero bytes that resize put in where the read ended early.
        picture.body.resize(done);
    }
    close(fd);
    if (picture.body.empty()) return std::nullopt;
    return picture;
}

// Until nothing waits: the thread ends with the last picture.
void Thumbnails::run() {
    std::unique_lock lock(mutex_);
    while (!ending_ && !waiting_.empty()) {
        const Job job = waiting_.front();
        waiting_.pop_front();
        // take() locks the mutex itself, and other calls go on while the encoder is slow.
        lock.unlock();
        take(job);
        lock.lock();
    }
    // Cleared under the same lock that found the queue empty, so a job added later starts a new
    // thread and none is left lying.
    running_ = false;
}

// On this room's thread: the picture asked for, then kept in place of the
// preset's old one, unless the preset was forgotten meanwhile.
void Thumbnails::take(const Job& job) {
    const auto [camera, number] = job.key;
    // Blocks until there is an answer, so it comes before the lock.
    const Answer answer = snapshots_.get(CameraId(line_, camera));
    std::lock_guard lock(mutex_);
    // The lock is held from here to the end, so forgotten() cannot slip in between this check and
    // the write.
    if (generation_[job.key] != job.generation) return;
    if (answer.status != 200) {
        std::fprintf(stderr, "ptzd: %s not taken (the preset is stored): %s\n", describe(camera, number).c_str(),
                     answer.error.c_str());
        // A failed attempt also removes the older thumbnail, which was taken before the preset was
        // stored again.
        remove(job.key);
        return;
    }
    const Picture& picture = *answer.picture;
    const auto old = kept_.find(job.key);
    // The old picture's bytes are left out because the new one takes its place: with 10 MiB in
    // all, 1 of them old, a new picture of 2 is checked as 9 + 2 = 11.
    const std::size_t others = total_ - (old == kept_.end() ? 0 : old->second.size);
    std::string refused;
    if (picture.body.size() > largest_thumbnail) {
        refused = "the picture's " + std::to_string(picture.body.size() / 1024) + " KiB are more than the " +
                  std::to_string(largest_thumbnail / 1024) + " KiB a thumbnail may take";
    } else if (others + picture.body.size() > all_thumbnails) {
        refused = "all thumbnails together would take more than " + std::to_string(all_thumbnails / (std::size_t{1024} * 1024)) +
                  " MiB";
    } else if (!ending_of_type(picture.type)) {
        refused = "ptzd keeps no " + picture.type + " thumbnails";
    }
    if (!refused.empty()) {
        std::fprintf(stderr, "ptzd: %s not kept: %s\n", describe(camera, number).c_str(), refused.c_str());
        remove(job.key);
        return;
    }
    std::string error;
    const std::string path = path_of(job.key, picture.type);
    if (!write_atomically(dir_, path, picture.body, error)) {
        std::fprintf(stderr, "ptzd: %s not kept: %s\n", describe(camera, number).c_str(), error.c_str());
        remove(job.key);
        return;
    }
    // The old one under another type's name goes; under this name it was
    // replaced by the rename.
    if (old != kept_.end()) {
        if (old->second.type != picture.type) unlink(path_of(job.key, old->second.type).c_str());
        // Uses the old entry's size, so it has to come before the index entry is overwritten
        // below.
        total_ -= old->second.size;
    }
    kept_[job.key] = Kept{picture.type, picture.body.size()};
    total_ += picture.body.size();
}

}  // namespace ptzd::snapshot
