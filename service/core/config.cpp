#include "config.hpp"

#include "files.hpp"
#include "zone.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string_view>

#include <toml++/toml.h>

namespace ptzd {

const CameraConfig* Config::camera(int address) const {
    for (const CameraConfig& c : cameras) {
        if (c.address == address) return &c;
    }
    return nullptr;
}

Config default_config() {
    Config config;
    config.source = "built-in default";
    CameraConfig camera;
    camera.name = "Camera 1";
    config.cameras.push_back(camera);
    return config;
}

std::string to_string(const std::string& path, const ConfigProblem& problem) {
    std::string text = path;
    if (problem.line > 0) text += ":" + std::to_string(problem.line);
    text += ": ";
    if (!problem.key.empty()) text += problem.key + ": ";
    return text + problem.text;
}

namespace {

int line_of(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// A text shown to people: printable, no control characters, not too long.
bool plain_text(const std::string& text, std::size_t longest) {
    if (text.empty() || text.size() > longest) return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool split_listen(const std::string& text, std::string& host, int& port) {
    std::string digits;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        digits = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        digits = text.substr(colon + 1);
    }
    if (host.empty() || digits.empty() || digits.size() > 5) return false;
    for (const char c : host) {
        if (c <= ' ' || c == '/' || c == '[' || c == ']') return false;
    }
    long number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    port = static_cast<int>(number);
    return number <= 65535;
}

namespace {

// Walks one parsed file and fills a Config, noting every problem with its
// key and line. Values are never echoed for the user table: it holds
// secrets.
class Reader {
public:
    explicit Reader(std::vector<ConfigProblem>& problems) : problems_(problems) {}

    void problem(const std::string& key, int line, const std::string& text) {
        problems_.push_back({key, line, text});
    }

    // Every key of table must be one of known.
    void only(const toml::table& table, const std::string& prefix,
              std::initializer_list<std::string_view> known) {
        for (auto&& [key, node] : table) {
            bool found = false;
            for (std::string_view k : known) found = found || key.str() == k;
            if (!found) {
                problem(prefix + std::string(key.str()), static_cast<int>(key.source().begin.line),
                        "unknown key");
            }
        }
    }

    std::optional<std::string> text(const toml::table& table, const std::string& prefix,
                                     const char* key) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_string()) {
            problem(prefix + key, line_of(*node), "must be a string");
            return std::nullopt;
        }
        return node->as_string()->get();
    }

    // A string, or a non-empty array of strings.
    std::optional<std::vector<std::string>> texts(const toml::table& table, const std::string& prefix,
                                                  const char* key) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (node->is_string()) return std::vector<std::string>{node->as_string()->get()};
        const toml::array* array = node->as_array();
        std::vector<std::string> out;
        if (array != nullptr)
            for (const toml::node& item : *array)
                if (item.is_string()) out.push_back(item.as_string()->get());
        if (array == nullptr || array->empty() || out.size() != array->size()) {
            problem(prefix + key, line_of(*node), array == nullptr ? "must be a string" : "must be a list of strings");
            return std::nullopt;
        }
        return out;
    }

    std::optional<std::int64_t> integer(const toml::table& table, const std::string& prefix,
                                        const char* key, std::int64_t low, std::int64_t high) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_integer()) {
            problem(prefix + key, line_of(*node), "must be a whole number");
            return std::nullopt;
        }
        const std::int64_t value = node->as_integer()->get();
        if (value < low || value > high) {
            problem(prefix + key, line_of(*node),
                    "must be " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
                        std::to_string(value));
            return std::nullopt;
        }
        return value;
    }

    std::optional<bool> boolean(const toml::table& table, const std::string& prefix,
                                const char* key) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_boolean()) {
            problem(prefix + key, line_of(*node), "must be true or false");
            return std::nullopt;
        }
        return node->as_boolean()->get();
    }

    const toml::table* table(const toml::table& parent, const char* key) {
        const toml::node* node = parent.get(key);
        if (node == nullptr) return nullptr;
        if (!node->is_table()) {
            problem(key, line_of(*node), std::string("must be a table, [") + key + "]");
            return nullptr;
        }
        return node->as_table();
    }

    // [[key]]: an array of tables.
    std::vector<const toml::table*> tables(const toml::table& parent, const char* key) {
        std::vector<const toml::table*> result;
        const toml::node* node = parent.get(key);
        if (node == nullptr) return result;
        const toml::array* array = node->as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            problem(key, line_of(*node), std::string("must be tables, [[") + key + "]]");
            return result;
        }
        for (const toml::node& element : *array) result.push_back(element.as_table());
        return result;
    }

