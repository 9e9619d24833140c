// The virtual camera's encoder, for each line of the virtual camera: a
// video process (ptzd-video camera) that hears the frames the line is sent,
// draws what its cameras would see, and serves it on a loopback port of its
// own as an IP encoder does: H.264 at /N/video.ts and a JPEG at
// /N/snapshot.jpg. The cameras of that line that name no stream_uri or
// snapshot_uri get these, so that the relay and the snapshots take them as
// any encoder's.
//
// Threads: the frames come from the controller's listener (its thread);
// each is written to the process's pipe without waiting, and dropped when
// the pipe is full. A process that has died is started again (it starts at
// home, pan and tilt 0) at the next frame, at most once a second.
#pragma once

#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/controller.hpp"

namespace ptzd::video {

class VirtualEncoders {
public:
    // Null when no line is the virtual camera's; also null, with error,
    // when the process cannot be started (ptzd then serves without the
    // picture). Fills config as above; then listen() feeds it.
    static std::unique_ptr<VirtualEncoders> start(Config& config, std::string& error);
    ~VirtualEncoders();
    VirtualEncoders(const VirtualEncoders&) = delete;
    VirtualEncoders& operator=(const VirtualEncoders&) = delete;

    // The same addresses for a configuration read again (SIGHUP), where
    // the same line is still the virtual camera's.
    void fill(Config& config) const;
    // The frames of the controller (a new one after a reload).
    void listen(Controller& controller);

    struct Impl;
private:
    explicit VirtualEncoders(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ptzd::video
