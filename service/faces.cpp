// Each face of ptzd as a Face: its own start, called the one way.
#include "faces.hpp"

#include <cstdio>

#include "mqtt/mqtt.hpp"
#include "onvif/onvif.hpp"
#include "rest/rest.hpp"
#include "video/process.hpp"
#include "video/relay.hpp"
#include "web/web.hpp"

namespace ptzd {
namespace {

void add_routes(FaceParts& parts, std::vector<http::Route> routes) {
    for (auto& route : routes) parts.routes.push_back(std::move(route));
}

class RestFace : public Face {
public:
    explicit RestFace(FaceParts& parts) : events_(parts.controller, parts.watch) {
        add_routes(parts, rest::rest_routes(parts.controller, parts.users, parts.watch));
        parts.sockets.push_back(events_.route());
    }
    bool serve(http::Server& server, std::string&) override {
        events_.attach(server.executor());
        return true;
    }

private:
    rest::EventStream events_;
};

class OnvifFace : public Face {
public:
    explicit OnvifFace(FaceParts& parts) : config_(parts.config) {
        add_routes(parts, onvif::onvif_routes(parts.controller, parts.users, parts.watch, parts.subscriptions));
    }
    // WS-Discovery: not being found is no reason not to serve.
    bool serve(http::Server& server, std::string&) override {
        if (!config_.onvif.discovery) return true;
        std::string error;
        discovery_ = onvif::Discovery::start(config_, server.address(), error);
        if (!discovery_) std::fprintf(stderr, "ptzd: %s; going on without discovery\n", error.c_str());
        return true;
    }
    void stop() override { discovery_.reset(); }  // Bye, while the listener still serves

private:
    const Config& config_;
    std::unique_ptr<onvif::Discovery> discovery_;
};

// Its viewers are the listener's sockets: it stops before the listener
// closes, and goes after it.
class VideoFace : public Face {
public:
    explicit VideoFace(FaceParts& parts) : relay_(parts.config, video::video_program()) {
        parts.sockets.push_back(relay_.route());
    }
    bool serve(http::Server& server, std::string&) override {
        relay_.attach(server.executor());
        return true;
    }
    void stop() override { relay_.stop(); }

private:
    video::Relay relay_;
};

// It calls the controller and the watch: it goes first.
class MqttFace : public Face {
public:
    explicit MqttFace(FaceParts& parts) : parts_(parts) {}
    bool serve(http::Server&, std::string& error) override {
        mqtt_ = mqtt::Face::start(parts_.config, parts_.controller, parts_.watch, parts_.version, error);
        return mqtt_ || error.empty();
    }
    void stop() override { mqtt_.reset(); }

private:
    FaceParts parts_;
    std::unique_ptr<mqtt::Face> mqtt_;
};

}  // namespace

std::unique_ptr<Face> rest_face(FaceParts& parts, std::string&) { return std::make_unique<RestFace>(parts); }

std::unique_ptr<Face> web_face(FaceParts& parts, std::string&) {
    add_routes(parts, web::web_routes(parts.config));
    return std::make_unique<Face>();
}

std::unique_ptr<Face> onvif_face(FaceParts& parts, std::string&) { return std::make_unique<OnvifFace>(parts); }

std::unique_ptr<Face> video_face(FaceParts& parts, std::string&) { return std::make_unique<VideoFace>(parts); }

std::unique_ptr<Face> mqtt_face(FaceParts& parts, std::string&) { return std::make_unique<MqttFace>(parts); }

}  // namespace ptzd