private:
    std::vector<ConfigProblem>& problems_;
};

void read_lease(Reader& r, const toml::table& root, Config& config) {
    constexpr std::int64_t cap = 10000;  // a lease longer than 10 s is no safety net
    if (auto v = r.integer(root, "", "longest_lease_ms", 1, cap)) {
        config.longest_lease = std::chrono::milliseconds(*v);
    }
    const auto longest = config.longest_lease.count();
    if (auto v = r.integer(root, "", "default_lease_ms", 1, longest)) {
        config.default_lease = std::chrono::milliseconds(*v);
    } else if (config.default_lease.count() > longest) {
        config.default_lease = config.longest_lease;
    }
}

// The port's word for the built-in virtual camera, and what to write.
constexpr const char* virtual_port = "virtual";
const std::string port_choices =
    "name the serial device, such as \"/dev/serial/by-id/usb-FTDI_...-port0\", or \"virtual\" for the "
    "built-in virtual camera";

void read_line(Reader& r, const toml::table& root, Config& config) {
    // Cameras on no named port would be driven on the virtual camera
    // while the real ones never hear a frame: the file must say which.
    const toml::node* node = root.get("line");
    const bool port_given = node != nullptr && node->is_table() && node->as_table()->get("port") != nullptr;
    if (!port_given && (node == nullptr || node->is_table()) && root.get("camera") != nullptr) {
        r.problem("line.port", node != nullptr ? line_of(*node) : 0, "missing: " + port_choices);
    }
    const toml::table* line = r.table(root, "line");
    if (line == nullptr) return;
    r.only(*line, "line.", {"port", "module"});
    if (auto v = r.text(*line, "line.", "port")) {
        if (v->empty()) r.problem("line.port", line_of(*line->get("port")), "must not be empty (" + port_choices + ")");
        config.port = *v == virtual_port ? "" : *v;
    }
    if (auto v = r.text(*line, "line.", "module")) {
        if (v->empty()) r.problem("line.module", line_of(*line->get("module")), "must not be empty (leave it out for the installed module)");
        config.module = *v;
    }
}

void read_tls(Reader& r, const toml::table& root, Config& config) {
    const toml::table* tls = r.table(root, "tls");
    if (tls == nullptr) return;
    r.only(*tls, "tls.", {"certificate", "key"});
    if (auto v = r.text(*tls, "tls.", "certificate")) config.tls_certificate = *v;
    if (auto v = r.text(*tls, "tls.", "key")) config.tls_key = *v;
    if (config.tls_certificate.empty() != config.tls_key.empty()) {
        r.problem(config.tls_key.empty() ? "tls.key" : "tls.certificate", line_of(*tls),
                  "TLS needs both a certificate and a key");
    }
}

void read_onvif(Reader& r, const toml::table& root, Config& config) {
    const toml::table* onvif = r.table(root, "onvif");
    if (onvif == nullptr) return;
    r.only(*onvif, "onvif.",
           {"timeout_ms", "discovery", "discovery_interface", "location", "hardware", "manufacturer",
            "model"});
    if (auto v = r.integer(*onvif, "onvif.", "timeout_ms", 1, config.longest_lease.count())) {
        config.onvif_timeout = std::chrono::milliseconds(*v);
    } else if (config.onvif_timeout > config.longest_lease) {
        config.onvif_timeout = config.longest_lease;
    }
    if (auto v = r.boolean(*onvif, "onvif.", "discovery")) config.discovery = *v;
    if (auto v = r.text(*onvif, "onvif.", "discovery_interface")) config.discovery_interface = *v;
    for (auto [key, field] : {std::pair{"location", &config.location}, std::pair{"hardware", &config.hardware},
                              std::pair{"manufacturer", &config.manufacturer},
                              std::pair{"model", &config.model}}) {
        if (auto v = r.text(*onvif, "onvif.", key)) {
            if (!plain_text(*v, 64)) {
                r.problem(std::string("onvif.") + key, line_of(*onvif->get(key)),
                          "must be 1 to 64 printable characters");
            }
            *field = *v;
        }
    }
}

