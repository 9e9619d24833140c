/*
 * Runs a child video process for each configured line that has no port but at least one camera,
 * and passes on to it the frames sent on that line. start() opens a loopback socket per line,
 * spawns the child with it and fills in the cameras' addresses. After listen(), each FrameSent
 * event reaches Impl::frame, which writes the bytes to the child's pipe and replaces a child that
 * has died. The listening socket stays open here across restarts, so the port and the addresses
 * built from it remain valid.
 */
#include "video/virtual_encoder.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "video/process.hpp"

namespace ptzd::video {

struct VirtualEncoders::Impl {
    struct Encoder {
        int line = 0;
        std::vector<std::string> arguments;
        int listener = -1;
        int port = 0;
        std::mutex mutex;  // guards process and started
        std::optional<Process> process;
        std::chrono::steady_clock::time_point started;
    };
    std::string program;
    // Held by pointer because the mutex makes an Encoder immovable, and the vector must be able to
    // grow.
    std::vector<std::unique_ptr<Encoder>> encoders;
    std::shared_ptr<void> listening;

    static bool spawn(const std::string& program, Encoder& e, std::string& error) {
        e.process = start_process(program, e.arguments, e.listener, error);
        // Set even when the start failed, so that frame() spaces out its attempts after a failure
        // too.
        e.started = std::chrono::steady_clock::now();
        if (!e.process) return false;
        fcntl(e.process->input, F_SETFL, O_NONBLOCK);
        close(e.process->output);  // it says nothing on it
        // The closed number may soon belong to another file, so it is not kept.
        e.process->output = -1;
        return true;
    }

    // On the controller's thread.
    void frame(int line, const std::string& hex) {
        std::vector<std::uint8_t> bytes;
        // Two hex digits and one separator per byte: "81 01 FF" is read at 0, 3 and 6 and gives
        // three bytes. A lone digit at the end is left out.
        for (std::size_t at = 0; at + 1 < hex.size(); at += 3)
            bytes.push_back(static_cast<std::uint8_t>(std::strtoul(hex.substr(at, 2).c_str(), nullptr, 16)));
        for (const auto& e : encoders) {
            if (e->line != line) continue;
            std::lock_guard<std::mutex> lock(e->mutex);
            // Only EPIPE, a pipe with no reader left, counts as a dead process; after another
            // error, such as EAGAIN from a full pipe, the process stays and the frame is lost.
            if (e->process && ::write(e->process->input, bytes.data(), bytes.size()) < 0 && errno == EPIPE) {
                end_process(*e->process);
                e->process.reset();
                std::fprintf(stderr, "ptzd: the virtual camera's encoder ended; started again\n");
            }
            // The frame that finds the process dead can itself start the next one and is then
            // written to it. If the last start was 0.4 s ago, this frame is dropped and a later
            // one tries again.
            if (!e->process && std::chrono::steady_clock::now() - e->started > std::chrono::seconds(1)) {
                std::string error;
                if (spawn(program, *e, error)) {
                    (void)!::write(e->process->input, bytes.data(), bytes.size());
                } else {
                    std::fprintf(stderr, "ptzd: the virtual camera's encoder: %s\n", error.c_str());
                }
            }
        }
    }
};

VirtualEncoders::VirtualEncoders(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

VirtualEncoders::~VirtualEncoders() {
    // The listener holds a bare pointer to Impl, so it goes before the encoders it would write to.
    impl_->listening.reset();
    for (const auto& e : impl_->encoders) {
        if (e->process) end_process(*e->process);
        if (e->listener >= 0) close(e->listener);
    }
}

std::unique_ptr<VirtualEncoders> VirtualEncoders::start(Config& config, std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->program = video_program();
    for (std::size_t line = 0; line < config.lines.size(); ++line) {
        if (!config.lines[line].port.empty()) continue;
        // Checked inside the loop, so a build without video is an error only when some line has no
        // port.
        if (impl->program.empty()) {
            error = "ptzd was built without video: the virtual camera shows no picture";
            return nullptr;
        }
        auto e = std::make_unique<Impl::Encoder>();
        e->line = static_cast<int>(line);
        int framerate = 25;
        std::vector<std::string> addresses;
        for (const CameraConfig& camera : config.cameras) {
            if (camera.line != e->line) continue;
            addresses.push_back(std::to_string(camera.address));
            framerate = camera.framerate;
        }
        if (addresses.empty()) continue;
        // The rate is capped at 60: a camera set to 90 gives 60, one set to 25 stays at 25.
        e->arguments = {"camera", "--size",
                        std::to_string(config.lines[line].picture_width) + "x" + std::to_string(config.lines[line].picture_height),
                        "--fps", std::to_string(std::min(framerate, 60))};
        e->arguments.insert(e->arguments.end(), addresses.begin(), addresses.end());
        // A loopback port of its own, chosen by the system.
        e->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port in the zeroed address is 0, which lets bind choose a free one; getsockname then
        // writes the chosen port back into address.
        if (e->listener < 0 || bind(e->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(e->listener, 16) != 0 || getsockname(e->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            // The message is built before close, which could change errno.
            error = std::string("the virtual camera's encoder: no loopback port: ") + std::strerror(errno);
            if (e->listener >= 0) close(e->listener);
            return nullptr;
        }
        e->port = ntohs(address.sin_port);
        if (!Impl::spawn(impl->program, *e, error)) {
            close(e->listener);
            error.insert(0, "the virtual camera's encoder: ");
            return nullptr;
        }
        impl->encoders.push_back(std::move(e));
    }
    // No process was tried here, so error is untouched: that tells this null from a failure.
    if (impl->encoders.empty()) return nullptr;
    std::unique_ptr<VirtualEncoders> encoders(new VirtualEncoders(std::move(impl)));
    encoders->fill(config);
    return encoders;
}

void VirtualEncoders::fill(Config& config) const {
    for (const auto& e : impl_->encoders) {
        // A configuration read again may have fewer lines, or a port on this one; its cameras are
        // then left alone.
        if (static_cast<std::size_t>(e->line) >= config.lines.size() || !config.lines[static_cast<std::size_t>(e->line)].port.empty())
            continue;
        const std::string base = "http://127.0.0.1:" + std::to_string(e->port) + "/";
        for (CameraConfig& camera : config.cameras) {
            if (camera.line != e->line) continue;
            // An address the configuration gives itself is kept; each of the two is filled
            // separately.
            if (camera.stream_uri.empty()) camera.stream_uri = base + std::to_string(camera.address) + "/video.ts";
            if (camera.snapshot_uri.empty()) camera.snapshot_uri = base + std::to_string(camera.address) + "/snapshot.jpg";
        }
    }
}

void VirtualEncoders::listen(Controller& controller) {
    Impl* impl = impl_.get();
    impl_->listening.reset();
    impl_->listening = controller.listen([impl](const Event& event) {
        if (const auto* frame = std::get_if<FrameSent>(&event)) impl->frame(frame->line, frame->hex);
    });
}

}  // namespace ptzd::video
