// The MQTT face: every camera as state, events and commands on a broker,
// and as a device of Home Assistant's MQTT discovery. Its settings are its
// own table of the file, [mqtt]; without one the face does not start.
//
// Threads: the face has its own Asio I/O thread, which alone calls
// libmosquitto (the broker's socket is waited on there, never blocked on);
// commands run in order on one worker thread of the face, stops first;
// pictures are fetched on a thread of their own. Nothing here touches a
// module or a line: the face talks to the controller and the watch alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/controller.hpp"
#include "core/watch.hpp"

namespace ptzd::mqtt {

// Whether this ptzd was built with libmosquitto.
bool built();

// The [mqtt] table checked as the start reads it: problems in the file's
// words ("mqtt.broker: ..."). Nothing to say without the table.
void check(const Config& config, std::vector<ConfigProblem>& problems);

class Face {
public:
    // Null, error empty, when the file has no [mqtt]; null with a reason
    // when the face cannot start. A broker that cannot be reached is no
    // such reason: the face connects in the background and retries.
    static std::unique_ptr<Face> start(const Config& config, Controller& controller, Watch* watch,
                                       const std::string& version, std::string& error);
    // Says "offline" on the box's availability topic, leaves the broker
    // and ends the face's threads. Commands still waiting are dropped
    // unanswered; one under way is waited for.
    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    struct Impl;

private:
    Face() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ptzd::mqtt