// The nominal video figures ONVIF shows for a camera.
void read_video(Reader& r, const toml::table& t, const std::string& prefix, CameraConfig& camera) {
    const struct {
        const char* key;
        int* field;
        std::int64_t low, high;
    } figures[] = {{"framerate", &camera.framerate, 1, 120},
                   {"encoding_interval", &camera.encoding_interval, 1, 100},
                   {"bitrate_kbps", &camera.bitrate_kbps, 1, 100000},
                   {"gov_length", &camera.gov_length, 1, 1000}};
    for (const auto& f : figures) {
        if (auto v = r.integer(t, prefix, f.key, f.low, f.high)) *f.field = static_cast<int>(*v);
    }
    if (auto v = r.text(t, prefix, "h264_profile")) {
        if (*v != "Baseline" && *v != "Main" && *v != "Extended" && *v != "High") {
            r.problem(prefix + "h264_profile", line_of(*t.get("h264_profile")),
                      "must be \"Baseline\", \"Main\", \"Extended\" or \"High\"");
        }
        camera.h264_profile = *v;
    }
}

void read_cameras(Reader& r, const toml::table& root, Config& config) {
    std::set<int> seen;
    int index = 0;
    for (const toml::table* t : r.tables(root, "camera")) {
        const std::string prefix = "camera[" + std::to_string(++index) + "].";
        r.only(*t, prefix, {"address", "name", "stream_uri", "snapshot_uri", "snapshot_user", "snapshot_password",
                            "home_preset", "stream_uri_udp", "stream_uri_http", "framerate", "encoding_interval",
                            "bitrate_kbps", "gov_length", "h264_profile"});
        CameraConfig camera;
        if (t->get("address") == nullptr) {
            r.problem(prefix + "address", line_of(*t), "missing (1 to 100)");
        } else if (auto v = r.integer(*t, prefix, "address", 1, 100)) {
            camera.address = static_cast<int>(*v);
            if (!seen.insert(camera.address).second) {
                r.problem(prefix + "address", line_of(*t->get("address")),
                          "camera " + std::to_string(camera.address) + " is configured twice");
            }
        }
        camera.name = "Camera " + std::to_string(camera.address);
        if (auto v = r.text(*t, prefix, "name")) {
            if (!plain_text(*v, 64)) {
                r.problem(prefix + "name", line_of(*t->get("name")),
                          "must be 1 to 64 printable characters");
            }
            camera.name = *v;
        }
        for (auto [key, field] : {std::pair{"stream_uri", &camera.stream_uri},
                                  std::pair{"snapshot_uri", &camera.snapshot_uri},
                                  std::pair{"stream_uri_udp", &camera.stream_uri_udp},
                                  std::pair{"stream_uri_http", &camera.stream_uri_http}}) {
            if (auto v = r.text(*t, prefix, key)) {
                if (!plain_text(*v, 1024) || v->find(' ') != std::string::npos ||
                    v->find("://") == std::string::npos) {
                    r.problem(prefix + key, line_of(*t->get(key)),
                              "must be a URI such as \"rtsp://192.0.2.10/ch1\"");
                }
                *field = *v;
            }
        }
        for (auto [key, field] : {std::pair{"snapshot_user", &camera.snapshot_user},
                                  std::pair{"snapshot_password", &camera.snapshot_password}}) {
            if (auto v = r.text(*t, prefix, key)) {
                if (!plain_text(*v, 256)) {
                    r.problem(prefix + key, line_of(*t->get(key)), "must be 1 to 256 printable characters");
                }
                *field = *v;
            }
        }
        if (auto v = r.integer(*t, prefix, "home_preset", 1, 255)) {
            camera.home_preset = static_cast<int>(*v);
        }
        read_video(r, *t, prefix, camera);
        config.cameras.push_back(camera);
    }
    if (root.get("camera") == nullptr) {
        r.problem("camera", 0, "no camera configured: add a [[camera]] with its address");
    }
}

