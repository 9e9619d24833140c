// What a command to the controller comes to.
#pragma once

#include <cstdint>
#include <string>

namespace ptzd {

// Each face says these in its own words (an HTTP status, a SOAP fault).
enum class Status : std::uint8_t {
    ok,
    no_such_camera,  // no camera (or preset) of that number
    bad_argument,    // the message names the field
    line_down,       // the message gives the line's reason; also "line busy: ..."
                     // for a movement that did not get its turn within 500 ms
    failed,          // the module refused, or a write failed
    stopping,        // ptzd is shutting down
    not_kept,        // the change could not be written to the state directory
                     // and was not made; the message gives the reason
    controlled,      // another operator controls the camera: "camera 5 is
                     // controlled by alice (until 10:42:13)"
};

struct Outcome {
    Status status = Status::ok;
    std::string message;  // empty when ok
    explicit operator bool() const { return status == Status::ok; }
};

}  // namespace ptzd
