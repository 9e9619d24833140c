// ptzd's configuration, read from a TOML file or the built-in default.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "limits.hpp"

namespace ptzd {

// A camera on the box: its line (an index into Config::lines) and its
// address on that line. The same address on two lines is two cameras.
// An address alone means the camera on the first line, which is all there
// is with one line.
struct CameraId {
    int line = 0;
    int address = 0;
    CameraId() = default;
    CameraId(int address) : address(address) {}  // NOLINT(google-explicit-constructor): the one line's camera
    CameraId(int line, int address) : line(line), address(address) {}
    friend bool operator==(const CameraId& a, const CameraId& b) { return a.line == b.line && a.address == b.address; }
    friend bool operator!=(const CameraId& a, const CameraId& b) { return !(a == b); }
    friend bool operator<(const CameraId& a, const CameraId& b) {
        return a.line != b.line ? a.line < b.line : a.address < b.address;
    }
};

// One serial line and the module that speaks on it.
struct LineConfig {
    std::string name = "line";  // in camera ids: "north" of "north:3"
    std::string port;           // empty: the built-in virtual camera (port = "virtual")
    std::string module;         // empty: the installed module
    // The virtual camera's picture, which it draws at each camera's
    // framerate.
    int picture_width = 1280;
    int picture_height = 720;

    // Whether a line's bus started from this one drives other: the same
    // settings it is started from. A reload decides by it whether the
    // running line takes the new configuration in place (the picture is
    // the video's, and it reads it afresh). A setting the bus is started
    // from belongs here.
    bool starts_like(const LineConfig& other) const {
        return std::tie(name, port, module) == std::tie(other.name, other.port, other.module);
    }
};

struct CameraConfig {
    int line = 0;     // index into Config::lines
    int address = 1;  // 1..100
    // The line's name while the box has several lines (load_config sets
    // it), empty with one: the prefix of the camera's id and tokens.
    std::string line_name;
    CameraId id() const { return {line, address}; }
    std::string name;
    std::string stream_uri;    // empty: none (ONVIF GetStreamUri faults)
    std::string snapshot_uri;  // empty: none; http:// only for ptzd's own fetch
    std::optional<int> home_preset;  // 1..255
    // Where the camera parks when nobody has controlled it for
    // park_after_s: the park a camera starts with until one is set over
    // REST (which is kept in state_dir and wins from then on).
    std::optional<int> park_preset;  // 1..255
    int park_after_s = 60;           // 1..86400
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

// An operator's priority in the control of a camera: one of higher
// priority takes control from one of lower at once.
inline constexpr int lowest_priority = 0;
inline constexpr int highest_priority = 100;
inline constexpr int default_priority = 50;

struct UserConfig {
    std::string name;
    std::string password;  // a secret: never logged, never shown
    int priority = default_priority;  // lowest_priority..highest_priority
};

// [control]: how long an operator keeps a camera.
struct ControlConfig {
    std::chrono::milliseconds hold{5000};                           // after their move ends
    std::chrono::milliseconds longest_lock{std::chrono::hours(1)};  // an explicit lock, at most
};

// One address the listener serves, and its TLS: one of listen's (with
// [tls]) or a [[listener]] table (with its [listener.tls], or [tls]).
struct ListenerConfig {
    std::string address = "127.0.0.1:8080";  // as the file writes it: "127.0.0.1:8080", "[::1]:8080"
    std::string host = "127.0.0.1";          // the IPv4 or IPv6 address bound (localhost is 127.0.0.1)
    int port = 8080;                          // 0: the system chooses
    std::string tls_certificate;              // both set: HTTPS on this address
    std::string tls_key;
    // How the file names its keys: "listen" or "listener[2].address", and
    // "tls" or "listener[2].tls".
    std::string key = "listen";
    std::string tls_table = "tls";
    bool tls() const { return !tls_certificate.empty(); }
};

// The listener's settings: where it listens, which names it answers to.
struct HttpConfig {
    // listen's addresses, then the [[listener]] tables'; at least one.
    std::vector<ListenerConfig> listeners{1};
    // Names the box answers to in Host besides its addresses and localhost.
    std::vector<std::string> server_names;
};

// The ONVIF bridge's: [onvif].
struct OnvifConfig {
    std::chrono::milliseconds timeout{5000};  // ContinuousMove without Timeout
    bool discovery = true;            // WS-Discovery on UDP 3702
    std::string discovery_interface;  // empty: the listen address's
    std::string location;             // scope, optional
    std::string hardware;             // scope, optional
    std::string manufacturer;         // device information; empty: a neutral one
    std::string model;                // empty: the module's description
    // Where push subscriptions may have their notifications posted:
    // addresses or address/prefix. Empty: the box's own networks.
    std::vector<std::string> notify_networks;
};

// A table of the file that a face reads itself ([mqtt]), kept whole as
// parsed (face_table.hpp): the core checks only that it is a table.
struct FaceTable;
// The names of those tables: the file's known keys, and the tables whose
// parse errors quote nothing (they may hold a secret), take them from here.
inline constexpr const char* face_table_names[] = {"mqtt"};

struct Config {
    std::string source;  // the file read, or "built-in default"
    std::string state_dir;  // empty: nothing kept (the built-in default)
    std::string timezone;   // schedules' zone: a zone name or a TZ rule; empty: the box's own

    // The lines, in the file's order; at least one. A file with [line] and
    // top-level [[camera]] tables has one line named "line".
    std::vector<LineConfig> lines{1};

    std::chrono::milliseconds default_lease = limits::default_lease;
    std::chrono::milliseconds longest_lease = limits::longest_lease;

    HttpConfig http;
    OnvifConfig onvif;

    std::vector<CameraConfig> cameras;  // every line's, by line in the file's order
    std::vector<UserConfig> users;
    ControlConfig control;
    // The faces' own tables, by name ("mqtt"); a table left out is absent.
    std::map<std::string, std::shared_ptr<const FaceTable>> face_tables;

    const CameraConfig* camera(CameraId id) const;
    // A camera's id as people and paths see it: "north:3", or "3" while
    // there is one line. find() takes either form with one line.
    std::string id_of(CameraId id) const;
    std::optional<CameraId> find(std::string_view id) const;  // a configured camera only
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

// An address to listen on: "a.b.c.d:port", "[v6]:port" or "localhost:port"
// (port 0 lets the system choose), split into its parts; nothing when it
// is none of them. Names other than localhost are not looked up.
std::optional<ListenerConfig> parse_listener(const std::string& text);
// What the file is told when it is not.
inline constexpr const char* listen_form = R"(must be "address:port", such as "127.0.0.1:8080" or "[::1]:8080")";

// "FILE:LINE: KEY: TEXT" (the line left out when it is 0, the key when empty).
std::string to_string(const std::string& path, const ConfigProblem& problem);

// ptzd without a file: the virtual camera, camera 1, loopback only.
Config default_config();

}  // namespace ptzd
