/*
 * Opens a serial port or a pseudo-terminal pair, sets it up and reads it in bursts.
 * settings_from_config turns the module's record into termios values; open_virtual and an
 * exclusive open_device pass them to configure, which saves the old settings and sets restore_
 * once the new ones are in force. restore_settings and abandon_output clear that flag before
 * putting the old settings back, so whichever runs first does the work and the destructor adds
 * nothing.
 */
#include "line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace host {

namespace {

struct SpeedName {
    speed_t code;
    int baud;
};
// A speed code need not equal its baud number, so both are listed. settings_from_config refuses a
// speed that is not in this table.
constexpr SpeedName speeds[] = {
    {B50, 50},       {B75, 75},       {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},     {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

// Reads errno, so it must run before another call can change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file that cannot be read gives an empty string, which callers take as absent.
std::string first_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The sysfs directory of the hardware behind a character device, and the
// USB serial number of the adapter it sits on, if any.
std::string hardware_of(dev_t rdev) {
    const std::string link = "/sys/dev/char/" + std::to_string(major(rdev)) + ":" +
                             std::to_string(minor(rdev)) + "/device";
    char* resolved = realpath(link.c_str(), nullptr);
    if (resolved == nullptr) return {};  // a virtual device: no hardware behind it
    std::string hardware = resolved;
    std::free(resolved);
    // The interface's directory sits below the USB device's, which has the
    // serial number; a few levels up at most.
    std::string dir = hardware;
    // Looks in the directory itself and up to three above it. For a path ending in
    // 1-1.2:1.0/ttyUSB0 that is ttyUSB0, then 1-1.2:1.0, then the device's own directory. The
    // result keeps the full path, whichever level had the serial number.
    for (int up = 0; up < 4 && dir.size() > 1; ++up) {
        const std::string serial = first_line_of(dir + "/serial");
        if (!serial.empty()) return hardware.append(" serial ").append(serial);
        dir.resize(dir.rfind('/'));
    }
    return hardware;
}

}  // namespace

std::string holder_of(const std::string& device) {
    struct stat st{};
    if (stat(device.c_str(), &st) != 0) return {};
    // "1: FLOCK  ADVISORY  WRITE 812 00:05:1234 0 EOF": the pid, then the
    // file system's device in hex and the inode.
    char id[64];
    // Must match the text of /proc/locks exactly, since it is compared as a string: major 0, minor
    // 5 and inode 1234 give "00:05:1234".
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string number, kind, mode, type, pid, file;
    std::string rest;
    while (locks >> number >> kind) {
        if (kind == "->") locks >> kind;  // a waiter, listed under the holder
        locks >> mode >> type >> pid >> file;
        // Drops the rest of the line, so that the next round starts at a lock's number.
        std::getline(locks, rest);
        if (kind != "FLOCK" || file != id) continue;
        const std::string name = first_line_of("/proc/" + pid + "/comm");
        // The name is empty when the process has gone or cannot be seen; the pid is then given
        // alone.
        std::string holder = name.empty() ? std::string("pid ") : name + ", pid ";
        return holder.append(pid);
    }
    return {};
}

DeviceIdentity identify(int fd, const std::string& path) {
    DeviceIdentity id;
    struct stat st{};
    // Asks the open descriptor, not the path, so the numbers are those of the device really opened
    // even if the path has come to lead elsewhere.
    if (fstat(fd, &st) != 0) return id;
    id.rdev = st.st_rdev;
    id.hardware = hardware_of(st.st_rdev);
    id.made = st.st_ctim;
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    id.by_name = path.rfind("/dev/serial/by-id/", 0) == 0 || path.rfind("/dev/serial/by-path/", 0) == 0;
    return id;
}

std::string differs(const DeviceIdentity& was, const DeviceIdentity& now) {
    if (was.by_name) return {};
    const auto numbers = [](dev_t d) {
        return std::to_string(major(d)) + ":" + std::to_string(minor(d));
    };
    if (was.rdev != now.rdev) {
        return "device " + numbers(now.rdev) + " where it was " + numbers(was.rdev);
    }
    if (was.hardware != now.hardware) {
        return "other hardware (" + (now.hardware.empty() ? std::string("none") : now.hardware) +
               ") where it was " + (was.hardware.empty() ? std::string("none") : was.hardware);
    }
    // The change time counts only without hardware. A change of owner or mode alters it too, and
    // that must not make a real port look like another.
    if (was.hardware.empty() &&
        (was.made.tv_sec != now.made.tv_sec || was.made.tv_nsec != now.made.tv_nsec)) {
        return "a new device " + numbers(now.rdev) + " of the same number, made since";
    }
    return {};
}

bool settings_from_config(const ptz_module_config& config, LineSettings& settings,
                          std::string& error) {
    // Zero in baud or data_bits marks a value not found and is tested below. After a failure the
    // settings may be half filled.
    settings = {};
    for (const SpeedName& s : speeds) {
        if (static_cast<std::int64_t>(s.code) == config.line_speed) {
            settings.speed = s.code;
            settings.baud = s.baud;
        }
    }
    const tcflag_t size = static_cast<tcflag_t>(config.character_size);
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    for (int i = 0; i < 4; ++i) {
        if (config.character_size >= 0 && size == sizes[i]) {
            settings.char_size = size;
            // The index gives the bits: CS8 is at 3, so 5 + 3 = 8.
            settings.data_bits = 5 + i;
        }
    }
    if (settings.baud == 0 || settings.data_bits == 0) {
        error = "the module asks for a line setting termios does not know (speed code " +
                std::to_string(config.line_speed) + ", character size " +
                std::to_string(config.character_size) + ")";
        return false;
    }
    return true;
}

std::string describe(const LineSettings& settings) {
    return std::to_string(settings.baud) + " baud, " + std::to_string(settings.data_bits) +
           " data bits";
}

// Four byte times in milliseconds, rounded up, plus 25. At 9600 baud with 8 data bits a byte takes
// 10 bits, so (40000 + 9599) / 9600 = 5 and the gap is 30 ms. baud must not be 0, which
// settings_from_config ensures when it returns true.
int burst_gap_ms(const LineSettings& settings) {
    const int bits_per_byte = settings.data_bits + 2;  // start and stop bit
    return 25 + (4 * bits_per_byte * 1000 + settings.baud - 1) / settings.baud;
}

void Line::restore_settings() {
    if (!restore_) return;
    restore_ = false;
    if (tcsetattr(fd_, TCSADRAIN, &saved_) != 0) tcsetattr(fd_, TCSANOW, &saved_);
}

void Line::abandon_output() {
    if (fd_ < 0) return;
    tcflush(fd_, TCOFLUSH);
    // With restore_ cleared, the destructor's restore_settings returns at once instead of waiting
    // for output to drain.
    if (restore_) {
        restore_ = false;
        tcsetattr(fd_, TCSANOW, &saved_);
    }
}

Line::~Line() {
    // Must come before the close, as it needs the open descriptor.
    restore_settings();
    if (fd_ >= 0) close(fd_);
    if (camera_fd_ >= 0) close(camera_fd_);
}

bool Line::configure(const LineSettings& settings, std::string& error) {
    if (tcgetattr(fd_, &saved_) != 0) {
        error = name_ + " is not a serial line (" + std::strerror(errno) + ")";
        return false;
    }
    termios t = saved_;
    cfmakeraw(&t);  // frames hold 0x0A and 0x0D: no translation of any byte
    // The character size is a field of several bits, so it is cleared before the new value is ORed
    // in. One stop bit and no parity match the two extra bits that burst_gap_ms counts.
    t.c_cflag &= ~(CSIZE | CRTSCTS | CSTOPB | PARENB);
    t.c_cflag |= settings.char_size | CREAD | CLOCAL;
    // A blocking read returns as soon as one byte is there; the timing of bursts is left to poll
    // in read_burst.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, settings.speed) != 0 || cfsetospeed(&t, settings.speed) != 0 ||
        tcsetattr(fd_, TCSANOW, &t) != 0) {
        error = system_error("cannot set up " + name_);
        return false;
    }
    restore_ = true;
    return true;
}

bool Line::open_device(const std::string& device, const LineSettings& settings,
                       std::string& error, Access access, const DeviceIdentity* must_be) {
    // An flock belongs to one open of the file, so an earlier descriptor still open would make the
    // new lock fail against this same program.
    if (fd_ >= 0) close(fd_);  // an earlier try's
    fd_ = -1;
    name_ = device;
    in_use_ = false;
    const bool exclusive = access == Access::exclusive;
    // Returns false so that the callers can return its result directly.
    const auto busy = [&] {
        in_use_ = true;
        const std::string holder = holder_of(device);
        error = device + " is in use" + (holder.empty() ? std::string(" by another program")
                                                        : " (" + holder + ")");
        return false;
    };
    // Non-blocking only for the open itself: without CLOCAL yet, a serial
    // open can wait for a carrier that a camera bus never raises.
    fd_ = open(device.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        if (errno == EBUSY) return busy();  // another owner's TIOCEXCL
        error = system_error("cannot open " + device);
        if (errno == EACCES || errno == EPERM) {
            error += " (serial ports usually belong to the group \"dialout\": "
                     "usermod -aG dialout $USER, then log in again)";
        }
        return false;
    }
    // A listener leaves here still non-blocking and without configure, so its reads can give
    // EAGAIN, which read_burst takes as the end of a burst.
    if (!exclusive) return true;
    // The lock first, then the terminal's exclusive mode: nothing of the
    // line is read or changed before it is ours. (TIOCEXCL keeps out the
    // programs that take no lock; root passes it, the lock stops root too.)
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return busy();
        error = system_error("cannot lock " + device);
        return false;
    }
    // Compared once the lock is held and before configure, so another device keeps its settings.
    if (must_be != nullptr) {
        const std::string why = differs(*must_be, identify(fd_, device));
        if (!why.empty()) {
            error = device + " is not the device it was (" + why + ")";
            return false;
        }
    }
    if (ioctl(fd_, TIOCEXCL) != 0) {
        // flock also works on files that are no terminal, so such a path can get this far before
        // it is refused.
        error = errno == ENOTTY ? device + " is not a serial line (" + std::strerror(errno) + ")"
                                : system_error("cannot take " + device + " exclusively");
        return false;
    }
    if (!configure(settings, error)) return false;
    // CLOCAL is set by now, so blocking mode can return; a write then waits for room instead of
    // failing with EAGAIN.
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

bool Line::open_virtual(const LineSettings& settings, std::string& error) {
    camera_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The terminal side can be opened only after the grant and the unlock, in this order.
    if (camera_fd_ < 0 || grantpt(camera_fd_) != 0 || unlockpt(camera_fd_) != 0) {
        error = system_error("cannot create the virtual camera's pseudo-terminal");
        return false;
    }
    const char* terminal = ptsname(camera_fd_);
    name_ = terminal != nullptr ? terminal : "pseudo-terminal";
    fd_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        error = system_error("cannot open " + name_);
        return false;
    }
    return configure(settings, error);
}

std::vector<std::uint8_t> read_burst(int fd, int first_ms, int gap_ms, bool* hung_up) {
    std::vector<std::uint8_t> bytes;
    int timeout = first_ms;
    bool gone = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Bytes already read are still returned, and gone stays false.
        if (poll(&p, 1, timeout) <= 0) break;  // silence, or a signal
        // A hang-up or an error with nothing left to read, an end of file,
        // a line that has gone (EIO): nothing more will come.
        if ((p.revents & POLLIN) == 0) {
            gone = true;
            break;
        }
        std::uint8_t buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
        if (n <= 0) {
            gone = true;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
        // From the first bytes on, only the gap counts, and it starts anew after each read: a
        // burst has no limit in length or time while bytes keep coming.
        timeout = gap_ms;
    }
    if (hung_up != nullptr) *hung_up = gone;
    return bytes;
}

}  // namespace host
