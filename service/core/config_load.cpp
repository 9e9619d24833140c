// load_config: a configuration file read, checked and turned into a
// Config, every problem noted with its key and line (config_reader.hpp).
#include "config.hpp"

#include "config_reader.hpp"
#include "face_table.hpp"
#include "files.hpp"
#include "toml_text.hpp"
#include "zone.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>

#include <toml++/toml.h>

namespace ptzd {

namespace {

using namespace reading;

// Whether line (1-based) of a TOML text lies in a table that may hold a
// secret ([[user]], [[camera]] or [[line.camera]] with the encoder's password, a face's
// table): the last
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
            user = header.rfind("[[user]]", 0) == 0 || header.rfind("[[camera]]", 0) == 0 ||
                   header.rfind("[[line.camera]]", 0) == 0;
            // A face's table may hold its own secret (the broker's password).
            for (const char* face : face_table_names) user = user || header.rfind("[" + std::string(face) + "]", 0) == 0;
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

// The file parsed; a problem with its line when it is no TOML. Shared with
// the faces that read a table of it themselves: a copy of a node would
// lose its place in the file.
std::shared_ptr<toml::table> parse_file(const std::string& path, const std::string& text,
                                        std::vector<ConfigProblem>& problems) {
    TomlProblem problem;
    auto parsed = parse_toml(text, path, problem);
    if (!parsed) {
        if (in_secret_table(text, problem.line)) problem.description = without_quoted(problem.description);
        problems.push_back({"", problem.line, problem.description});
        return nullptr;
    }
    return std::make_shared<toml::table>(std::move(*parsed));
}

// The top-level keys: by which names ptzd is asked for, where it keeps
// its state, and the time zone of its schedules.
void read_top_level(Reader& r, const toml::table& root, Config& config) {
    if (auto v = r.texts(root, "", "server_names")) {
        for (const auto& name : *v) {
            const bool plain = !name.empty() && name.size() <= 253 &&
                               name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                                   std::string::npos;
            if (!plain) r.problem("server_names", line_of(*root.get("server_names")),
                                  "must be host names (letters, digits, '.' and '-'), such as \"camera.example\"");
        }
        config.http.server_names = *v;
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
}

// The lines and their cameras, from [[line]] tables or from one [line]
// with top-level [[camera]] tables. The cameras' tables, beside
// config.cameras.
std::vector<const toml::table*> read_lines_and_cameras(Reader& r, const toml::table& root, Config& config) {
    std::vector<const toml::table*> camera_tables;
    if (const toml::array* lines = root["line"].as_array()) {
        if (root.get("camera") != nullptr) {
            r.problem("camera", line_of(*root.get("camera")),
                      "with [[line]] tables, each camera goes in its line's [[line.camera]]");
        }
        const std::vector<const toml::table*> tables = read_lines(r, *lines, config);
        for (std::size_t i = 0; i < tables.size(); ++i) {
            const std::string prefix = "line[" + std::to_string(i + 1) + "].";
            for (const toml::table* t : read_cameras(r, *tables[i], prefix, static_cast<int>(i), config))
                camera_tables.push_back(t);
        }
    } else {
        read_line(r, root, config);
        camera_tables = read_cameras(r, root, "", 0, config);
        if (root.get("camera") == nullptr) {
            r.problem("camera", 0, "no camera configured: add a [[camera]] with its address");
        }
    }
    return camera_tables;
}

// Who may change the file (it says which module ptzd loads and who may log
// in) and who may read it when it holds a password.
void check_file_rights(Reader& r, const struct stat& st, const std::string& path, const toml::table& root,
                       const Config& config, const std::vector<const toml::table*>& camera_tables) {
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
    for (std::size_t i = 0; i < camera_tables.size() && i < config.cameras.size(); ++i) {
        const CameraConfig& c = config.cameras[i];
        const auto scheme = c.snapshot_uri.find("://");
        const auto at = c.snapshot_uri.find('@');
        const bool userinfo = scheme != std::string::npos && at != std::string::npos &&
                              at < c.snapshot_uri.find('/', scheme + 3);
        if ((!c.snapshot_password.empty() || userinfo) && encoder_secret == nullptr) encoder_secret = camera_tables[i];
    }
    // A face's table with a password of its own (the broker's, [mqtt]).
    const toml::node* face_secret = nullptr;
    std::string face_name;
    for (const auto& [name, table] : config.face_tables) {
        if (face_secret == nullptr && table->table->get("password") != nullptr) {
            face_secret = root.get(name);
            face_name = name;
        }
    }
    const bool users = !config.users.empty();
    const toml::node* secret = users ? root.get("user") : encoder_secret ? encoder_secret : face_secret;
    if (secret != nullptr && read_by_others(st)) {
        const std::string who = (st.st_mode & S_IROTH) != 0 ? "anyone may read it"
                                                            : "its group " + group_name(st.st_gid) + " may read it";
        r.problem(users ? "user" : encoder_secret ? "camera" : face_name, line_of(*secret),
                  "this file holds passwords and " + who + " (" + mode_and_owner(st) + "): " + private_advice(path));
    }
}

}  // namespace

std::optional<Config> load_config(const std::string& path, std::vector<ConfigProblem>& problems) {
    problems.clear();
    std::string text;
    struct stat st {};
    if (!read_file(path, text, st, problems)) return std::nullopt;
    const auto parsed = parse_file(path, text, problems);
    if (!parsed) return std::nullopt;
    const toml::table& root = *parsed;

    Config config;
    config.source = path;
    Reader r(problems);
    std::vector<std::string_view> known{"listen", "server_names", "state_dir", "default_lease_ms", "longest_lease_ms",
                                        "line", "tls", "listener", "onvif", "camera", "user", "control", "timezone"};
    known.insert(known.end(), std::begin(face_table_names), std::end(face_table_names));
    r.only(root, "", known);
    read_top_level(r, root, config);
    read_lease(r, root, config);
    read_listen(r, root, config);
    read_onvif(r, root, config);
    for (const char* face : face_table_names) {
        if (const toml::table* t = r.table(root, face)) config.face_tables[face] = std::make_shared<const FaceTable>(FaceTable{parsed, t});
    }
    const std::vector<const toml::table*> camera_tables = read_lines_and_cameras(r, root, config);
    read_users(r, root, config);
    read_control(r, root, config);
    if (config.lines.size() > 1) {
        for (CameraConfig& c : config.cameras) c.line_name = config.lines.at(static_cast<std::size_t>(c.line)).name;
    }
    check_file_rights(r, st, path, root, config, camera_tables);
    if (!problems.empty()) {
        std::stable_sort(problems.begin(), problems.end(),
                         [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
        return std::nullopt;
    }
    return config;
}

}  // namespace ptzd
