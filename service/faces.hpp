// The faces ptzd serves its cameras through (REST and the event stream,
// the web console, ONVIF, video, MQTT), each plugged in the same way: at
// its start it adds its routes to the listener's, once the listener serves
// it starts what it runs beside it, and before the listener closes it ends
// that. A new face is a room of its own and one line in main's list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/controller.hpp"
#include "core/watch.hpp"
#include "http/server.hpp"

namespace ptzd {

namespace onvif {
class Events;
}

// What a face is given at its start: the running configuration and core,
// and the listener's routes, which it adds to (the listener starts after
// every face has). Valid until the face's serve has returned; what a face
// keeps longer it copies.
struct FaceParts {
    const Config& config;
    Controller& controller;
    Watch* watch;
    std::shared_ptr<http::Users> users;
    // ONVIF's PullPoint subscriptions, which outlive the faces (a reload
    // keeps them) for as long as the controller does.
    std::shared_ptr<onvif::Events> subscriptions;
    const char* version;  // ptzd's
    std::vector<http::Route>& routes;
    std::vector<http::SocketRoute>& sockets;
};

class Face {
public:
    Face() = default;
    virtual ~Face() = default;
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    // Once the listener serves: what the face runs beside it. False, with
    // error, when ptzd cannot serve on.
    virtual bool serve(http::Server& server, std::string& error) {
        (void)server;
        (void)error;
        return true;
    }
    // Before the listener closes, in the reverse order of the starts: what
    // serve started ends.
    virtual void stop() {}
};

// A face's start: null, with error, when ptzd cannot serve.
using FaceStart = std::unique_ptr<Face> (*)(FaceParts& parts, std::string& error);

// A face as main lists it: its start, and the check of its own table of
// the file (none without one), which runs wherever the file is read.
struct FaceKind {
    FaceStart start;
    void (*check)(const Config& config, std::vector<ConfigProblem>& problems) = nullptr;
};

std::unique_ptr<Face> rest_face(FaceParts& parts, std::string& error);   // /api and the event stream
std::unique_ptr<Face> web_face(FaceParts& parts, std::string& error);    // the console's pages
std::unique_ptr<Face> onvif_face(FaceParts& parts, std::string& error);  // ONVIF and WS-Discovery
std::unique_ptr<Face> video_face(FaceParts& parts, std::string& error);  // the video relay
std::unique_ptr<Face> mqtt_face(FaceParts& parts, std::string& error);   // [mqtt]

}  // namespace ptzd
