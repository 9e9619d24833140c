// The tables of ptzd's configuration file, each checked key by key.
#include <arpa/inet.h>

#include <cstdio>
#include <set>

#include "config_reader.hpp"
#include "limits.hpp"
#include "text.hpp"

namespace ptzd::reading {

// The longest lease is read first because it bounds the default lease here and the ONVIF timeout
// in read_onvif, so load_config has to call this before read_onvif. A key that is absent or
// refused leaves the field as Config set it.
void read_lease(Reader& r, const toml::table& root, Config& config) {
    constexpr std::int64_t cap = limits::longest_lease.count();
    if (auto v = r.integer(root, "", "longest_lease_ms", 1, cap)) {
        config.longest_lease = std::chrono::milliseconds(*v);
    }
    const auto longest = config.longest_lease.count();
    // The bound is the limit just read, not the cap: with longest_lease_ms = 2000, a
    // default_lease_ms of 3000 is refused with "must be 1 to 2000, not 3000".
    if (auto v = r.integer(root, "", "default_lease_ms", 1, longest)) {
        config.default_lease = std::chrono::milliseconds(*v);
    } else if (config.default_lease.count() > longest) {
        // Reached when default_lease_ms is absent or refused and the value Config came with is
        // above a lowered limit. Pulling it down keeps default_lease no longer than longest_lease
        // without asking the user to write both keys.
        config.default_lease = config.longest_lease;
    }
}

namespace {

// The port's word for the built-in virtual camera, and what to write.
constexpr const char* virtual_port = "virtual";
// Shared by the messages of read_port and read_line, so a missing port and an empty one get the
// same advice.
const std::string port_choices =
    "name the serial device, such as \"/dev/serial/by-id/usb-FTDI_...-port0\", or \"virtual\" for the "
    "built-in virtual camera";

// A line's port and module, from [line] or from one [[line]] table.
void read_port(Reader& r, const toml::table& table, const std::string& prefix, LineConfig& line) {
    // Reader::text says nothing about an absent key, so a required one needs its own check. A port
    // of the wrong type gets only the reader's "must be a string", since the key is there.
    if (table.get("port") == nullptr) r.problem(prefix + "port", line_of(table), "missing: " + port_choices);
    if (auto v = r.text(table, prefix, "port")) {
        if (v->empty()) r.problem(prefix + "port", line_of(*table.get("port")), "must not be empty (" + port_choices + ")");
        // An empty port in LineConfig stands for the virtual camera. An empty string in the file
        // would end up the same, but the problem noted above makes load_config refuse the file, so
        // only the word "virtual" selects it.
        line.port = *v == virtual_port ? "" : *v;
    }
    if (auto v = r.text(table, prefix, "module")) {
        if (v->empty()) r.problem(prefix + "module", line_of(*table.get("module")), "must not be empty (leave it out for the installed module)");
        line.module = *v;
    }
    // This has to come after the port is read, since line.port decides whether a picture is
    // allowed at all.
    if (auto v = r.text(table, prefix, "picture")) {
        int width = 0, height = 0;
        // Catches whatever follows the height. "1280x720" gives two conversions and passes that
        // test, "1280x720p" gives three and "1280" one, and both of those are refused.
        char end = 0;
        const int at = line_of(*table.get("picture"));
        if (!line.port.empty()) {
            r.problem(prefix + "picture", at, "only the virtual camera draws a picture (port = \"virtual\")");
        } else if (std::sscanf(v->c_str(), "%dx%d%c", &width, &height, &end) != 2 || width < 64 || height < 64 ||
                   width > 1920 || height > 1080 || width % 2 != 0 || height % 2 != 0) {
            r.problem(prefix + "picture", at, "must be WIDTHxHEIGHT, even, from 64x64 to 1920x1080, such as \"1280x720\"");
        } else {
            // Set only once both figures have passed, so a refused picture leaves the line's
            // former size in place.
            line.picture_width = width;
            line.picture_height = height;
        }
    }
}

}  // namespace

// The one line of [line] with top-level [[camera]] tables.
void read_line(Reader& r, const toml::table& root, Config& config) {
    // Cameras on no named port would be driven on the virtual camera
    // while the real ones never hear a frame: the file must say which.
    const toml::node* node = root.get("line");
    if (node == nullptr) {
        if (root.get("camera") != nullptr) r.problem("line.port", 0, "missing: " + port_choices);
        return;
    }
    const toml::table* line = r.table(root, "line");
    if (line == nullptr) return;
    r.only(*line, "line.", {"port", "module", "picture"});
    // Fills the entry config.lines already holds instead of adding one, so the list must not be
    // empty on entry. This form takes no name: "name" is not among the known keys above and would
    // be reported as unknown.
    read_port(r, *line, "line.", config.lines.front());
}

namespace {

// A line's name: short, and without the colon that ends it in a camera id.
bool line_name(const std::string& name) {
    // "north_2" passes; an empty name, "north:2" and a name of 33 letters do not.
    return !name.empty() && name.size() <= 32 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
}

}  // namespace

// [[line]] tables, each with its name, port, module and [[line.camera]]s.
std::vector<const toml::table*> read_lines(Reader& r, const toml::array& array, Config& config) {
    // Grows in step with config.lines, so tables[i] is the table of config.lines[i].
    // read_lines_and_cameras relies on this when it hands i to read_cameras as the line's index.
    std::vector<const toml::table*> tables;
    // Drops the entry that read_line would have filled; from here on the list holds just what the
    // [[line]] tables give.
    config.lines.clear();
    std::set<std::string> names;
    std::set<std::string> ports;
    // Too many lines is noted once and reading goes on, so the problems inside the tables show up
    // in the same run.
    if (array.size() > static_cast<std::size_t>(limits::most_lines)) {
        r.problem("line", line_of(array), "at most " + std::to_string(limits::most_lines) + " lines");
    }
    for (const toml::node& element : array) {
        // Counts from 1 over the lines kept so far, which gives the same "line[2]." that
        // read_lines_and_cameras builds for the cameras of that line.
        const std::string prefix = "line[" + std::to_string(config.lines.size() + 1) + "].";
        const toml::table* t = element.as_table();
        // An array may hold plain values, as in line = [1, 2]. Such an element is skipped without
        // an entry in either list, which keeps the two in step.
        if (t == nullptr) {
            r.problem("line", line_of(element), "must be tables, [[line]]");
            continue;
        }
        r.only(*t, prefix, {"name", "port", "module", "picture", "camera"});
        LineConfig line;
        if (auto v = r.text(*t, prefix, "name")) {
            if (!line_name(*v)) {
                // A malformed name is not put into names, so repeating it gives the form problem
                // again and not a second one about duplicates.
                r.problem(prefix + "name", line_of(*t->get("name")),
                          "must be 1 to 32 letters, digits, '_' or '-', such as \"north\"");
            } else if (!names.insert(*v).second) {
                r.problem(prefix + "name", line_of(*t->get("name")), "line " + *v + " is configured twice");
            }
            line.name = *v;
        } else if (t->get("name") == nullptr) {
            // Only an absent key is reported here; a name that is not a string was already noted
            // by Reader::text.
            r.problem(prefix + "name", line_of(*t), "missing: name the line, such as \"north\"");
        }
        read_port(r, *t, prefix, line);
        // Two lines on one port would be one bus driven twice.
        if (!line.port.empty() && !ports.insert(line.port).second) {
            // The virtual camera's empty port is left out of the set, so several lines may be
            // virtual.
            r.problem(prefix + "port", line_of(*t->get("port")), line.port + " is another line's port too");
        }
        // The line is added even when it had problems: its cameras are then still read and
        // checked, and load_config discards the whole Config at the end.
        config.lines.push_back(line);
        tables.push_back(t);
        if (t->get("camera") == nullptr) r.problem(prefix + "camera", line_of(*t), "no camera on this line: add a [[line.camera]]");
    }
    // The pointers lead into the parsed file and own nothing, so they are good only while that
    // table lives. load_config holds it for as long as it uses them.
    return tables;
}

namespace {

// A TLS table ([tls] or [listener.tls]) into listener; false when it is
// not one.
bool read_tls_table(Reader& r, const toml::table& tls, const std::string& name, ListenerConfig& listener) {
    // Gives "tls." for the shared table and "listener[1].tls." for a listener's own, so a problem
    // names the table it came from.
    const std::string prefix = name + ".";
    r.only(tls, prefix, {"certificate", "key"});
    if (auto v = r.text(tls, prefix, "certificate")) listener.tls_certificate = *v;
    if (auto v = r.text(tls, prefix, "key")) listener.tls_key = *v;
    listener.tls_table = name;
    // Equal means both given or both left out, and either is accepted. A certificate without a key
    // gives false == true, so it falls through to the problem.
    if (listener.tls_certificate.empty() == listener.tls_key.empty()) return true;
    // Names the key that is missing, at the line of the table, as there is no node for it. A value
    // of the wrong type also arrives here as empty when its partner is present, and then gets this
    // problem besides its own.
    r.problem(prefix + (listener.tls_key.empty() ? "key" : "certificate"), line_of(tls), "TLS needs both a certificate and a key");
    return false;
}

// The addresses of listen, which share [tls].
void read_listen_addresses(Reader& r, const toml::table& root, Config& config) {
    auto v = r.texts(root, "", "listen");
    if (!v) return;
    // Clears only after listen has been read as a string or list of strings. When the key is
    // absent or of the wrong type, the listeners already in config stay.
    config.http.listeners.clear();
    for (const auto& address : *v) {
        if (auto listener = parse_listener(address)) {
            config.http.listeners.push_back(*listener);
        } else {
            // Reader::texts returns the strings without their nodes, so a bad entry is reported at
            // the line of listen itself, once for each bad entry.
            r.problem("listen", line_of(*root.get("listen")), listen_form);
        }
    }
}

// [[listener]] tables, each with its address and its own [listener.tls].
// Those without take [tls] (kept in shared).
void read_listener_tables(Reader& r, const toml::table& root, const ListenerConfig& shared, Config& config) {
    // Counts skipped tables too, so "listener[3]" is the third [[listener]] in the file even when
    // the second was refused.
    int index = 0;
    for (const toml::table* t : r.tables(root, "listener")) {
        const std::string name = "listener[" + std::to_string(++index) + "]";
        r.only(*t, name + ".", {"address", "tls"});
        const auto address = r.text(*t, name + ".", "address");
        if (!address) {
            // An address of the wrong type also gives no value, but Reader::text has noted that
            // already; only a truly absent key is reported here.
            if (t->get("address") == nullptr)
                r.problem(name + ".address", line_of(*t), "missing: the address to listen on, such as \"127.0.0.1:8443\"");
            continue;
        }
        auto listener = parse_listener(*address);
        if (!listener) {
            r.problem(name + ".address", line_of(*t->get("address")), listen_form);
            continue;
        }
        listener->key = name + ".address";
        // Starts from the shared [tls] values; a [listener.tls] table below replaces them.
        listener->tls_certificate = shared.tls_certificate;
        listener->tls_key = shared.tls_key;
        listener->tls_table = shared.tls_table;
        if (t->get("tls") != nullptr) {
            // Checked here and not through Reader::table, which would report the key as plain
            // "tls" without saying which listener it belongs to.
            const toml::table* tls = t->get("tls")->as_table();
            if (tls == nullptr) {
                r.problem(name + ".tls", line_of(*t->get("tls")), "must be a table, [listener.tls]");
            } else {
                // Without clearing, a [listener.tls] with only a key would be completed by the
                // certificate of [tls] and pass as a pair. It also means that an empty
                // [listener.tls] leaves this listener with neither, whatever [tls] says.
                listener->tls_certificate.clear();
                listener->tls_key.clear();
                // The result can be ignored: false means a problem was noted, and load_config then
                // returns no Config.
                read_tls_table(r, *tls, name + ".tls", *listener);
            }
        }
        config.http.listeners.push_back(*listener);
    }
}

}  // namespace

// The order matters: listen's addresses first, then [tls] applied to them, then the [[listener]]
// tables, which bring their own TLS settings.
void read_listen(Reader& r, const toml::table& root, Config& config) {
    // [[listener]] tables alone: no default address beside them.
    if (root.get("listen") == nullptr && root.get("listener") != nullptr) config.http.listeners.clear();
    read_listen_addresses(r, root, config);
    ListenerConfig shared;
    if (const toml::table* tls = r.table(root, "tls"); tls != nullptr && read_tls_table(r, *tls, "tls", shared)) {
        // At this point the list holds only listen's addresses or the default. With [[listener]]
        // tables alone it is empty and the loop does nothing.
        for (ListenerConfig& listener : config.http.listeners) {
            listener.tls_certificate = shared.tls_certificate;
            listener.tls_key = shared.tls_key;
        }
    }
    // Has to stay after the loop above, which would otherwise overwrite a listener's own
    // certificate with the shared one.
    read_listener_tables(r, root, shared, config);
}

namespace {

// An address or address/prefix, IPv4 or IPv6: "192.0.2.0/24", "::1".
bool network_text(const std::string& text) {
    // Without a slash, find gives npos and substr returns the whole text as host.
    const auto slash = text.find('/');
    const std::string host = text.substr(0, slash);
    // Room for an IPv6 address, the larger of the two. The bytes themselves are not used; only
    // whether inet_pton accepts the text counts.
    unsigned char bytes[16];
    const bool v4 = inet_pton(AF_INET, host.c_str(), bytes) == 1;
    if (!v4 && inet_pton(AF_INET6, host.c_str(), bytes) != 1) return false;
    if (slash == std::string::npos) return true;
    const std::string prefix = text.substr(slash + 1);
    // At most three digits reach std::stoi, so it can neither fail to convert nor overflow, and
    // does not throw.
    if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stoi(prefix) <= (v4 ? 32 : 128);
}

}  // namespace

void read_onvif(Reader& r, const toml::table& root, Config& config) {
    const toml::table* onvif = r.table(root, "onvif");
    if (onvif == nullptr) return;
    r.only(*onvif, "onvif.",
           {"timeout_ms", "discovery", "discovery_interface", "location", "hardware", "manufacturer",
            "model", "notify_networks"});
    // The timeout may not exceed the longest lease, so read_lease must have run before.
    if (auto v = r.integer(*onvif, "onvif.", "timeout_ms", 1, config.longest_lease.count())) {
        config.onvif.timeout = std::chrono::milliseconds(*v);
    } else if (config.onvif.timeout > config.longest_lease) {
        // As with the default lease, the value Config came with is lowered when the key gave none
        // and a short longest_lease_ms undercuts it.
        config.onvif.timeout = config.longest_lease;
    }
    if (auto v = r.boolean(*onvif, "onvif.", "discovery")) config.onvif.discovery = *v;
    if (auto v = r.text(*onvif, "onvif.", "discovery_interface")) config.onvif.discovery_interface = *v;
    // Pairs each key with the field it fills, so the four texts share one check. Adding a key here
    // also means adding it to the known keys above, or it is reported as unknown.
    for (auto [key, field] : {std::pair{"location", &config.onvif.location}, std::pair{"hardware", &config.onvif.hardware},
                              std::pair{"manufacturer", &config.onvif.manufacturer},
                              std::pair{"model", &config.onvif.model}}) {
        if (auto v = r.text(*onvif, "onvif.", key)) {
            if (!text::printable(*v, limits::longest_device_text)) {
                r.problem(std::string("onvif.") + key, line_of(*onvif->get(key)),
                          "must be " + limits::range_text(1, limits::longest_device_text) + " printable characters");
            }
            *field = *v;
        }
    }
    if (auto v = r.texts(*onvif, "onvif.", "notify_networks")) {
        // Goes through the whole list, so a file with two bad networks gets two problems. They
        // share the line of the key, which is why the message quotes the entry.
        for (const auto& network : *v)
            if (!network_text(network))
                r.problem("onvif.notify_networks", line_of(*onvif->get("notify_networks")),
                          "must be addresses or networks, such as \"192.0.2.0/24\" or \"fd00::/8\" (\"" + network + "\" is not)");
        config.onvif.notify_networks = *v;
    }
}

namespace {

// The nominal video figures ONVIF shows for a camera.
void read_video(Reader& r, const toml::table& t, const std::string& prefix, CameraConfig& camera) {
    // Each row holds a key, the camera's field and the range allowed. The upper bounds are small
    // enough that the cast to int below loses nothing.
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
        // The comparison is exact, so "high" is refused where "High" passes.
        if (*v != "Baseline" && *v != "Main" && *v != "Extended" && *v != "High") {
            r.problem(prefix + "h264_profile", line_of(*t.get("h264_profile")),
                      "must be \"Baseline\", \"Main\", \"Extended\" or \"High\"");
        }
        camera.h264_profile = *v;
    }
}

// A camera's name, and its encoder's URIs and credentials.
void read_names(Reader& r, const toml::table& t, const std::string& prefix, CameraConfig& camera) {
    // The name used when none is given, such as "Camera 3" for address 3. The address must
    // therefore be read before this is called, as read_cameras does.
    camera.name = "Camera " + std::to_string(camera.address);
    if (auto v = r.text(t, prefix, "name")) {
        if (!text::printable(*v, limits::longest_name)) {
            r.problem(prefix + "name", line_of(*t.get("name")),
                      "must be " + limits::name_range() + " printable characters");
        }
        camera.name = *v;
    }
    for (auto [key, field] : {std::pair{"stream_uri", &camera.stream_uri},
                              std::pair{"snapshot_uri", &camera.snapshot_uri},
                              std::pair{"stream_uri_udp", &camera.stream_uri_udp},
                              std::pair{"stream_uri_http", &camera.stream_uri_http}}) {
        if (auto v = r.text(t, prefix, key)) {
            if (!text::printable(*v, limits::longest_uri) || v->find(' ') != std::string::npos ||
                v->find("://") == std::string::npos) {
                r.problem(prefix + key, line_of(*t.get(key)),
                          "must be a URI such as \"rtsp://192.0.2.10/ch1\"");
            }
            *field = *v;
        }
    }
    for (auto [key, field] : {std::pair{"snapshot_user", &camera.snapshot_user},
                              std::pair{"snapshot_password", &camera.snapshot_password}}) {
        if (auto v = r.text(t, prefix, key)) {
            if (!text::printable(*v, limits::longest_secret)) {
                // The message gives the key and the length allowed but not the value, which may be
                // a password.
                r.problem(prefix + key, line_of(*t.get(key)),
                          "must be " + limits::range_text(1, limits::longest_secret) + " printable characters");
            }
            *field = *v;
        }
    }
}

}  // namespace

