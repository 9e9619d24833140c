// ptzd's configuration, read from a TOML file or the built-in default.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ptzd {

struct CameraConfig {
    int address = 1;  // 1..100
    std::string name;
    std::string stream_uri;    // empty: none (ONVIF GetStreamUri faults)
    std::string snapshot_uri;  // empty: none; http:// only for ptzd's own fetch
    std::optional<int> home_preset;  // 1..255
    // The encoder's credentials for snapshot_uri (or the URI's userinfo).
    // Secrets: never logged, never sent to a browser.
    std::string snapshot_user;
    std::string snapshot_password;

    // What ONVIF's media service says of the camera's video. Nominal:
    // ptzd never sees the video (it comes from the encoder at stream_uri),
    // so these only describe it to recorders that insist on the figures.
    std::string stream_uri_udp;   // RTP over UDP, when the encoder offers it apart
    std::string stream_uri_http;  // RTSP tunnelled in HTTP, likewise
    int framerate = 25;           // frames per second, 1..120
    int encoding_interval = 1;    // every n-th frame, 1..100
    int bitrate_kbps = 4096;      // 1..100000
    int gov_length = 50;          // frames between key frames, 1..1000
    std::string h264_profile = "Main";  // Baseline, Main, Extended or High
};

struct UserConfig {
    std::string name;
    std::string password;  // a secret: never logged, never shown
};

struct Config {
    std::string source;  // the file read, or "built-in default"
    std::string listen = "127.0.0.1:8080";  // the first address of listen
    std::vector<std::string> more_listen;    // the others, when listen is a list
    // Names the box answers to in Host besides its addresses and localhost.
    std::vector<std::string> server_names;
    std::string state_dir;  // empty: nothing kept (the built-in default)
    std::string timezone;   // schedules' zone: a zone name or a TZ rule; empty: the box's own

    std::string port;    // empty: the built-in virtual camera (port = "virtual")
    std::string module;  // empty: the installed module

    std::chrono::milliseconds default_lease{1000};
    std::chrono::milliseconds longest_lease{10000};
    std::chrono::milliseconds onvif_timeout{5000};  // ContinuousMove without Timeout

    std::string tls_certificate;  // both set: HTTPS
    std::string tls_key;

    bool discovery = true;        // WS-Discovery on UDP 3702
    std::string discovery_interface;  // empty: the listen address's
    std::string location;         // ONVIF scope, optional
    std::string hardware;         // ONVIF scope, optional
    std::string manufacturer;     // ONVIF device information; empty: a neutral one
    std::string model;            // empty: the module's description

    std::vector<CameraConfig> cameras;
    std::vector<UserConfig> users;

    const CameraConfig* camera(int address) const;
};

// One problem found in a configuration file: the key and its line.
struct ConfigProblem {
    std::string key;  // "camera[2].address"
    int line = 0;     // 0 when the file itself is at fault
    std::string text; // "must be 1 to 100, not 0"
};

// Reads and checks a configuration file. On any problem, returns nothing
// and fills problems; the caller prints them as "FILE:LINE: KEY: TEXT".
// The file itself must be root's or the running user's, changeable by its
// owner alone, and with users readable by none but its owner and the
// running group (files.hpp): call it as the user ptzd runs as.
std::optional<Config> load_config(const std::string& path, std::vector<ConfigProblem>& problems);

// listen's form: "host:port" or "[v6]:port" (port 0 lets the system
// choose), split into its parts; false when it is neither.
bool split_listen(const std::string& text, std::string& host, int& port);

// "FILE:LINE: KEY: TEXT" (the line left out when it is 0, the key when empty).
std::string to_string(const std::string& path, const ConfigProblem& problem);

// ptzd without a file: the virtual camera, camera 1, loopback only.
Config default_config();

}  // namespace ptzd
