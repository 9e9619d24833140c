/*
 * Turns the [mqtt] table into Settings, collecting what is wrong with it as problems instead of
 * stopping at the first. read_settings finds the table and hands one Settings to read_broker,
 * read_topics and read_commands in turn. The order matters: the default topic is built from the
 * client_id that read_broker settles. A key out of bounds adds a problem, and one new problem is
 * enough for the result to be dropped, so a caller gets either a complete Settings or nothing.
 */
#include "settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/face_table.hpp"
#include "core/limits.hpp"

namespace ptzd::mqtt {
namespace {

using reading::line_of;

// Spelled out as ASCII ranges, so the answer does not depend on the locale as isalnum's would.
bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A topic ptzd publishes under: levels of printable text, no wildcard,
// no empty level, no '$' first (the broker's own topics).
bool plain_topic(const std::string& topic) {
    // Emptiness is tested first because front() and back() need at least one character.
    if (topic.empty() || topic.size() > 128 || topic.front() == '/' || topic.back() == '/' || topic.front() == '$')
        return false;
    // With the tests of the first and last character above, this leaves no empty level: "a//b"
    // ends here, "/a" and "a/" ended there.
    if (topic.find("//") != std::string::npos) return false;
    for (const char c : topic) {
        const auto u = static_cast<unsigned char>(c);
        // Below 0x21 lie the control characters and the space. The cast to unsigned char lets the
        // bytes of UTF-8 text through: as a signed char they would be negative and count as below
        // 0x21.
        if (u < 0x21 || u == 0x7F || c == '+' || c == '#') return false;
    }
    return true;
}

// mqtt://host[:port] or mqtts://host[:port], host a name, an IPv4 address
// or [an IPv6 one].
bool split_broker(const std::string& text, Settings& s) {
    // Fields of s are written while the text is still being taken apart, so after false s may hold
    // a partial result. The caller then reports a problem, which makes read_settings discard s.
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        s.tls = false;
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        s.tls = true;
        rest = text.substr(8);
    } else {
        return false;
    }
    // The scheme's default port, which stands unless the text names one.
    s.port = s.tls ? 8883 : 1883;
    std::string port;
    bool has_port = false;
    bool bracketed = !rest.empty() && rest.front() == '[';
    if (bracketed) {
        const auto close = rest.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:1883" close is 4: the host is the 3 characters from index 1, "::1", and the
        // port starts at close + 2, behind the bracket and the colon.
        s.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return false;
            port = rest.substr(close + 2);
            has_port = true;
        }
    } else {
        // The first colon ends the host here, so an IPv6 address without brackets leaves an empty
        // host ("::1") or a port that is no number, and is refused below.
        const auto colon = rest.find(':');
        s.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            has_port = true;
        }
    }
    const char* allowed = bracketed ? "0123456789abcdefABCDEF:." : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
    // The allowed characters also refuse what a URL could carry besides: "host/path" fails on '/',
    // "user@host" on '@'.
    if (s.host.empty() || s.host.size() > 253 || s.host.find_first_not_of(allowed) != std::string::npos) return false;
    if (!has_port) return true;
    // Five digits at most keep stoi from overflowing: the largest, 99999, converts and then fails
    // the range. "host:" has a colon but no digits and is refused, not given the default port.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    s.port = std::stoi(port);
    return s.port >= 1 && s.port <= 65535;
}

// The box's host name as a client id: "ptzd-" and its first label.
std::string default_client_id() {
    // Zero-filled and filled to one byte less than its size, so the name ends in a NUL even when
    // it was cut short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::string id = "ptzd-";
    // "gate.example" becomes "ptzd-gate", and a character plain_id would refuse becomes '-'. The
    // loop stops at 64 characters, plain_id's own limit.
    for (const char* p = name; *p != '\0' && *p != '.' && id.size() < 64; ++p) id += id_char(*p) ? *p : '-';
    // Five characters are the bare "ptzd-": the host name could not be read, was empty or began
    // with a dot.
    return id.size() > 5 ? id : "ptzd-box";
}

}  // namespace

bool plain_id(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text)
        if (!id_char(c)) return false;
    return true;
}

