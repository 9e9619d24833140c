// The media service: one profile per camera on the line. The video itself
// comes from wherever it comes from today (an encoder's RTSP address, set
// per camera); ptzd only hands its address out.
#include "service.hpp"

namespace ptzd::onvif {

namespace {

// ptzd knows nothing of the video; these are the nominal figures of the
// encoder configuration and source that clients expect to find in a
// profile.
constexpr int nominal_width = 1920;
constexpr int nominal_height = 1080;
constexpr int nominal_framerate = 25;

std::string camera_name(const CameraConfig& camera) {
    return camera.name.empty() ? "Camera " + std::to_string(camera.address) : camera.name;
}

void add_resolution(pugi::xml_node parent) {
    auto resolution = add(parent, "tt:Resolution");
    add(resolution, "tt:Width", std::to_string(nominal_width));
    add(resolution, "tt:Height", std::to_string(nominal_height));
}

void add_profile(pugi::xml_node parent, const char* name, const CameraConfig& camera, const Config& config) {
    auto profile = add(parent, name);
    add_attribute(profile, "token", token("profile", camera.address));
    add_attribute(profile, "fixed", "true");
    add(profile, "tt:Name", camera_name(camera));

    auto source = add_attribute(add(profile, "tt:VideoSourceConfiguration"), "token",
                                token("videosource", camera.address));
    add(source, "tt:Name", camera_name(camera));
    add(source, "tt:UseCount", "1");
    add(source, "tt:SourceToken", token("source", camera.address));
    auto bounds = add(source, "tt:Bounds");
    add_attribute(bounds, "x", "0");
    add_attribute(bounds, "y", "0");
    add_attribute(bounds, "width", std::to_string(nominal_width));
    add_attribute(bounds, "height", std::to_string(nominal_height));

    auto encoder = add_attribute(add(profile, "tt:VideoEncoderConfiguration"), "token",
                                 token("encoder", camera.address));
    add(encoder, "tt:Name", camera_name(camera));
    add(encoder, "tt:UseCount", "1");
    add(encoder, "tt:Encoding", "H264");
    add_resolution(encoder);
    add(encoder, "tt:Quality", "5");
    auto multicast = add(encoder, "tt:Multicast");
    auto address = add(multicast, "tt:Address");
    add(address, "tt:Type", "IPv4");
    add(address, "tt:IPv4Address", "0.0.0.0");
    add_children(multicast, {"tt:Port", "tt:TTL"}, "0");
    add(multicast, "tt:AutoStart", "false");
    add(encoder, "tt:SessionTimeout", "PT60S");

    ptz_configuration(profile, "tt:PTZConfiguration", camera, config);
}

Result get_profiles(Call& call) {
    for (auto& camera : call.config.cameras) add_profile(call.out, "trt:Profiles", camera, call.config);
    return {};
}

Result get_profile(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    add_profile(call.out, "trt:Profile", *camera, call.config);
    return {};
}

Result media_uri(Call& call, const std::string CameraConfig::*uri, const char* what) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    if ((camera->*uri).empty())
        return receiver({"ter:Action", "ter:IncompleteConfiguration"},
                        "no " + std::string(what) + " is configured for camera " + std::to_string(camera->address));
    auto out = add(call.out, "trt:MediaUri");
    add(out, "tt:Uri", camera->*uri);
    add(out, "tt:InvalidAfterConnect", "false");
    add(out, "tt:InvalidAfterReboot", "false");
    add(out, "tt:Timeout", "PT0S");
    return {};
}

Result get_stream_uri(Call& call) {
    return media_uri(call, &CameraConfig::stream_uri, "stream_uri");
}

Result get_snapshot_uri(Call& call) {
    return media_uri(call, &CameraConfig::snapshot_uri, "snapshot_uri");
}

Result get_video_sources(Call& call) {
    for (auto& camera : call.config.cameras) {
        auto source = add_attribute(add(call.out, "trt:VideoSources"), "token", token("source", camera.address));
        add(source, "tt:Framerate", std::to_string(nominal_framerate));
        add_resolution(source);
    }
    return {};
}

Result get_service_capabilities(Call& call) {
    media_capabilities(call.out, "trt:Capabilities", call.config);
    return {};
}

constexpr Operation operations[] = {
    {ns::media, "GetServiceCapabilities", "trt", true, get_service_capabilities},
    {ns::media, "GetProfiles", "trt", false, get_profiles},
    {ns::media, "GetProfile", "trt", false, get_profile},
    {ns::media, "GetStreamUri", "trt", false, get_stream_uri},
    {ns::media, "GetSnapshotUri", "trt", false, get_snapshot_uri},
    {ns::media, "GetVideoSources", "trt", false, get_video_sources},
};

}  // namespace

void media_capabilities(pugi::xml_node parent, const char* name, const Config& config) {
    bool snapshots = false;
    for (auto& camera : config.cameras) snapshots = snapshots || !camera.snapshot_uri.empty();
    auto out = add(parent, name);
    add_attribute(out, "SnapshotUri", snapshots ? "true" : "false");
    add_attributes(out, {"Rotation", "VideoSourceMode", "OSD"}, "false");
    add_attribute(add(out, "trt:ProfileCapabilities"), "MaximumNumberOfProfiles",
                  std::to_string(config.cameras.size()));
    auto streaming = add(out, "trt:StreamingCapabilities");
    add_attributes(streaming, {"RTPMulticast", "NonAggregateControl", "NoRTSPStreaming"}, "false");
    add_attributes(streaming, {"RTP_TCP", "RTP_RTSP_TCP"}, "true");
}

std::span<const Operation> media_operations() {
    return operations;
}

}  // namespace ptzd::onvif
