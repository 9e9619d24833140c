// The serial line: opened and set up from the module's configuration
// record, or played by the virtual camera on a pseudo-terminal.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "ptz_module.h"

namespace host {

struct LineSettings {
    speed_t speed;      // termios code, e.g. B9600
    tcflag_t char_size; // CS5..CS8
    int baud;
    int data_bits;
};

// Reads words 0 and 1 of the configuration record; false with a reason if
// the module asks for a speed or character size termios does not have.
bool settings_from_config(const ptz_module_config& config, LineSettings& settings,
                          std::string& error);
std::string describe(const LineSettings& settings);  // "9600 baud, 8 data bits"

// Who holds a port's lock, as /proc tells it: "ptzd, pid 812"; empty when
// it cannot tell (another pid namespace, no /proc).
std::string holder_of(const std::string& device);

// What makes a port the same device after it went away and came back. The
// device numbers alone do not: a pseudo-terminal's number, or a USB
// adapter's ttyUSB0, is given to the next one that comes. So a device with
// hardware behind it is known by that hardware (its sysfs path, and the USB
// serial number where the adapter has one); a pseudo-terminal, which never
// comes back once gone, by the moment its node was made.
struct DeviceIdentity {
    dev_t rdev = 0;
    std::string hardware;  // "/sys/devices/.../1-1.2:1.0/ttyUSB0 serial A10K3Z", or empty
    timespec made{};       // the node's change time, for a device without hardware
    bool by_name = false;  // a /dev/serial/by-id or by-path link: udev's name is the identity
};
DeviceIdentity identify(int fd, const std::string& path);
// Empty when now is the device that was; otherwise why it is not.
std::string differs(const DeviceIdentity& was, const DeviceIdentity& now);

class Line {
public:
    Line() = default;
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // How a real port is opened. A line has one owner: exclusive takes the
    // port's lock (flock) and the terminal's exclusive mode (TIOCEXCL)
    // before any setting is read or written, and a port another program
    // holds is refused (in_use() then tells). shared_read_only is for
    // listening beside its owner: read only, no lock, no setting touched.
    enum class Access : std::uint8_t { exclusive, shared_read_only };

    // A real port, opened with O_RDWR | O_NOCTTY: raw, receiver on, modem
    // lines ignored, no flow control. The previous settings come back on
    // destruction. Called again, it drops what an earlier call opened.
    // must_be: a device it must be (reopening a port after a loss); any
    // other is refused before it is set up, with the difference in error.
    bool open_device(const std::string& device, const LineSettings& settings, std::string& error,
                     Access access = Access::exclusive, const DeviceIdentity* must_be = nullptr);
    // True after open_device failed because another program holds the port.
    bool in_use() const { return in_use_; }
    // A pseudo-terminal pair: the module gets the terminal side, set up as a
    // real port; the virtual camera reads the other side.
    bool open_virtual(const LineSettings& settings, std::string& error);

    // Gives a real port its previous settings back, once: after the bytes
    // written have gone out, or at once when a signal cuts that wait short
    // (a line that takes nothing would hold it forever). The destructor
    // calls it too.
    void restore_settings();
    // For a line that takes nothing: what is still queued for it is dropped
    // (so that close does not wait for it) and the settings come back at
    // once.
    void abandon_output();

    int fd() const { return fd_; }               // what the module writes to
    int camera_fd() const { return camera_fd_; }  // virtual camera only, else -1
    const std::string& name() const { return name_; }

private:
    bool configure(const LineSettings& settings, std::string& error);
    int fd_ = -1;
    int camera_fd_ = -1;
    bool restore_ = false;
    bool in_use_ = false;
    termios saved_{};
    std::string name_;
};

// Bytes that arrive together: waits up to first_ms for the first byte (-1:
// without limit, until a signal), then reads until the line has been
// silent for gap_ms. Empty when nothing came or a signal cut the wait;
// hung_up, if given, tells whether the other end has gone (a hang-up, an
// end of file or a read error), after which no call will wait any more.
std::vector<std::uint8_t> read_burst(int fd, int first_ms, int gap_ms, bool* hung_up = nullptr);

// The silence that ends a burst on a line of this speed: a few byte times,
// plus the latency of a USB serial adapter.
int burst_gap_ms(const LineSettings& settings);

}  // namespace host
