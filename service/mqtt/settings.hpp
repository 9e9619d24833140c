// [mqtt]: where the broker is and how the face shows the box on it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace ptzd::mqtt {

struct Settings {
    bool tls = false;         // mqtts://
    std::string host;         // "127.0.0.1", "::1", "broker.example"
    int port = 1883;          // 8883 for mqtts:// without one
    std::string broker;       // as written, for messages
    // The client id the broker knows ptzd by, and the box's id in every
    // topic and unique id: unique on one broker (a second client with the
    // same id would throw the first off), so several boxes never clash.
    std::string client_id;
    std::string user;
    std::string password;     // a secret: never logged
    std::string ca;           // the CA file for mqtts://; empty: the system's
    std::string topic;        // prefix of every topic: "ptzd/<client_id>"
    bool discovery = true;
    std::string discovery_prefix = "homeassistant";
    // The [[user]] whose name and priority MQTT commands carry; empty
    // (allowed only without users) an operator named "mqtt".
    std::string as;
    // How long a direction or zoom button of Home Assistant moves.
    std::chrono::milliseconds button_move{500};
    // A camera's picture is published at most this often on its own
    // (0: on demand alone), and never more often than once a second.
    std::chrono::seconds picture_every{10};
    int keepalive_s = 30;
};

// The [mqtt] table of config read into settings; nothing, and no problem,
// without one.
std::optional<Settings> read_settings(const Config& config, std::vector<ConfigProblem>& problems);

// A box id as it may stand in a discovery topic and a unique id: letters,
// digits, '_' and '-'.
bool plain_id(const std::string& text);

}  // namespace ptzd::mqtt
