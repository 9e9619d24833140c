// libFuzzer over the ONVIF SOAP handler: any bytes as the body of a POST to
// the PTZ endpoint. Nothing may crash or leak, and every answer must be a
// well-formed SOAP envelope. The controller is a real one on the built-in
// virtual camera, with no users, so every operation is reached.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>

#include "core/controller.hpp"
#include "http/server.hpp"
#include "onvif/service.hpp"

namespace {

struct World {
    std::unique_ptr<ptzd::Controller> controller;
    std::unique_ptr<ptzd::onvif::Service> service;
    World() {
        auto config = ptzd::default_config();
        config.lines.at(0).module = DORVA_LIBRARY_PATH;
        ptzd::CameraConfig seven;
        seven.address = 7;
        seven.name = "Seven";
        seven.stream_uri = "rtsp://192.0.2.7/";
        seven.home_preset = 9;
        config.cameras.push_back(seven);
        std::string error;
        controller = ptzd::Controller::start(config, error);
        if (!controller) {
            std::fprintf(stderr, "fuzz_soap: %s\n", error.c_str());
            std::abort();
        }
        auto users = std::make_shared<ptzd::http::Users>(std::vector<ptzd::UserConfig>{});
        service = std::make_unique<ptzd::onvif::Service>(*controller, users);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World();  // lives for the whole run
    ptzd::http::Request request;
    request.method = "POST";
    request.path = ptzd::onvif::ptz_path;
    request.remote = "127.0.0.1";
    request.body.assign(reinterpret_cast<const char*>(data), size);
    request.header = [](std::string_view) { return std::optional<std::string>(); };
    auto response = world->service->handle(request);

    pugi::xml_document answer;
    auto parsed = answer.load_buffer(response.body.data(), response.body.size());
    if (!parsed || !ptzd::onvif::is(answer.document_element(), ptzd::onvif::ns::soap, "Envelope") ||
        (response.status != 200 && response.status != 400 && response.status != 500)) {
        std::fprintf(stderr, "bad answer %d: %s\n", response.status, response.body.c_str());
        std::abort();
    }
    return 0;
}
