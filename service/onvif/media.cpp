// The media service: one profile per camera on the line. The video itself
// comes from wherever it comes from today (an encoder's RTSP address, set
// per camera); ptzd only hands its address out.
#include "service.hpp"

namespace ptzd::onvif {

namespace {

// ptzd knows nothing of the video: the picture size is the nominal one
// clients expect to find in a profile; the rest of the figures are each
// camera's own configured (nominal) ones.
constexpr int nominal_width = 1920;
// The two figures feed the source bounds, the encoder's Resolution and the one entry of
// ResolutionsAvailable, so the answers agree with each other as long as they all take them from
// here.
constexpr int nominal_height = 1080;

// The name differs by caller: sources and encoder configurations use the default, the encoder
// options pass tt:ResolutionsAvailable for the same pair of figures.
void add_resolution(pugi::xml_node parent, const char* name = "tt:Resolution") {
    auto resolution = add(parent, name);
    add(resolution, "tt:Width", std::to_string(nominal_width));
    add(resolution, "tt:Height", std::to_string(nominal_height));
}

// Callers in this file pass the same figure twice, so the range holds a single value: a gov_length
// of 50 becomes Min 50 and Max 50.
void add_range(pugi::xml_node parent, const char* name, int low, int high) {
    auto range = add(parent, name);
    add(range, "tt:Min", std::to_string(low));
    add(range, "tt:Max", std::to_string(high));
}

// Two kinds of token meet here. "videosource" names this configuration and is what
// get_video_source_configuration looks up; "source" names the video source itself and must stay
// equal to the token written by get_video_sources.
void add_source_configuration(pugi::xml_node parent, const char* name, const CameraConfig& camera) {
    auto source = add_attribute(add(parent, name), "token", token("videosource", camera));
    add(source, "tt:Name", camera_name(camera));
    add(source, "tt:UseCount", "1");
    add(source, "tt:SourceToken", token("source", camera));
    auto bounds = add(source, "tt:Bounds");
    // The bounds start at the origin and span the whole nominal picture: no cropping is offered.
    add_attribute(bounds, "x", "0");
    add_attribute(bounds, "y", "0");
    add_attribute(bounds, "width", std::to_string(nominal_width));
    add_attribute(bounds, "height", std::to_string(nominal_height));
}

// Clients read RateControl and H264 without looking first, as every real
// encoder sends them.
void add_encoder_configuration(pugi::xml_node parent, const char* name, const CameraConfig& camera) {
    // The kind "encoder" must match the one given to configuration_camera, or a client could not
    // ask again for a configuration it was handed here. The elements below follow the order of the
    // ONVIF schema's sequence, so a new one has to go in at its place.
    auto encoder = add_attribute(add(parent, name), "token", token("encoder", camera));
    add(encoder, "tt:Name", camera_name(camera));
    add(encoder, "tt:UseCount", "1");
    add(encoder, "tt:Encoding", "H264");
    add_resolution(encoder);
    // The same figure as the QualityRange of 5 to 5 in the options; change both together.
    add(encoder, "tt:Quality", "5");
    auto rate = add(encoder, "tt:RateControl");
    add(rate, "tt:FrameRateLimit", std::to_string(camera.framerate));
    add(rate, "tt:EncodingInterval", std::to_string(camera.encoding_interval));
    add(rate, "tt:BitrateLimit", std::to_string(camera.bitrate_kbps));
    auto h264 = add(encoder, "tt:H264");
    add(h264, "tt:GovLength", std::to_string(camera.gov_length));
    add(h264, "tt:H264Profile", camera.h264_profile);
    auto multicast = add(encoder, "tt:Multicast");
    auto address = add(multicast, "tt:Address");
    add(address, "tt:Type", "IPv4");
    add(address, "tt:IPv4Address", "0.0.0.0");
    add_children(multicast, {"tt:Port", "tt:TTL"}, "0");
    add(multicast, "tt:AutoStart", "false");
    add(encoder, "tt:SessionTimeout", "PT60S");
}

// A whole profile is put together from the same writers that answer the single configuration
// requests, so a client sees identical tokens and figures by either way. "fixed" is true because
// CreateProfile and DeleteProfile are refused.
void add_profile(pugi::xml_node parent, const char* name, const CameraConfig& camera, const Config& config) {
    auto profile = add(parent, name);
    add_attribute(profile, "token", token("profile", camera));
    add_attribute(profile, "fixed", "true");
    add(profile, "tt:Name", camera_name(camera));
    add_source_configuration(profile, "tt:VideoSourceConfiguration", camera);
    add_encoder_configuration(profile, "tt:VideoEncoderConfiguration", camera);
    ptz_configuration(profile, "tt:PTZConfiguration", camera, config);
}

// With no camera configured the answer is an empty list, not a fault.
Result get_profiles(Call& call) {
    for (auto& camera : call.config.cameras) add_profile(call.out, "trt:Profiles", camera, call.config);
    return {};
}

Result get_profile(Call& call) {
    const CameraConfig* camera = nullptr;
    // A Result that converts to true is a fault and goes straight back to the client; an empty one
    // means success. The camera pointer may be dereferenced only after this check has passed.
    if (auto fault = profile_camera(call, camera)) return fault;
    add_profile(call.out, "trt:Profile", *camera, call.config);
    return {};
}

// The camera whose configuration of kind the request's ConfigurationToken
// names, or the NoConfig fault.
Result configuration_camera(const Call& call, const char* kind, const CameraConfig*& camera) {
    // The kind has to be the word the writers pass to token(): "videosource" for source
    // configurations, "encoder" for encoder configurations.
    auto text = text_of(child(call.in, ns::media, "ConfigurationToken"));
    camera = camera_of(call.config, kind, text);
    if (camera) return {};
    // The token is the client's own text, so it goes through xml_safe before it is echoed in the
    // fault.
    return sender({"ter:InvalidArgVal", "ter:NoConfig"}, "no configuration " + xml_safe(text));
}

// The list form of the next operation: one element per camera in configuration order, and none
// when there are no cameras.
Result get_video_source_configurations(Call& call) {
    for (auto& camera : call.config.cameras) add_source_configuration(call.out, "trt:Configurations", camera);
    return {};
}

Result get_video_source_configuration(Call& call) {
    const CameraConfig* camera = nullptr;
    // A token that names no source configuration ends here with NoConfig, before anything is
    // written to call.out.
    if (auto fault = configuration_camera(call, "videosource", camera)) return fault;
    add_source_configuration(call.out, "trt:Configuration", *camera);
    return {};
}

Result get_video_encoder_configurations(Call& call) {
    // The writer is shared with the profiles, so this list and the VideoEncoderConfiguration
    // inside each profile cannot drift apart.
    for (auto& camera : call.config.cameras) add_encoder_configuration(call.out, "trt:Configurations", camera);
    return {};
}

Result get_video_encoder_configuration(Call& call) {
    const CameraConfig* camera = nullptr;
    // "encoder" here, not "videosource": the two configurations of one camera have separate
    // tokens.
    if (auto fault = configuration_camera(call, "encoder", camera)) return fault;
    add_encoder_configuration(call.out, "trt:Configuration", *camera);
    return {};
}

// Each profile has its one encoder configuration.
Result get_compatible_video_encoder_configurations(Call& call) {
    const CameraConfig* camera = nullptr;
    // The request names a profile rather than a configuration, hence profile_camera. The element
    // is still the plural Configurations, as the response is a list that here has one entry.
    if (auto fault = profile_camera(call, camera)) return fault;
    add_encoder_configuration(call.out, "trt:Configurations", *camera);
    return {};
}

// The one setting each figure has: ptzd changes none of them. Without a
// token (both are optional), the first camera's.
Result get_video_encoder_configuration_options(Call& call) {
    // front() on an empty vector is undefined, so an empty camera list gives null, which is caught
    // below once the tokens have had their say.
    const CameraConfig* camera = call.config.cameras.empty() ? nullptr : &call.config.cameras.front();
    // A ConfigurationToken wins over a ProfileToken: when both are sent, the profile is not looked
    // at.
    if (child(call.in, ns::media, "ConfigurationToken")) {
        if (auto fault = configuration_camera(call, "encoder", camera)) return fault;
    } else if (child(call.in, ns::media, "ProfileToken")) {
        if (auto fault = profile_camera(call, camera)) return fault;
    }
    // Null is left only when no camera is configured and neither token was sent; a failed lookup
    // has already returned its own fault.
    if (!camera) return receiver({"ter:Action"}, "no camera is configured");
    auto options = add(call.out, "trt:Options");
    add_range(options, "tt:QualityRange", 5, 5);
    auto h264 = add(options, "tt:H264");
    add_resolution(h264, "tt:ResolutionsAvailable");
    // Each range is closed on the configured figure: a framerate of 25 is shown as 25 to 25, so
    // the client is offered no other choice.
    add_range(h264, "tt:GovLengthRange", camera->gov_length, camera->gov_length);
    add_range(h264, "tt:FrameRateRange", camera->framerate, camera->framerate);
    add_range(h264, "tt:EncodingIntervalRange", camera->encoding_interval, camera->encoding_interval);
    add(h264, "tt:H264ProfilesSupported", camera->h264_profile);
    return {};
}

// Shared end of the stream and snapshot requests. An empty uri means the setting was left out, and
// the fault names it through what, so that the operator knows which key to fill in for which
// camera.
Result media_uri(Call& call, const std::string& uri, const CameraConfig& camera, const char* what) {
    if (uri.empty())
        return receiver({"ter:Action", "ter:IncompleteConfiguration"},
                        "no " + std::string(what) + " is configured for camera " + call.config.id_of(camera.id()));
    auto out = add(call.out, "trt:MediaUri");
    add(out, "tt:Uri", uri);
    // Both flags false with a zero Timeout tell the client that it may keep the address and use it
    // again.
    add(out, "tt:InvalidAfterConnect", "false");
    add(out, "tt:InvalidAfterReboot", "false");
    add(out, "tt:Timeout", "PT0S");
    return {};
}

// The address for the transport asked for where the camera has one of its
// own (stream_uri_udp, stream_uri_http), else stream_uri: an RTSP server
// answers RTP over TCP and UDP alike at one address.
Result get_stream_uri(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    // StreamSetup belongs to the media namespace but Transport and Protocol to the schema
    // namespace, so each step names its own. Text other than "UDP" or "HTTP", such as "RTSP",
    // leaves the choice at stream_uri.
    auto protocol =
        text_of(child(child(child(call.in, ns::media, "StreamSetup"), ns::schema, "Transport"), ns::schema, "Protocol"));
    // Points at a string inside the configuration and is never null; the two tests below only move
    // it to an address that is not empty.
    const std::string* uri = &camera->stream_uri;
    if (protocol == "UDP" && !camera->stream_uri_udp.empty()) uri = &camera->stream_uri_udp;
    if (protocol == "HTTP" && !camera->stream_uri_http.empty()) uri = &camera->stream_uri_http;
    // The fault can safely name stream_uri: the other two are chosen only when they are filled, so
    // an empty choice is stream_uri itself.
    return media_uri(call, *uri, *camera, "stream_uri");
}

// ptzd's own picture of the camera (the one its console shows, fetched
// from snapshot_uri and relayed), at the box's address with the box's
// users (HTTP Digest): a recorder that can reach the box gets it, wherever
// the encoder sits, and the encoder's address and credentials stay ptzd's.
Result get_snapshot_uri(Call& call) {
    const CameraConfig* camera = nullptr;
    if (auto fault = profile_camera(call, camera)) return fault;
    if (camera->snapshot_uri.empty()) return media_uri(call, {}, *camera, "snapshot_uri");
    return media_uri(call, call.base + "/api/cameras/" + call.config.id_of(camera->id()) + "/snapshot?still", *camera,
                     "snapshot_uri");
}

Result get_video_sources(Call& call) {
    for (auto& camera : call.config.cameras) {
        // The token has to equal the SourceToken in add_source_configuration; clients join the two
        // by it.
        auto source = add_attribute(add(call.out, "trt:VideoSources"), "token", token("source", camera));
        add(source, "tt:Framerate", std::to_string(camera.framerate));
        add_resolution(source);
    }
    return {};
}

// The builder lies outside the unnamed namespace so that other sources can write the same
// capabilities under another element name.
Result get_service_capabilities(Call& call) {
    media_capabilities(call.out, "trt:Capabilities", call.config);
    return {};
}

// An operation is handed out by media_operations() only if it has a row here. Requests that would
// change the configuration share refuse_change instead of having a handler each.
constexpr Operation operations[] = {
    {ns::media, "GetServiceCapabilities", "trt", true, get_service_capabilities},
    {ns::media, "GetProfiles", "trt", false, get_profiles},
    {ns::media, "GetProfile", "trt", false, get_profile},
    {ns::media, "GetStreamUri", "trt", false, get_stream_uri},
    {ns::media, "GetSnapshotUri", "trt", false, get_snapshot_uri},
    {ns::media, "GetVideoSources", "trt", false, get_video_sources},
    {ns::media, "GetVideoSourceConfigurations", "trt", false, get_video_source_configurations},
    {ns::media, "GetVideoSourceConfiguration", "trt", false, get_video_source_configuration},
    {ns::media, "GetVideoEncoderConfigurations", "trt", false, get_video_encoder_configurations},
    {ns::media, "GetVideoEncoderConfiguration", "trt", false, get_video_encoder_configuration},
    {ns::media, "GetCompatibleVideoEncoderConfigurations", "trt", false, get_compatible_video_encoder_configurations},
    {ns::media, "GetVideoEncoderConfigurationOptions", "trt", false, get_video_encoder_configuration_options},
    // The profiles are fixed: one per camera, as configured.
    {ns::media, "CreateProfile", "trt", false, refuse_change},
    {ns::media, "DeleteProfile", "trt", false, refuse_change},
    {ns::media, "SetVideoSourceConfiguration", "trt", false, refuse_change},
    {ns::media, "SetVideoEncoderConfiguration", "trt", false, refuse_change},
};

}  // namespace

void media_capabilities(pugi::xml_node parent, const char* name, const Config& config) {
    bool snapshots = false;
    // One camera with a snapshot_uri is enough for "true". GetSnapshotUri still answers with a
    // fault for a camera that has none.
    for (auto& camera : config.cameras) snapshots = snapshots || !camera.snapshot_uri.empty();
    auto out = add(parent, name);
    add_attribute(out, "SnapshotUri", snapshots ? "true" : "false");
    add_attributes(out, {"Rotation", "VideoSourceMode", "OSD"}, "false");
    // One profile per camera, so the limit is the camera count: three cameras give 3, and there is
    // no room for a profile of the client's own.
    add_attribute(add(out, "trt:ProfileCapabilities"), "MaximumNumberOfProfiles",
                  std::to_string(config.cameras.size()));
    auto streaming = add(out, "trt:StreamingCapabilities");
    add_attributes(streaming, {"RTPMulticast", "NonAggregateControl", "NoRTSPStreaming"}, "false");
    add_attributes(streaming, {"RTP_TCP", "RTP_RTSP_TCP"}, "true");
}

// The array is a namespace-scope constant and lives as long as the program, so the span may be
// kept.
std::span<const Operation> media_operations() {
    return operations;
}

}  // namespace ptzd::onvif