void read_users(Reader& r, const toml::table& root, Config& config) {
    std::set<std::string> seen;
    int index = 0;
    for (const toml::table* t : r.tables(root, "user")) {
        const std::string prefix = "user[" + std::to_string(++index) + "].";
        r.only(*t, prefix, {"name", "password"});
        UserConfig user;
        if (auto v = r.text(*t, prefix, "name")) {
            // Digest puts the name between quotes and before a colon.
            if (!plain_text(*v, 64) || v->find_first_of(":\"\\") != std::string::npos) {
                r.problem(prefix + "name", line_of(*t->get("name")),
                          "must be 1 to 64 printable characters without : \" or \\");
            } else if (!seen.insert(*v).second) {
                r.problem(prefix + "name", line_of(*t->get("name")), "this user is configured twice");
            }
            user.name = *v;
        } else if (t->get("name") == nullptr) {
            r.problem(prefix + "name", line_of(*t), "missing");
        }
        if (auto v = r.text(*t, prefix, "password")) {
            if (v->empty()) r.problem(prefix + "password", line_of(*t->get("password")), "must not be empty");
            user.password = *v;
        } else if (t->get("password") == nullptr) {
            r.problem(prefix + "password", line_of(*t), "missing");
        }
        config.users.push_back(user);
    }
}

// Whether line (1-based) of a TOML text lies in a table that may hold a
// secret ([[user]], [[camera]] with the encoder's password): the last
// table header at or before it says.
bool in_secret_table(const std::string& text, int line) {
    bool user = false;
    std::size_t at = 0;
    for (int n = 1; n <= line && at < text.size(); ++n) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::size_t first = text.find_first_not_of(" \t", at);
        if (first < end && text[first] == '[') {
            std::string header = text.substr(first, end - first);
            header.erase(std::remove_if(header.begin(), header.end(),
                                        [](char c) { return c == ' ' || c == '\t'; }),
                         header.end());
            user = header.rfind("[[user]]", 0) == 0 || header.rfind("[[camera]]", 0) == 0;
        }
        at = end + 1;
    }
    return user;
}