namespace {

const char* const topic_form =
    "must be 1 to 128 printable characters without '+', '#', spaces, a '$' first or an empty level";

// Where the broker is and who ptzd is there: broker, client_id, user,
// password and ca.
void read_broker(reading::Reader& r, const toml::table& t, const std::string& p, Settings& s) {
    if (auto v = r.text(t, p, "broker")) {
        s.broker = *v;
        if (!split_broker(*v, s))
            r.problem(p + "broker", line_of(*t.get("broker")),
                      "must be \"mqtt://host:port\" or \"mqtts://host:port\", such as \"mqtt://127.0.0.1:1883\"");
    } else if (t.get("broker") == nullptr) {
        // Reached only when the key is absent; one that is present but gave no text is not called
        // missing.
        r.problem(p + "broker", line_of(t), "missing: the broker, such as \"mqtt://127.0.0.1:1883\"");
    }
    // Set before the key is looked at, since read_topics builds on client_id whether or not the
    // file gives one.
    s.client_id = default_client_id();
    if (auto v = r.text(t, p, "client_id")) {
        if (!plain_id(*v))
            r.problem(p + "client_id", line_of(*t.get("client_id")), "must be 1 to 64 letters, digits, '_' or '-'");
        s.client_id = *v;
    }
    if (auto v = r.text(t, p, "user")) {
        if (v->empty() || v->size() > 256) r.problem(p + "user", line_of(*t.get("user")), "must be 1 to 256 bytes");
        s.user = *v;
    }
    if (auto v = r.text(t, p, "password")) {
        // Relies on user having been read just above.
        if (s.user.empty()) r.problem(p + "password", line_of(*t.get("password")), "needs a user");
        s.password = *v;
    }
    if (auto v = r.text(t, p, "ca")) {
        const int line = line_of(*t.get("ca"));
        // tls comes from split_broker, so broker has to be read before ca.
        if (!s.tls) {
            r.problem(p + "ca", line, "only with an mqtts:// broker");
        } else if (access(v->c_str(), R_OK) != 0) {
            r.problem(p + "ca", line, *v + ": cannot read: " + std::strerror(errno));
        }
        s.ca = *v;
    }
}

// Where ptzd publishes: topic (after client_id, its default), discovery
// and discovery_prefix.
void read_topics(reading::Reader& r, const toml::table& t, const std::string& p, Settings& s) {
    // For the client id "ptzd-gate" this gives "ptzd/ptzd-gate".
    s.topic = "ptzd/" + s.client_id;
    if (auto v = r.text(t, p, "topic")) {
        if (!plain_topic(*v)) r.problem(p + "topic", line_of(*t.get("topic")), topic_form);
        s.topic = *v;
    }
    if (auto v = r.boolean(t, p, "discovery")) s.discovery = *v;
    if (auto v = r.text(t, p, "discovery_prefix")) {
        if (!plain_topic(*v)) r.problem(p + "discovery_prefix", line_of(*t.get("discovery_prefix")), topic_form);
        s.discovery_prefix = *v;
    }
}

// Whose commands MQTT's are (as), and its timings.
void read_commands(reading::Reader& r, const toml::table& t, const std::string& p, const Config& config, Settings& s) {
    if (auto v = r.text(t, p, "as")) {
        bool known = false;
        for (const UserConfig& u : config.users) known = known || u.name == *v;
        if (!known) r.problem(p + "as", line_of(*t.get("as")), "must name a [[user]] (its name and priority go with every command)");
        // With the missing-key problem below, as ends up empty without a problem only when the
        // file has no users.
        s.as = *v;
    } else if (t.get("as") == nullptr && !config.users.empty()) {
        r.problem(p + "as", line_of(t), "missing: the [[user]] whose name and priority MQTT commands carry");
    }
    // The default bows to the lease as well: with a longest_lease of 300 ms and no key,
    // button_move drops from 500 to 300 ms.
    if (auto v = r.integer(t, p, "button_move_ms", 1, config.longest_lease.count())) s.button_move = std::chrono::milliseconds(*v);
    else if (s.button_move > config.longest_lease) s.button_move = config.longest_lease;
    if (auto v = r.integer(t, p, "picture_interval_s", 0, 3600)) s.picture_every = std::chrono::seconds(*v);
    if (auto v = r.integer(t, p, "keepalive_s", 5, 3600)) s.keepalive_s = static_cast<int>(*v);
}

}  // namespace

std::optional<Settings> read_settings(const Config& config, std::vector<ConfigProblem>& problems) {
    // No table gives nothing and adds no problem; a bad table gives nothing too, but problems has
    // grown. That is how a caller tells the two apart.
    const auto found = config.face_tables.find("mqtt");
    if (found == config.face_tables.end()) return std::nullopt;
    const toml::table& t = *found->second->table;
    // problems may already hold entries from other tables, so what counts is growth, not
    // emptiness.
    const std::size_t before = problems.size();
    reading::Reader r(problems);
    const std::string p = "mqtt.";
    // Keep this list in step with the keys the three readers below ask for.
    r.only(t, p, {"broker", "client_id", "user", "password", "ca", "topic", "discovery", "discovery_prefix", "as",
                  "button_move_ms", "picture_interval_s", "keepalive_s"});
    Settings s;
    read_broker(r, t, p, s);
    read_topics(r, t, p, s);
    read_commands(r, t, p, config, s);
    // Tested once after all three readers, so one start shows the problems of the whole table.
    if (problems.size() != before) return std::nullopt;
    return s;
}

}  // namespace ptzd::mqtt
