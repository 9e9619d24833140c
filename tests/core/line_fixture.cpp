/*
 * Builds the test side of a camera line: a pseudo-terminal pair stands in for the port, and bytes
 * written to the terminal side come out of its master. A FarEnd made with a link puts a symlink in
 * front of the pty, so the name can vanish, return or move while the pty lives on. Bytes read from
 * the master become text through the decoder, once per camera. LineHold blocks the controller's
 * notification of a move, so commands can pile up behind it.
 */
#include "line_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "decoder.hpp"

namespace ptzd::test {

// Raw mode stops the terminal layer from echoing, translating or line-buffering the binary frames.
// The caller owns both descriptors.
int raw_pty(std::string& name, int& terminal) {
    int master = -1;
    char path[128];
    if (openpty(&master, &terminal, path, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    name = path;
    return master;
}

FarEnd::FarEnd() {
    master_ = raw_pty(name_, terminal_);
    close(terminal_);  // the controller opens it by name, as a port
    terminal_ = -1;
}

FarEnd::FarEnd(std::string link) : link_(std::move(link)) { plug_in(); }

FarEnd::~FarEnd() {
    // The name goes with the device, unless it names another one by now.
    std::error_code no_link;
    // A missing link makes read_symlink return an empty path, which never equals name_, so nothing
    // is unlinked then.
    if (!link_.empty() && master_ >= 0 && std::filesystem::read_symlink(link_, no_link) == name_) unlink(link_.c_str());
    if (master_ >= 0) close(master_);
    if (terminal_ >= 0) close(terminal_);
}

bool FarEnd::can_pull_out() { return geteuid() == 0; }

void FarEnd::point() const {
    unlink(link_.c_str());
    if (symlink(name_.c_str(), link_.c_str()) != 0) throw std::runtime_error("cannot link " + link_);
}

bool FarEnd::pull_out() const {
    // The name goes before the hang-up, so a reopening by that name in between finds nothing;
    // hang_up uses the pty's own name.
    unlink(link_.c_str());
    return hang_up(name_);
}

void FarEnd::plug_in() {
    if (master_ < 0) master_ = raw_pty(name_, terminal_);
    point();
}

void FarEnd::remove() {
    unlink(link_.c_str());
    if (terminal_ >= 0) close(terminal_);
    if (master_ >= 0) close(master_);
    // The -1 keeps the destructor from closing twice and tells plug_in() to make a new pty.
    terminal_ = master_ = -1;
}

termios FarEnd::settings() const {
    termios t{};
    const int fd = open(name_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        tcgetattr(fd, &t);
        close(fd);
    } else {
        // A port held exclusively can refuse a new opening; the descriptor taken earlier still
        // reads its settings.
        tcgetattr(terminal_, &t);
    }
    return t;
}

Bytes FarEnd::read(std::size_t count, std::chrono::milliseconds timeout) const {
    Bytes bytes;
    while (bytes.size() < count) {
        pollfd p{master_, POLLIN, 0};
        // The timeout starts afresh for each byte. A hang-up without data ends the read at once,
        // so a short result need not mean the timeout passed.
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || (p.revents & POLLIN) == 0) break;
        std::uint8_t byte = 0;
        if (::read(master_, &byte, 1) != 1) break;
        bytes.push_back(byte);
    }
    return bytes;
}

Bytes FarEnd::read_all(std::chrono::milliseconds quiet) const {
    Bytes bytes;
    for (;;) {
        const Bytes one = read(1, quiet);
        if (one.empty()) return bytes;
        bytes.push_back(one[0]);
    }
}

std::vector<std::string> FarEnd::frames(const std::vector<int>& cameras,
                                        std::chrono::milliseconds quiet) const {
    return meanings(read_all(quiet), cameras);
}

std::vector<std::string> meanings(const Bytes& bytes, const std::vector<int>& cameras) {
    std::vector<std::string> result;
    std::vector<std::vector<std::string>> per_camera;
    per_camera.reserve(cameras.size());
    for (const int camera : cameras) per_camera.push_back(host::describe_burst(bytes, camera));
    // The first camera's line count serves for all, so the decoder must split the bytes alike for
    // every address.
    const std::size_t count = per_camera.empty() ? 0 : per_camera[0].size();
    for (std::size_t i = 0; i < count; ++i) {
        std::string chosen;
        for (const auto& lines : per_camera) {
            // Drops the hex column: "05 02 92  camera 5: up" becomes "camera 5: up".
            const std::string meaning = lines[i].substr(lines[i].find("  ") + 2);
            // A "not a frame" reading gives way to the next camera's; if none recognises the
            // frame, the last camera's text stays.
            if (chosen.empty() || chosen.rfind("not a frame", 0) == 0) chosen = meaning;
        }
        result.push_back(chosen);
    }
    return result;
}

bool hang_up(const std::string& terminal) {
    const std::string command =
        "python3 -c 'import fcntl, os, sys; fcntl.ioctl(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | "
        "os.O_NONBLOCK), 0x5437)' '" + terminal + "'";  // TIOCVHANGUP
    // A failed open or ioctl raises in Python, which exits nonzero and gives false here.
    return std::system(command.c_str()) == 0;
}

Config line_config(const std::string& port, const std::vector<int>& cameras,
                   const std::string& state_dir) {
    Config config;
    config.source = "test";
    config.lines.at(0).port = port;
    config.lines.at(0).module = DORVA_LIBRARY_PATH;
    config.state_dir = state_dir;
    for (const int address : cameras) {
        CameraConfig camera;
        camera.address = address;
        camera.name = "Camera " + std::to_string(address);
        config.cameras.push_back(camera);
    }
    return config;
}

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/ptzd-test-XXXXXX";
    // mkdtemp fills in the X's in place, so the path is only final after this call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

LineHold::LineHold(Controller& controller, int address) : controller_(controller), address_(address) {
    listening_ = controller.listen([this](const Event& e) {
        const auto* c = std::get_if<CameraChanged>(&e);
        if (c == nullptr || c->why != "move" || c->state.address != address_) return;
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
    });
}

LineHold::~LineHold() {
    // The blocked listener must be released and the mover joined before the members they use are
    // destroyed.
    let_go();
    listening_.reset();
}

void LineHold::hold() {
    mover_ = std::thread([this] { controller_.move(address_, Direction::up, 50, Lease{std::chrono::seconds(10), true}); });
    std::unique_lock lock(mutex_);
    // Has no timeout: a move that is never reported for this address would block here forever.
    changed_.wait(lock, [this] { return holding_; });
}

void LineHold::let_go() {
    {
        std::lock_guard lock(mutex_);
        // Stays false afterwards, so later moves pass the listener without waiting.
        hold_ = false;
    }
    changed_.notify_all();
    if (mover_.joinable()) mover_.join();
}

}  // namespace ptzd::test
