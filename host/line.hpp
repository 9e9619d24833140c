// The serial line: opened and set up from the module's configuration
// record, or played by the virtual camera on a pseudo-terminal.
#pragma once

#include <termios.h>

#include <cstdint>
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

class Line {
public:
    Line() = default;
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // A real port, opened with O_RDWR | O_NOCTTY: raw, receiver on, modem
    // lines ignored, no flow control. The previous settings come back on
    // destruction.
    bool open_device(const std::string& device, const LineSettings& settings, std::string& error);
    // A pseudo-terminal pair: the module gets the terminal side, set up as a
    // real port; the virtual camera reads the other side.
    bool open_virtual(const LineSettings& settings, std::string& error);

    // Gives a real port its previous settings back, once: after the bytes
    // written have gone out, or at once when a signal cuts that wait short
    // (a line that takes nothing would hold it forever). The destructor
    // calls it too.
    void restore_settings();

    int fd() const { return fd_; }               // what the module writes to
    int camera_fd() const { return camera_fd_; }  // virtual camera only, else -1
    const std::string& name() const { return name_; }

private:
    bool configure(const LineSettings& settings, std::string& error);
    int fd_ = -1;
    int camera_fd_ = -1;
    bool restore_ = false;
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
