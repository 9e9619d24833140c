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
    std::string snapshot_uri;  // empty: none
    std::optional<int> home_preset;  // 1..255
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

    std::string port;    // empty: the built-in virtual camera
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
std::optional<Config> load_config(const std::string& path, std::vector<ConfigProblem>& problems);

// "FILE:LINE: KEY: TEXT" (the line left out when it is 0, the key when empty).
std::string to_string(const std::string& path, const ConfigProblem& problem);

// ptzd without a file: the virtual camera, camera 1, loopback only.
Config default_config();

}  // namespace ptzd