// The [[camera]] tables of parent (the file, or one [[line]]): the cameras
// of line. Returns the tables read, in order, beside config.cameras.
std::vector<const toml::table*> read_cameras(Reader& r, const toml::table& parent, const std::string& base, int line,
                                             Config& config) {
    // Made anew for each call, and a call covers one line, so the same address may appear on two
    // lines but not twice on one.
    std::set<int> seen;
    std::vector<const toml::table*> read;
    for (const toml::table* t : r.tables(parent, "camera", base)) {
        // For the second line's first camera this is "line[2].camera[1]."; with top-level
        // [[camera]] tables base is empty and it is "camera[1].".
        const std::string prefix = base + "camera[" + std::to_string(read.size() + 1) + "].";
        // Pairs with the push_back into config.cameras at the end of the loop. No path between
        // them skips the rest, so the two lists stay in step, and check_file_rights can take the
        // table of camera i for its line number.
        read.push_back(t);
        r.only(*t, prefix, {"address", "name", "stream_uri", "snapshot_uri", "snapshot_user", "snapshot_password",
                            "home_preset", "stream_uri_udp", "stream_uri_http", "framerate", "encoding_interval",
                            "bitrate_kbps", "gov_length", "h264_profile", "park_preset", "park_after_s"});
        CameraConfig camera;
        // An index into config.lines, counted from 0, through which load_config later finds the
        // line's name.
        camera.line = line;
        if (t->get("address") == nullptr) {
            r.problem(prefix + "address", line_of(*t),
                      "missing (" + limits::range_text(limits::lowest_address, limits::highest_address) + ")");
        } else if (auto v = r.integer(*t, prefix, "address", limits::lowest_address, limits::highest_address)) {
            camera.address = static_cast<int>(*v);
            if (!seen.insert(camera.address).second) {
                r.problem(prefix + "address", line_of(*t->get("address")),
                          "camera " + std::to_string(camera.address) + " is configured twice");
            }
        }
        read_names(r, *t, prefix, camera);
        if (auto v = r.integer(*t, prefix, "home_preset", limits::lowest_preset, limits::highest_preset)) {
            camera.home_preset = static_cast<int>(*v);
        }
        if (auto v = r.integer(*t, prefix, "park_preset", limits::lowest_preset, limits::highest_preset)) {
            camera.park_preset = static_cast<int>(*v);
        }
        if (auto v = r.integer(*t, prefix, "park_after_s", limits::shortest_park_s, limits::longest_park_s)) camera.park_after_s = static_cast<int>(*v);
        read_video(r, *t, prefix, camera);
        // Added even with problems noted: leaving it out would shift the later cameras against
        // their tables.
        config.cameras.push_back(camera);
    }
    return read;
}