// The parser quotes what it saw ("saw 's'", "unknown escape sequence
// '\q'"): in a user table that may be a piece of a password, so the
// quoted parts go.
std::string without_quoted(const std::string& description) {
    std::string out;
    bool quoted = false;
    for (const char c : description) {
        if (c == '\'') {
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    for (const char* dangling : {", saw ", " saw "}) {
        const auto at = out.rfind(dangling);
        if (at != std::string::npos && at + std::strlen(dangling) >= out.size()) out.erase(at);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The advice for a file of ptzd's: Debian's way with a daemon's secrets.
std::string private_advice(const std::string& path) {
    return "chown root:" + group_name(getegid()) + " " + path + "; chmod 640 " + path;
}

bool read_file(const std::string& path, std::string& text, struct stat& st,
               std::vector<ConfigProblem>& problems) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int error = errno;
        std::string why = std::string("cannot read: ") + std::strerror(error);
        if (error == EACCES && stat(path.c_str(), &st) == 0) {
            why += " (" + mode_and_owner(st) + "; ptzd runs as " + running_as() + "): " + private_advice(path);
        }
        problems.push_back({"", 0, why});
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > off_t{1024} * 1024) {
        problems.push_back({"", 0, "not a configuration file (a regular file of at most 1 MiB)"});
        close(fd);
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problems.push_back({"", 0, std::string("cannot read: ") + std::strerror(errno)});
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace

std::optional<Config> load_config(const std::string& path, std::vector<ConfigProblem>& problems) {
    problems.clear();
    std::string text;
    struct stat st {};
    if (!read_file(path, text, st, problems)) return std::nullopt;

    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const int line = static_cast<int>(e.source().begin.line);
        std::string description(e.description());
        if (in_secret_table(text, line)) description = without_quoted(description);
        problems.push_back({"", line, description});
        return std::nullopt;
    }

    Config config;
    config.source = path;
    Reader r(problems);
    r.only(root, "", {"listen", "server_names", "state_dir", "default_lease_ms", "longest_lease_ms", "line", "tls",
                      "onvif", "camera", "user", "timezone"});
    if (auto v = r.texts(root, "", "listen")) {
        for (const auto& address : *v) {
            std::string host;
            int port = 0;
            if (!split_listen(address, host, port)) {
                r.problem("listen", line_of(*root.get("listen")),
                          "must be \"address:port\", such as \"127.0.0.1:8080\" or \"[::1]:8080\"");
            }
        }
        config.listen = v->front();
        config.more_listen.assign(v->begin() + 1, v->end());
    }
    if (auto v = r.texts(root, "", "server_names")) {
        for (const auto& name : *v) {
            const bool plain = !name.empty() && name.size() <= 253 &&
                               name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                                   std::string::npos;
            if (!plain) r.problem("server_names", line_of(*root.get("server_names")),
                                  "must be host names (letters, digits, '.' and '-'), such as \"camera.example\"");
        }
        config.server_names = *v;
    }
    if (auto v = r.text(root, "", "state_dir")) {
        if (v->empty()) r.problem("state_dir", line_of(*root.get("state_dir")), "must not be empty (leave it out to keep nothing)");
        config.state_dir = *v;
    }
    // Where schedules read the time; the box's own zone when left out.
    if (auto v = r.text(root, "", "timezone")) {
        std::string why;
        if (v->empty() || !Zone::named(*v, why)) {
            r.problem("timezone", line_of(*root.get("timezone")),
                      v->empty() ? "must not be empty (leave it out for the box's own zone)" : why.substr(why.find(':') + 2));
        }
        config.timezone = *v;
    }
    read_lease(r, root, config);
    read_line(r, root, config);
    read_tls(r, root, config);
    read_onvif(r, root, config);
    read_cameras(r, root, config);
    read_users(r, root, config);

    // The file says which module ptzd loads and who may log in: no one but
    // its owner may change it, and its owner is root or ptzd's own user.
    if (!owned_by_root_or_us(st)) {
        r.problem("", 0, "this file belongs to " + user_name(st.st_uid) + ", neither root nor the user ptzd runs as (" +
                             running_as() + "), and says which module ptzd loads: " + private_advice(path));
    } else if (written_by_others(st)) {
        r.problem("", 0, std::string((st.st_mode & S_IWOTH) != 0 ? "anyone" : "its group") +
                             " may change this file (" + mode_and_owner(st) +
                             "), and with it which module ptzd loads and who may log in: " + private_advice(path));
    }
    // A password: a user's, or an encoder's in its own key or in the URI's
    // userinfo.
    const toml::node* encoder_secret = nullptr;
    if (const toml::array* cameras = root["camera"].as_array()) {
        for (std::size_t i = 0; i < cameras->size() && i < config.cameras.size(); ++i) {
            const CameraConfig& c = config.cameras[i];
            const auto scheme = c.snapshot_uri.find("://");
            const auto at = c.snapshot_uri.find('@');
            const bool userinfo = scheme != std::string::npos && at != std::string::npos &&
                                  at < c.snapshot_uri.find('/', scheme + 3);
            if ((!c.snapshot_password.empty() || userinfo) && encoder_secret == nullptr) encoder_secret = &(*cameras)[i];
        }
    }
    const bool users = !config.users.empty();
    const toml::node* secret = users ? root.get("user") : encoder_secret;
    if (secret != nullptr && read_by_others(st)) {
        const std::string who = (st.st_mode & S_IROTH) != 0 ? "anyone may read it"
                                                            : "its group " + group_name(st.st_gid) + " may read it";
        r.problem(users ? "user" : "camera", line_of(*secret),
                  "this file holds passwords and " + who + " (" + mode_and_owner(st) + "): " + private_advice(path));
    }
    if (!problems.empty()) {
        std::stable_sort(problems.begin(), problems.end(),
                         [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
        return std::nullopt;
    }
    return config;
}

}  // namespace ptzd