void read_users(Reader& r, const toml::table& root, Config& config) {
    std::set<std::string> seen;
    int index = 0;
    for (const toml::table* t : r.tables(root, "user")) {
        const std::string prefix = "user[" + std::to_string(++index) + "].";
        r.only(*t, prefix, {"name", "password", "priority"});
        UserConfig user;
        if (auto v = r.text(*t, prefix, "name")) {
            // Digest puts the name between quotes and before a colon.
            if (!text::printable(*v, limits::longest_user_name) || v->find_first_of(":\"\\") != std::string::npos) {
                r.problem(prefix + "name", line_of(*t->get("name")),
                          "must be " + limits::range_text(1, limits::longest_user_name) +
                              " printable characters without : \" or \\");
            } else if (!seen.insert(*v).second) {
                // A refused name is not added to seen, so it cannot also be called a duplicate.
                r.problem(prefix + "name", line_of(*t->get("name")), "this user is configured twice");
            }
            user.name = *v;
        } else if (t->get("name") == nullptr) {
            r.problem(prefix + "name", line_of(*t), "missing");
        }
        if (auto v = r.text(*t, prefix, "password")) {
            // The password's problems say what is wrong without repeating the value.
            if (v->empty()) r.problem(prefix + "password", line_of(*t->get("password")), "must not be empty");
            user.password = *v;
        } else if (t->get("password") == nullptr) {
            r.problem(prefix + "password", line_of(*t), "missing");
        }
        if (auto v = r.integer(*t, prefix, "priority", lowest_priority, highest_priority)) {
            user.priority = static_cast<int>(*v);
        }
        // Added even when the name or password was refused, so check_file_rights still sees that
        // the file holds users and checks who may read it in the same run.
        config.users.push_back(user);
    }
}

// [control]: the hold time after a move, and the longest lock.
void read_control(Reader& r, const toml::table& root, Config& config) {
    const toml::table* control = r.table(root, "control");
    if (control == nullptr) return;
    r.only(*control, "control.", {"hold_ms", "longest_lock_s"});
    // Zero is allowed here, unlike for the lock below, which must last at least a second. The
    // upper bound is ten minutes.
    if (auto v = r.integer(*control, "control.", "hold_ms", 0, 600000)) {
        config.control.hold = std::chrono::milliseconds(*v);
    }
    // From one second to a day; outside that the problem is noted and the former value stays.
    if (auto v = r.integer(*control, "control.", "longest_lock_s", 1, 86400)) {
        config.control.longest_lock = std::chrono::seconds(*v);
    }
}

}  // namespace ptzd::reading
